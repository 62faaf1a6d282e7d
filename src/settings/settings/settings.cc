/*
 * Keeps the process's settings: build constants, values saved in the database and values worked
 * out on each read. The constructor sets defaults and the per-key functions, `Init` loads the
 * saved values and starts the restores, and after that reads and updates are allowed. An update is
 * normalised, saved, applied and then announced to listeners and hooks. A gate mutex joins
 * updates, the write-back and session holding, so that the user and credential cannot change under
 * a held session. With several accounts the user and token come from the account store instead.
 */
#include "settings/settings/settings.h"

#include "settings/settings/early_reads.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "apis/lumpc/m/system_info.pb.h"
#include "core/boltdb/boltdb.h"
#include "core/buildinfo/buildinfo.h"
#include "core/logging/logging.h"
#include "core/randx/randx.h"
#include "core/safemap/safemap.h"
#include "core/tasks/tasks.h"
#include "core/textx/textx.h"
#include "core/timex/timex.h"
#include "platform/credential_crypto/credential_crypto.h"
#include "platform/execx/execx.h"
#include "platform/regedit/regedit.h"
#include "platform/systeminfo/systeminfo.h"
#include "settings/account_repo/account_repo.h"
#include "settings/settings/internal/defaults.h"
#include "settings/settings/internal/installed_sls_record.h"

namespace lumora::settings {
namespace {

namespace fs = std::filesystem;
namespace cc = platform::credential_crypto;

constexpr std::string_view kBucket = "settings";

// Big-endian, four bytes: key 201 becomes 00 00 00 C9. Saved values are found by this number, so
// renumbering a key would orphan what is stored under the old one.
std::string PersistKey(Key key) {
  auto n = static_cast<std::uint32_t>(key);
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((n >> (24 - 8 * i)) & 0xff);
  return out;
}

// The first `n` code points of UTF-8 text.
std::string CutCodePoints(std::string_view text, std::size_t n) {
  std::size_t count = 0, i = 0;
  for (; i < text.size(); ++i) {
    // Continuation bytes have the form 10xxxxxx and are not counted, so the cut falls between
    // characters. For "aéb" (61 C3 A9 62) and n = 2 the loop stops at index 3 and returns "aé".
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == n) break;
      ++count;
    }
  }
  return std::string(text.substr(0, i));
}

// Ignores case but not blanks; any text outside this list, the empty one included, is false.
bool ToBool(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text == "1" || text == "y" || text == "on" || text == "yes" || text == "true";
}

[[noreturn]] void ProgrammingError(const char* what) {
  std::fprintf(stderr, "settings: %s\n", what);
  std::abort();
}

// The order matters: `SLSCredentials` fills the credential's id, secret and token from positions
// 0, 1 and 2.
constexpr const char* kSLSNames[] = {"ACCESS_KEY_ID", "ACCESS_KEY_SECRET", "SECURITY_TOKEN"};

// What TakeSLSEnvironment took and no store has taken yet. Never destroyed:
// a store may ask while the process exits.
struct TakenSLSEnvironment {
  std::mutex mu;
  std::map<std::string, std::string> values;  // by variable name; guarded by mu
};

// This build's names: LUMORA_SLS_RND_* for the staging servers.
std::string SLSPrefix() {
  const std::string rs = internal::RegionServer();
  // Anything other than the two staging pairs uses the production names.
  return (rs == "cn-staging" || rs == "global-staging") ? "LUMORA_SLS_RND_" : "LUMORA_SLS_PROD_";
}

TakenSLSEnvironment& TakenSLS() {
  static auto* taken = new TakenSLSEnvironment;
  return *taken;
}

}  // namespace

// Moves this build's variables out of the environment into process memory, so programs started
// later do not inherit them. It can run again: a variable set since then replaces the value taken
// earlier, and one that is absent leaves it alone.
void TakeSLSEnvironment() {
  TakenSLSEnvironment& taken = TakenSLS();
  std::lock_guard lock(taken.mu);
  const std::string prefix = SLSPrefix();
  for (const char* n : kSLSNames) {
    const std::string name = prefix + n;
    if (const char* v = std::getenv(name.c_str())) {
      std::string& slot = taken.values[name];
      // Clears the old secret before the assignment, which could otherwise move to a new buffer
      // and leave the old bytes behind. The copy must also precede the unset, since `v` points
      // into the environment.
      slscredentials::Wipe(slot);
      slot = v;
      ::unsetenv(name.c_str());
    }
  }
}

// ---------------------------------------------------------------- free helpers

const Channel& DefaultChannel() {
  static const Channel c{"default", "default", "", "", ""};
  return c;
}

