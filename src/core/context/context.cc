/*
 * Builds contexts as chains of nodes, each pointing to its parent and to the cancel state that
 * decides when it ends. A cancel or deadline child has its own state, linked to the stop source of
 * its parent's; a value child shares the parent's state. Cancel functions, deadline timers and
 * ending parents all go through CancelState::End, where the first call wins and a stop request
 * passes the end on to callbacks and children.
 */
#include "core/context/context.h"

#include <exception>
#include <thread>

#include "core/api_errors/recover.h"
#include "core/context/internal/node.h"
#include "core/logging/logging.h"
#include "core/timers/timers.h"

namespace lumora::core::context {

namespace internal {

// The order matters. The error and cause are written before the release store of done, so a reader
// that sees done may read them without the lock. The stop request runs callbacks on this thread
// that may come back to this state, so mu must be free by then.
void CancelState::End(Error e, Error c, bool from_parent) {
  timers::TimerHandle t;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (done.load(std::memory_order_relaxed)) return;
    err = std::move(e);
    cause = c ? std::move(c) : err;
    t = std::move(timer);
    timer = timers::TimerHandle();
    done.store(true, std::memory_order_release);
  }
  cv.notify_all();
  t.Cancel();
  source.request_stop();
  // When the parent ends this child, the link's callback is what is running, perhaps still inside
  // the link's constructor, so the link is left to go with the state. Otherwise the reset may wait
  // for a parent's end on another thread, which needs mu to be free.
  if (!from_parent) parent_link.reset();
}

Error CancelState::ErrIfDone() const {
  return done.load(std::memory_order_acquire) ? err : Error();
}

Error CancelState::CauseIfDone() const {
  return done.load(std::memory_order_acquire) ? cause : Error();
}

}  // namespace internal

namespace {

using internal::Access;
using internal::CancelState;
using internal::Node;

std::shared_ptr<CancelState> StateOf(const Context& ctx) {
  const auto& node = Access::NodeOf(ctx);
  return node ? node->state : nullptr;
}

// A new cancel state linked to the parent's, so that it ends with it.
std::shared_ptr<CancelState> NewState(const Context& parent,
                                      std::optional<Clock::time_point> deadline) {
  auto state = std::make_shared<CancelState>();
  std::optional<Clock::time_point> inherited = parent.Deadline();
  // A cancel child asks for no deadline and takes over the parent's. Of two, the earlier stays: 10
  // h inherited and 5 h asked gives 5 h.
  if (inherited && (!deadline || *inherited < *deadline)) deadline = inherited;
  state->deadline = deadline;
  if (std::shared_ptr<CancelState> ps = StateOf(parent)) {
    // The child's state owns the link and its callback, so a strong pointer here would be a cycle
    // that keeps a dropped child alive.
    std::weak_ptr<CancelState> weak = state;
    // Runs at once, inside the constructor, when the parent has already ended.
    state->parent_link = std::make_unique<std::stop_callback<std::function<void()>>>(
        ps->source.get_token(), std::function<void()>([weak, ps] {
          if (auto child = weak.lock()) child->End(ps->ErrIfDone(), ps->CauseIfDone(), true);
        }));
  }
  return state;
}

Context MakeContext(const Context& parent, std::shared_ptr<CancelState> state) {
  auto node = std::make_shared<Node>();
  node->parent = Access::NodeOf(parent);
  node->state = std::move(state);
  return Access::Make(std::move(node));
}

CancelFunc MakeCancel(std::shared_ptr<CancelState> state) {
  return [state = std::move(state)] { state->End(ErrCanceled, ErrCanceled, false); };
}

// An exception that leaves a stop callback ends the process through std::terminate, so none may
// get out, not even one from the logging.
std::function<void()> Guarded(std::function<void()> fn) {
  return [fn = std::move(fn)] {
    try {
      fn();
    } catch (...) {
      try {
        Error err = api_errors::Recover(std::current_exception());
        logging::WithError(err).Errorw("context done callback panicked");
      } catch (...) {
      }
    }
  };
}

}  // namespace

internal::CancelState* Context::state() const { return node_ ? node_->state.get() : nullptr; }

