// What a launch of a managed PC game uses beside the manager's own state: the
// launch's options, the game environment and the replaceable operations.
//
// The game environment. A started game gets the client's own environment
// less the log service's credentials (LUMORA_SLS_*), which are this
// process's secret. It is followed by the game variables of `PCGameEnvs`,
// which win over an inherited variable of the same name:
//   LUMORA_GAME_DIR, LUMORA_INSTALL_DIR, LUMORA_PC_CHANNEL,
//   LUMORA_ANONYMOUS_LAUNCH ("1"/"0"), LUMORA_DL_CLICK_ID (present even when
//   empty), LUMORA_CLIENT_ID (when not empty), LUMORA_MAIN_GRPC_PORT (once
//   the SDK's port is published).
// The download click id is the lower-case hex MD5 of
// "lumora-<app id>-<user id>", empty when either is 0; every log line that
// shows a game's environment shows it as "<redacted>".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context/context.h"
#include "core/errors/error.h"
#include "lumsdk/relation/relation.h"
#include "platform/execx/command.h"
#include "records/game_repo/game.h"

namespace lumora::platform::process_group {
class ProcessGroup;
}
namespace lumora::records::game_repo {
class Store;
}

namespace lumora::gamemgr::pcgamemgr {

using lumsdk::relation::Invite;

struct PlayOptions {
  bool enable_save_sync = false;
  std::optional<records::game_repo::LaunchRecord> launch_option;
  // Called once, after this call started the game.
  std::function<void()> on_launch_option_applied;
};

// The build's foreground helper: a program with osascript's arguments,
// "/usr/bin/osascript" on macOS and lumora-osascript (src/platform/windowsystem)
// here, unless the build names another.
std::string DefaultActivateProgram();

struct PlayOps {
  // newPCGameProcessGroup: the group for a command (default: a new POSIX
  // process group).
  std::function<Result<std::unique_ptr<platform::process_group::ProcessGroup>>(platform::execx::Cmd,
                                                                               bool is_local)>
      new_process_group;
  // The client's own environment, as NAME=value texts (default: environ).
  std::function<std::vector<std::string>()> client_environ;
  // The launch of a game installed outside the client (local games; the
  // Manager sets it to PlayLocalOp, play_local.h).
  std::function<Error(const Context&, const records::game_repo::PCGamePtr&,
                      const std::string& client_id, const std::optional<Invite>&)>
      play_local;
  // The local games' stop of an app they run: (handled, error); the Manager
  // sets it to the local runtime monitor's stop.
  std::function<std::pair<bool, Error>(const Context&, std::uint64_t app_id)> stop_local;
  // The launch-configuration repair and the choice of the entry (with the
  // custom arguments).
  std::function<Error(const Context&, records::game_repo::Store&,
                      const records::game_repo::PCGamePtr&)>
      fix_launch_config;
  std::function<Result<records::game_repo::LaunchRecord>(records::game_repo::Store&,
                                                         records::game_repo::PCGame&,
                                                         const records::game_repo::LaunchRecord*)>
      resolve_launch;
  // The forced meta sync before a game returns to READY_TO_PLAY (nothing in
  // DefaultPlayOps; the Manager sets it over its own records).
  std::function<Error(const Context&, std::uint64_t app_id)> sync_meta;
  // The game SDK's client id of an app (default: none known; start-up
  // installs the SDK service's InitByAppId).
  std::function<Result<std::string>(const Context&, std::uint64_t app_id)> sdk_client_id;
  // The distribution channel's text and the settings user id (single-account
  // builds) for the game environment (default: the settings store's).
  std::function<std::string()> channel_text;
  std::function<std::string()> settings_user_id;
  // One activation of a pid by the foreground helper.
  std::function<Error(int pid)> activate_pid;
  // The foreground helper's program (default: the build's, see
  // DefaultActivateProgram).
  std::string activate_program = DefaultActivateProgram();
};

PlayOps DefaultPlayOps();

// What a started game inherits of `client` (see the file comment).
std::vector<std::string> InheritedClientEnv(const std::vector<std::string>& client);
// The system's own variables of `client` only (PATH, HOME, USER, LOGNAME,
// SHELL, LANG, LC_*, TZ, TMPDIR, TERM, DISPLAY, WAYLAND_DISPLAY, XDG_* and
// __CF_USER_TEXT_ENCODING), for programs that get no more than those.
std::vector<std::string> AllowedClientEnv(const std::vector<std::string>& client);
// `base` followed by `game`; a later entry of a name replaces an earlier one
// in place.
std::vector<std::string> MergeEnv(const std::vector<std::string>& base,
                                  const std::vector<std::string>& game);
std::string DownloadClickID(std::uint64_t app_id, std::uint64_t user_id);
std::vector<std::string> RedactDownloadClickID(const std::vector<std::string>& envs);

// Runs `program args...` and waits for its end, without a time limit, its
// output and error captured together. The output, or "exit status N" /
// "signal: N".
struct HelperRun {
  int exit_status = -1;  // -1: no status (killed, did not start)
  std::string output;
  Error err;
};
HelperRun RunHelper(const std::string& program, const std::vector<std::string>& args);

}  // namespace lumora::gamemgr::pcgamemgr
