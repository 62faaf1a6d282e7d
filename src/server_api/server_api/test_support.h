// Test-only helpers shared by the server API tests: the stand-in wired as the
// client's platform, log record look-ups, environment and build overrides.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/buildinfo/buildinfo.h"
#include "core/logging/logging.h"
#include "server_api/server_api/client.h"
#include "server_api/server_api/deps.h"
#include "testing/account_fixture/account_fixture.h"
#include "testing/scoped_env/scoped_env.h"
#include "testing/server_stand_in/server_stand_in.h"
#include "testing/server_stand_in/verify.h"

namespace lumora::server_api::test {

// Sets (or, with nullopt, removes) an environment variable until destroyed.
using scoped_env::ScopedEnv;

inline buildinfo::BuildInfo BuildWith(std::string region, std::string product,
                                      std::string prerelease) {
  buildinfo::BuildInfo b = buildinfo::Compiled();
  b.region = std::move(region);
  b.product = std::move(product);
  b.prerelease = std::move(prerelease);
  return b;
}

// The log records of a logger name and message written since `since`.
inline std::vector<logging::Log> RecordsSince(std::chrono::system_clock::time_point since,
                                              std::string_view name, std::string_view message) {
  std::vector<logging::Log> out;
  for (logging::Log& r : logging::RecentRecords()) {
    if (r.time >= since && r.name == name && r.message == message) out.push_back(std::move(r));
  }
  return out;
}

inline std::string TextField(const logging::Log& r, const std::string& key) {
  auto it = r.fields.find(key);
  if (it == r.fields.end()) return "<missing>";
  if (const auto* s = std::get_if<std::string>(&it->second)) return *s;
  if (const auto* b = std::get_if<bool>(&it->second)) return *b ? "true" : "false";
  if (const auto* i = std::get_if<std::int64_t>(&it->second)) return std::to_string(*i);
  if (const auto* u = std::get_if<std::uint64_t>(&it->second)) return std::to_string(*u);
  return "<other>";
}

// Polls `cond` until it holds or `limit` passes.
template <class F>
bool Eventually(F&& cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

// A stand-in of the platform with the client trusting its CA and the
// pipeline's settings pointing at it.
class StandInPlatform {
 public:
  explicit StandInPlatform(bool tls = true)
      : quiet_(),
        server_(server_stand_in::ServerStandIn::Start({tls, {"localhost"}})),
        roots_(server_ ? server_->CACertPEM() : std::string()),
        deps_(MakeDeps(server_ ? server_->BaseURL() : std::string())) {}

  server_stand_in::ServerStandIn& server() { return *server_; }
  bool ok() const { return server_ != nullptr; }

  static std::string XUAFor(const std::string& user) {
    return "V=1&PN=LumMac&UID=device-1" + (user.empty() ? std::string() : "&VID=" + user);
  }

 private:
  static Deps MakeDeps(std::string base) {
    Deps d;
    d.server_host = [base] { return base; };
    d.xua_for_user = [](const std::string& user) { return XUAFor(user); };
    d.user_id = [] { return std::string(); };
    d.access_token = []() -> std::optional<settings::account_repo::AccessToken> {
      return std::nullopt;
    };
    return d;
  }

  // Records stay in the ring that the tests read; the console stays quiet.
  struct Quiet {
    Quiet() { logging::Global().SetLevel(logging::Level::kError); }
  } quiet_;
  std::unique_ptr<server_stand_in::ServerStandIn> server_;
  testing::ScopedTrustedRoots roots_;
  testing::ScopedDeps deps_;
};

// An account store over a fresh database, installed as the process-wide one,
// with alice (42, active) and bob (43) signed in.
class TwoAccounts {
 public:
  TwoAccounts() {
    namespace repo = settings::account_repo;
    EXPECT_FALSE(data_.Open());
    repo::Deps deps;
    deps.db = &data_.Db();
    store_ = std::make_unique<repo::Store>(std::move(deps));
    default_ = std::make_unique<repo::testing::ScopedDefault>(*store_);
    EXPECT_FALSE(store_->Init(Context(), fake_.Func()));
    for (auto [name, id] : {std::pair<const char*, std::uint64_t>{"alice", 42}, {"bob", 43}}) {
      fake_.Accept(repo::testing::Token(name), id);
      EXPECT_TRUE(store_->ImportCredential(Context(), repo::testing::Token(name), fake_.Func()));
    }
  }
  settings::account_repo::Store& store() { return *store_; }
  settings::account_repo::testing::TempData& data() { return data_; }

 private:
  settings::account_repo::testing::TempData data_{"server_api_accounts"};
  settings::account_repo::testing::FakePlatform fake_;
  std::unique_ptr<settings::account_repo::Store> store_;
  std::unique_ptr<settings::account_repo::testing::ScopedDefault> default_;
};

// "00-" 32 lower-case hex digits "-" 16 more "-01".
inline bool FreshTraceparentForm(const std::string& v) {
  auto hex = [&](std::size_t from, std::size_t n) {
    return v.substr(from, n).find_first_not_of("0123456789abcdef") == std::string::npos;
  };
  return v.size() == 55 && v.compare(0, 3, "00-") == 0 && hex(3, 32) && v[35] == '-' &&
         hex(36, 16) && v.compare(52, 3, "-01") == 0;
}

// The value of name="..." in an Authorization header ("" when absent).
inline std::string AuthParam(const std::string& header, const std::string& name) {
  std::size_t at = header.find(name + "=\"");
  if (at == std::string::npos) return {};
  at += name.size() + 2;
  return header.substr(at, header.find('"', at) - at);
}

// The bytes of a key given as hexadecimal text.
inline std::string HexBytes(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// The key text that the stand-in checks signatures with, made from the build
// setting's hexadecimal key (a test program passes its
// LUMORA_TEST_SIGN_KEY_MAC_HEX), not from the client's code.
inline std::string SignKeyText(std::string_view mac_hex) {
  return server_stand_in::KeyText(HexBytes(mac_hex));
}

}  // namespace lumora::server_api::test