// Splits at dashes into at most four fields while `text` keeps the whole. "a-b-c-d-e" gives main
// "a", sub "b", cap "c" and sess "d", with "e" present in `text` alone; "web" sets main and leaves
// the others empty.
Channel ParseChannel(std::string_view raw) {
  std::string_view text = core::textx::TrimSpace(raw);
  if (text.empty() || text.find('\0') != std::string_view::npos) return DefaultChannel();
  Channel c;
  c.text = std::string(text);
  std::string* fields[] = {&c.main, &c.sub, &c.cap, &c.sess};
  std::size_t start = 0;
  for (std::string* f : fields) {
    std::size_t dash = text.find('-', start);
    *f = std::string(text.substr(start, dash == std::string_view::npos ? text.npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  return c;
}

std::string EncodeChannel(const Channel& c) {
  // The record's JSON: its fields in their declaration order. A text that is
  // not UTF-8 cannot be written as JSON: the empty text is stored, which
  // reads back as the default channel.
  try {
    return nlohmann::ordered_json{
        {"text", c.text}, {"main", c.main}, {"sub", c.sub}, {"cap", c.cap}, {"sess", c.sess}}
        .dump();
  } catch (const nlohmann::ordered_json::exception&) {
    return std::string();
  }
}

std::optional<Channel> DecodeChannel(std::string_view text) {
  Channel c;
  if (!account_repo::ReadStringMembers(text, {{"text", &c.text},
                                              {"main", &c.main},
                                              {"sub", &c.sub},
                                              {"cap", &c.cap},
                                              {"sess", &c.sess}})) {
    return std::nullopt;
  }
  return c;
}

// Case counts: "limited" and "fullspeed" are kept after trimming, while "Limited", blank or
// unknown text becomes "smart".
std::string NormalizeDownloadMode(std::string_view text) {
  std::string_view t = core::textx::TrimSpace(text);
  if (t == "limited" || t == "fullspeed") return std::string(t);
  return "smart";
}

// The whole trimmed text has to be a positive decimal number that fits 64 bits. "0500" becomes
// "500"; "0", "-1", "+5", "10MB" and an overflowing number all give the default.
std::string NormalizeDownloadLimitBPS(std::string_view text) {
  std::string_view t = core::textx::TrimSpace(text);
  std::uint64_t n = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (t.empty() || ec != std::errc() || ptr != t.data() + t.size() || n == 0) {
    return std::string(internal::kDefaultDownloadLimitBPS);
  }
  return std::to_string(n);
}

std::string NewDeviceUUID() {
  std::string id = core::randx::UUID();
  std::erase(id, '-');
  return id;
}

// ---------------------------------------------------------------- the store

struct Store::Impl {
  Deps deps;
  // The log-service credentials of the environment, read once.
  std::mutex sls_mu;
  // True with `sls_env` empty means the environment was looked at and held nothing, so later calls
  // go straight to the sealed record.
  bool sls_env_read = false;                     // guarded by sls_mu
  std::optional<Result<SLSCredential>> sls_env;  // guarded by sls_mu
  bool multi_account = false;
  bool global = false;
  // Holds non-empty texts only as far as updates and restores go; `Store` below removes a key
  // whose value becomes empty.
  core::safemap::SafeMap<Key, std::string> values;

  // `Init` may still take keys out of these sets; afterwards they are only read, so they need no
  // lock.
  std::set<Key> modifiable, persisted, sealed;
  // A key listed here is computed on each `Get`, and `Update` does not put it into `values`.
  std::map<Key, std::function<std::string()>> dynamic;
  // The stored form of an updated value (no effects outside the store).
  std::map<Key, std::function<std::string(const std::string&)>> update_funcs;
  // What an applied update of a key does outside the store; runs only once the
  // change is saved.
  std::map<Key, std::function<void(const std::string&)>> update_effects;
  std::map<Key, std::function<std::string(const std::string&)>> restore_funcs;
  // One flag for each restore function, made at the end of the constructor. `RunRestore` looks it
  // up with `at`, so a restore function added without a flag would throw.
  std::map<Key, std::unique_ptr<std::once_flag>> restore_once;
  std::atomic<bool> restore_started{false};
  // Set by the hardware-id restore and read by the device-uuid restore, which therefore has to
  // wait for the first.
  std::atomic<bool> hardware_changed{false};

  // These lists are walked without a lock, so register before updates can run on other threads.
  std::vector<UpdateHook> hooks;
  std::vector<AccessTokenListener> token_listeners;

  // The gate: serialises updates, the write-back and session acquisition.
  mutable std::mutex gate;
  // Goes up by one with each applied change of user or credential. A session remembers the number
  // it was captured at, and `AcquireSessionIf` refuses an older one.
  std::uint64_t generation = 0;
  // The number of sessions held now. While it is above zero, changes of user or credential are
  // refused with ErrAccountBusy.
  int holders = 0;

  // Keys whose stored value did not open at `Init`: never written back.
  std::mutex unopened_mu;
  std::set<Key> unopened;

  std::mutex bg_mu;
  std::condition_variable bg_cv;
  bool bg_running = false;

  logging::Logger log = logging::Named("settings");
  logging::Logger device_log = logging::Named("RefreshDeviceUUID");

  void Store(Key key, const std::string& value) {
    if (value.empty()) {
      values.Del(key);
    } else {
      values.Set(key, value);
    }
  }

  void RunRestore(Key key) {
    auto it = restore_funcs.find(key);
    if (it == restore_funcs.end()) return;
    // The restore runs once, by whoever comes first, the background task or a reader; others wait
    // here until it is done. A restore function must not read its own key through `get`, because
    // it would wait for itself.
    std::call_once(*restore_once.at(key), [&] {
      std::string current = values.Get(key).first;
      Store(key, it->second(current));
    });
  }

  // Returns the nonce followed by the sealed text, the layout that `Open` splits at kNonceSize.
  // The empty text means failure, so callers must check for it before writing.
  std::string Seal(const std::string& plain) {
    auto aead = deps.aead();
    if (!aead) {
      log.WithError(aead.error()).Errorw("settings encrypt nonce read failed");
      return {};
    }
    Result<cc::Sealed> s = (*aead)->Seal(plain, {});
    if (!s) {
      log.WithError(s.error()).Errorw("settings encrypt nonce read failed");
      return {};
    }
    return s->nonce + s->sealed;
  }

  // The opened text, or nullopt (logged) when it cannot be opened.
  std::optional<std::string> Open(std::string_view stored) {
    auto aead = deps.aead();
    if (!aead) {
      log.WithError(aead.error())
          .Errorw("settings decrypt failed", "reason", "key store unavailable");
      return std::nullopt;
    }
    // Shorter than a nonce cannot be split, so it is refused before the substr calls.
    if (stored.size() < cc::kNonceSize) {
      log.Errorw("settings decrypt invalid data length", "length", stored.size());
      return std::nullopt;
    }
    Result<std::string> out =
        (*aead)->Open(stored.substr(0, cc::kNonceSize), stored.substr(cc::kNonceSize), {});
    if (!out) {
      log.WithError(out.error())
          .Errorw("settings decrypt failed", "reason", "value does not verify");
      return std::nullopt;
    }
    return std::move(*out);
  }

  // One write transaction on the bucket; the credential marker last.
  Error Persist(const ChangeMap& writes, bool marker) {
    // All writes share one transaction: an error returned for one key undoes the others too, so
    // user and token are saved together or not at all.
    return deps.db->Update([&](core::boltdb::Tx& tx) -> Error {
      ASSIGN_OR_RETURN(core::boltdb::Bucket bucket, tx.CreateBucketIfNotExists(kBucket));
      for (const auto& [key, text] : writes) {
        // Empty means absent in the database as well: the entry is deleted, and an empty token is
        // not sealed.
        if (text.empty()) {
          RETURN_IF_ERROR(bucket.Delete(PersistKey(key)));
          continue;
        }
        std::string value = text;
        if (sealed.count(key)) {
          value = Seal(text);
          if (value.empty()) return errors::New("encrypt access token failed");
        }
        RETURN_IF_ERROR(bucket.Put(PersistKey(key), value));
      }
      // Written together with a credential change so that a later `ImportLegacyCredential` finds
      // the decision already made, even when the change was a logout.
      if (marker) RETURN_IF_ERROR(bucket.Put(kLegacyCredentialMarker, "\x01"));
      return nullptr;
    });
  }
};

// Fills each dependency the caller left out with the real one, sets the build constants and
// registers the per-key functions. Nothing is read from the database yet; that is for `Init`.
Store::Store(Deps deps) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.deps = std::move(deps);
  if (!m.deps.db) m.deps.db = &core::boltdb::Handle();
  if (!m.deps.system_info)
    m.deps.system_info = [] { return std::cref(platform::systeminfo::Get()); };
  if (!m.deps.executable) m.deps.executable = [] { return platform::execx::Executable(); };
  if (!m.deps.launch_at_startup)
    m.deps.launch_at_startup = [] { return platform::regedit::LaunchAtStartup(); };
  if (!m.deps.set_launch_at_startup)
    m.deps.set_launch_at_startup = [](bool on) {
      return platform::regedit::SetLaunchAtStartup(on);
    };
  if (!m.deps.aead) m.deps.aead = [] { return cc::AEAD(); };
  if (!m.deps.xua_network_type)
    m.deps.xua_network_type = [] { return platform::systeminfo::XUANetworkType(); };
  if (!m.deps.sls_sealed_record) m.deps.sls_sealed_record = internal::ReadInstalledSLSRecord;
  if (!m.deps.accounts) m.deps.accounts = &account_repo::Default();
  // Copies the accounts pointer chosen just above, so this has to follow that default.
  if (!m.deps.active_user_id)
    m.deps.active_user_id = [accounts = m.deps.accounts] { return accounts->ActiveUserID(); };

  m.multi_account = buildinfo::SupportsMultiAccount();
  m.global = buildinfo::Get().region == "global";
  for (const auto& [key, value] : internal::StaticDefaults()) m.values.Set(key, value);
  // Runs after the build constants are in place, since it replaces one of them. The host is not a
  // persisted key, so the override ends with the process.
  if (const char* env = std::getenv(internal::kReleasePlatformHostEnv); env != nullptr) {
    if (std::optional<std::string> host = internal::ReleasePlatformHostOverride(env)) {
      m.values.Set(Key::RELEASE_PLATFORM_HOST, *host);
      m.log.Infof("release platform host from {}: {}", internal::kReleasePlatformHostEnv, *host);
    } else {
      m.log.Warnf("{} ignored: not the base URL of a loopback host",
                  internal::kReleasePlatformHostEnv);
    }
  }
  // A fresh id for each store, kept in memory and not saved.
  m.values.Set(Key::SESSION_ID, NewDeviceUUID());

  // `Readonly` and the order of `List` come from this set; `Update` does not consult it.
  m.modifiable = {Key::LANG,    Key::LAUNCH_AT_STARTUP, Key::DOWNLOAD_MODE, Key::DOWNLOAD_LIMIT_BPS,
                  Key::USER_ID, Key::ACCESS_TOKEN};
  // The hardware id is saved so that the next start can compare it with the machine's current one.
  m.persisted = {Key::DEVICE_UUID, Key::HARDWARE_ID,   Key::CORVANE_ONE_ID,
                 Key::LANG,        Key::DOWNLOAD_MODE, Key::DOWNLOAD_LIMIT_BPS,
                 Key::USER_ID,     Key::ACCESS_TOKEN};
  m.sealed = {Key::ACCESS_TOKEN};

  m.dynamic[Key::XUA] = [this] { return XUA(); };
  m.dynamic[Key::TIME_OFFSET_MS] = [this] { return TimeOffset(); };
  m.dynamic[Key::LUMORA_INSTALL_PATH] = [this] { return LumoraInstallPath(); };
  m.dynamic[Key::LAUNCH_AT_STARTUP] = [this] {
    return std::string(impl_->deps.launch_at_startup() ? "on" : "off");
  };

  // The restore form for the user id: it also tells the logger, since nothing else runs at that
  // moment. With several accounts the result is empty and the account store speaks for the user.
  auto user_id = [this](const std::string& v) -> std::string {
    if (impl_->multi_account) return {};
    logging::GetUserInfo().SetID(v);
    return v;
  };
  // Stays free of side effects, unlike the restore form above. The logger learns the new user from
  // the effect below, after the save, so a credential change that cannot be saved leaves it
  // untouched.
  m.update_funcs[Key::USER_ID] = [this](const std::string& v) -> std::string {
    return impl_->multi_account ? std::string() : v;
  };
  m.update_effects[Key::USER_ID] = [this](const std::string& v) {
    if (!impl_->multi_account) logging::GetUserInfo().SetID(v);
  };
  m.update_funcs[Key::ACCESS_TOKEN] = [](const std::string& v) { return v; };
  // Outside the global region the language is fixed, so any requested value turns into "zh_CN". In
  // the global region an empty text gives the default and other texts are kept as they are.
  m.update_funcs[Key::LANG] = [this](const std::string& v) -> std::string {
    if (!impl_->global) return internal::DefaultLang();
    return v.empty() ? internal::DefaultLang() : v;
  };
  m.update_effects[Key::LANG] = [this](const std::string& lang) {
    if (!impl_->global) return;
    if (Error err = platform::regedit::SetLanguage(lang); err) {
      impl_->log.WithError(err).Errorw("failed to set language");
    }
  };
  m.update_effects[Key::DEVICE_UUID] = [](const std::string& v) {
    logging::GetUserInfo().SetDeviceUUID(v);
  };
  // Reduces the input to "on" or "off", because the effect below compares with exactly "on". The
  // state lives in the system, not in the database, and a failure to set it is logged without
  // failing the update.
  m.update_funcs[Key::LAUNCH_AT_STARTUP] = [](const std::string& v) -> std::string {
    return ToBool(v) ? "on" : "off";
  };
  m.update_effects[Key::LAUNCH_AT_STARTUP] = [this](const std::string& v) {
    if (Error err = impl_->deps.set_launch_at_startup(v == "on"); err) {
      impl_->log.WithError(err).Warnw("failed to set launch at startup");
    }
  };
  m.update_funcs[Key::DOWNLOAD_MODE] = [](const std::string& v) {
    return NormalizeDownloadMode(v);
  };
  m.update_funcs[Key::DOWNLOAD_LIMIT_BPS] = [](const std::string& v) {
    return NormalizeDownloadLimitBPS(v);
  };

  m.restore_funcs[Key::CHANNEL] = [this](const std::string&) {
    return EncodeChannel(ReadChannelFile());
  };
  m.restore_funcs[Key::HARDWARE_ID] = [this](const std::string& old) -> std::string {
    std::string now = impl_->deps.system_info().hardware_id();
    // On a first start the saved id is empty, so a machine that reports an id counts as changed
    // hardware too.
    if (now != old) {
      impl_->hardware_changed = true;
      impl_->device_log.Infow("hardware id changed", "old_hardware_id", old, "new_hardware_id",
                              now);
    }
    return now;
  };
  m.restore_funcs[Key::DEVICE_UUID] = [this](const std::string& old) -> std::string {
    impl_->RunRestore(Key::HARDWARE_ID);  // waits for the hardware id's one restore
    // The saved uuid survives only on the same hardware. Data carried to another machine, or a
    // fresh installation, gets a new uuid.
    if (!impl_->hardware_changed && !old.empty()) return old;
    std::string id = NewDeviceUUID();
    impl_->device_log.Infow("device uuid changed", "old_device_uuid", old, "new_device_uuid", id);
    logging::GetUserInfo().SetDeviceUUID(id);
    return id;
  };
  m.restore_funcs[Key::DOWNLOAD_MODE] = [](const std::string& v) {
    return NormalizeDownloadMode(v);
  };
  m.restore_funcs[Key::DOWNLOAD_LIMIT_BPS] = [](const std::string& v) {
    return NormalizeDownloadLimitBPS(v);
  };
  m.restore_funcs[Key::LANG] = [this](const std::string& v) -> std::string {
    if (!impl_->global) return internal::DefaultLang();
    // The system's entry wins over the saved value. If the system has none, the saved one is
    // written back to it, and "en_US" is used when both are empty.
    if (std::string sys = platform::regedit::Language(); !sys.empty()) return sys;
    if (!v.empty()) {
      (void)platform::regedit::SetLanguage(v);
      return v;
    }
    return "en_US";
  };
  m.restore_funcs[Key::USER_ID] = user_id;
  for (const auto& [key, fn] : m.restore_funcs) {
    m.restore_once[key] = std::make_unique<std::once_flag>();
  }
}

// The background restore uses this object, so destruction has to wait for it.
Store::~Store() { WaitRestored(); }

void Store::WaitRestored() {
  std::unique_lock lock(impl_->bg_mu);
  impl_->bg_cv.wait(lock, [&] { return !impl_->bg_running; });
}

bool Store::WaitRestored(std::chrono::nanoseconds limit) {
  std::unique_lock lock(impl_->bg_mu);
  // False means the limit passed with the restore still running.
  return impl_->bg_cv.wait_for(lock, limit, [&] { return !impl_->bg_running; });
}

// Loads the saved values, then opens the store for reading and starts the restores in the
// background. A second call returns at once. It does not wait for the restores: a reader that
// needs one runs it or waits for it in `get`.
void Store::Init() {
  Impl& m = *impl_;
  if (m.restore_started) return;
  // Must come before the load, so that a user or token saved in the settings is neither read nor
  // written back when the account store is in charge.
  if (m.multi_account) {
    m.dynamic[Key::USER_ID] = [this] { return UserID(); };
    for (Key k : {Key::USER_ID, Key::ACCESS_TOKEN}) {
      m.modifiable.erase(k);
      m.persisted.erase(k);
    }
  }
  if (m.deps.db->IsOpen()) {
    (void)m.deps.db->View([&](core::boltdb::Tx& tx) -> Error {
      Result<core::boltdb::Bucket> bucket = tx.GetBucket(kBucket);
      // No bucket exists before the first save; the defaults then stay as they are.
      if (!bucket) return nullptr;
      for (Key key : m.persisted) {
        Result<std::string> stored = bucket->Get(PersistKey(key));
        if (!stored) continue;
        std::string text = std::move(*stored);
        if (m.sealed.count(key)) {
          std::optional<std::string> opened = m.Open(text);
          if (!opened) {
            std::lock_guard lock(m.unopened_mu);
            // Remembers the key so the write-back skips it. Otherwise its empty value would delete
            // the stored text, which may open again on a later start.
            m.unopened.insert(key);
            m.values.Del(key);
            continue;
          }
          text = std::move(*opened);
        }
        m.Store(key, text);
      }
      return nullptr;
    });
  }
  // Set after the load on purpose: a restore that ran earlier would take the build constants for
  // the saved values.
  m.restore_started = true;
  {
    std::lock_guard lock(m.bg_mu);
    // Set before the task starts, so `WaitRestored` cannot slip through between the start and the
    // task's first step.
    m.bg_running = true;
  }
  tasks::Go("settings-restore", [this] {
    Impl& m = *impl_;
    std::vector<std::function<void()>> restores;
    for (const auto& [key, fn] : m.restore_funcs) {
      restores.push_back([this, k = key] { impl_->RunRestore(k); });
    }
    // The restores may run side by side, and the write-back below needs the results of all of
    // them.
    tasks::GoAndWait(std::move(restores), "settings-restore");
    {
      // The gate covers both collecting and saving. An update in between would otherwise be
      // overwritten in the database by the older values collected here.
      std::lock_guard gate(m.gate);
      ChangeMap all;
      {
        std::lock_guard lock(m.unopened_mu);
        for (Key key : m.persisted) {
          if (!m.unopened.count(key)) all[key] = Get(key);
        }
      }
      if (m.deps.db->IsOpen()) {
        if (Error err = m.Persist(all, false); err) {
          m.log.WithError(err).Errorw("failed to persist store all");
        }
      }
    }
    std::lock_guard lock(m.bg_mu);
    m.bg_running = false;
    m.bg_cv.notify_all();
  });
}

std::string Store::get(Key key) {
  Impl& m = *impl_;
  const bool restored = m.restore_funcs.count(key) != 0;
  // A key with a restore function stops the process before `Init` even when early reads are
  // allowed, because its restore would work from values not loaded yet.
  if (!m.restore_started && (restored || !internal::reads_before_init_allowed.load())) {
    ProgrammingError("restore not started");
  }
  if (restored) m.RunRestore(key);
  return m.values.Get(key).first;
}

// The token's text is withheld with several accounts, computed keys come next, and the stored
// values last. It must not take the gate, because `Update` and the write-back call it while
// holding it.
std::string Store::Get(Key key) {
  Impl& m = *impl_;
  if (m.multi_account && key == Key::ACCESS_TOKEN) return {};
  if (auto it = m.dynamic.find(key); it != m.dynamic.end()) return it->second();
  return get(key);
}

bool Store::Readonly(Key key) const { return impl_->modifiable.count(key) == 0; }

std::vector<Setting> Store::List() {
  Impl& m = *impl_;
  if (!m.restore_started) ProgrammingError("restore not started");
  std::vector<Setting> out;
  for (Key key : AllKeys()) {
    if (key == Key::UNKNOWN || (m.multi_account && key == Key::ACCESS_TOKEN)) continue;
    out.push_back({key, Get(key)});
  }
  // Modifiable settings first, then by key number within each group.
  std::stable_sort(out.begin(), out.end(), [&](const Setting& a, const Setting& b) {
    bool am = !Readonly(a.key), bm = !Readonly(b.key);
    if (am != bm) return am;
    return static_cast<int>(a.key) < static_cast<int>(b.key);
  });
  return out;
}

Error Store::Update(const ChangeMap& changes) {
  Impl& m = *impl_;
  if (!m.restore_started) ProgrammingError("restore not started");
  ChangeMap change_set;
  {
    // Held from the comparison to the last stored value, and released before listeners and hooks
    // run, so those may read or update the store themselves.
    std::unique_lock gate(m.gate);
    bool identity_changed = false;
    for (Key k : {Key::USER_ID, Key::ACCESS_TOKEN}) {
      auto it = changes.find(k);
      // Only a real difference counts: setting the same user or token again neither moves the
      // generation nor fails under a held session.
      if (it != changes.end() && it->second != Get(k)) identity_changed = true;
    }
    if (identity_changed && m.holders > 0) return ErrAccountBusy;
    ChangeMap writes, applied;
    for (const auto& [key, text] : changes) {
      if (key == Key::UNKNOWN) continue;
      if (m.multi_account && (key == Key::USER_ID || key == Key::ACCESS_TOKEN)) continue;
      // Uses up the key's restore first. If the background task ran it after this update, it could
      // replace the new value with one made from the old.
      m.RunRestore(key);
      std::string value = text;
      if (key != Key::ACCESS_TOKEN) {
        if (auto f = m.update_funcs.find(key); f != m.update_funcs.end()) value = f->second(text);
      }
      if (m.persisted.count(key)) writes[key] = value;
      // Computed keys have nothing to store, but they still go into `applied` so that their effect
      // runs, as with launch at startup.
      if (!m.dynamic.count(key)) change_set[key] = value;
      applied[key] = value;
    }
    // A change with the credential that cannot be saved is not applied at
    // all: the values, the effects outside the store, the generation and the
    // hooks stay as they were. Any other change that cannot be saved is
    // logged and still applied, for the rest of the process.
    if (!writes.empty()) {
      const bool credential = writes.count(Key::ACCESS_TOKEN) > 0;
      // A closed database counts as a failed save, which refuses a change with a credential and
      // lets other changes live on in memory.
      Error err = m.deps.db->IsOpen() ? m.Persist(writes, credential)
                                      : Error(core::boltdb::ErrDatabaseNotOpen);
      if (err && credential) return err;
      if (err) m.log.WithError(err).Errorw("failed to persist settings");
    }
    if (identity_changed) ++m.generation;
    for (const auto& [key, value] : applied) {
      if (auto e = m.update_effects.find(key); e != m.update_effects.end()) e->second(value);
    }
    for (const auto& [key, value] : change_set) m.Store(key, value);
    // The key has a known value again, so it no longer needs protection from the write-back.
    if (change_set.count(Key::ACCESS_TOKEN)) {
      std::lock_guard lock(m.unopened_mu);
      m.unopened.erase(Key::ACCESS_TOKEN);
    }
  }
  // A logout, or a text that does not decode, reaches the listeners as an empty token, so they are
  // told of each applied token change.
  if (auto it = change_set.find(Key::ACCESS_TOKEN); it != change_set.end() && !m.multi_account) {
    settings::AccessToken token;
    if (!it->second.empty()) {
      if (auto t = DecodeAccessToken(it->second)) {
        token = std::move(*t);
      } else {
        m.log.Errorw("cannot decode access token");
      }
    }
    for (const AccessTokenListener& l : m.token_listeners) l(token);
  }
  // Hooks see the stored form, not the caller's text: a download mode of "fast" arrives as
  // "smart". They run even when the set is empty.
  for (const UpdateHook& hook : m.hooks) hook(change_set);
  return nullptr;
}

void Store::AddUpdateHook(UpdateHook hook) { impl_->hooks.push_back(std::move(hook)); }
void Store::AddAccessTokenUpdate(AccessTokenListener l) {
  if (impl_->multi_account) {
    // Runs inside the account store's publication: reads only.
    impl_->deps.accounts->AddChangeHook([this, l = std::move(l)](const account_repo::Change& c) {
      // Changes to accounts other than the active one are not announced. Without an active
      // credential the listener gets an empty token.
      if (!c.active_changed) return;
      std::optional<settings::AccessToken> token = AccessToken();
      l(token ? *token : settings::AccessToken{});
    });
    return;
  }
  impl_->token_listeners.push_back(std::move(l));
}

// Takes over a credential from an older store at most once. The result is true only when this call
// saved it; false means the marker was already set, a token was already stored or the text was
// empty.
Result<bool> Store::ImportLegacyCredential(const std::string& text) {
  Impl& m = *impl_;
  if (m.multi_account) {
    return Fail(errors::New("legacy credential import is not supported for multi-account clients"));
  }
  if (text.size() > 65536) return Fail(errors::New("legacy credential is too large"));
  bool imported = false;
  {
    std::lock_guard gate(m.gate);
    Error err = m.deps.db->Update([&](core::boltdb::Tx& tx) -> Error {
      imported = false;  // the function may run again on a grown map
      ASSIGN_OR_RETURN(core::boltdb::Bucket bucket, tx.CreateBucketIfNotExists(kBucket));
      if (bucket.Get(kLegacyCredentialMarker)) return nullptr;
      // A stored token wins even if it could not be opened at `Init`. In that case, and for empty
      // text, the marker is still written and later calls do nothing.
      if (!bucket.Get(PersistKey(Key::ACCESS_TOKEN)) && !text.empty()) {
        std::optional<settings::AccessToken> token = DecodeAccessToken(text);
        if (!token || token->kid.empty() || token->mac_key.empty()) {
          return errors::New("invalid legacy credential");
        }
        // Returned from inside the transaction, so no marker is written and the import can be
        // tried again after the release.
        if (m.holders > 0) return ErrAccountBusy;
        std::string sealed = m.Seal(text);
        if (sealed.empty()) return errors::New("encrypt legacy credential failed");
        RETURN_IF_ERROR(bucket.Put(PersistKey(Key::ACCESS_TOKEN), sealed));
        imported = true;
      }
      return bucket.Put(kLegacyCredentialMarker, "\x01");
    });
    if (err) return Fail(err);
    // Memory follows only after the transaction is committed, still under the gate, so a capture
    // sees the new token together with its new generation.
    if (imported) {
      m.Store(Key::ACCESS_TOKEN, text);
      ++m.generation;
      std::lock_guard lock(m.unopened_mu);
      m.unopened.erase(Key::ACCESS_TOKEN);
    }
  }
  if (!imported) return false;
  if (std::optional<settings::AccessToken> token = DecodeAccessToken(text)) {
    for (const AccessTokenListener& l : m.token_listeners) l(*token);
  }
  ChangeMap change{{Key::ACCESS_TOKEN, text}};
  for (const UpdateHook& hook : m.hooks) hook(change);
  return true;
}

// The environment comes first and its outcome is kept for the life of the store. Without any of
// its variables, the sealed record is read and opened anew on each call.
Result<Store::SLSCredential> Store::SLSCredentials() {
  Impl& m = *impl_;
  std::lock_guard lock(m.sls_mu);
  if (m.sls_env_read) {
    if (m.sls_env) return *m.sls_env;
  } else {
    m.sls_env_read = true;
    const std::string prefix = SLSPrefix();
    // Normally taken at the start of the process already; this takes only
    // what a host or a test set after that.
    TakeSLSEnvironment();
    bool any = false;
    std::string values[3];
    {
      TakenSLSEnvironment& taken = TakenSLS();
      std::lock_guard taken_lock(taken.mu);
      for (int i = 0; i < 3; ++i) {
        auto it = taken.values.find(prefix + kSLSNames[i]);
        if (it == taken.values.end()) continue;
        any = true;
        // The value is moved out and its entry erased, so one store receives it and the shared map
        // keeps no copy.
        values[i] = std::move(it->second);
        taken.values.erase(it);
      }
    }
    if (any) {
      SLSCredential c{std::move(values[0]), std::move(values[1]), std::move(values[2])};
      // A partial set becomes a lasting error instead of falling back to the sealed record, so a
      // half-configured environment shows up on each call.
      if (c.Valid()) {
        m.sls_env = c;
      } else {
        slscredentials::Wipe(c.access_key_id);
        slscredentials::Wipe(c.access_key_secret);
        slscredentials::Wipe(c.security_token);
        m.sls_env =
            Result<SLSCredential>(Fail(errors::New("incomplete SLS environment credentials")));
      }
      return *m.sls_env;
    }
  }
  const std::string rs = internal::RegionServer();
  const std::string environment = (rs == "cn-staging" || rs == "global-staging") ? "rnd" : "prod";
  std::optional<SealedSLSRecord> record = m.deps.sls_sealed_record();
  if (!record) return Fail(slscredentials::ErrInvalid);
  Result<SLSCredential> opened = slscredentials::Open(
      environment, record->version, record->environment, record->key_base64, record->sealed_base64);
  // The key is cleared whether or not the record opened; the opened credential is separate from
  // it.
  slscredentials::Wipe(record->key_base64);
  return opened;
}

std::string Store::LumoraResourcesDirForInstallPath(const std::string& path) {
  return (fs::path(path) / "Contents" / "Resources").string();
}

std::string Store::LumoraUpdaterTemplatePathForInstallPath(const std::string& path) {
  return (fs::path(LumoraResourcesDirForInstallPath(path)) / "Lumora Updater.app").string();
}

std::uint64_t Store::Generation() const {
  std::lock_guard gate(impl_->gate);
  return impl_->generation;
}
void Store::AcquireSession() {
  std::lock_guard gate(impl_->gate);
  ++impl_->holders;
}
void Store::ReleaseSession() {
  std::lock_guard gate(impl_->gate);
  // Stops at zero, so a surplus release cannot make the count negative and hide a later holder.
  if (impl_->holders > 0) --impl_->holders;
}
// Reads all three under the gate, so the user and token belong to the generation returned with
// them.
Store::GateIdentity Store::CaptureGateIdentity() {
  std::lock_guard gate(impl_->gate);
  return GateIdentity{impl_->generation, UserID(), AccessToken()};
}
// Check and count happen under one lock. Otherwise an update could change the credential after the
// comparison and before the holder is counted.
bool Store::AcquireSessionIf(std::uint64_t generation, const std::string& user_id) {
  std::lock_guard gate(impl_->gate);
  if (generation != impl_->generation || user_id != UserID()) return false;
  ++impl_->holders;
  return true;
}

std::uint64_t Store::DownloadLimitBPS() {
  std::string text = get(Key::DOWNLOAD_LIMIT_BPS);
  std::uint64_t n = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Checks again although restore and update normalise the value, so callers do not get zero here.
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || n == 0) {
    return 10485760;
  }
  return n;
}

std::string Store::TimeOffset() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(core::timex::ServerTimeOffset());
  return std::to_string(ms.count());
}

