/*
 * Decides how many downloads run at once and how fast they may go, from recent metrics points.
 * AdaptiveStrategy turns a mode text into one of three strategies, and that strategy acts through
 * shared levers: the pool, the limiter and the measured system maximum. The bandwidth strategy
 * switches between measuring the line without a limit and holding downloads below the measured
 * capacity; the other two keep a set value. The measured maximum lives outside the strategies, so
 * it survives a change of mode. Lists of points have the newest at the back.
 */
#include "composer/download_strategy/strategies.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/logging/logging.h"

namespace lumora::composer::download_strategy {
namespace {

// Made at each call, so that it logs at the global level of that moment.
logging::Logger Log() { return logging::Named("composer.download_strategy"); }

using strategy_status::StrategyStatus;
using Points = std::vector<metrics::DataPoint>;

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int32_t kDefaultConcurrent = 10;
constexpr std::int32_t kMaxDynamicConcurrent = 20;
constexpr std::uint64_t kMinProbeRateBPS = 4194304;
constexpr std::uint64_t kSmallFileBytes = 102400;
constexpr std::uint64_t kLargeFileBytes = 1048576;
// The cycle counts below are numbers of Adjust calls that get past the early returns, not units of
// time.
constexpr int kProbeCycles = 3;
constexpr int kDeepProbeCycles = 2;
constexpr int kFirstDeepProbeCycles = 5;
constexpr int kNormalCycles = 120;

// Normal moves to probing when its cycles run out. Probing returns to normal if the known maximum
// still fits, else it goes on to deep probing, which stores a new maximum and returns to normal.
enum ProbeState { kNormal = 0, kProbing = 1, kDeepProbing = 2 };

// AvgDownloadFileSize of the newest of the 10 newest points that counted
// requests; 0 when none did.
std::uint64_t RecentFileSize(const Points& pts) {
  const std::size_t n = std::min<std::size_t>(pts.size(), 10);
  for (std::size_t i = 0; i < n; ++i) {
    // Walks back from the newest point. As n is at most the size, the unsigned index cannot wrap,
    // and an empty list skips the loop.
    const metrics::DataPoint& p = pts[pts.size() - 1 - i];
    if (p.download_request_count != 0) return p.avg_download_file_size;
  }
  return 0;
}

// The mean of the non-zero receive speeds of the 5 newest points (0 when all are 0).
std::uint64_t AvgNetworkReceiveSpeedBPS(const Points& pts) {
  const std::size_t n = std::min<std::size_t>(pts.size(), 5);
  std::uint64_t sum = 0, count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t v = pts[pts.size() - 1 - i].network_receive_speed_bps;
    // Zeros are left out of the count as well: 0, 0, 6, 0, 12 average 9.
    if (v != 0) {
      sum += v;
      ++count;
    }
  }
  return count == 0 ? 0 : sum / count;
}

// Rises in a straight line from 5 at 10485760 to 10 at 52428800. A rate of 31457280 gives 5 + 2.5,
// cut to 7.
std::int32_t MinDynamicConcurrent(double rate) {
  if (rate <= 10485760) return 5;
  if (rate >= 52428800) return 10;
  return 5 + static_cast<std::int32_t>(5 * (rate - 10485760) / 41943040);
}

// Smaller files get more parallel downloads. With a minimum of 5 and an average size of 524288 the
// result is 20 - 7 = 13 (7.5 is cut to 7); from 1048576 bytes up it is the minimum.
void AdjustConcurrentByFileSize(const Points& pts, double rate, dyconc::ConcurrencyPool& pool) {
  const std::uint64_t size = RecentFileSize(pts);
  if (size == 0) {
    (void)pool.SetMax(kDefaultConcurrent);
    return;
  }
  const std::int32_t min = MinDynamicConcurrent(rate);
  std::int64_t conc = min;
  if (size < kLargeFileBytes) {
    conc = kMaxDynamicConcurrent -
           static_cast<std::int64_t>(static_cast<double>(kMaxDynamicConcurrent - min) *
                                     static_cast<double>(size) / kLargeFileBytes);
  }
  conc = std::clamp<std::int64_t>(conc, min, kMaxDynamicConcurrent);
  (void)pool.SetMax(static_cast<std::int32_t>(conc));
}

// The system receive rates of the points after `start_id` that ran without a
// limit and have a rate.
std::vector<std::uint64_t> ProbeSamples(const Points& pts, std::uint64_t start_id) {
  std::vector<std::uint64_t> out;
  for (const metrics::DataPoint& p : pts) {
    // A point taken under a limit would measure the limit and not the line. The id test is strict,
    // so the point that opened the window is not a sample.
    if (p.id > start_id && p.current_rate_limit_bps == 0 && p.system_receive_bps != 0) {
      out.push_back(p.system_receive_bps);
    }
  }
  return out;
}

// ---------------------------------------------------------------- bandwidth

class BandwidthStrategy final : public ConcreteStrategy {
 public:
  BandwidthStrategy(const Params& p, const Levers& levers) : l_(levers) {
    idle_pct_ = ParseIntParam(p, "idle_pct", 0, 100).value_or(0);
    wifi_idle_pct_ = ParseIntParam(p, "wifi_idle_pct", 0, 100).value_or(0);
    const auto min_bw = ParseIntParam(p, "min_bw_limit_bps", 0, kInt64Max);
    // A given 0 counts as missing here, so there is always a minimum; for max_idle_bw_bps below, 0
    // means that the reserve has no cap.
    min_bw_limit_bps_ = min_bw && *min_bw > 0 ? static_cast<std::uint64_t>(*min_bw) : 5242880;
    const auto max_idle = ParseIntParam(p, "max_idle_bw_bps", 0, kInt64Max);
    max_idle_bw_bps_ = max_idle && *max_idle > 0 ? static_cast<std::uint64_t>(*max_idle) : 0;
    incr_bw_pct_ = ParseIntParam(p, "incr_bw_pct", 0, 100).value_or(3);
    decr_bw_pct_ = ParseIntParam(p, "decr_bw_pct", 0, 100).value_or(4);
    (void)l_.pool->SetMax(kDefaultConcurrent);
    const Points pts = l_.data_points();
    // Points made before this strategy existed are kept out of its samples.
    state_start_id_ = pts.empty() ? 0 : pts.back().id;
    // A maximum measured earlier, perhaps under another mode, needs only the short check; without
    // one a longer deep probe comes first.
    if (SystemMax() != 0) {
      state_ = kProbing;
      remaining_ = kProbeCycles;
    } else {
      state_ = kDeepProbing;
      remaining_ = kFirstDeepProbeCycles;
    }
    // The limiter may still hold the previous strategy's limit, which would spoil the first
    // samples.
    l_.limiter->SetStrategyLimit(0);
  }

