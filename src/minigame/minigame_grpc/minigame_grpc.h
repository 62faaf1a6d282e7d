// The gRPC server of the mini-game runtime: the services minigame.MiniGame
// and minigame.ApiService on the mini-game socket.
//
// `New` builds and starts a server with both services and no listening port;
// connections are handed to it as descriptors (grpc::AddInsecureChannelFromFd)
// by whoever accepted them, after core::ipc::RememberPeerFd, so that each
// call's peer text "fd:<N>" names its connection's ipc::ConnInfo. Returns null
// when gRPC cannot build it. The caller owns the server; include
// <grpcpp/server.h> where it is destroyed. The services live for the process.
//
// Served here:
//   - HealthCheck: an empty answer to anyone.
//   - WatchCommands: the runtime's command stream (minigame_stream::Accept
//     with the request's auth_token; a refusal is PermissionDenied "untrusted
//     minigame client"). The call stays open until the stream is replaced or
//     the call ends; commands reach it only through the stream's Send.
//   - GameLifecycle and UploadEvents: only for a caller whose connection
//     presented the valid token on WatchCommands (also after another
//     runtime's stream replaced it) or whose process belongs to a tracked
//     runtime group; others get PermissionDenied "untrusted minigame client"
//     and nothing changes. GameLifecycle hands (app id, mini-app id, status)
//     to the manager's lifecycle report; UploadEvents sends each event with
//     fields as a performance event (sink APM) or a track event (any other
//     sink), one at a time, in request order.
//   - ApiService.Request: the runtime's server calls, proxied to the
//     mini-game server (MINIAPP_HOST) signed and authorised for the player
//     (proxy.cc). Only for a caller whose process is the trusted stream's or
//     belongs to a tracked runtime group; others get the answer `error`
//     "minigame caller is not the active minigame process" and nothing is
//     sent; that check comes first, so such calls never count against the
//     cap below. Every failure is an answer `error`, never a gRPC status. An
//     answer body is read up to 10 MiB; a longer one comes back cut to 10 MiB
//     with `error` "response body exceeds 10485760 bytes". The body is held
//     once, in the chunks it was read into, which become the answer's
//     message as they are. At most 32 calls are held at once in the process;
//     one more is answered at once with `error` "minigame server calls are
//     busy, try again later". The request to the server ends with the call:
//     a runtime that cancels or whose deadline passes ends it too. A POST to an
//     achievement path with the flag header "X-Lum-Internal-Achievement-
//     Toast-Enabled" true pushes one unlock notification (205) per newly
//     unlocked achievement of the answer. Logs name method, path, status,
//     sizes, time and error text only: never headers, tokens or keys.
//     Refusals of one kind (a caller that is not the runtime, too many
//     calls, and the untrusted lifecycle reports and events) are logged at
//     most once per 10 s, at INFO (no stack), with their count.
//   - Navigate and GetNavigateReferrer (navigate.cc): a mini game starts
//     another through `play` with a navigation track context, or, when that
//     fails, opens the target's store page (push 100, acknowledged within
//     2 s); a forward navigation remembers its source for the target to ask
//     once (in memory: at most 1024 targets, each for 6 hours of `clock`).
//     `play` and the push get the call's context: a runtime that gives up
//     ends their waits (a game already launched keeps running).
//   - CloudSaveConfig, AchievementHostContext, OpenAchievementPage,
//     CreateDesktopShortcut, GetDesktopShortcutStatus (host_services.cc):
//     only for the trusted runtime (the call comes over the connection that
//     holds the trusted stream and names a stored game with that mini-app
//     id, checked again right before the answer); shortcuts are not
//     supported on this platform.
//
// Threads: the quick calls run on gRPC's own; the proxy (at most 32 workers)
// and Navigate and OpenAchievementPage (at most 4 workers, 64 waiting; more
// are refused with Unavailable "minigame host is busy, try again later") run
// on bounded executors and finish their calls from there, so no call waits on
// gRPC's callback threads. The command stream's locks are minigame_stream's;
// the referrer store has its own mutex. No handler holds a lock while it
// calls out.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/clock/clock.h"
#include "core/context/context.h"
#include "settings/account_repo/account_repo.h"

namespace grpc {
class Server;
}

namespace lumora::minigame::minigame_stream {
class CommandStream;
}

namespace lumora::minigame::minigame_grpc {

using EventFields = std::map<std::string, std::string>;

// What the handlers reach; unset members take the process's own parts.
struct Deps {
  minigame_stream::CommandStream* stream = nullptr;
  // The manager's lifecycle report.
  std::function<void(const Context&, std::uint64_t app_id, const std::string& miniapp_id,
                     const std::string& status)>
      game_lifecycle;
  // Whether a process belongs to a tracked runtime group.
  std::function<bool(int pid)> is_tracked_process;
  // The telemetry intakes, each given a list of one event.
  std::function<void(const std::vector<EventFields>&)> upload_track;
  std::function<void(const std::vector<EventFields>&)> upload_apm;

  // ---- host services (unset: the process's own parts)
  // The stored game's mini-app id; an error when no game has the app id.
  std::function<Result<std::string>(const Context&, std::uint64_t app_id)> miniapp_id;
  // (app id, mini-app id) of every stored game with a mini-app part, by
  // ascending app id.
  std::function<Result<std::vector<std::pair<std::uint64_t, std::string>>>(const Context&)>
      miniapp_games;
  // The settings' credential and user id text (single-account builds).
  std::function<std::optional<settings::account_repo::AccessToken>()> access_token;
  std::function<std::string()> user_id;
  // The active account (multi-account builds; left unset in the others).
  std::function<Result<settings::account_repo::Snapshot>()> credential_snapshot;
  std::function<int()> region;
  std::function<std::string()> data_dir;
  std::function<std::string()> client_id;
  std::function<std::string()> client_token;
  std::function<std::string()> user_agent;
  // The X-UA text, unescaped, of the settings user and of a user id.
  std::function<std::string()> xua;
  std::function<std::string(const std::string& user_id)> xua_for_user;
  std::function<std::string()> language;
  // The mini-game server's base URL (MINIAPP_HOST).
  std::function<std::string()> miniapp_host;
  // Push 100 with `url`, returning once the user interface acknowledged it
  // (or with the context's error).
  std::function<Error(const Context&, const std::string& url)> open_url;
  // The mini-game manager's Play.
  std::function<Error(const Context&, std::uint64_t app_id, const std::string& miniapp_id,
                      const std::string& track_context)>
      play;
  std::function<bool()> shortcut_supported;
  // The unlock notification (push 205) of one achievement of a mini game.
  std::function<void(const Context&, const std::string& name, bool is_platinum,
                     std::uint64_t app_id)>
      send_unlock;
  // The clock of the referrer store and of the refusals' logs; null: the
  // real one.
  core::clock::Clock* clock = nullptr;
  // The web store's host; empty: the build's.
  std::string store_host;
};

// The web store host of this build.
const std::string& WebStoreHost();

std::unique_ptr<grpc::Server> New();
std::unique_ptr<grpc::Server> New(Deps deps);

}  // namespace lumora::minigame::minigame_grpc