std::string Store::LumoraInstallPath() {
  Result<std::string> exe = impl_->deps.executable();
  if (!exe) return {};
  fs::path dir = fs::path(*exe).parent_path();
  // Climbs to the nearest folder ending in ".app": for
  // "/Applications/Lumora.app/Contents/MacOS/lumora" the result is "/Applications/Lumora.app".
  // Outside a bundle the executable's own folder is returned, and an unknown executable gives the
  // empty text.
  for (fs::path p = dir; p != "/" && p != "." && !p.empty(); p = p.parent_path()) {
    std::string name = p.filename().string();
    auto dot = name.rfind('.');
    if (dot != std::string::npos && name.substr(dot) == ".app") return p.string();
    if (p == p.parent_path()) break;
  }
  return dir.string();
}

std::string Store::ReportHost() const {
  std::string rs = internal::RegionServer();
  if (rs == "cn-prod") return "https://report.lumora.cn";
  if (rs == "cn-staging") return "https://report-staging.lumora.cn";
  return {};
}

std::pair<std::string, std::string> Store::ABSLSDestination() const {
  std::string rs = internal::RegionServer();
  if (rs == "cn-prod") return {internal::SlsEndpoint("cn-beijing", false), "lum-bigdata-bj"};
  if (rs == "cn-staging" || rs == "global-staging") {
    return {internal::SlsEndpoint("cn-shanghai", false), "lum-bigdata-sh"};
  }
  // Any other region-server pair, not just global-prod, uses this destination.
  return {internal::SlsEndpoint("cn-hongkong", false), "lum-bigdata-hk"};
}

