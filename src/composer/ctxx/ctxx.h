// Bounded queues between the install engine's tasks, whose sends and receives
// give up when a cancellation context ends.
//
//   ctxx::Chan<Chunk> q(100);
//   producer:  if (Error err = ctxx::ChanSend(ctx, q, std::move(c))) return err;  ...  q.Close();
//   consumer:  while (std::optional<Chunk> c = ctxx::ChanReceive(ctx, q)) Use(*c);
//
// `Chan<T>` holds at most `capacity` values (at least 1) in arrival order.
// `Close` marks the end: receivers drain what is left and then get nothing;
// sending on a closed queue fails with ErrClosedChan (a programming error in
// the caller, reported rather than crashing).
//
// ChanSend waits until the value is on the queue (null) or the context has
// ended (its cause; an already ended context wins over free room). ChanReceive
// waits until a value arrives or the context ends; it gives nothing when the
// queue is closed and drained, when the context has ended (even with values
// queued), or when a value was taken but the context is found ended right
// after (that value is dropped, as the receiver is going away).
//
// Thread-safe: any number of senders and receivers. A queue must outlive every
// wait on it. Values are moved, never copied.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "core/context/context.h"
#include "core/errors/error.h"

namespace lumora::composer::ctxx {

inline const Error& ErrClosedChan = errors::Sentinel("send on closed queue");

template <class T>
class Chan {
 public:
  explicit Chan(std::size_t capacity) : capacity_(capacity > 0 ? capacity : 1) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  Error Send(const Context& ctx, T value) {
    if (ctx.Done()) return ctx.Cause();
    std::unique_lock lock(mu_);
    const bool ready =
        not_full_.wait(lock, ctx.StopToken(), [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return ErrClosedChan;
    if (!ready) return ctx.Cause();
    items_.push_back(std::move(value));
    lock.unlock();
    not_empty_.notify_one();
    return nullptr;
  }

  std::optional<T> Receive(const Context& ctx) {
    if (ctx.Done()) return std::nullopt;
    std::unique_lock lock(mu_);
    const bool ready =
        not_empty_.wait(lock, ctx.StopToken(), [&] { return closed_ || !items_.empty(); });
    if (!ready || items_.empty()) return std::nullopt;
    std::optional<T> v(std::move(items_.front()));
    items_.pop_front();
    lock.unlock();
    not_full_.notify_one();
    if (ctx.Done()) return std::nullopt;
    return v;
  }

  // Without waiting: false when the queue is full or closed.
  bool TrySend(T value) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(value));
    }
    not_empty_.notify_one();
    return true;
  }

  // Marks the end; later calls do nothing.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  std::size_t Len() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  std::size_t Cap() const { return capacity_; }

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any not_empty_;
  std::condition_variable_any not_full_;
  std::deque<T> items_;  // guarded by mu_
  bool closed_ = false;  // guarded by mu_
};

template <class T, class V>
Error ChanSend(const Context& ctx, Chan<T>& ch, V&& value) {
  return ch.Send(ctx, T(std::forward<V>(value)));
}

template <class T>
std::optional<T> ChanReceive(const Context& ctx, Chan<T>& ch) {
  return ch.Receive(ctx);
}

}  // namespace lumora::composer::ctxx
