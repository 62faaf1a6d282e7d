// What the server API client reads from the settings and the account session
// gate: the server base URL, the client descriptor for a user, and in
// single-account builds the settings user and credential.
//
// The process-wide value reads the settings store (settings::Default()) and
// binds no account session until the start-up wiring installs the session
// gate's look-up with `SetAccountSessionLookup`. The account store itself is
// account_repo::Default() (its own test seam swaps it). Tests replace these
// with `testing::ScopedDeps`. Every member is called on the sending thread and
// must be safe to call from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/context/context.h"
#include "settings/account_repo/account_repo.h"

namespace lumora::server_api {

struct Deps {
  // The base URL of the platform API (setting SERVER_HOST).
  std::function<std::string()> server_host;
  // The client descriptor for a user id text ("" for none).
  std::function<std::string(const std::string& user_id)> xua_for_user;
  // Single-account builds: the settings user id text and credential.
  std::function<std::string()> user_id;
  std::function<std::optional<settings::account_repo::AccessToken>()> access_token;
  // The snapshot of an account session held by the context, if any.
  std::function<std::optional<settings::account_repo::Snapshot>(const Context&)> session_identity;
};

// The current dependencies (the process-wide ones, or a test's).
Deps CurrentDeps();

// Installs the account session gate's look-up (start-up wiring).
void SetAccountSessionLookup(
    std::function<std::optional<settings::account_repo::Snapshot>(const Context&)> lookup);

namespace testing {

// Makes CurrentDeps() return `deps` until destroyed; empty members keep those
// of an enclosing ScopedDeps, else the process-wide ones.
class ScopedDeps {
 public:
  explicit ScopedDeps(Deps deps);
  ~ScopedDeps();
  ScopedDeps(const ScopedDeps&) = delete;
  ScopedDeps& operator=(const ScopedDeps&) = delete;

 private:
  std::optional<Deps> previous_;
};

}  // namespace testing
}  // namespace lumora::server_api
