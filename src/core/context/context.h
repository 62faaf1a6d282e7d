// Contexts: cancellation scopes that every blocking operation takes.
//
// A `Context` is a cheap, copyable, immutable handle. It may end (be
// cancelled, or reach its deadline); once ended, `Err` tells how (canceled or
// deadline exceeded) and `Cause` tells why (the error given to the cancel, or
// the same as `Err`). A child made from a context ends when its parent ends,
// with the parent's error and cause; ending a child never touches its parent.
// A context also carries values under typed keys, found through its parents.
//
//   auto [ctx, cancel] = context::WithTimeout(parent, 5s);
//   auto reg = ctx.OnDone([&queue] { queue.Post(kStop); });
//   while (!ctx.Done()) { ... ctx.WaitFor(100ms) ... }
//   cancel();
//
// `Context::Background()` (also a default-constructed Context) never ends and
// holds no values.
//
// Ending a context, in this order: its error and cause are set, waiters in
// `Wait*` wake, its deadline timer is stopped, and then the `OnDone` callbacks
// and the children are ended on the thread that ended it (the cancelling
// thread, or the process's timer thread for a deadline). Callbacks must
// therefore be short: post work, notify, end another context. A callback never
// runs after its `Registration` has been destroyed; destroying a registration
// while its callback is running on another thread waits for the callback to
// return (so never destroy one while holding a lock that its callback takes).
// A callback that throws is logged at ERROR.
//
// Cancel functions may be called any number of times from any thread; only
// the first call that ends the context counts. Every member of Context is
// safe to call from any thread. A child that is dropped or ended removes its
// link from its parent, so a long-lived parent does not gather dead children;
// one dropped before its deadline gives its timer back at once.
//
// The value returned by `Value` lives as long as any context that carries it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "core/errors/error.h"

namespace lumora::core::context {

using Clock = std::chrono::steady_clock;

// The error of a context ended by a cancel.
inline const Error& ErrCanceled = errors::Sentinel("context canceled");
// The error of a context that reached its deadline.
inline const Error& ErrDeadlineExceeded = errors::Sentinel("context deadline exceeded");

// A key for values carried by contexts. Identity is the key object's address,
// so every key is a distinct object (usually a namespace-scope constant of the
// module that owns the values); the name only helps debugging.
template <class T>
class Key {
 public:
  explicit constexpr Key(const char* name) : name_(name) {}
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  const char* name() const { return name_; }

 private:
  const char* name_;
};

namespace internal {
struct Node;
struct CancelState;
struct Access;
}  // namespace internal

// Deregisters an `OnDone` callback when destroyed. Move-only; an empty
// registration (from a context that never ends) does nothing.
class [[nodiscard]] Registration {
 public:
  Registration() = default;
  Registration(Registration&&) noexcept = default;
  Registration& operator=(Registration&&) noexcept = default;
  ~Registration() = default;

  // Deregisters now; see the header comment for the wait this may imply.
  void Reset() { cb_.reset(); }
  explicit operator bool() const { return cb_ != nullptr; }

 private:
  friend struct internal::Access;
  using Callback = std::stop_callback<std::function<void()>>;
  std::unique_ptr<Callback> cb_;
};

class Context {
 public:
  // The background context.
  Context() = default;
  static Context Background() { return Context(); }

  // True once the context has ended.
  bool Done() const;
  // Null while running; then ErrCanceled or ErrDeadlineExceeded.
  Error Err() const;
  // Null while running; then the error that ended the context (Err when the
  // cancel gave none).
  Error Cause() const;
  // The earliest deadline of this context and its parents, if any.
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context has ended or the time has passed; true when it
  // has ended.
  bool WaitFor(std::chrono::nanoseconds timeout) const;
  bool WaitUntil(Clock::time_point when) const;
  // Blocks until the context has ended (forever for one that never ends).
  void Wait() const;

  // Runs `fn` once when the context ends, on the ending thread, or at once on
  // this thread when it has already ended. Never runs for a context that
  // cannot end.
  Registration OnDone(std::function<void()> fn) const;

  // A token that is stopped once the context has ended (after Err is set), for
  // std::condition_variable_any waits and std::stop_callback. A context that
  // never ends gives a token that can never stop.
  std::stop_token StopToken() const;

  // The value under `key` in this context or the nearest parent that has one;
  // null when none does.
  template <class T>
  const T* Value(const Key<T>& key) const {
    return static_cast<const T*>(FindValue(&key));
  }

 private:
  friend struct internal::Access;
  explicit Context(std::shared_ptr<const internal::Node> node) : node_(std::move(node)) {}
  const void* FindValue(const void* key) const;
  internal::CancelState* state() const;

  std::shared_ptr<const internal::Node> node_;  // null: background
};

// Ends its context with ErrCanceled.
using CancelFunc = std::function<void()>;
// Ends its context with ErrCanceled and the given cause (ErrCanceled when
// null).
using CancelCauseFunc = std::function<void(Error cause)>;

// A child that ends when `cancel` is called or the parent ends.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// Like WithCancel, with a cause given to the cancel.
std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent);
// A child that also ends with ErrDeadlineExceeded at `deadline`. When the
// parent's deadline comes first, this is WithCancel. A deadline that has
// passed gives a context that has already ended.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
// WithDeadline at now + timeout.
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout);

namespace internal {
// A context's own node: one value (or none) and the cancel state that decides
// when it ends (its own for a cancel or deadline child, its parent's for a
// value child, none for one that never ends).
struct Node {
  std::shared_ptr<const Node> parent;
  const void* key = nullptr;
  // The value under `key`: held by the node itself (ValueNode) or by `shared`.
  const void* value = nullptr;
  std::shared_ptr<const void> shared;
  std::shared_ptr<CancelState> state;  // null: never ends
};
// A node with its value inside it: one allocation for both.
template <class T>
struct ValueNode final : Node {
  template <class V>
  explicit ValueNode(V&& v) : held(std::forward<V>(v)) {}
  const T held;
};
// Links `node` (its value set) below `parent` under `key`.
Context WithNode(const Context& parent, const void* key, std::shared_ptr<Node> node);
Context WithValueErased(const Context& parent, const void* key, std::shared_ptr<const void> value);
}  // namespace internal

// A child that carries `value` under `key` and otherwise behaves as `parent`
// (it ends with it, and has its deadline).
template <class T, class V>
Context WithValue(const Context& parent, const Key<T>& key, V&& value) {
  auto node = std::make_shared<internal::ValueNode<T>>(std::forward<V>(value));
  node->value = &node->held;
  return internal::WithNode(parent, &key, std::move(node));
}

// WithValue with a value that is already shared: the child refers to `value`
// instead of a copy of it (not null).
template <class T>
Context WithSharedValue(const Context& parent, const Key<T>& key, std::shared_ptr<const T> value) {
  return internal::WithValueErased(parent, &key, std::move(value));
}

}  // namespace lumora::core::context

namespace lumora {
namespace context = core::context;
using core::context::Context;
}  // namespace lumora
