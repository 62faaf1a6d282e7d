/*
 * Drives an `AdaptiveStrategy` cycle by cycle without real downloads or real time. A test appends
 * metrics points, runs an adjustment, then reads the outcome from the status, the bucket's
 * limiter, the pool and the captured log. Every point also records the limit in force when it was
 * added, so a test that wants a certain starting limit sets it before adding the point. State
 * carries over between the steps of a test: points pile up, and the measured capacity outlives a
 * change of mode.
 */
#include "composer/download_strategy/strategies.h"

#include <gtest/gtest.h>

#include "testing/log_capture/log_capture.h"

namespace lumora::composer::download_strategy {
namespace {

using strategy_status::StrategyStatus;

// A strategy over a pool, a limiter on a manual clock and points the test adds.
class StrategyTest : public ::testing::Test {
 protected:
  // Adds a point; then one adjustment, as the control task does.
  void Point(std::uint64_t net, std::uint64_t sys, std::string iface = "Ethernet",
             std::uint64_t requests = 0, std::uint64_t avg_size = 0) {
    metrics::DataPoint p;
    p.id = points_.size() + 1;
    p.network_receive_speed_bps = net;
    p.system_receive_bps = sys;
    p.interface_type = std::move(iface);
    p.download_request_count = requests;
    p.avg_download_file_size = avg_size;
    // Taken at the moment the point is added, so the strategy sees the limit that the cycle before
    // (or the test itself) left behind; 0 stands for no limit.
    p.current_rate_limit_bps = static_cast<std::uint64_t>(limiter_.RateLimit());
    points_.push_back(p);
  }
  void Adjust(std::uint64_t net, std::uint64_t sys, std::string iface = "Ethernet") {
    Point(net, sys, std::move(iface));
    strategy_.Adjust();
  }
  StrategyStatus S() const { return strategy_.Status(); }
  std::string Action() const { return S().expected_action; }

