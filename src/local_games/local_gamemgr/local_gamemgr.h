// Placeholder: the local-games subsystem replaces it (keeping this interface).
//
// The local games' library as start-up and the orderly stop reach it.
//
// `StartRuntimeMonitor` starts the process-wide runtime monitor once per
// process with the stop context and returns at once; `CurrentRuntimeMonitor`
// gives that monitor, or null before it was started. `FinishRunningSessions`
// marks the library as finishing and closes every open play session at the
// current time. The placeholder has no sessions and its monitor runs no loop.
// Every function may be called from any thread.
#pragma once

#include <memory>

#include "core/context/context.h"

namespace lumora::local_games::local_gamemgr {

class RuntimeMonitor {
 public:
  // Stops the monitor's loop; later calls do nothing.
  void Stop();
  bool Stopped() const;

 private:
  struct State;
  std::shared_ptr<State> state_ = MakeState();
  static std::shared_ptr<State> MakeState();
};

void StartRuntimeMonitor(const Context& stop_ctx);
std::shared_ptr<RuntimeMonitor> CurrentRuntimeMonitor();

void FinishRunningSessions(const Context& ctx);
// True once FinishRunningSessions has run.
bool Finishing();

}  // namespace lumora::local_games::local_gamemgr