  void Adjust() override {
    std::lock_guard lock(mu_);
    const Points pts = l_.data_points();
    if (pts.size() < 5) return;
    // 0 means that the constructor found no points. Starting at the last but one makes the newest
    // point the first sample.
    if (state_start_id_ == 0) state_start_id_ = pts[pts.size() - 2].id;
    const metrics::DataPoint& p = pts.back();
    // A limit in force stands for the rate, so a momentary slow-down under it does not lower the
    // minimum concurrency.
    const double rate = static_cast<double>(
        p.current_rate_limit_bps != 0 ? p.current_rate_limit_bps : p.network_receive_speed_bps);
    AdjustConcurrentByFileSize(pts, rate, *l_.pool);

    const std::int64_t idle =
        wifi_idle_pct_ > 0 && p.interface_type == "WiFi" ? wifi_idle_pct_ : idle_pct_;
    const std::uint64_t recent = RecentFileSize(pts);
    // There is nothing to keep free, too little traffic to judge the line by, or files too small.
    // The window and the cycles restart, so a full probe comes first once limiting applies again.
    // An unknown file size (0) does not count as small.
    if (idle == 0 || AvgNetworkReceiveSpeedBPS(pts) < kMinProbeRateBPS ||
        (recent > 0 && recent < kSmallFileBytes)) {
      l_.limiter->SetStrategyLimit(0);
      state_start_id_ = p.id;
      state_ = kProbing;
      remaining_ = kProbeCycles;
      return;
    }

    // Runs before the state is used, so a change takes effect in this same call: the end of a deep
    // probe sets a limit at once.
    if (--remaining_ <= 0) UpdateState(pts, p);
    if (state_ == kProbing || state_ == kDeepProbing) {
      l_.limiter->SetStrategyLimit(0);  // unlimited while the capacity is measured
      return;
    }

    const double sys_max = static_cast<double>(SystemMax());
    // Happens when probing gave no usable sample. The sums below then come to 0 and the minimum
    // becomes the limit; the flag keeps this to one warning until a capacity is known.
    if (sys_max == 0 && !warned_no_capacity_) {
      warned_no_capacity_ = true;
      Log().Warnf(
          "download strategy has no measured network capacity (the system receive counters gave "
          "nothing to measure); limiting downloads to the minimum of {} bytes per second until a "
          "probe measures it",
          min_bw_limit_bps_);
    } else if (sys_max != 0) {
      warned_no_capacity_ = false;
    }
    // With a maximum of 100 million and 5 percent idle, the reserve is 5 million and 95 million
    // are allowed. If the system receives 50 million, 30 of them for downloads, other traffic
    // takes 20 and the target is 75.
    double reserve = sys_max * static_cast<double>(idle) / 100;
    if (max_idle_bw_bps_ != 0 && static_cast<double>(max_idle_bw_bps_) < reserve) {
      reserve = static_cast<double>(max_idle_bw_bps_);
    }
    const double allowed = std::max(0.0, sys_max - reserve);
    // The values are unsigned, so a download speed above the system's figure would wrap to a huge
    // number without this test; it counts as no other traffic.
    const double other =
        p.system_receive_bps >= p.network_receive_speed_bps
            ? static_cast<double>(p.system_receive_bps - p.network_receive_speed_bps)
            : 0.0;
    double target = std::max(0.0, allowed - other);
    const double current = l_.limiter->StrategyLimit();
    // Steps need a limit to start from. Right after a probe the current limit is 0 and the target
    // is taken at once. With a maximum of 100 million and the default percentages, going from 50
    // towards 75 gives 53, and from 80 towards 75 gives 76.
    if ((incr_bw_pct_ > 0 || decr_bw_pct_ > 0) && current > 0 && sys_max != 0) {
      const double diff = target - current;
      if (diff > 0 && incr_bw_pct_ > 0) {
        const double step = static_cast<double>(incr_bw_pct_) * sys_max / 100;
        if (step < diff) target = current + step;
      } else if (diff < 0 && decr_bw_pct_ > 0) {
        const double step = static_cast<double>(decr_bw_pct_) * sys_max / 100;
        if (step < -diff) target = current - step;
      }
    }
    // A step down can still end above the allowed rate, for example when a move to WiFi raises the
    // reserve. The minimum is applied last and wins even over the allowed rate.
    double limit = std::min(allowed, target);
    if (min_bw_limit_bps_ != 0 && limit < static_cast<double>(min_bw_limit_bps_)) {
      limit = static_cast<double>(min_bw_limit_bps_);
    }
    l_.limiter->SetStrategyLimit(limit);
  }