bool Context::Done() const {
  const CancelState* s = state();
  return s && s->done.load(std::memory_order_acquire);
}

Error Context::Err() const {
  const CancelState* s = state();
  return s ? s->ErrIfDone() : Error();
}

Error Context::Cause() const {
  const CancelState* s = state();
  return s ? s->CauseIfDone() : Error();
}

std::optional<Clock::time_point> Context::Deadline() const {
  const CancelState* s = state();
  return s ? s->deadline : std::nullopt;
}

bool Context::WaitUntil(Clock::time_point when) const {
  CancelState* s = state();
  if (!s) {
    std::this_thread::sleep_until(when);
    return false;
  }
  std::unique_lock<std::mutex> lock(s->mu);
  // End sets done while it holds mu, so the end cannot slip in between this check and the wait; a
  // relaxed load is enough under the lock.
  return s->cv.wait_until(lock, when, [s] { return s->done.load(std::memory_order_relaxed); });
}

bool Context::WaitFor(std::chrono::nanoseconds timeout) const {
  return WaitUntil(timers::SaturatingAdd(Clock::now(), timeout));
}

void Context::Wait() const {
  CancelState* s = state();
  if (!s) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock<std::mutex> lock(s->mu);
  s->cv.wait(lock, [s] { return s->done.load(std::memory_order_relaxed); });
}

Registration Context::OnDone(std::function<void()> fn) const {
  CancelState* s = state();
  if (!s || !fn) return Registration();
  return Access::MakeRegistration(s->source.get_token(), Guarded(std::move(fn)));
}

std::stop_token Context::StopToken() const {
  CancelState* s = state();
  return s ? s->source.get_token() : std::stop_token();
}

const void* Context::FindValue(const void* key) const {
  // Goes from the newest node towards the root, so a nearer value hides an older one under the
  // same key. Cancel nodes have a null key, which matches no Key object's address.
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key == key) return n->value;
  }
  return nullptr;
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto state = NewState(parent, std::nullopt);
  Context ctx = MakeContext(parent, state);
  return {std::move(ctx), MakeCancel(std::move(state))};
}

std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent) {
  auto state = NewState(parent, std::nullopt);
  Context ctx = MakeContext(parent, state);
  CancelCauseFunc cancel = [state = std::move(state)](Error cause) {
    state->End(ErrCanceled, std::move(cause), false);
  };
  return {std::move(ctx), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  // The parent ends at the same time or sooner and takes the child with it, so the child needs no
  // timer.
  if (std::optional<Clock::time_point> pd = parent.Deadline(); pd && *pd <= deadline) {
    return WithCancel(parent);
  }
  auto state = NewState(parent, deadline);
  if (deadline <= Clock::now()) {
    state->End(ErrDeadlineExceeded, ErrDeadlineExceeded, false);
  } else {
    std::weak_ptr<CancelState> weak = state;
    // Held from the check to the assignment. An End in between would find no timer to cancel and
    // leave this one armed.
    std::lock_guard<std::mutex> lock(state->mu);
    // Not armed when the parent ended the child already.
    if (!state->done.load(std::memory_order_relaxed)) {
      state->timer = timers::At(deadline, [weak] {
        if (auto s = weak.lock()) s->End(ErrDeadlineExceeded, ErrDeadlineExceeded, false);
      });
    }
  }
  Context ctx = MakeContext(parent, state);
  return {std::move(ctx), MakeCancel(std::move(state))};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                           std::chrono::nanoseconds timeout) {
  return WithDeadline(parent, timers::SaturatingAdd(Clock::now(), timeout));
}

namespace internal {

Context WithNode(const Context& parent, const void* key, std::shared_ptr<Node> node) {
  node->parent = Access::NodeOf(parent);
  node->key = key;
  node->state = StateOf(parent);
  return Access::Make(std::move(node));
}

Context WithValueErased(const Context& parent, const void* key, std::shared_ptr<const void> value) {
  auto node = std::make_shared<Node>();
  // Read before the move below empties the pointer; shared then keeps the object alive.
  node->value = value.get();
  node->shared = std::move(value);
  return WithNode(parent, key, std::move(node));
}

}  // namespace internal

}  // namespace lumora::core::context
