#include "core/context/pausable_timeout.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "core/timers/timers.h"

namespace lumora::core::context {

namespace {

class PausableTimeout : public std::enable_shared_from_this<PausableTimeout> {
 public:
  PausableTimeout(CancelCauseFunc cancel, std::chrono::nanoseconds remaining)
      : cancel_(std::move(cancel)), remaining_(remaining) {}
  PausableTimeout(const PausableTimeout&) = delete;
  PausableTimeout& operator=(const PausableTimeout&) = delete;
  ~PausableTimeout() { timer_.Cancel(); }

  // Starts the clock when there is time left; otherwise marks the time-out
  // stopped and ends the context.
  void Start() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (remaining_ > std::chrono::nanoseconds::zero()) {
        StartClockLocked();
        return;
      }
      stopped_ = true;
    }
    cancel_(ErrDeadlineExceeded);
  }

  // Stops the time-out for good (the context ended or was cancelled).
  void Stop() {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    ++generation_;
    DropTimerLocked();
  }

  // Cancels: stops the time-out, then ends the context with the cause canceled.
  void Cancel() {
    Stop();
    cancel_(ErrCanceled);
  }

  // Pauses the clock; false when there is nothing to resume afterwards.
  bool Pause() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopped_) return false;
      if (pause_depth_++ > 0) return true;
      const auto elapsed = timers::Clock::now() - running_since_;
      if (elapsed < remaining_) {
        remaining_ -= std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);
        DropTimerLocked();
        return true;
      }
      remaining_ = std::chrono::nanoseconds::zero();
      stopped_ = true;
      DropTimerLocked();
    }
    cancel_(ErrDeadlineExceeded);
    return false;
  }

  void Resume() {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_ || pause_depth_ == 0) return;
    if (--pause_depth_ == 0) StartClockLocked();
  }

  void SetWatcher(Registration watcher) { watcher_ = std::move(watcher); }

 private:
  void StartClockLocked() {
    const std::uint64_t generation = ++generation_;
    running_since_ = timers::Clock::now();
    std::weak_ptr<PausableTimeout> weak = weak_from_this();
    timer_ = timers::After(remaining_, [weak, generation] {
      if (auto self = weak.lock()) self->Fire(generation);
    });
  }

  void DropTimerLocked() {
    timer_.Cancel();
    timer_ = timers::TimerHandle();
  }

  void Fire(std::uint64_t generation) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopped_ || pause_depth_ > 0 || generation != generation_) return;
      stopped_ = true;
      timer_ = timers::TimerHandle();
    }
    cancel_(ErrDeadlineExceeded);
  }

  const CancelCauseFunc cancel_;
  std::mutex mu_;
  timers::TimerHandle timer_;                // guarded by mu_
  std::chrono::nanoseconds remaining_;       // guarded by mu_
  timers::Clock::time_point running_since_;  // guarded by mu_
  int pause_depth_ = 0;                      // guarded by mu_
  std::uint64_t generation_ = 0;             // guarded by mu_
  bool stopped_ = false;                     // guarded by mu_
  // Stops the time-out when the context ends; set once, right after creation.
  Registration watcher_;
};

const Key<std::shared_ptr<PausableTimeout>> kPausableTimeoutKey("pausable-timeout");

}  // namespace

std::pair<Context, CancelFunc> WithPausableTimeout(const Context& parent,
                                                   std::chrono::nanoseconds timeout) {
  auto [child, cancel_cause] = WithCancelCause(parent);
  auto timeout_state = std::make_shared<PausableTimeout>(std::move(cancel_cause), timeout);
  Context ctx = WithValue(child, kPausableTimeoutKey, timeout_state);
  timeout_state->Start();
  std::weak_ptr<PausableTimeout> weak = timeout_state;
  timeout_state->SetWatcher(ctx.OnDone([weak] {
    if (auto t = weak.lock()) t->Stop();
  }));
  CancelFunc cancel = [timeout_state] { timeout_state->Cancel(); };
  return {std::move(ctx), std::move(cancel)};
}

std::function<void()> PauseTimeout(const Context& ctx) {
  const std::shared_ptr<PausableTimeout>* found = ctx.Value(kPausableTimeoutKey);
  if (found == nullptr) return [] {};
  std::shared_ptr<PausableTimeout> timeout_state = *found;
  if (!timeout_state->Pause()) return [] {};
  auto called = std::make_shared<std::atomic<bool>>(false);
  return [timeout_state, called] {
    if (!called->exchange(true)) timeout_state->Resume();
  };
}

}  // namespace lumora::core::context