  StrategyStatus Status() const override {
    std::lock_guard lock(mu_);
    StrategyStatus s;
    s.mode = std::string(kBandwidth);
    s.mode_params = fmt::format(
        "idle_pct={},wifi_idle_pct={},min_bw_limit_bps={},max_idle_bw_bps={},incr_bw_pct={},"
        "decr_bw_pct={}",
        idle_pct_, wifi_idle_pct_, min_bw_limit_bps_, max_idle_bw_bps_, incr_bw_pct_, decr_bw_pct_);
    switch (state_) {
      case kNormal:
        s.expected_action = fmt::format("正常状态，下次探测剩余 {} 周期", remaining_);
        break;
      case kProbing: s.expected_action = fmt::format("探测中，剩余 {} 周期", remaining_); break;
      default: s.expected_action = fmt::format("深度探测中，剩余 {} 周期", remaining_); break;
    }
    const double limit = l_.limiter->RateLimit();
    s.rate_limit_bps = limit > 0 ? static_cast<std::uint64_t>(limit) : 0;
    s.system_max_rate_bps = SystemMax();
    s.max_concurrent = l_.pool->Max();
    s.curr_concurrent = l_.pool->Curr();
    return s;
  }

 private:
  std::uint64_t SystemMax() const { return l_.system_max_bandwidth_bps->load(); }

