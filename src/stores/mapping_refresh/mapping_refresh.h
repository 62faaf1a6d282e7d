// What the Steam and the Epic game managers share for their store-id
// mappings.
//
// `Signal`: a one-shot signal; once raised it stays raised.
//
// `Schedule`: the refresh monitor's timing. `Run` calls the refresh first
// `first_delay` after it starts, then each time the interval after the end
// of the previous refresh has passed: 1 s while the clock lies before the end
// of the fast window, else 10 s. `Wake` posts a wake-up (at most one is held;
// posting never blocks): the loop stops its wait and refreshes at once; one
// posted during a refresh is served right after it. `Notify` moves the end of
// the fast window to 20 s from now (never earlier) and wakes. Every wait is on
// the schedule's clock and ends when the loop's context ends.
//
// `UnicodeLower`: the text lower-cased by Unicode's rules (root locale);
// text that is not UTF-8 is lower-cased in ASCII only.
//
// Threads: any; every member locks on its own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock/clock.h"
#include "core/context/context.h"

namespace lumora::stores::mapping_refresh {

using core::clock::Duration;
using core::clock::TimePoint;
using namespace std::chrono_literals;

inline constexpr Duration kNormalPeriod = 10s;
inline constexpr Duration kFastPeriod = 1s;
inline constexpr Duration kFastWindow = 20s;
inline constexpr Duration kRefreshLimit = 10s;
inline constexpr Duration kFailureCoolDown = 300s;
inline constexpr std::size_t kBatchSize = 100;

class Signal {
 public:
  void Raise();
  bool Raised() const;
  // True once raised; false when `ctx` ended first.
  bool Wait(const Context& ctx) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool raised_ = false;  // guarded by mu_
};

class Schedule {
 public:
  explicit Schedule(core::clock::Clock& clock) : clock_(clock) {}

  void Notify();
  void Wake();
  // 1 s before the end of the fast window, else 10 s.
  Duration NextInterval() const;
  // Until `ctx` ends.
  void Run(const Context& ctx, Duration first_delay, const std::function<void()>& refresh);

  // Where the loop waits now (none while it refreshes or does not run).
  std::optional<TimePoint> WaitingUntil() const;
  // How many refreshes the loop has finished.
  std::uint64_t Refreshes() const;
  // Waits (in real time, at most `timeout`) until the loop has finished at
  // least `refreshes` refreshes and waits again; false on the timeout. Tests.
  bool WaitIdle(std::uint64_t refreshes, std::chrono::milliseconds timeout) const;
  core::clock::Clock& clock() const { return clock_; }

 private:
  core::clock::Clock& clock_;
  std::atomic<std::int64_t> fast_until_{0};  // clock time in ns since its epoch
  mutable std::mutex mu_;
  mutable std::condition_variable idle_cv_;
  bool wake_pending_ = false;                  // guarded by mu_
  core::context::CancelFunc cancel_wait_;                     // guarded by mu_
  std::optional<TimePoint> waiting_until_;     // guarded by mu_
  std::uint64_t refreshes_ = 0;                // guarded by mu_
};

std::string UnicodeLower(std::string_view text);

}  // namespace lumora::stores::mapping_refresh
