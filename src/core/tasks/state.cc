#include "core/tasks/state.h"

#include <atomic>
#include <condition_variable>
#include <optional>
#include <stop_token>

#include "core/timers/timers.h"

namespace lumora::core::tasks {

struct Signal::Impl {
  std::mutex mu;
  std::condition_variable_any cv;
  bool fired = false;                   // guarded by mu
  std::atomic<bool> fired_flag{false};  // mirrors `fired` for lock-free reads
};

Signal Signal::Make() { return Signal(std::make_shared<Impl>()); }

void Signal::Fire() const {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (impl_->fired) return;
    impl_->fired = true;
    impl_->fired_flag.store(true, std::memory_order_release);
  }
  impl_->cv.notify_all();
}

bool Signal::Fired() const { return impl_->fired_flag.load(std::memory_order_acquire); }

void Signal::Wait() const {
  std::unique_lock<std::mutex> lock(impl_->mu);
  impl_->cv.wait(lock, [this] { return impl_->fired; });
}

bool Signal::WaitUntil(std::chrono::steady_clock::time_point when) const {
  std::unique_lock<std::mutex> lock(impl_->mu);
  return impl_->cv.wait_until(lock, when, [this] { return impl_->fired; });
}

bool Signal::WaitFor(std::chrono::nanoseconds timeout) const {
  return WaitUntil(timers::SaturatingAdd(std::chrono::steady_clock::now(), timeout));
}

bool Signal::Wait(const Context& ctx) const {
  std::unique_lock<std::mutex> lock(impl_->mu);
  return impl_->cv.wait(lock, ctx.StopToken(), [this] { return impl_->fired; });
}

Signal ClosedSignal() {
  // Never destroyed: tasks may still ask for it while the process exits.
  static const Signal* closed = [] {
    auto* s = new Signal(Signal::Make());
    s->Fire();
    return s;
  }();
  return *closed;
}

State::State() : done_(Signal::Make().impl_) {}

Signal State::Done() const {
  std::lock_guard<std::mutex> lock(done_mu_);
  return Signal(done_);
}

void State::Close() {
  std::optional<Signal> current;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    closed_ = true;
    // Only this function and Open, both under mu_, change done_.
    current.emplace(Done());
  }
  // Fired after the unlock, from the copy: a waiter may free this state as
  // soon as it sees the signal, so nothing of it is touched from here on.
  current->Fire();
}

void State::Open() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!closed_) return;
  closed_ = false;
  std::shared_ptr<Signal::Impl> fresh = Signal::Make().impl_;
  {
    std::lock_guard<std::mutex> lock_done(done_mu_);
    done_.swap(fresh);
  }
  // `fresh` now holds the old signal, released outside done_mu_.
}

}  // namespace lumora::core::tasks
