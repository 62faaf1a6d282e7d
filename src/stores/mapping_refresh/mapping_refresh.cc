/*
 * Implements the blocking and timing under the store-id refreshes, plus Unicode lower-casing. Run
 * is the loop: it waits on a cancellable context, refreshes, and works out the next due time,
 * while Wake and Notify cut that wait short from other threads. They meet in a pending flag and a
 * stored cancel function, both under one mutex.
 */
#include "stores/mapping_refresh/mapping_refresh.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace lumora::stores::mapping_refresh {

void Signal::Raise() {
  // Notified under the lock: a waiter that sees the signal raised may free it
  // at once (a destructor waiting for its task), and it cannot get the lock
  // back before the notify is done.
  std::lock_guard lock(mu_);
  raised_ = true;
  cv_.notify_all();
}

bool Signal::Raised() const {
  std::lock_guard lock(mu_);
  return raised_;
}

bool Signal::Wait(const Context& ctx) const {
  // Taking and dropping the lock before notifying means a waiter that has just tested the context
  // is already asleep, so it cannot miss the wake-up. Registration comes before the lock below, so
  // the callback can take mu_ even if it runs at once.
  auto reg = ctx.OnDone([this] {
    { std::lock_guard lock(mu_); }
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return raised_ || ctx.Done(); });
  return raised_;
}

void Schedule::Notify() {
  const std::int64_t until = (clock_.Now() + kFastWindow).time_since_epoch().count();
  std::int64_t cur = fast_until_.load();
  // Moves the end forward only: a failed exchange reloads `cur`, and the loop stops if another
  // thread has stored a later time.
  while (cur < until && !fast_until_.compare_exchange_weak(cur, until)) {
  }
  Wake();
}

void Schedule::Wake() {
  core::context::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    wake_pending_ = true;
    // Copied out so that cancelling runs without mu_ held.
    cancel = cancel_wait_;
  }
  if (cancel) cancel();
}

Duration Schedule::NextInterval() const {
  return clock_.Now().time_since_epoch().count() < fast_until_.load() ? kFastPeriod : kNormalPeriod;
}

void Schedule::Run(const Context& ctx, Duration first_delay, const std::function<void()>& refresh) {
  TimePoint due = clock_.Now() + first_delay;
  while (!ctx.Done()) {
    auto [wait_ctx, cancel] = core::context::WithCancel(ctx);
    bool woken = false;
    {
      std::lock_guard lock(mu_);
      // Testing the flag and publishing the cancel function under one lock leaves no gap: a Wake
      // comes either before, and is seen here, or after, and finds a wait to cancel.
      if (wake_pending_) {
        wake_pending_ = false;
        woken = true;
      } else {
        cancel_wait_ = cancel;
        waiting_until_ = due;
      }
    }
    idle_cv_.notify_all();
    if (!woken) {
      const bool reached = clock_.SleepUntil(wait_ctx, due);
      std::lock_guard lock(mu_);
      cancel_wait_ = nullptr;
      waiting_until_.reset();
      if (!reached) {
        if (ctx.Done()) break;
        // This refresh serves the wake that cut the wait short. If the wait reached its due time
        // instead, a flag set meanwhile stays and causes another refresh.
        wake_pending_ = false;
      }
    }
    cancel();
    if (ctx.Done()) break;
    refresh();
    {
      std::lock_guard lock(mu_);
      ++refreshes_;
    }
    due = clock_.Now() + NextInterval();
  }
}

bool Schedule::WaitIdle(std::uint64_t refreshes, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return idle_cv_.wait_for(lock, timeout,
                           [&] { return refreshes_ >= refreshes && waiting_until_.has_value(); });
}

std::optional<TimePoint> Schedule::WaitingUntil() const {
  std::lock_guard lock(mu_);
  return waiting_until_;
}

std::uint64_t Schedule::Refreshes() const {
  std::lock_guard lock(mu_);
  return refreshes_;
}

std::string UnicodeLower(std::string_view text) {
  bool ascii = true;
  for (unsigned char c : text) ascii = ascii && c < 0x80;
  std::string out;
  if (ascii) {
    out.reserve(text.size());
    for (char c : text) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return out;
  }
  // Valid UTF-8 only; anything else keeps its bytes and lowers ASCII.
  std::int32_t i = 0;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(s, i, n, c);
    // Malformed UTF-8: `out` is still empty here, so the bytes are copied afresh.
    if (c < 0) {
      for (char ch : text) out += (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
      return out;
    }
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), n));
  // The root locale keeps the result the same on every machine; Turkish rules would lower "I" to a
  // dotless i.
  u.toLower(icu::Locale::getRoot());
  u.toUTF8String(out);
  return out;
}

}  // namespace lumora::stores::mapping_refresh