std::string Store::UserID() {
  if (impl_->multi_account) {
    std::uint64_t id = impl_->deps.active_user_id();
    // Id 0 means no active account and becomes the empty text, the same as an unset user in a
    // single-account store.
    return id == 0 ? std::string() : std::to_string(id);
  }
  return get(Key::USER_ID);
}

// None covers several cases alike: no active account, a credential that does not open, or a stored
// text that does not decode.
std::optional<AccessToken> Store::AccessToken() {
  if (impl_->multi_account) {
    Result<account_repo::Snapshot> snap = impl_->deps.accounts->ActiveSnapshot();
    if (!snap || !snap->credential) return std::nullopt;
    return std::move(snap->credential);
  }
  std::string text = get(Key::ACCESS_TOKEN);
  if (text.empty()) return std::nullopt;
  return DecodeAccessToken(text);
}

Channel Store::Channel() {
  std::string text = get(Key::CHANNEL);
  if (text.empty()) return DefaultChannel();
  std::optional<settings::Channel> c = DecodeChannel(text);
  return c ? *c : DefaultChannel();
}

// A missing or unreadable file is normal and gives the default channel. The file sits beside the
// executable and is read again at each start, so a saved channel is not needed.
settings::Channel Store::ReadChannelFile() {
  Result<std::string> exe = impl_->deps.executable();
  if (!exe || exe->empty()) return DefaultChannel();
  fs::path file = fs::path(*exe).parent_path() / "channel.conf";
  std::ifstream in(file, std::ios::binary);
  if (!in) return DefaultChannel();
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return DefaultChannel();
  return ParseChannel(text.str());
}

