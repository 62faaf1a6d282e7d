// The parts of a context, shared by the files of this module only.
//
// A context is a chain of immutable nodes (internal::Node, context.h). Each
// node may carry one value and points at the cancel state that decides when
// it ends: its own (a cancel or deadline child), its parent's (a value child),
// or none (background, and a context that never ends).
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "core/context/context.h"
#include "core/timers/timers.h"

namespace lumora::core::context::internal {

struct CancelState {
  CancelState() = default;
  CancelState(const CancelState&) = delete;
  CancelState& operator=(const CancelState&) = delete;
  // A context dropped before its deadline gives its timer back at once.
  ~CancelState() { timer.Cancel(); }

  // Ends the context: sets the error and cause (the cause defaults to the
  // error), wakes waiters, stops the deadline timer, then runs the done
  // callbacks and ends the children on this thread. Only the first call acts.
  // `from_parent` is set when the parent's ending calls it, from inside the
  // link that is then left to the parent to drop.
  void End(Error err, Error cause, bool from_parent);

  // The error and cause once done, else null.
  Error ErrIfDone() const;
  Error CauseIfDone() const;

  std::mutex mu;
  std::condition_variable cv;  // waits on mu for `done`
  std::atomic<bool> done{false};
  Error err;                                  // written once under mu, before `done`
  Error cause;                                // written once under mu, before `done`
  std::optional<Clock::time_point> deadline;  // fixed at creation
  std::stop_source source;
  // The callback on the parent's token that ends this context with it; set at
  // creation, dropped when this context ends by itself.
  std::unique_ptr<std::stop_callback<std::function<void()>>> parent_link;
  timers::TimerHandle timer;  // guarded by mu
};

struct Access {
  static Context Make(std::shared_ptr<const Node> node) { return Context(std::move(node)); }
  static const std::shared_ptr<const Node>& NodeOf(const Context& ctx) { return ctx.node_; }
  static Registration MakeRegistration(std::stop_token token, std::function<void()> fn) {
    Registration r;
    r.cb_ = std::make_unique<Registration::Callback>(std::move(token), std::move(fn));
    return r;
  }
};

}  // namespace lumora::core::context::internal
