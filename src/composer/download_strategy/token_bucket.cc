/*
 * Meters tokens with two running totals, one for what the refill has supplied and one for what
 * callers have claimed. A wait adds its claim at once, notes the resulting total as its mark and
 * sleeps until the supply reaches it, which gives first come, first served. Sleeping happens
 * outside the lock; a change of rate or burst, or a claim given back, cancels a shared context so
 * that the sleepers wake and work out their time afresh.
 */
#include "composer/download_strategy/token_bucket.h"

#include <algorithm>
#include <cmath>

namespace lumora::composer::download_strategy {
namespace {

// Marks compare with a little slack, so that rounding in the refill never
// leaves a waiter a hair short of its tokens.
constexpr double kSlack = 1e-6;

// The time the refill needs for `tokens` (less the slack the check allows),
// rounded up to the next nanosecond.
core::clock::Duration TimeFor(double tokens, double rate) {
  const double ns = std::ceil((tokens - kSlack) / rate * 1e9);
  // Written as a negation so that NaN lands here too; whatever passes fits into 64 bits. The floor
  // of 1 ns below keeps a wait from asking for no sleep at all.
  if (!(ns < 1e18)) return std::chrono::hours(24 * 365 * 30);  // effectively never
  return core::clock::Duration(static_cast<std::int64_t>(std::max(ns, 1.0)));
}

}  // namespace

TokenBucket::TokenBucket(double rate, std::int64_t burst, core::clock::Clock& clock)
    : clock_(clock),
      rate_(std::isinf(rate) && rate > 0 ? kUnlimited : rate),
      burst_(std::max<std::int64_t>(burst, 0)),
      supplied_(static_cast<double>(burst_)),
      last_(clock.Now()),
      changed_(context::WithCancel(Context::Background())) {}

void TokenBucket::AdvanceLocked(core::clock::TimePoint now) {
  if (waiters_.empty()) {
    // Nobody holds a mark: move both totals back to small numbers, so that
    // they keep their precision however long the bucket serves.
    supplied_ -= claimed_;
    claimed_ = 0;
  }
  // The shift above leaves the difference of the totals alone, so returning here loses nothing.
  if (now <= last_) return;
  if (rate_ > 0 && !UnlimitedLocked()) {
    supplied_ += rate_ * std::chrono::duration<double>(now - last_).count();
  }
  // A drained bucket with a burst of 1000 at 1000 tokens per second gains 2000 in two seconds, of
  // which 1000 stay.
  supplied_ = std::min(supplied_, claimed_ + static_cast<double>(burst_));
  // Moves on even at a rate of 0 or less, so that a later raise does not pay for the time that
  // stood still.
  last_ = now;
}

void TokenBucket::ChangedLocked() {
  changed_.second();
  // A fresh context is needed, since a sleep tied to the ended one would return at once.
  changed_ = context::WithCancel(Context::Background());
}

void TokenBucket::SetLimit(double rate) {
  if (std::isinf(rate) && rate > 0) rate = kUnlimited;
  std::lock_guard lock(mu_);
  if (rate == rate_) return;
  const core::clock::TimePoint now = clock_.Now();
  if (UnlimitedLocked()) {
    last_ = now;
  } else {
    // Credits the time up to now at the old rate; this must come before `rate_` changes.
    AdvanceLocked(now);
  }
  const bool was_unlimited = UnlimitedLocked();
  rate_ = rate;
  if (UnlimitedLocked()) {
    // Everyone goes: every claim counts as supplied.
    for (Waiter& w : waiters_) w.mark = std::min(w.mark, claimed_);
    supplied_ = std::max(supplied_, claimed_);
  } else if (was_unlimited) {
    // Marks never exceed `claimed_`, so waiters released a moment ago that have not run yet still
    // get through.
    supplied_ = claimed_ + static_cast<double>(burst_);  // a full bucket
  }
  ChangedLocked();
}

void TokenBucket::SetBurst(std::int64_t burst) {
  burst = std::max<std::int64_t>(burst, 0);
  std::lock_guard lock(mu_);
  if (burst == burst_) return;
  AdvanceLocked(clock_.Now());
  burst_ = burst;
  // A raise adds no tokens by itself. Waiters already queued for more than the new burst still get
  // their turn, since the cap lies at or above every mark.
  supplied_ = std::min(supplied_, claimed_ + static_cast<double>(burst_));
  ChangedLocked();
}

double TokenBucket::Limit() const {
  std::lock_guard lock(mu_);
  return rate_;
}

std::int64_t TokenBucket::Burst() const {
  std::lock_guard lock(mu_);
  return burst_;
}

double TokenBucket::Tokens() const {
  std::lock_guard lock(mu_);
  if (UnlimitedLocked()) return static_cast<double>(burst_);
  const double elapsed = std::max(0.0, std::chrono::duration<double>(clock_.Now() - last_).count());
  // Repeats the sum of `AdvanceLocked` without storing it, as this method is const.
  const double supplied = std::min(supplied_ + (rate_ > 0 ? rate_ * elapsed : 0.0),
                                   claimed_ + static_cast<double>(burst_));
  return supplied - claimed_;
}

bool TokenBucket::TryTake(std::int64_t n) {
  if (n <= 0) return true;
  std::lock_guard lock(mu_);
  if (UnlimitedLocked()) return true;
  if (n > burst_ || !waiters_.empty()) return false;
  AdvanceLocked(clock_.Now());
  if (supplied_ + kSlack < claimed_ + static_cast<double>(n)) return false;
  claimed_ += static_cast<double>(n);
  return true;
}

Error TokenBucket::WaitN(const Context& ctx, std::int64_t n) {
  if (n <= 0) return nullptr;
  if (ctx.Done()) return ctx.Err();
  std::unique_lock lock(mu_);
  if (UnlimitedLocked()) return nullptr;
  if (n > burst_) {
    return errors::Newf("rate: Wait(n={}) exceeds limiter's burst {}", n, burst_);
  }
  AdvanceLocked(clock_.Now());
  // On a drained bucket three waits for 500 get the marks 500, 1000 and 1500; if the first gives
  // up, the others move to 500 and 1000.
  claimed_ += static_cast<double>(n);
  if (supplied_ + kSlack >= claimed_) return nullptr;

  auto me = waiters_.insert(waiters_.end(), Waiter{claimed_});
  for (;;) {
    const core::clock::TimePoint now = clock_.Now();
    if (!UnlimitedLocked()) AdvanceLocked(now);
    // Checked before the context, so a waiter whose tokens have arrived succeeds even if its
    // context has ended too.
    if (UnlimitedLocked() || supplied_ + kSlack >= me->mark) {
      waiters_.erase(me);
      return nullptr;
    }
    if (ctx.Done()) {
      // Give the claim back: the waiters behind move up by n.
      for (auto it = std::next(me); it != waiters_.end(); ++it) it->mark -= static_cast<double>(n);
      claimed_ -= static_cast<double>(n);
      // The cap fell together with `claimed_`, so the supply is trimmed to it again.
      supplied_ = std::min(supplied_, claimed_ + static_cast<double>(burst_));
      waiters_.erase(me);
      ChangedLocked();
      return ctx.Err();
    }
    const core::clock::TimePoint wake =
        rate_ > 0 ? now + TimeFor(me->mark - supplied_, rate_) : now + std::chrono::hours(1);
    // Copied while the lock is held, so a change made between the unlock and the sleep still ends
    // that sleep.
    const Context changed = changed_.first;
    lock.unlock();
    {
      // Ends with the caller's context or with a change; the loop looks again to find out which,
      // so the result of the sleep is not needed.
      auto [wctx, wcancel] = context::WithCancel(ctx);
      context::Registration reg = changed.OnDone(wcancel);
      (void)clock_.SleepUntil(wctx, wake);
    }
    lock.lock();
  }
}

}  // namespace lumora::composer::download_strategy
