// The launch of a local-source PC game (a game bound to an app id but
// installed outside the client), by its provider.
//
// `PlayLocal` runs inside the manager's play (the game-start lease and the
// app's play gate are held by the caller):
//   - an invite is first offered to the running game; a failed delivery is
//     "invalid arguments: game <id>: <why>"; when some process received it
//     the game is brought to the front and nothing is started;
//   - a PLAYING game is left alone (success); any status but READY_TO_PLAY
//     is "game is not ready to play" (code 100);
//   - LOCAL: the stored program or application bundle. A network path is
//     refused, as given and with its links resolved (code 5); a missing
//     target is "game files corrupted ...: local game <id>: <path>" (code
//     102). The launch arguments are the binding's, plus
//     "--lum_invite_scheme=<scheme>" for an invite with a scheme. A bundle is
//     opened as an application (bundle_play.h) with the game environment of
//     its resolved path; any other file is started by the manager in a
//     process group of its own, in the local install directory;
//   - STEAM: Steam's run link is opened, then the launch waits (10 s, or
//     until the caller's context ends: that error, and nothing is recorded)
//     and records the start in the play registry ("steam", the app id);
//   - WEGAME: WeGame's start link is opened (no wait) and the start recorded
//     ("wegame", the app id);
//   - after a store launch, a game that the local runtime monitor already
//     sees running is marked PLAYING at once (saved, pushed with pid 0);
//     otherwise the monitor notices it on a later pass;
//   - any other provider: "unsupported local pc game provider <NAME>".
//
// The stores sit above this module: their operations are `PlayLocalHooks`,
// connected at start-up; unset members use the defaults named below.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock/clock.h"
#include "core/context/context.h"
#include "core/errors/error.h"
#include "gamemgr/pcgamemgr/local_runtime.h"
#include "gamemgr/pcgamemgr/pcgamemgr.h"

namespace lumora::gamemgr::pcgamemgr {

using LocalURLOpener = std::function<Error(std::string_view url)>;

struct PlayLocalHooks {
  // Hands a link to the system's opener; default execx::ShellOpenPath.
  LocalURLOpener open_url;
  // Starts a Steam game; default: opens "steam://rungameid/<id>" with open_url.
  std::function<Error(std::string_view steam_app_id)> play_steam_game;
  // Starts a WeGame game through `open`; unset: WeGame is not available.
  std::function<Error(const Context&, std::string_view game_id, const LocalURLOpener& open)>
      launch_wegame_game;
  // Records a start in the third-platform play registry; unset: nothing.
  std::function<void(std::string_view platform, std::string_view game_id)> mark_played;
  // The local runtime monitor's running games; default LocalRuntimeRunningDetails.
  std::function<std::vector<LocalRunningDetail>()> running_details;
  // The clock of the wait after a Steam start (default the real one) and the
  // wait itself (0: 10 s).
  core::clock::Clock* clock = nullptr;
  std::chrono::nanoseconds steam_launch_wait{0};
};

PlayLocalHooks GetPlayLocalHooks();  // with the defaults filled in
void SetPlayLocalHooks(PlayLocalHooks hooks);

// WeGame's start is not connected.
inline const Error& ErrWeGameLaunchUnavailable = errors::Sentinel("wegame launch is not available");

Error PlayLocal(const Context& ctx, Manager& mgr, const PCGamePtr& pc, const std::string& client_id,
                const std::optional<Invite>& invite);

// The manager's `play_local`: PlayLocal under the app's play gate, on the
// record as it is once the gate is held.
std::function<Error(const Context&, const PCGamePtr&, const std::string&,
                    const std::optional<Invite>&)>
PlayLocalOp(Manager& mgr);

// The manager's stop of a store-started local game (the local runtime
// monitor's stop): (handled, error).
std::pair<bool, Error> StopLocalRuntimeGameOp(const Context& ctx, std::uint64_t app_id);

}  // namespace lumora::gamemgr::pcgamemgr