// Builds a query-style text in a fixed order, for the user passed in rather than the current one.
// Several parts come through `get`, so calling it before `Init` stops the process.
std::string Store::XUAForUser(const std::string& user_id) {
  const apis::lumpc::m::SystemInfo& info = impl_->deps.system_info();
  const buildinfo::BuildInfo& b = buildinfo::Get();
  std::string screen = std::to_string(info.main_screen().width()) + "x" +
                       std::to_string(info.main_screen().height());
  const std::pair<const char*, std::string> pairs[] = {
      {"V", "1"},
      {"PN", impl_->global ? get(Key::PROJECT_NAME) : "LumMac"},
      {"VN", b.version},
      {"VN_CODE", b.code},
      {"CH", Channel().text},
      {"OS", info.os_type().empty() ? "darwin" : info.os_type()},
      {"OSV", info.os_version()},
      {"LANG", get(Key::LANG)},
      {"UID", get(Key::DEVICE_UUID)},
      {"SR", screen},
      {"DEB", CutCodePoints(core::textx::TrimSpace(info.device_vendor()), 40)},
      {"DEM", CutCodePoints(core::textx::TrimSpace(info.device_model()), 40)},
      {"NT", impl_->deps.xua_network_type()},
      {"VID", user_id},
  };
  std::string out;
  for (const auto& [name, value] : pairs) {
    // Empty parts are left out with their names: without a user there is no "VID=" at the end.
    // Values are escaped, so an "&" inside one cannot start a new part.
    if (value.empty()) continue;
    if (!out.empty()) out += '&';
    out += name;
    out += '=';
    out += core::textx::QueryEscape(value);
  }
  return out;
}

// ---------------------------------------------------------------- process-wide

Store& Default() {
  // Created on first use and never destroyed, so code that runs during exit can still reach it.
  static Store* store = new Store();
  return *store;
}
void Init() { Default().Init(); }
std::string Get(Key key) { return Default().Get(key); }
Error Update(const ChangeMap& changes) { return Default().Update(changes); }

}  // namespace lumora::settings
