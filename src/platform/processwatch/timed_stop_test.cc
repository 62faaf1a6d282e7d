#include "platform/processwatch/timed_stop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/tasks/tasks_testing.h"

namespace lumora::platform::processwatch {
namespace {

using namespace std::chrono_literals;
using Outcome = TimedStop::Outcome;

constexpr auto kRetry = 5s;
constexpr auto kGiveUp = 10s;

// Runs the stop on a thread of its own, so that the test can move the clock.
class TimedStopTest : public ::testing::Test {
 protected:
  void Start(StopAttemptFn fn, Context ctx = Context::Background()) {
    runner_ = std::thread([this, fn = std::move(fn), ctx] {
      result_ = RunTimedStop(ctx, clock_, kRetry, kGiveUp, fn, "timed-stop-test");
      done_ = true;
    });
  }
  TimedStop Join() {
    runner_.join();
    return result_;
  }
  void TearDown() override {
    if (runner_.joinable()) runner_.join();
  }
  // Waits, in real time, for `n` attempts to have begun.
  bool WaitAttempts(int n) {
    for (auto until = std::chrono::steady_clock::now() + 60s;
         std::chrono::steady_clock::now() < until;) {
      if (begun_.load() >= n) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  core::clock::ManualClock clock_;
  std::thread runner_;
  TimedStop result_;
  std::atomic<bool> done_{false};
  std::atomic<int> begun_{0};
};

TEST_F(TimedStopTest, SecondAttemptAtTheRetryTimeThenTheFinalCheckDecides) {
  Start([this](const Context&) {
    begun_++;
    return StopAttempt{false, /*kill_failed_with_remaining=*/begun_.load() == 2, {}};
  });
  ASSERT_TRUE(WaitAttempts(1));
  ASSERT_TRUE(clock_.WaitForAlarms(2, 60s));
  clock_.Advance(kRetry - 1ms);
  EXPECT_EQ(begun_.load(), 1);
  clock_.Advance(1ms);
  ASSERT_TRUE(WaitAttempts(2));
  EXPECT_FALSE(done_.load());
  clock_.Advance(kGiveUp - kRetry);
  const TimedStop r = Join();
  EXPECT_EQ(r.outcome, Outcome::kTimeUp);
  EXPECT_TRUE(r.kill_failed);
  EXPECT_EQ(r.attempts, 2);
  EXPECT_EQ(begun_.load(), 2);
  EXPECT_EQ(clock_.PendingAlarms(), 0u);
}

TEST_F(TimedStopTest, AnAttemptThatStopsOrFailsDecidesAtOnce) {
  const struct {
    StopAttempt attempt;
    Outcome want;
  } cases[] = {
      {{true, false, {}}, Outcome::kStopped},
      {{false, false, errors::New("permission denied")}, Outcome::kFailed},
      {{false, false, context::ErrDeadlineExceeded}, Outcome::kTimeUp},
  };
  for (const auto& c : cases) {
    const TimedStop r = RunTimedStop(
        Context::Background(), clock_, kRetry, kGiveUp, [&](const Context&) { return c.attempt; },
        "timed-stop-test");
    EXPECT_EQ(r.outcome, c.want);
    EXPECT_EQ(r.attempts, 1);
    if (c.want == Outcome::kFailed) {
      EXPECT_EQ(r.err.message(), "permission denied");
    }
    EXPECT_EQ(clock_.PendingAlarms(), 0u);
  }
}

// An attempt that hangs is ended at the time-out, and the stop answers only
// once it has returned.
TEST_F(TimedStopTest, HangingAttemptsEndWithTheStop) {
  std::atomic<int> returned{0};
  Start([&](const Context& ctx) {
    begun_++;
    (void)ctx.WaitFor(1h);
    returned++;
    return StopAttempt{};
  });
  ASSERT_TRUE(WaitAttempts(1));
  ASSERT_TRUE(clock_.WaitForAlarms(2, 60s));
  clock_.Advance(kRetry);
  ASSERT_TRUE(WaitAttempts(2));
  clock_.Advance(kGiveUp);
  const TimedStop r = Join();
  EXPECT_EQ(r.outcome, Outcome::kTimeUp);
  EXPECT_EQ(returned.load(), 2);
}

TEST_F(TimedStopTest, TheCallersEndEndsTheStop) {
  auto [ctx, cancel] = context::WithCancel(Context::Background());
  Start(
      [this](const Context& c) {
        begun_++;
        (void)c.WaitFor(1h);
        return StopAttempt{};
      },
      ctx);
  ASSERT_TRUE(WaitAttempts(1));
  cancel();
  const TimedStop r = Join();
  EXPECT_EQ(r.outcome, Outcome::kCallerDone);
  EXPECT_TRUE(errors::Is(r.err, context::ErrCanceled));
}

// No task can be started: the stop answers at once and leaves the decision
// to the final check.
TEST_F(TimedStopTest, AStopWhoseAttemptCannotStartAnswers) {
  core::tasks::internal::RefuseNewTasksForTesting(true);
  const TimedStop r = RunTimedStop(
      Context::Background(), clock_, kRetry, kGiveUp,
      [](const Context&) {
        return StopAttempt{true, false, {}};
      },
      "timed-stop-test");
  core::tasks::internal::RefuseNewTasksForTesting(false);
  EXPECT_EQ(r.outcome, Outcome::kTimeUp);
  EXPECT_EQ(r.attempts, 0);
  EXPECT_EQ(clock_.PendingAlarms(), 0u);
}

}  // namespace
}  // namespace lumora::platform::processwatch