  // Called from Adjust with mu_ held, once the cycles of the current state have run out.
  void UpdateState(const Points& pts, const metrics::DataPoint& p) {
    switch (state_) {
      case kNormal:
        state_ = kProbing;
        remaining_ = kProbeCycles;
        state_start_id_ = p.id;
        return;
      case kProbing: {
        const std::vector<std::uint64_t> v = ProbeSamples(pts, state_start_id_);
        const double min =
            v.empty() ? 0.0 : static_cast<double>(*std::min_element(v.begin(), v.end()));
        const double sys_max = static_cast<double>(SystemMax());
        // With a known maximum of 100, a lowest sample of 96 confirms it and 94 leads to deep
        // probing. If the maximum is still 0, any sample does.
        if (std::abs(min - sys_max) > 0.05 * sys_max) {
          state_ = kDeepProbing;  // the window keeps the probing cycles
          remaining_ = kDeepProbeCycles;
        } else {
          state_ = kNormal;
          remaining_ = kNormalCycles;
          state_start_id_ = p.id;
        }
        return;
      }
      default: {
        std::vector<std::uint64_t> v = ProbeSamples(pts, state_start_id_);
        std::uint64_t median = 0;
        if (!v.empty()) {
          std::sort(v.begin(), v.end());
          const std::size_t m = v.size() / 2;
          // Halving before adding avoids overflow, and the last term restores what the halving
          // lost: 7 and 9 give 3 + 4 + 1 = 8.
          median =
              v.size() % 2 == 1 ? v[m] : v[m - 1] / 2 + v[m] / 2 + (v[m - 1] % 2 + v[m] % 2) / 2;
        }
        // Without samples the earlier maximum stays.
        if (median != 0) l_.system_max_bandwidth_bps->store(median);
        state_ = kNormal;
        remaining_ = kNormalCycles;
        state_start_id_ = p.id;
        return;
      }
    }
  }

  const Levers l_;
  mutable std::mutex mu_;
  std::int64_t idle_pct_ = 0, wifi_idle_pct_ = 0;
  std::uint64_t min_bw_limit_bps_ = 5242880, max_idle_bw_bps_ = 0;
  std::int64_t incr_bw_pct_ = 3, decr_bw_pct_ = 4;
  ProbeState state_ = kNormal;        // guarded by mu_
  int remaining_ = 0;                 // guarded by mu_
  std::uint64_t state_start_id_ = 0;  // guarded by mu_
  bool warned_no_capacity_ = false;   // guarded by mu_
};

// ---------------------------------------------------------------- fixed

class FixedStrategy final : public ConcreteStrategy {
 public:
  FixedStrategy(const Params& p, const Levers& levers) : l_(levers) {
    const auto c = ParsePositiveIntParam(p, "concurrent");
    // A value too large for 32 bits takes the default instead of being cut down.
    fixed_ = c && *c <= std::numeric_limits<std::int32_t>::max() ? static_cast<std::int32_t>(*c)
                                                                 : kDefaultConcurrent;
    Adjust();
  }
  void Adjust() override {
    (void)l_.pool->SetMax(fixed_.load());
    l_.limiter->SetStrategyLimit(0);
  }
  StrategyStatus Status() const override {
    StrategyStatus s;
    s.mode = std::string(kFixed);
    s.mode_params = fmt::format("concurrent={}", fixed_.load());
    s.expected_action = "保持固定并发数";
    s.max_concurrent = l_.pool->Max();
    s.curr_concurrent = l_.pool->Curr();
    return s;
  }

 private:
  const Levers l_;
  std::atomic<std::int32_t> fixed_{kDefaultConcurrent};
};

// ---------------------------------------------------------------- limited

class LimitedStrategy final : public ConcreteStrategy {
 public:
  LimitedStrategy(const Params& p, const Levers& levers) : l_(levers) {
    rate_ = ParseRateLimitBPS(p);
    // Sets the levers now instead of at the next metrics point.
    Adjust();
  }
  void Adjust() override {
    const std::uint64_t rate = rate_.load();
    l_.limiter->SetStrategyLimit(static_cast<double>(rate));
    // The rate is fixed but the concurrency is not: it follows the recent file size, with the
    // limit itself deciding the minimum.
    AdjustConcurrentByFileSize(l_.data_points(), static_cast<double>(rate), *l_.pool);
  }
  StrategyStatus Status() const override {
    StrategyStatus s;
    s.mode = std::string(kLimited);
    s.mode_params = fmt::format("{}={}", "rate_limit_bps", rate_.load());
    s.expected_action = "保持固定下载速度上限并自动调整并发";
    s.rate_limit_bps = rate_.load();
    s.max_concurrent = l_.pool->Max();
    s.curr_concurrent = l_.pool->Curr();
    return s;
  }

