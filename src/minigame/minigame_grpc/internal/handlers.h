// The host services' handlers, module-private: each takes the server's
// dependencies, the caller's connection (none when the peer is unknown), the
// request and the answer, and returns the call's status.
#pragma once

#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/ipc/conn_info.h"
#include "core/ipc/ipc.h"
#include "core/logging/logging.h"
#include "minigame/api/api.pb.h"
#include "minigame/minigame.pb.h"
#include "minigame/minigame_grpc/internal/refusal_log.h"
#include "minigame/minigame_grpc/minigame_grpc.h"
#include "minigame/minigame_grpc/navigate.h"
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
// Server calls held at once, from the call's arrival to its end (its answer
// sent or dropped): each holds up to kMaxAnswerBody of answer and a worker.
inline constexpr std::size_t kMaxProxyCalls = 32;
inline constexpr const char* kProxyBusy = "minigame server calls are busy, try again later";
inline constexpr const char* kProxyNotRuntime =
    "minigame caller is not the active minigame process";

// An answer body as it was read: chunks filled in place, never moved.
struct AnswerBody {
  static constexpr std::size_t kChunk = 256 * 1024;
  std::vector<std::unique_ptr<std::string>> chunks;
  std::size_t size = 0;
  std::string Joined() const;
};
// The answer: its fields without the body, and the body.
struct ProxyAnswer {
  pb::ApiRequestResponse meta;
  AnswerBody body;
  // The serialised ApiRequestResponse; the body's chunks pass into it as
  // they are (the one copy of the answer this process holds).
  grpc::ByteBuffer Encode() &&;
};

// The proxy's logger ("ApiRequest").
const logging::Logger& ProxyLog();

// The logs of the proxy's refusals (refusal_log.h), one set per server.
struct ProxyRefusals {
  RefusalLog not_runtime{ProxyLog(), "Refused API requests of a caller that is not the runtime"};
  RefusalLog busy{ProxyLog(), "Refused API requests: too many in flight"};
};

// One proxied call; `ctx` is the call's (it ends when the runtime cancels or
// its deadline passes).
void ServeRequest(const Deps& d, const Context& ctx, const Caller& caller,
                  const pb::ApiRequestRequest& r, ProxyRefusals& refusals, ProxyAnswer* out);

// The caller is the runtime: the trusted stream's process, or a process of a
// tracked runtime group. Cheap (no waiting), so it runs on gRPC's thread
// before the call takes a place among the held ones.
bool ProxyCallerTrusted(const Deps& d, const Caller& caller);
// When the caller is not the runtime: writes the refusal into `answer`,
// notes it in `refusals` and gives true.
bool RefuseUntrustedProxyCaller(const Deps& d, const Caller& caller, ProxyRefusals& refusals,
                                ProxyAnswer* answer);

struct UnlockNotification {
  std::string name;
  bool is_platinum = false;
};
// The app id to notify for (0: none), worked out from the request alone and
// the stored games.
std::uint64_t AchievementNotificationAppID(const Deps& d, const Context& ctx,
                                           const pb::ApiRequestRequest& r);
Result<std::vector<UnlockNotification>> AchievementUnlockNotifications(
    const pb::ApiRequestRequest& r, const pb::ApiRequestResponse& answer, const AnswerBody& body);

// ---- navigation and the other host services (navigate.cc, host_services.cc)
// Navigate and OpenAchievementPage wait for the manager and the user
// interface: they run on a worker with the call's context `ctx`.
grpc::Status Navigate(const Deps& d, ReferrerStore& referrers, const Context& ctx,
                      const Caller& caller, const pb::NavigateRequest& r,
                      pb::NavigateResponse* out);
grpc::Status GetNavigateReferrer(const Deps& d, ReferrerStore& referrers, const Caller& caller,
                                 const pb::GetNavigateReferrerRequest& r,
                                 pb::GetNavigateReferrerResponse* out);
grpc::Status CloudSaveConfig(const Deps& d, const Caller& caller,
                             const pb::CloudSaveConfigRequest& r, pb::CloudSaveConfigResponse* out);
grpc::Status AchievementHostContext(const Deps& d, const Caller& caller,
                                    const pb::AchievementHostContextRequest& r,
                                    pb::AchievementHostContextResponse* out);
grpc::Status OpenAchievementPage(const Deps& d, const Context& ctx, const Caller& caller,
                                 const pb::OpenAchievementPageRequest& r);
grpc::Status CreateDesktopShortcut(const Deps& d, const Caller& caller,
                                   const pb::CreateDesktopShortcutRequest& r);
grpc::Status GetDesktopShortcutStatus(const Deps& d, const Caller& caller,
                                      const pb::GetDesktopShortcutStatusRequest& r,
                                      pb::GetDesktopShortcutStatusResponse* out);

}  // namespace lumora::minigame::minigame_grpc::internal
