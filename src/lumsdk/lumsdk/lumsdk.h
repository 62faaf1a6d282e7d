// The service side of the game SDK: the platform's acceptance of a game's SDK
// client for an account (`Init`, `InitByAppId`, through the client API's
// SdkInit), kept per account, and the end of a session (`Fini`, SdkFini).
//
// Account binding (both Init forms, first): the active account's reference;
// in a multi-account build the reference the context binds, else the stored
// reference of the context's account user (server_api::AccountUserID). When
// its user differs from that user or its credential is not current the call
// fails with account_repo::ErrNoCredential ("account requires login", code 2)
// and nothing is sent; otherwise the reference is bound to the server call.
//
// Caches: {client id, user id} and {app id, user id} -> ClientInfo, used while
// the answer's expiry lies more than 240 s after the server-corrected time and
// `CacheMatchesAccount` holds (multi-account: same user, credential still
// current). `Init` with a game session (every game's Init) always asks the
// server and fills no cache; without one it reads and fills both.
// `InitByAppId` stores under the requested app id and the answered client id.
// Entries are replaced, never removed. Server errors come back unchanged and
// cache nothing.
//
// Threads: any number of callers; the caches are SafeMaps of immutable values.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/clock/clock.h"
#include "core/context/context.h"
#include "core/errors/error.h"
#include "settings/account_repo/account_repo.h"

namespace lumora::lumsdk {

// The freshness margin of a cached acceptance.
inline constexpr std::chrono::seconds kFreshMargin{240};

struct ClientInfo {
  std::string ClientId;
  std::uint64_t AppId = 0;
  std::string Openid;
  core::clock::WallTime ExpiredAtTimestamp{};
  // The achievement-list page's uri when the answer had open URLs (empty
  // when they held no achievement-list URL); none without open URLs.
  std::optional<std::string> AchievementListURI;
  // The account the answer was obtained for.
  settings::account_repo::Reference account;
};
using ClientInfoPtr = std::shared_ptr<const ClientInfo>;

// The game session of a game's Init: its SDK session id and the host name.
struct GameSession {
  std::string id;
  std::string dvc_name;
};

Result<ClientInfoPtr> Init(const Context& ctx, const std::string& client_id,
                           const std::string& mode, const std::optional<GameSession>& session);
Result<ClientInfoPtr> InitByAppId(const Context& ctx, std::uint64_t app_id);
// One SdkFini call; the caller sets the time limit and the account binding.
Error Fini(const Context& ctx, std::uint64_t app_id, const std::string& session_id);

bool CacheMatchesAccount(const ClientInfo& info, const settings::account_repo::Reference& ref);

namespace testing {
void ClearCaches();
}

}  // namespace lumora::lumsdk
