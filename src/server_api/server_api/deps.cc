/*
 * Assembles the callbacks through which the server API client reads settings and the account
 * session. Each CurrentDeps() call starts from the settings store and the installed session
 * look-up, then lays a test's override over them member by member. One mutex guards the look-up
 * and the override; callers get copies and run the callbacks without holding it.
 */
#include "server_api/server_api/deps.h"

#include <mutex>

#include "settings/settings/settings.h"

namespace lumora::server_api {
namespace {

struct State {
  std::mutex mu;
  std::function<std::optional<settings::account_repo::Snapshot>(const Context&)> session;
  std::optional<Deps> override_deps;
};

State& S() {
  // Never deleted, so it stays usable while other static objects are destroyed at exit.
  static auto* s = new State();
  return *s;
}

Deps ProcessDeps() {
  Deps d;
  d.server_host = [] { return settings::Default().ServerHost(); };
  d.xua_for_user = [](const std::string& user) { return settings::Default().XUAForUser(user); };
  d.user_id = [] { return settings::Default().UserID(); };
  d.access_token = []() -> std::optional<settings::account_repo::AccessToken> {
    std::optional<settings::AccessToken> t = settings::Default().AccessToken();
    if (!t) return std::nullopt;
    return settings::account_repo::AccessToken{t->kid, t->access_token, t->token_type, t->mac_key,
                                               t->mac_algorithm};
  };
  {
    std::lock_guard lock(S().mu);
    d.session_identity = S().session;
  }
  // Callers can invoke the look-up without testing for an empty function.
  if (!d.session_identity) {
    d.session_identity = [](const Context&) -> std::optional<settings::account_repo::Snapshot> {
      return std::nullopt;
    };
  }
  return d;
}

}  // namespace

Deps CurrentDeps() {
  // ProcessDeps locks the same non-recursive mutex, so it must finish before the lock below; the
  // other order would deadlock.
  Deps d = ProcessDeps();
  std::lock_guard lock(S().mu);
  if (S().override_deps) {
    const Deps& o = *S().override_deps;
    if (o.server_host) d.server_host = o.server_host;
    if (o.xua_for_user) d.xua_for_user = o.xua_for_user;
    if (o.user_id) d.user_id = o.user_id;
    if (o.access_token) d.access_token = o.access_token;
    if (o.session_identity) d.session_identity = o.session_identity;
  }
  return d;
}

void SetAccountSessionLookup(
    std::function<std::optional<settings::account_repo::Snapshot>(const Context&)> lookup) {
  std::lock_guard lock(S().mu);
  S().session = std::move(lookup);
}

namespace testing {

ScopedDeps::ScopedDeps(Deps deps) {
  std::lock_guard lock(S().mu);
  // CurrentDeps reads only one override, so the outer one's members are merged in here. Nested
  // scopes must end in reverse order, since each puts back what it found.
  previous_ = S().override_deps;
  if (previous_) {
    const Deps& p = *previous_;
    if (!deps.server_host) deps.server_host = p.server_host;
    if (!deps.xua_for_user) deps.xua_for_user = p.xua_for_user;
    if (!deps.user_id) deps.user_id = p.user_id;
    if (!deps.access_token) deps.access_token = p.access_token;
    if (!deps.session_identity) deps.session_identity = p.session_identity;
  }
  S().override_deps = std::move(deps);
}

ScopedDeps::~ScopedDeps() {
  std::lock_guard lock(S().mu);
  S().override_deps = previous_;
}

}  // namespace testing
}  // namespace lumora::server_api
