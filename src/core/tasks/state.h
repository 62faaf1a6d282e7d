// Done signals, and `State`: a done signal that can be fired once and then
// re-armed.
//
// A `Signal` is a shared handle to a fire-once event: once fired it stays
// fired, and every waiter, present or future, is released. Handles are cheap
// to copy and compare equal when they refer to the same event. Only the
// `State` that made a signal fires it; `ClosedSignal()` is one process-wide
// signal that has fired already, for code that must hand out a fired signal.
//
// A `State` starts open, with a fresh unfired signal. `Close` fires the
// current signal (once: a closed state stays as it is); `Open` re-arms a
// closed state with a fresh signal (an open state stays as it is). `Done`
// hands out the signal that waiters should wait on now; it never waits for a
// `Close` or `Open` in progress (it takes only a lock of its own, held just
// for the copy of the reference), so a waiter that calls it while another
// thread re-arms the state gets either the old, fired signal or the new one,
// both sound to wait on.
//
//   State ready;                       // the engine's preparation
//   ... waiter:  if (!ready.Done().Wait(ctx)) return ctx.Err();
//   ... preparer: ready.Close();       // later, to prepare again: ready.Open();
//
// `Close` fires the signal after it has let go of the state, so the owner may
// free the state as soon as a wait on its signal returns.
//
// Everything here is safe to call from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include "core/context/context.h"

namespace lumora::core::tasks {

class Signal {
 public:
  Signal(const Signal&) = default;
  Signal& operator=(const Signal&) = default;

  bool Fired() const;
  // Blocks until fired.
  void Wait() const;
  // Blocks until fired or the time has passed; true when fired.
  bool WaitFor(std::chrono::nanoseconds timeout) const;
  bool WaitUntil(std::chrono::steady_clock::time_point when) const;
  // Blocks until fired or `ctx` has ended; true when fired (also when both
  // happened), false when the context ended first.
  bool Wait(const Context& ctx) const;

  friend bool operator==(const Signal& a, const Signal& b) { return a.impl_ == b.impl_; }

  struct Impl;

 private:
  friend class State;
  friend Signal ClosedSignal();
  explicit Signal(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  static Signal Make();
  void Fire() const;

  std::shared_ptr<Impl> impl_;
};

// A signal that has already fired; the same one on every call.
Signal ClosedSignal();

class State {
 public:
  State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  Signal Done() const;
  void Close();
  void Open();

 private:
  std::mutex mu_;        // serialises Close and Open
  bool closed_ = false;  // guarded by mu_
  // The current signal. Replaced under mu_ and done_mu_, read under done_mu_
  // alone. (std::atomic<std::shared_ptr> is a lock too in our standard
  // library, one that ThreadSanitizer cannot follow.)
  mutable std::mutex done_mu_;
  std::shared_ptr<Signal::Impl> done_;  // guarded by done_mu_
};

}  // namespace lumora::core::tasks
