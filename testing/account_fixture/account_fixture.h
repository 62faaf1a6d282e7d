// Test fixture pieces shared by the tests of the account store and of the
// packages built on it: a fresh database file with its own key file, a
// settable wall clock and a platform stand-in for the identity function.
// Test-only; not part of the library (include "testing/account_fixture/account_fixture.h").
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

#include "apis/lumpc/accounts/accounts.pb.h"
#include "core/boltdb/boltdb.h"
#include "platform/credential_crypto/credential_crypto.h"
#include "settings/account_repo/account_repo.h"

namespace lumora::settings::account_repo::testing {

// A credential whose fields are derived from `name`.
inline AccessToken Token(const std::string& name) {
  return AccessToken{"kid-" + name, "token-secret-" + name, "mac", "mac-key-secret-" + name,
                     "hmac-sha-256"};
}

// The platform's identity answers: kid -> user id; an unknown kid is a 401.
class FakePlatform {
 public:
  void Accept(const AccessToken& token, std::uint64_t user_id) {
    std::lock_guard lock(mu_);
    users_[token.kid] = user_id;
  }
  // Every call answers `err` (when set) instead.
  void FailWith(Error err) {
    std::lock_guard lock(mu_);
    fail_ = std::move(err);
  }
  // Runs before every answer, with no lock of the store held.
  void BeforeAnswer(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    before_ = std::move(fn);
  }
  int Calls() const { return calls_; }

  IdentityFunc Func() {
    return [this](const Context&, const AccessToken& token) -> Result<std::uint64_t> {
      ++calls_;
      std::function<void()> before;
      {
        std::lock_guard lock(mu_);
        before = std::exchange(before_, nullptr);
      }
      if (before) before();
      std::lock_guard lock(mu_);
      if (fail_) return Fail(fail_);
      auto it = users_.find(token.kid);
      if (it == users_.end()) return Fail(ErrNoCredential);
      return it->second;
    };
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::uint64_t> users_;
  Error fail_;
  std::function<void()> before_;
  std::atomic<int> calls_{0};
};

// A database file and key file in a fresh directory.
class TempData {
 public:
  explicit TempData(const std::string& name)
      : dir_(std::filesystem::temp_directory_path() /
             (name + "_" + std::to_string(::getpid()) + "_" + std::to_string(Counter()++))) {
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    UseKeyFile(KeyFile());
  }
  ~TempData() {
    key_.reset();
    (void)db_.Close();
    std::filesystem::remove_all(dir_);
  }

  Error Open() { return core::boltdb::InitDatabase(db_, DbPath()); }
  core::boltdb::Db& Db() { return db_; }
  std::string DbPath() const { return (dir_ / "lumora.db").string(); }
  std::string KeyFile() const { return (dir_ / "credential.key").string(); }
  const std::filesystem::path& Dir() const { return dir_; }

  // The sealer reads this key file (a directory: the key store cannot be
  // read) and opens with this legacy key from now on.
  void UseKeyFile(const std::string& path,
                  std::optional<platform::credential_crypto::Key> legacy = std::nullopt) {
    key_.reset();
    key_ = std::make_unique<platform::credential_crypto::testing::ScopedKeyFile>(path, legacy);
  }

  std::string FileBytes() const {
    std::ifstream in(DbPath(), std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  // Raw access to a bucket of the database.
  Error Put(std::string_view bucket, const std::string& key, const std::string& value) {
    return db_.Update([&](core::boltdb::Tx& tx) -> Error {
      ASSIGN_OR_RETURN(core::boltdb::Bucket b, tx.CreateBucketIfNotExists(bucket));
      return b.Put(key, value);
    });
  }
  std::optional<std::string> Get(std::string_view bucket, const std::string& key) {
    std::optional<std::string> out;
    (void)db_.View([&](core::boltdb::Tx& tx) -> Error {
      ASSIGN_OR_RETURN(core::boltdb::Bucket b, tx.GetBucket(bucket));
      if (Result<std::string> v = b.Get(key)) out = *v;
      return nullptr;
    });
    return out;
  }
  std::optional<apis::lumpc::accounts::StoredUser> Record(std::uint64_t id) {
    std::optional<std::string> raw = Get("accounts", "user/" + std::to_string(id));
    if (!raw) return std::nullopt;
    apis::lumpc::accounts::StoredUser user;
    if (!user.ParseFromString(*raw)) return std::nullopt;
    return user;
  }

 private:
  static int& Counter() {
    static int n = 0;
    return n;
  }
  std::filesystem::path dir_;
  core::boltdb::Db db_;
  std::unique_ptr<platform::credential_crypto::testing::ScopedKeyFile> key_;
};

inline std::string BigEndian8(std::uint64_t v) {
  std::string out(8, '\0');
  for (int i = 7; i >= 0; --i, v >>= 8) out[static_cast<std::size_t>(i)] = static_cast<char>(v);
  return out;
}

// An account store on a fresh database, made the process's default store
// (`Default()`) for the life of this object, as a benchmark's whole process
// uses it. `Open` opens the database and starts the store.
class DefaultStore {
 public:
  explicit DefaultStore(const std::string& name) : data_(name) {}

  Error Open() {
    RETURN_IF_ERROR(data_.Open());
    Deps deps;
    deps.db = &data_.Db();
    store_.emplace(std::move(deps));
    scoped_.emplace(*store_);
    return store_->Init(Context(), fake_.Func());
  }
  Store& store() { return *store_; }
  FakePlatform& fake() { return fake_; }
  TempData& data() { return data_; }

 private:
  TempData data_;
  FakePlatform fake_;
  std::optional<Store> store_;
  std::optional<ScopedDefault> scoped_;
};

}  // namespace lumora::settings::account_repo::testing
