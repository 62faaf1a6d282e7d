/*
 * Holds the state of the runtime monitor and the finishing flag for the whole process: the monitor
 * pointer is created and read under one mutex, while the stop and finishing flags are atomics that
 * need no lock.
 */
#include "local_games/local_gamemgr/local_gamemgr.h"

#include <atomic>
#include <mutex>

namespace lumora::local_games::local_gamemgr {
namespace {

std::mutex g_mu;
std::shared_ptr<RuntimeMonitor> g_monitor;  // guarded by g_mu
std::atomic<bool> g_finishing{false};

}  // namespace

struct RuntimeMonitor::State {
  std::atomic<bool> stopped{false};
};

std::shared_ptr<RuntimeMonitor::State> RuntimeMonitor::MakeState() {
  return std::make_shared<State>();
}

void RuntimeMonitor::Stop() { state_->stopped.store(true); }
bool RuntimeMonitor::Stopped() const { return state_->stopped.load(); }

void StartRuntimeMonitor(const Context& /*stop_ctx*/) {
  std::lock_guard lock(g_mu);
  if (!g_monitor) g_monitor = std::make_shared<RuntimeMonitor>();
}

std::shared_ptr<RuntimeMonitor> CurrentRuntimeMonitor() {
  std::lock_guard lock(g_mu);
  // The copy is taken under the lock, so the caller's share stays valid after the lock is
  // released.
  return g_monitor;
}

void FinishRunningSessions(const Context& /*ctx*/) { g_finishing.store(true); }
bool Finishing() { return g_finishing.load(); }

}  // namespace lumora::local_games::local_gamemgr
