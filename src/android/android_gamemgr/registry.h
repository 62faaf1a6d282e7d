// What every operation on an Android game shares: the registry of the one
// operation (compose, uninstall or play) that may run per game, the status
// push (command 300) of a game, and the telemetry record of an emulator
// action.
//
// A registered operation runs with its entry's context, made from the
// background context (it outlives the request that started it); the entry
// lives until the operation calls End.
//
// Threads: any. GamesState holds its lock only for the map; End fires the
// signal after releasing it, CancelAndWait cancels before taking it and waits
// for the entry's removal on a condition of that lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "core/context/context.h"
#include "core/errors/error.h"
#include "core/tasks/state.h"

namespace lumora::records::game_repo {
class AndroidGame;
}
namespace lumora::android::emulator {
class EmulatorEngine;
}

namespace lumora::android::android_gamemgr {

struct GameState {
  Context ctx;
  context::CancelCauseFunc cancel;
  std::shared_ptr<core::tasks::State> done;
};

class GamesState {
 public:
  // The entry's context and the entry; `running` is true when the game
  // already had one (then its context and entry are returned).
  struct Begun {
    Context ctx;
    std::shared_ptr<GameState> state;
    bool running = false;
  };
  Begun Begin(std::uint64_t app_id);
  // Removes the entry and fires its signal; whether there was one.
  bool End(std::uint64_t app_id);
  // Cancels the entry's context with `cause` and waits for its End; false at
  // once without an entry.
  bool CancelAndWait(std::uint64_t app_id, Error cause);
  // How many CancelAndWait callers wait for an End now.
  std::size_t WaitersForTesting() const;
  bool IsRunning(std::uint64_t app_id) const;
  // Every registered app id but `app_id`, in no fixed order.
  std::vector<std::uint64_t> RunningGamesExcept(std::uint64_t app_id) const;
  bool Empty() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable ended_;  // End notifies the waiters of CancelAndWait
  std::map<std::uint64_t, std::shared_ptr<GameState>> games_;  // guarded by mu_
  std::size_t waiters_ = 0;                                    // guarded by mu_
};

// The process-wide registry.
GamesState& Games();

// Push 300 of the game's Android part with `prev_status` as the previous
// status; the OAID and VDID of its player when `facade` has one. A failing
// send is ignored.
void SendGameStatusUpdate(const Context& ctx, const records::game_repo::AndroidGame& game,
                          int prev_status);
void SendGameStatusUpdate(const Context& ctx, const records::game_repo::AndroidGame& game,
                          int prev_status, android::emulator::EmulatorEngine& facade);

// Queues the performance event "emulatorAction" of one action ("EngineInstall",
// "EngineVerify", "EngineUninstall", "GameInstall", "GameUninstall",
// "GamePlay"); never blocks.
void TrackEmulatorAction(const std::string& action, const std::string& action_id,
                         const std::string& game_id, std::chrono::steady_clock::time_point start,
                         const Error& err);

// The installed runtime version's name, empty when none.
std::string EngineVersionName();

}  // namespace lumora::android::android_gamemgr