  log_capture::ScopedCapture log_{"composer"};
  core::clock::ManualClock clock_;
  dyconc::ConcurrencyPool pool_;
  BandwidthLimiter limiter_{clock_};
  std::atomic<std::uint64_t> system_max_{0};
  std::vector<metrics::DataPoint> points_;
  // Declared last because its levers point into the pool, the limiter, the capacity and the points
  // above: it is built after them and destroyed before them.
  AdaptiveStrategy strategy_{Levers{&pool_, &limiter_, [this] { return points_; }, &system_max_}};
};

// In the case with "noequals", blanks around key and value are dropped, a part without "=" is
// skipped, and the out-of-range 101 and -3 give way to the defaults 3 and 0. Its "wifi_idle_pct"
// is 0, not the 10 of "smart": a valid mode string starts from the plain defaults, not from a
// preset.
TEST_F(StrategyTest, ModesAndTheirParameters) {
  struct Case {
    std::string text, mode, params;
  } cases[] = {
      {"game", "bandwidth",
       "idle_pct=30,wifi_idle_pct=0,min_bw_limit_bps=1048576,max_idle_bw_bps=0,incr_bw_pct=3,"
       "decr_bw_pct=4"},
      {"smart", "bandwidth",
       "idle_pct=5,wifi_idle_pct=10,min_bw_limit_bps=5242880,max_idle_bw_bps=0,incr_bw_pct=3,"
       "decr_bw_pct=4"},
      {"fullspeed", "bandwidth",
       "idle_pct=0,wifi_idle_pct=0,min_bw_limit_bps=5242880,max_idle_bw_bps=0,incr_bw_pct=3,"
       "decr_bw_pct=4"},
      {"bandwidth: idle_pct = 20 ,noequals,incr_bw_pct=101,max_idle_bw_bps=-3", "bandwidth",
       "idle_pct=20,wifi_idle_pct=0,min_bw_limit_bps=5242880,max_idle_bw_bps=0,incr_bw_pct=3,"
       "decr_bw_pct=4"},
      {"Bandwidth:idle_pct=20", "bandwidth",  // not a valid kind: "smart"
       "idle_pct=5,wifi_idle_pct=10,min_bw_limit_bps=5242880,max_idle_bw_bps=0,incr_bw_pct=3,"
       "decr_bw_pct=4"},
      {"limited:rate_limit_bps=10485760", "limited", "rate_limit_bps=10485760"},
      {"limited", "bandwidth",
       "idle_pct=5,wifi_idle_pct=10,min_bw_limit_bps=5242880,max_idle_bw_bps=0,incr_bw_pct=3,"
       "decr_bw_pct=4"},
      {"limited:rate_limit_bps=0", "bandwidth",
       "idle_pct=5,wifi_idle_pct=10,min_bw_limit_bps=5242880,max_idle_bw_bps=0,incr_bw_pct=3,"
       "decr_bw_pct=4"},
      {"fixed:concurrent=3", "fixed", "concurrent=3"},
      {"fixed:concurrent=0", "fixed", "concurrent=10"},
      {"fixed", "fixed", "concurrent=10"},
      {"turbo", "bandwidth",
       "idle_pct=5,wifi_idle_pct=10,min_bw_limit_bps=5242880,max_idle_bw_bps=0,incr_bw_pct=3,"
       "decr_bw_pct=4"},
  };
  // One strategy runs through the cases in turn, so they also show that no parameter leaks from
  // one mode into the next.
  for (const Case& c : cases) {
    strategy_.SetMode(c.text);
    EXPECT_EQ(S().mode, c.mode) << c.text;
    EXPECT_EQ(S().mode_params, c.params) << c.text;
  }
  // The five are "smart" itself and the four texts that fall back to it: "Bandwidth:...",
  // "limited", "limited:rate_limit_bps=0" and "turbo".
  EXPECT_EQ(
      log_->Count("INFO download strategy set mode bandwidth: map[idle_pct:5 wifi_idle_pct:10]"),
      5u);
}

TEST_F(StrategyTest, EveryModeIsLoggedTheFirstOneToo) {
  strategy_.SetMode("smart");
  EXPECT_EQ(S().mode, "bandwidth");
  EXPECT_EQ(
      log_->Count("INFO download strategy set mode bandwidth: map[idle_pct:5 wifi_idle_pct:10]"),
      1u);
  strategy_.SetMode("fixed:concurrent=3");
  EXPECT_EQ(S().mode, "fixed");
  // No adjustment has run yet, so `SetMode` itself must have applied the new pool maximum.
  EXPECT_EQ(pool_.Max(), 3);
  EXPECT_EQ(log_->Count("INFO download strategy set mode fixed: map[concurrent:3]"), 1u);
  EXPECT_EQ(log_->Count("download strategy set mode"), 2u);
}

TEST_F(StrategyTest, FixedAndLimitedSetPoolAndBucket) {
  strategy_.SetMode("fixed:concurrent=3");
  EXPECT_EQ(pool_.Max(), 3);
  EXPECT_EQ(limiter_.StrategyLimit(), 0);
  EXPECT_EQ(limiter_.Bucket().Limit(), TokenBucket::kUnlimited);
  EXPECT_EQ(S().expected_action, "保持固定并发数");

  strategy_.SetMode("limited:rate_limit_bps=10485760");
  StrategyStatus s = S();
  EXPECT_EQ(s.rate_limit_bps, 10485760u);
  EXPECT_EQ(s.expected_action, "保持固定下载速度上限并自动调整并发");
  EXPECT_EQ(limiter_.Bucket().Limit(), 10485760);
  // A tenth of 10485760 is 1048576, which is above the floor of 524288.
  EXPECT_EQ(limiter_.Bucket().Burst(), 1048576);
  EXPECT_EQ(pool_.Max(), 10);  // no sized requests yet

  // Pool maximum by the recent download size at the limited rate.
  Point(0, 0, "Ethernet", /*requests=*/4, /*avg_size=*/524288);
  strategy_.Adjust();
  EXPECT_EQ(pool_.Max(), 13);  // 20 - 7
  strategy_.SetMode("limited:rate_limit_bps=60000000");
  Point(0, 0, "Ethernet", 2, 2097152);
  strategy_.Adjust();
  // 60000000 B/s lies above 52428800, where the minimum is 10, and the larger files bring the
  // maximum down to it.
  EXPECT_EQ(pool_.Max(), 10);
}

TEST_F(StrategyTest, LimiterBurstIsATenthOfASecondAndAtLeastHalfAMebibyte) {
  // A tenth of 2000000 is only 200000, so the floor of 524288 decides; at 10000000 the tenth,
  // 1000000, wins.
  limiter_.SetStrategyLimit(2000000);
  EXPECT_EQ(limiter_.Bucket().Limit(), 2000000);
  EXPECT_EQ(limiter_.Bucket().Burst(), 524288);
  limiter_.SetStrategyLimit(10000000);
  EXPECT_EQ(limiter_.Bucket().Burst(), 1000000);
  limiter_.SetStrategyLimit(0);
  EXPECT_EQ(limiter_.Bucket().Limit(), TokenBucket::kUnlimited);
  EXPECT_EQ(limiter_.Bucket().Burst(), 1000000);  // kept
}

TEST_F(StrategyTest, FullspeedProbesForeverWithoutALimit) {
  strategy_.SetMode("fullspeed");
  for (int i = 0; i < 20; ++i) {
    Adjust(50000000, 50000000);
    // The first four passes have too few points for the strategy to act, so there is nothing to
    // check before the fifth.
    if (points_.size() >= 5) {
      EXPECT_EQ(Action(), "探测中，剩余 3 周期");
      EXPECT_EQ(limiter_.StrategyLimit(), 0);
    }
  }
  // Only a deep probe stores a capacity, and an idle share of 0 keeps restarting the ordinary one,
  // so none is stored although the counters gave good values.
  EXPECT_EQ(system_max_.load(), 0u);
}

TEST_F(StrategyTest, MeasuresTheCapacityThenLimitsWithBoundedSteps) {
  // With four points in place, the first `Adjust` below adds the fifth and already counts as a
  // probe cycle.
  for (int i = 0; i < 4; ++i) Point(20000000, 25000000);
  strategy_.SetMode("smart");  // no capacity yet: a deep probe of 5 cycles
  EXPECT_EQ(Action(), "深度探测中，剩余 5 周期");
  // Sorted, these are 90, 100, 100, 105 and 110 million, with 100 million in the middle. Had the
  // four earlier points of 25 million counted too, the median would be 90 million.
  const std::uint64_t sys[] = {90000000, 100000000, 110000000, 100000000, 105000000};
  for (int i = 0; i < 4; ++i) {
    Adjust(20000000, sys[i]);
    EXPECT_EQ(limiter_.StrategyLimit(), 0);
  }
  EXPECT_EQ(Action(), "深度探测中，剩余 1 周期");
  Adjust(20000000, sys[4]);
  EXPECT_EQ(system_max_.load(), 100000000u);  // the median of the window
  EXPECT_EQ(Action(), "正常状态，下次探测剩余 120 周期");
  // 5 % kept free, 85 MB/s of other traffic on the newest point: 95 - 85 = 10 MB/s.
  EXPECT_DOUBLE_EQ(limiter_.StrategyLimit(), 10000000);
  EXPECT_EQ(S().system_max_rate_bps, 100000000u);
  EXPECT_EQ(S().rate_limit_bps, 10000000u);

  // A rise is bounded by 3 % of the capacity per cycle ...
  limiter_.SetStrategyLimit(50000000);
  // All system traffic is the download's own here, so the target is 95 million; from 50 million
  // the step of 3 million allows 53 million.
  Adjust(40000000, 40000000);
  EXPECT_DOUBLE_EQ(limiter_.StrategyLimit(), 53000000);
  // ... a fall by 4 % (40 MB/s of other traffic: a target of 55 MB/s).
  limiter_.SetStrategyLimit(90000000);
  // The target is 100 - 5 - 40 = 55 million, but one cycle may take off only 4 million, so 90
  // million becomes 86 million.
  Adjust(20000000, 60000000);
  EXPECT_DOUBLE_EQ(limiter_.StrategyLimit(), 86000000);
  // Over Wi-Fi the Wi-Fi idle share applies; no bound without a current limit.
  limiter_.SetStrategyLimit(0);
  Adjust(40000000, 40000000, "WiFi");
  EXPECT_DOUBLE_EQ(limiter_.StrategyLimit(), 90000000);
  // Three adjustments have run since the normal state began with 120 cycles.
  EXPECT_EQ(Action(), "正常状态，下次探测剩余 117 周期");

  // A slow download (the newest 5 points) restarts probing without a limit.
  for (int i = 0; i < 5; ++i) Adjust(1000000, 1000000);
  // The newest five points all show 1000000 B/s, under the 4194304 that counts as slow. Each
  // further slow cycle starts the probe again, so the count stays at 3.
  EXPECT_EQ(Action(), "探测中，剩余 3 周期");
  EXPECT_EQ(limiter_.StrategyLimit(), 0);

  // The capacity survives a change of mode: "smart" again starts with a probe.
  strategy_.SetMode("fixed");
  strategy_.SetMode("smart");
  // With no capacity stored this would be the deep probe of 5 cycles, as at the start of the test.
  EXPECT_EQ(Action(), "探测中，剩余 3 周期");
}

TEST_F(StrategyTest, UnreadableCountersKeepAKnownCapacityAndSayWhyWhenThereIsNone) {
  for (int i = 0; i < 4; ++i) Point(20000000, 0);
  // Set before `SetMode`, because the choice between the ordinary and the deep probe is made when
  // the strategy starts.
  system_max_ = 100000000;
  strategy_.SetMode("smart");
  EXPECT_EQ(Action(), "探测中，剩余 3 周期");
  for (int i = 0; i < 3; ++i) Adjust(20000000, 0);
  EXPECT_EQ(Action(), "深度探测中，剩余 2 周期");  // no minimum near the capacity
  for (int i = 0; i < 2; ++i) Adjust(20000000, 0);
  EXPECT_EQ(Action(), "正常状态，下次探测剩余 120 周期");
  EXPECT_EQ(system_max_.load(), 100000000u);  // the median of nothing changes nothing
  EXPECT_EQ(log_->Count("no measured network capacity"), 0u);

  // Nothing known and nothing to measure: the minimum, with one warning.
  system_max_ = 0;
  // Starts a new strategy that finds no capacity, hence a deep probe of 5 cycles, which the five
  // adjustments below use up.
  strategy_.SetMode("smart");
  for (int i = 0; i < 5; ++i) Adjust(20000000, 0);
  EXPECT_EQ(Action(), "正常状态，下次探测剩余 120 周期");
  EXPECT_DOUBLE_EQ(limiter_.StrategyLimit(), 5242880);
  // A further cycle in the normal state, to show that the warning is not repeated.
  Adjust(20000000, 0);
  EXPECT_EQ(log_->Count("WARN download strategy has no measured network capacity"), 1u);
}

TEST_F(StrategyTest, FewerThanFivePointsChangeNothing) {
  strategy_.SetMode("smart");
  // Set after `SetMode`, so that only an adjustment could alter it. A download of 1 B/s would
  // otherwise count as slow and lift the limit.
  limiter_.SetStrategyLimit(12345);
  for (int i = 0; i < 4; ++i) Adjust(1, 1);
  EXPECT_EQ(limiter_.StrategyLimit(), 12345);
  // The probe's countdown has not moved either.
  EXPECT_EQ(Action(), "深度探测中，剩余 5 周期");
}

}  // namespace
}  // namespace lumora::composer::download_strategy
