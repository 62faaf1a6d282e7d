/*
 * Keeps one set of download controls for the whole process and forwards the free functions to it.
 * P() builds the set on first use, starts the task that re-evaluates the strategy after a metrics
 * signal, and gives metrics a status callback. Settings come in through ApplySettings and SetMode,
 * and the strategy turns them into pool and limiter values. Downloaders meet the result in the
 * pool's groups and in ThrottleReceived, which draws on the bucket.
 */
#include "composer/download_strategy/download_strategy.h"

#include <atomic>
#include <cstdint>
#include <string>

#include "composer/metrics/metrics.h"
#include "core/context/pausable_timeout.h"
#include "core/tasks/tasks.h"
#include "settings/settings/settings.h"

namespace lumora::composer::download_strategy {
namespace {

struct Process {
  dyconc::ConcurrencyPool pool;
  BandwidthLimiter limiter;
  std::atomic<std::uint64_t> system_max_bandwidth_bps{0};
  // The levers hold the addresses of the three members above, so a Process must stay where it was
  // made.
  AdaptiveStrategy strategy{
      Levers{&pool, &limiter, [] { return metrics::DataPoints(); }, &system_max_bandwidth_bps}};
};

Process& P() {
  static Process* const p = [] {
    auto* p = new Process();  // lives for the process
    (void)p->pool.SetMax(10);
    // Called on p because the free SetMode goes through P(), whose static is still being
    // initialised here. It comes before the task and the callback, so both find a strategy in
    // place.
    p->strategy.SetMode("smart");
    tasks::Go("download-strategy", [p] {
      while (metrics::DataCollected().Receive(Context::Background())) p->strategy.Adjust();
    });
    metrics::SetStrategyCallbacks([p] { return p->strategy.Status(); });
    return p;
  }();
  return *p;
}

}  // namespace

void Init() { (void)P(); }

void ApplySettings(std::string_view mode, std::uint64_t rate_limit_bps) {
  // A limit of 0 is passed on too; the strategy then falls back to "smart".
  if (mode == kLimited) {
    SetMode("limited:rate_limit_bps=" + std::to_string(rate_limit_bps));
  } else {
    SetMode(mode);
  }
}

void SetMode(std::string_view text) { P().strategy.SetMode(text); }
strategy_status::StrategyStatus Status() { return P().strategy.Status(); }

std::pair<dyconc::ConcurrentGroup, Context> Group(const Context& ctx) {
  return P().pool.Group(ctx);
}
dyconc::ConcurrencyPool& Pool() { return P().pool; }

TokenBucket& Bucket() { return P().limiter.Bucket(); }
double BandwidthLimit() { return P().limiter.RateLimit(); }
double StrategyBandwidthLimit() { return P().limiter.StrategyLimit(); }
void SetStrategyBandwidthLimit(double limit) { P().limiter.SetStrategyLimit(limit); }

Error ThrottleReceived(const Context& ctx, std::size_t n) {
  return ThrottleReceived(ctx, Bucket(), n);
}

Error ThrottleReceived(const Context& ctx, TokenBucket& bucket, std::size_t n) {
  if (n == 0) return nullptr;
  if (ctx.Done()) return ctx.Err();
  // Bytes the bucket lets through at once wait for nothing, so the
  // transfer's time-out runs on: only a real wait pauses it.
  if (n <= static_cast<std::size_t>(INT64_MAX) && bucket.TryTake(static_cast<std::int64_t>(n))) {
    return nullptr;
  }
  const std::function<void()> resume = context::PauseTimeout(ctx);
  auto left = static_cast<std::int64_t>(n);
  Error err;
  while (left > 0) {
    // Read anew for each piece, as a mode change can alter the burst during a wait. With a burst
    // of 1000 and 2500 bytes left, the pieces are 1000, 1000 and 500.
    const std::int64_t burst = bucket.Burst();
    const std::int64_t piece = burst < 1 || burst >= left ? left : burst;
    // Leaves the loop and not the function, so that the time-out is resumed after a failed wait
    // too.
    if ((err = bucket.WaitN(ctx, piece))) break;
    left -= piece;
  }
  resume();
  return err;
}

ReadResult RateLimitedReader::Read(void* buf, std::size_t len) {
  ReadResult r = body_(buf, len);
  if (r.n > 0 && bucket_ != nullptr) {
    if (Error err = ThrottleReceived(ctx_, *bucket_, r.n)) return ReadResult{r.n, err};
  }
  return r;
}

void FollowSettings(settings::Store& store) {
  ApplySettings(store.DownloadMode(), store.DownloadLimitBPS());
  store.AddUpdateHook([&store](const settings::ChangeMap& changes) {
    // Either key applies both values, as the mode string carries the limit. Other updates are
    // ignored because setting a mode builds a new strategy, and a bandwidth strategy would start
    // measuring again.
    if (changes.count(settings::Key::DOWNLOAD_MODE) != 0 ||
        changes.count(settings::Key::DOWNLOAD_LIMIT_BPS) != 0) {
      ApplySettings(store.DownloadMode(), store.DownloadLimitBPS());
    }
  });
}

}  // namespace lumora::composer::download_strategy
