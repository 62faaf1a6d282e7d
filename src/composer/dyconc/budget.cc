/*
 * Keeps one count of held bytes under a mutex; Acquire sleeps until its request fits, and a
 * Release that gives bytes back wakes all waiters to test again.
 */
#include "composer/dyconc/budget.h"

#include <algorithm>

namespace lumora::composer::dyconc {

Error ByteBudget::Acquire(const Context& ctx, std::uint64_t n) {
  std::unique_lock lock(mu_);
  const bool admitted = cv_.wait(lock, ctx.StopToken(), [&] {
    // held_ is compared first because an oversized request may leave 25 held under a limit of 10,
    // where limit_ - held_ would wrap around.
    return held_ == 0 || (held_ <= limit_ && n <= limit_ - held_);
  });
  if (!admitted || ctx.Done()) {
    // Whoever was woken for this room may use it instead.
    cv_.notify_all();
    return ctx.Cause();
  }
  held_ += n;
  high_water_ = std::max(high_water_, held_);
  return nullptr;
}

void ByteBudget::Release(std::uint64_t n) {
  if (n == 0) return;
  {
    std::lock_guard lock(mu_);
    held_ -= std::min(n, held_);
  }
  cv_.notify_all();
}

std::uint64_t ByteBudget::Held() const {
  std::lock_guard lock(mu_);
  return held_;
}

std::uint64_t ByteBudget::HighWater() const {
  std::lock_guard lock(mu_);
  return high_water_;
}

}  // namespace lumora::composer::dyconc
