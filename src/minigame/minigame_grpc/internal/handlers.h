// The host services' handlers, module-private: each takes the server's
// dependencies, the caller's connection (none when the peer is unknown), the
// request and the answer, and returns the call's status.
#pragma once

#include <grpcpp/support/status.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/ipc/conn_info.h"
#include "core/ipc/ipc.h"
#include "minigame/api/api.pb.h"
#include "minigame/minigame.pb.h"
#include "minigame/minigame_grpc/navigate.h"
#include "minigame/minigame_grpc/minigame_grpc.h"
#include "minigame/minigame_stream/minigame_stream.h"

namespace lumora::minigame::minigame_grpc::internal {

using Caller = std::optional<core::ipc::ConnInfo>;
namespace pb = ::minigame;

inline constexpr std::size_t kMaxAnswerBody = 10485760;
inline constexpr std::chrono::seconds kRequestTimeout{60};
inline constexpr std::chrono::seconds kOpenURLLimit{2};
inline constexpr const char* kToastFlag = "X-Lum-Internal-Achievement-Toast-Enabled";

// The trusted stream's identity when the call comes over its connection.
std::optional<minigame_stream::ClientIdentity> ActiveRuntime(const Deps& d, const Caller& caller);
// The stored game of `app_id` has exactly this non-empty mini-app id.
bool GameIdentityMatches(const Deps& d, std::uint64_t app_id, const std::string& miniapp_id);

// The runtime caller check of navigation and shortcuts: a complete identity,
// the active runtime, the game identity; `out` is the runtime's identity.
grpc::Status ValidateMiniGameCaller(const Deps& d, const Caller& caller, std::uint64_t app_id,
                                    const std::string& miniapp_id,
                                    minigame_stream::ClientIdentity* out);

// ---- ApiService.Request (proxy.cc)
void ServeRequest(const Deps& d, const Caller& caller, const pb::ApiRequestRequest& r,
                  pb::ApiRequestResponse* out);

struct UnlockNotification {
  std::string name;
  bool is_platinum = false;
};
// The app id to notify for (0: none), worked out from the request alone and
// the stored games.
std::uint64_t AchievementNotificationAppID(const Deps& d, const pb::ApiRequestRequest& r);
Result<std::vector<UnlockNotification>> AchievementUnlockNotifications(
    const pb::ApiRequestRequest& r, const pb::ApiRequestResponse& answer);

// ---- navigation and the other host services (navigate.cc, host_services.cc)
grpc::Status Navigate(const Deps& d, ReferrerStore& referrers, const Caller& caller,
                      const pb::NavigateRequest& r, pb::NavigateResponse* out);
grpc::Status GetNavigateReferrer(const Deps& d, ReferrerStore& referrers, const Caller& caller,
                                 const pb::GetNavigateReferrerRequest& r,
                                 pb::GetNavigateReferrerResponse* out);
grpc::Status CloudSaveConfig(const Deps& d, const Caller& caller,
                             const pb::CloudSaveConfigRequest& r, pb::CloudSaveConfigResponse* out);
grpc::Status AchievementHostContext(const Deps& d, const Caller& caller,
                                    const pb::AchievementHostContextRequest& r,
                                    pb::AchievementHostContextResponse* out);
grpc::Status OpenAchievementPage(const Deps& d, const Caller& caller,
                                 const pb::OpenAchievementPageRequest& r);
grpc::Status CreateDesktopShortcut(const Deps& d, const Caller& caller,
                                   const pb::CreateDesktopShortcutRequest& r);
grpc::Status GetDesktopShortcutStatus(const Deps& d, const Caller& caller,
                                      const pb::GetDesktopShortcutStatusRequest& r,
                                      pb::GetDesktopShortcutStatusResponse* out);

}  // namespace lumora::minigame::minigame_grpc::internal
