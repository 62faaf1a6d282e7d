// Whether the platform's SDK server can be reached, as games see it: the
// platform health loop and the system-state answer of `ListenEvent`.
//
// The loop (`Monitor::Run`) probes the platform (`PlatformProbe`: GET
// "/pcsdk/core/v1/health-check" of the PC-SDK core client, no account bound,
// at most kProbeLimit) at once, then again kRetryPause after a failed probe
// and kOnlinePause after a successful one, on the monitor's clock, until its
// context ends; no probe starts once it has ended, and a probe that was
// running when it ended changes nothing.
//
// One probe (`Monitor::Check`), the state under the write lock:
//   - failure: INFO "network check failed: <err>"; the failure count grows;
//     when the platform counted as online and the count is now above
//     kFailuresBeforeDown: INFO "notify network down", offline, and event 1
//     (SystemStateChangedEvent, SystemState_PlatformOffline) to every open
//     event stream;
//   - success: INFO "network check succeeded"; the count goes back to 0; when
//     the platform counted as offline: INFO "notify network recovered",
//     online, and event 1 with SystemState_PlatformOnline to every stream.
// So only a move sends, and each move sends once. An exception inside a probe
// is logged at ERROR "networkCheck() panic" and the loop goes on. These lines
// go to the process-wide logger.
//
// `Monitor::Listen` answers a ListenEventRequest for event 1 whose context
// carries an SDK session: event 1 with the current state (offline or online)
// to that session's stream alone (empty trace id, request id 0), under the
// read lock. Any other request gets nothing from here.
//
// The sends are written to the streams (each under its own stream's lock)
// while the state lock is held, so a subscriber never sees a state older than
// one already sent; the probe itself runs without the lock.
//
// Process-wide: `Default()` is the monitor of the process (real clock,
// `PlatformProbe`); `Initialize` starts its loop as a background task
// (tasks::Go) under the given context and returns at once; `ListenEvent`
// asks it. Tests put their own monitor in its place with
// `testing::ScopedMonitor`.
//
// Threads: any thread; one loop per monitor.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "core/clock/clock.h"
#include "core/context/context.h"
#include "core/errors/error.h"
#include "core/safemap/rw_lock.h"

namespace lumsdk {
class ListenEventRequest;
}

namespace lumora::lumsdk::systemstate {

inline constexpr std::chrono::seconds kProbeLimit{10};
inline constexpr std::chrono::seconds kRetryPause{5};
inline constexpr std::chrono::seconds kOnlinePause{60};
inline constexpr unsigned kFailuresBeforeDown = 3;

// One health probe: null when the platform answered success.
using Probe = std::function<Error(const Context&)>;

// The PC-SDK core client's HealthCheck.
Error PlatformProbe(const Context& ctx);

class Monitor {
 public:
  Monitor(core::clock::Clock& clock, Probe probe);
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // The loop; returns once `ctx` has ended.
  void Run(const Context& ctx);
  // One probe and its state change. A probe whose `ctx` ended meanwhile
  // changes nothing.
  void Check(const Context& ctx);
  void Listen(const Context& ctx, const ::lumsdk::ListenEventRequest& request);

  bool NetworkDown() const;
  unsigned ConsecutiveFailures() const;
  // True while Run is in its loop.
  bool Running() const { return running_.load(); }

 private:
  core::clock::Clock& clock_;
  const Probe probe_;
  mutable core::safemap::RwLock mtx_;
  bool network_down_ = false;                  // guarded by mtx_
  unsigned consecutive_network_failures_ = 0;  // guarded by mtx_
  std::atomic<bool> running_{false};
};

// The process's monitor.
Monitor& Default();

// Starts the health loop of the process's monitor under `ctx`.
void Initialize(const Context& ctx);

// The system-state answer of a game's ListenEvent call.
void ListenEvent(const Context& ctx, const ::lumsdk::ListenEventRequest& request);

namespace testing {
// Makes `Default()` (and so Initialize and ListenEvent) use `monitor` until
// destroyed.
class ScopedMonitor {
 public:
  explicit ScopedMonitor(Monitor& monitor);
  ~ScopedMonitor();
  ScopedMonitor(const ScopedMonitor&) = delete;
  ScopedMonitor& operator=(const ScopedMonitor&) = delete;

 private:
  Monitor* previous_;
};
}  // namespace testing

}  // namespace lumora::lumsdk::systemstate
