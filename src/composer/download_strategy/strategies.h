// The download strategies and the bandwidth limiter they steer.
//
// `BandwidthLimiter` holds the token bucket that every engine download draws
// from and the strategy limit (bytes per second; 0 or less: none). Setting the
// limit applies it at once: none makes the bucket unlimited (burst kept);
// a limit L sets the bucket's rate to L and its burst to the larger of 524288
// and a tenth of a second of L. The bucket starts unlimited, with a burst of
// 524288 and full.
//
// `AdaptiveStrategy` holds the current mode and one concrete strategy, and
// re-evaluates it on every `Adjust` (the control task calls it after each
// metrics point). `SetMode` takes a preset name ("game", "smart",
// "fullspeed") or a mode string (mode.h); an invalid kind, and "limited"
// without a positive "rate_limit_bps", fall back to the "smart" preset; it logs
// "download strategy set mode <kind>: map[...]" at INFO on the engine log and
// replaces the concrete strategy (its state goes with it; the measured
// capacity, the bucket and the pool stay).
//
//   bandwidth: keeps a share of the measured system receive capacity free for
//     other traffic. It probes the capacity without a limit (3 cycles; a
//     deep probe of 2 more, or 5 when no capacity is known yet, takes the median
//     system receive rate as the new capacity), then limits for 120 cycles to
//     the capacity less the idle share ("idle_pct", or "wifi_idle_pct" over
//     Wi-Fi) less the other traffic, moving at most "incr_bw_pct"/"decr_bw_pct"
//     percent of the capacity per cycle, never below "min_bw_limit_bps"
//     (default 5242880), the idle share capped by "max_idle_bw_bps". An idle
//     share of 0, a slow download (under 4194304 B/s over the newest 5 points)
//     or small files (under 102400 B) keep it probing without a limit. With
//     fewer than 5 points it changes nothing.
//   fixed: "concurrent" parallel downloads (default 10), no limit.
//   limited: "rate_limit_bps" as the limit.
// Every kind sets the pool maximum from the recent download size: 10 when no
// sized request was seen, else between a rate-dependent minimum (5 up to
// 10485760 B/s, 10 from 52428800 B/s) and 20 for small files.
//
// When the capacity is unknown (the system counters gave nothing to measure),
// the bandwidth strategy's normal state limits to its minimum, as designed;
// it says so once at WARN on the engine log, so that a machine whose counters
// cannot be read does not run throttled without a word.
//
// Thread-safe. Lock order: the adaptive strategy's lock, the concrete
// strategy's mutex, the limiter's mutex; the metrics' ring lock (taken by the
// data-point source) comes inside these.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "composer/download_strategy/mode.h"
#include "composer/download_strategy/token_bucket.h"
#include "composer/dyconc/dyconc.h"
#include "composer/metrics/metrics.h"
#include "composer/strategy_status/strategy_status.h"
#include "core/clock/clock.h"

namespace lumora::composer::download_strategy {

inline constexpr std::int64_t kMinBurst = 524288;

class BandwidthLimiter {
 public:
  explicit BandwidthLimiter(core::clock::Clock& clock = core::clock::Real());

  TokenBucket& Bucket() { return bucket_; }
  // The effective limit (the strategy limit); 0 or less: none.
  double RateLimit() const;
  double StrategyLimit() const;
  void SetStrategyLimit(double limit);

 private:
  TokenBucket bucket_;
  mutable std::mutex mu_;
  double strategy_limit_ = 0;  // guarded by mu_
};

// What the strategies steer and read.
struct Levers {
  dyconc::ConcurrencyPool* pool = nullptr;
  BandwidthLimiter* limiter = nullptr;
  // The metrics points, oldest first.
  std::function<std::vector<metrics::DataPoint>()> data_points;
  // The measured receive capacity, bytes per second (0: unknown). Outlives
  // every strategy.
  std::atomic<std::uint64_t>* system_max_bandwidth_bps = nullptr;
};

class ConcreteStrategy {
 public:
  virtual ~ConcreteStrategy() = default;
  virtual void Adjust() = 0;
  virtual strategy_status::StrategyStatus Status() const = 0;
};

class AdaptiveStrategy {
 public:
  explicit AdaptiveStrategy(Levers levers);

  void SetMode(std::string_view text);
  void Adjust();
  strategy_status::StrategyStatus Status() const;
  // The current kind ("bandwidth", "fixed", "limited"), empty before SetMode.
  std::string Mode() const;

 private:
  const Levers levers_;
  mutable std::mutex mode_mu_;
  std::string mode_;  // guarded by mode_mu_
  mutable std::shared_mutex mu_;
  std::unique_ptr<ConcreteStrategy> current_;  // guarded by mu_
};

}  // namespace lumora::composer::download_strategy
