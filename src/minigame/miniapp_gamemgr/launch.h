// Starting one process of the mini-game runtime application for one mini
// game, and the per-user first-open marks of its track context.
//
// `LaunchMinigame` picks the executable (the runtime record's ExePath when the
// runtime is READY, else kMinigameExeRelPath below the running executable's
// directory; a missing file is "LumoraInstantGames not found: <path>"), runs
// it in its own working directory as the leader of a new process group with
// empty input and discarded output, and gives it
//   --app-id=, --miniapp-id=, --game-path=, --session-id=, --env= ("release"
//   when the context has no start_env_type), --track-context= (the context as
//   JSON), --vantor-debug-file= (debug runs only), --user-id=,
//   --launcher-version=
// and an environment made of the allow-listed part of the client's own
// (pcgamemgr::AllowedClientEnv: no LUMORA_*, proxy or log-service
// credentials), without any inherited ELECTRON_RENDERER_URL,
// LUMORA_ENVIRONMENT or LUMORA_MINIGAME_IPC_TOKEN in any case, followed by
// LUMORA_LOG_DIR, LUMORA_PETREL_ENGINE_RES_PATH, LUMORA_ENVIRONMENT
// ("development" in a development build, "rnd" against the staging server,
// else "release") and LUMORA_MINIGAME_IPC_TOKEN; each name appears once.
//
// A normal launch (no debug file) holds the launch lock from just before the
// start until the runtime's trusted command stream is connected or
// kStreamWait has passed ("minigame stream connection timeout, proceeding
// anyway"), so a second launch never starts before the first runtime
// connected. What happens when the process ends is the caller's.
//
// First-open marks: bucket "main", nested bucket "miniapp_tracking", key
// "miniapp_first_open:<user id>:<mini-game id>", value "1"; never removed.
//
// Threads: any thread; the launch lock is the Launcher's own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context/context.h"
#include "core/errors/error.h"

namespace lumora::core::boltdb {
class Db;
}
namespace lumora::platform::process_group {
class ProcessGroup;
}
namespace lumora::minigame::minigame_stream {
class CommandStream;
}

namespace lumora::minigame::miniapp_gamemgr {

inline constexpr std::string_view kMinigameExeRelPath =
    "minigame/Lumora Vorariz Orave.app/Contents/MacOS/Lumora Vorariz Orave";
inline constexpr std::chrono::seconds kStreamWait{10};

struct LaunchTrackContext {
  std::uint64_t AppID = 0;
  std::string MiniGameID;
  std::string SessionID;
  std::string StartEnvType;
  std::int64_t IsUserFirstOpen = 0;
  std::string PageBooth;
  std::string PageBoothCtxJSON;
  std::string RPageBooth;
  std::string RPageBoothCtxJSON;
  std::string RObjectType;
  std::string RObjectExtraJSON;
};

// The context from the user interface's tracking JSON; an undecodable text
// is logged and gives the context with the two ids only. Never fails.
LaunchTrackContext ParseLaunchTrackContext(std::uint64_t app_id, const std::string& mini_game_id,
                                           const std::string& tracking_json);
// The context as JSON, every key present, in field order.
std::string TrackContextJSON(const LaunchTrackContext& c);

// `env` without the entries named `name` (case ignored); entries without "="
// are kept.
std::vector<std::string> FilterEnv(const std::vector<std::string>& env, std::string_view name);

// Records the first open of `mini_game_id` by `user_id`: true when it was the
// first. "database not available", "userID or miniGameID is empty", "bucket
// main not found", or the transaction's error.
Result<bool> MarkMiniAppFirstOpen(core::boltdb::Db* db, const std::string& user_id,
                                  const std::string& mini_game_id);

struct LaunchResult {
  std::shared_ptr<platform::process_group::ProcessGroup> PG;
  int Pid = 0;
};

// Where a launch looks and what it hands on; the defaults read the runtime
// record, the layout, the settings and this process.
struct LaunchOps {
  // (runtime READY, its ExePath).
  std::function<std::pair<bool, std::string>()> runtime_exe;
  // The running executable's directory.
  std::function<std::string()> exec_dir;
  std::function<std::vector<std::string>()> client_environ;
  std::function<std::string()> log_dir;
  std::function<std::string()> engine_res_dir;
  // The current user id as decimal text; empty without a user.
  std::function<std::string()> user_id;
  // The layout's caches directory (debug game paths below it) and the
  // system's temporary directory (the debug runs' launch files).
  std::function<std::string()> cache_dir;
  std::function<std::string()> temp_dir;
};
LaunchOps DefaultLaunchOps();

class Launcher {
 public:
  Launcher(minigame_stream::CommandStream& stream, LaunchOps ops);

  // A normal launch: the record's install directory `game_path`, no debug
  // file.
  Result<LaunchResult> LaunchMinigame(const Context& ctx, std::uint64_t app_id,
                                      const std::string& game_path, const std::string& mini_game_id,
                                      const LaunchTrackContext& track);
  // Any launch; `debug_file` empty for a normal one.
  Result<LaunchResult> Launch(const Context& ctx, std::uint64_t app_id,
                              const std::string& game_path, const std::string& mini_game_id,
                              const std::string& debug_file, const LaunchTrackContext& track);

  const LaunchOps& ops() const { return ops_; }

 private:
  minigame_stream::CommandStream& stream_;
  LaunchOps ops_;
  std::mutex launch_mu_;
};

}  // namespace lumora::minigame::miniapp_gamemgr