 private:
  const Levers l_;
  std::atomic<std::uint64_t> rate_{0};
};

}  // namespace

// ---------------------------------------------------------------- limiter

BandwidthLimiter::BandwidthLimiter(core::clock::Clock& clock)
    : bucket_(TokenBucket::kUnlimited, kMinBurst, clock) {}

double BandwidthLimiter::RateLimit() const { return StrategyLimit(); }

double BandwidthLimiter::StrategyLimit() const {
  std::lock_guard lock(mu_);
  return strategy_limit_;
}

void BandwidthLimiter::SetStrategyLimit(double limit) {
  // Held across both bucket calls, so that two callers cannot leave the rate of one with the burst
  // of the other.
  std::lock_guard lock(mu_);
  strategy_limit_ = limit;
  // Written as a negation so that NaN lifts the limit too, like 0 and negative values.
  if (!(limit > 0)) {
    bucket_.SetLimit(TokenBucket::kUnlimited);
    return;
  }
  bucket_.SetLimit(limit);
  const double tenth = limit * 10 / 100;
  // The burst is a tenth of a second's worth, at least kMinBurst. The comparison comes first
  // because casting a double beyond the integer's range is undefined.
  bucket_.SetBurst(tenth >= static_cast<double>(kInt64Max)
                       ? kInt64Max
                       : std::max<std::int64_t>(kMinBurst, static_cast<std::int64_t>(tenth)));
}

// ---------------------------------------------------------------- adaptive

AdaptiveStrategy::AdaptiveStrategy(Levers levers) : levers_(std::move(levers)) {}

void AdaptiveStrategy::SetMode(std::string_view text) {
  const auto& presets = PresetMode();
  auto parse = [&](std::string_view t) {
    const auto it = presets.find(t);
    return ParseModeString(it != presets.end() ? std::string_view(it->second) : t);
  };
  ParsedMode m = parse(text);
  // An unknown kind, or "limited" without a positive rate, becomes "smart", so one of the three
  // branches below always fits.
  if (!IsValid(m.kind)) m = parse("smart");
  if (m.kind == kLimited && ParseRateLimitBPS(m.params) == 0) m = parse("smart");
  Log().Infof("download strategy set mode {}: {}", m.kind, ParamsText(m.params));
  {
    // The kind has its own lock, so Mode need not wait for an adjustment in progress.
    std::lock_guard lock(mode_mu_);
    mode_ = m.kind;
  }
  // Held until the new strategy stands, so Adjust and Status cannot see the gap, and no late
  // adjustment of the old strategy can overwrite the new one's levers.
  std::unique_lock lock(mu_);
  current_.reset();  // the old strategy goes before the new one sets the levers
  if (m.kind == kBandwidth) {
    current_ = std::make_unique<BandwidthStrategy>(m.params, levers_);
  } else if (m.kind == kFixed) {
    current_ = std::make_unique<FixedStrategy>(m.params, levers_);
  } else {
    current_ = std::make_unique<LimitedStrategy>(m.params, levers_);
  }
}

void AdaptiveStrategy::Adjust() {
  std::unique_lock lock(mu_);
  if (current_ != nullptr) current_->Adjust();
}

StrategyStatus AdaptiveStrategy::Status() const {
  const std::string mode = Mode();
  std::shared_lock lock(mu_);
  // Before the first SetMode there is no strategy, but the pool's figures can still be reported.
  if (current_ == nullptr) {
    StrategyStatus s;
    s.mode = mode;
    s.max_concurrent = levers_.pool->Max();
    s.curr_concurrent = levers_.pool->Curr();
    return s;
  }
  StrategyStatus s = current_->Status();
  s.mode = mode;
  return s;
}

std::string AdaptiveStrategy::Mode() const {
  std::lock_guard lock(mode_mu_);
  return mode_;
}

}  // namespace lumora::composer::download_strategy
