#include "core/context/pausable_timeout.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/context/without_cancel.h"
#include "core/timers/timers.h"

namespace lumora::core::context {
namespace {

using namespace std::chrono_literals;

// The first timer of a process starts the timer service, which takes a while
// under a sanitizer; that must not eat into the time-outs measured here.
class TimerWarmUp : public ::testing::Environment {
 public:
  void SetUp() override {
    auto ran = std::make_shared<std::atomic<bool>>(false);
    (void)timers::After(0ns, [ran] { *ran = true; });
    while (!*ran) std::this_thread::sleep_for(1ms);
  }
};
const ::testing::Environment* const kTimerWarmUp =
    ::testing::AddGlobalTestEnvironment(new TimerWarmUp);

// Notes the moment a context ends, as seen on the ending thread.
class EndClock {
 public:
  explicit EndClock(const Context& ctx)
      : reg_(ctx.OnDone([this] {
          {
            std::lock_guard<std::mutex> lock(mu_);
            ended_at_ = Clock::now();
          }
          cv_.notify_all();
        })) {}
  // Waits for the callback, which may run just after waiters of the context
  // have woken.
  Clock::time_point ended_at() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, 10s, [this] { return ended_at_.has_value(); });
    return ended_at_.value_or(Clock::time_point{});
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Clock::time_point> ended_at_;
  Registration reg_;  // last: unregisters before the members above go
};

void ExpectExpired(const Context& ctx) {
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(errors::Is(ctx.Err(), ErrCanceled)) << ctx.Err().message();
  EXPECT_TRUE(errors::Is(ctx.Cause(), ErrDeadlineExceeded)) << ctx.Cause().message();
}

TEST(PausableTimeoutTest, RunsOutWhenNotPaused) {
  const Clock::time_point start = Clock::now();
  auto [ctx, cancel] = WithPausableTimeout(Context::Background(), 50ms);
  EXPECT_FALSE(ctx.Deadline()) << "the time-out is not a deadline";
  ASSERT_TRUE(ctx.WaitFor(5s));
  EXPECT_GE(Clock::now() - start, 50ms);
  ExpectExpired(ctx);
}

// 100 ms, paused after 40 ms for 1 s: it ends about 60 ms after the resume.
TEST(PausableTimeoutTest, PausedTimeDoesNotCount) {
  constexpr auto kTimeout = 100ms;
  for (int attempt = 0;; ++attempt) {
    const Clock::time_point created = Clock::now();
    auto [ctx, cancel] = WithPausableTimeout(Context::Background(), kTimeout);
    EndClock end(ctx);
    std::this_thread::sleep_for(40ms);
    std::function<void()> resume = PauseTimeout(ctx);
    const auto paused_by = Clock::now() - created;  // at least the real run time
    if (paused_by > 65ms && attempt < 3) continue;  // the machine stalled; try again
    ASSERT_FALSE(ctx.Done());

    EXPECT_FALSE(ctx.WaitFor(1s)) << "no time passes while paused";
    const Clock::time_point resumed = Clock::now();
    resume();
    ASSERT_TRUE(ctx.WaitFor(10s));
    ExpectExpired(ctx);
    const auto after_resume = end.ended_at() - resumed;
    // What was left at the pause, at least: the full time-out less the run.
    EXPECT_GE(after_resume, kTimeout - paused_by - 1ms);
    if (paused_by <= 65ms) {
      EXPECT_GE(after_resume, 30ms) << "not ended right at the resume";
    }
    return;
  }
}

TEST(PausableTimeoutTest, RunningStretchesAddUp) {
  // Short runs between pauses, each well below the time-out, still use it up,
  // and only the running time counts.
  constexpr auto kTimeout = 120ms;
  Clock::time_point run_started = Clock::now();
  auto [ctx, cancel] = WithPausableTimeout(Context::Background(), kTimeout);
  const Clock::time_point start = Clock::now();
  Clock::duration running{0};  // at least the clock's real running time
  while (!ctx.Done() && Clock::now() - start < 5s) {
    std::this_thread::sleep_for(20ms);
    std::function<void()> resume = PauseTimeout(ctx);
    running += Clock::now() - run_started;
    std::this_thread::sleep_for(10ms);
    run_started = Clock::now();
    resume();
  }
  ExpectExpired(ctx);
  EXPECT_GE(running, kTimeout);
}

TEST(PausableTimeoutTest, NestedPausesRestartOnlyAtTheOutermostResume) {
  constexpr auto kTimeout = 100ms;
  for (int attempt = 0;; ++attempt) {
    const Clock::time_point created = Clock::now();
    auto [ctx, cancel] = WithPausableTimeout(Context::Background(), kTimeout);
    EndClock end(ctx);
    std::function<void()> outer = PauseTimeout(ctx);
    const auto paused_by = Clock::now() - created;  // at least the real run time
    if (paused_by > 30ms && attempt < 3) continue;  // the machine stalled; try again
    ASSERT_FALSE(ctx.Done());
    std::function<void()> inner = PauseTimeout(ctx);
    std::this_thread::sleep_for(50ms);
    inner();
    inner();  // a second call must not count as the outer resume
    std::function<void()> inner_copy = inner;
    inner_copy();
    EXPECT_FALSE(ctx.WaitFor(250ms)) << "the clock stays stopped while the outer pause holds";

    const Clock::time_point resumed = Clock::now();
    outer();
    ASSERT_TRUE(ctx.WaitFor(10s));
    ExpectExpired(ctx);
    const auto after_resume = end.ended_at() - resumed;
    EXPECT_GE(after_resume, kTimeout - paused_by - 1ms) << "what was left at the pause";
    if (paused_by <= 30ms) {
      EXPECT_GE(after_resume, 50ms) << "most of the time was left at the pause";
    }
    outer();  // again: nothing
    inner();
    return;
  }
}

TEST(PausableTimeoutTest, ZeroOrNegativeTimeoutHasEndedOnReturn) {
  for (auto d : {0ns, std::chrono::nanoseconds(-5s)}) {
    auto [ctx, cancel] = WithPausableTimeout(Context::Background(), d);
    ExpectExpired(ctx);
    std::function<void()> resume = PauseTimeout(ctx);
    resume();
    cancel();
    ExpectExpired(ctx);
  }
}

TEST(PausableTimeoutTest, PauseAfterTheTimeRanOutEndsAtOnce) {
  // Keep the timer thread busy so that the time-out's own timer is late.
  struct Blocker {
    std::atomic<bool> release{false};
    std::atomic<bool> finished{false};
  };
  auto blocker = std::make_shared<Blocker>();
  timers::TimerHandle blocking = timers::After(0ns, [blocker] {
    for (int i = 0; i < 5000 && !blocker->release; ++i) std::this_thread::sleep_for(1ms);
    blocker->finished = true;
  });
  std::this_thread::sleep_for(10ms);
  auto [ctx, cancel] = WithPausableTimeout(Context::Background(), 20ms);
  std::this_thread::sleep_for(60ms);
  ASSERT_FALSE(ctx.Done()) << "the timer cannot have fired yet";
  std::function<void()> resume = PauseTimeout(ctx);
  ExpectExpired(ctx);
  blocker->release = true;
  resume();
  ExpectExpired(ctx);
  while (!blocker->finished) std::this_thread::sleep_for(1ms);
}

TEST(PausableTimeoutTest, CancelStopsTheTimer) {
  const std::size_t before = timers::PendingCount();
  auto [ctx, cancel] = WithPausableTimeout(Context::Background(), 1h);
  EXPECT_EQ(timers::PendingCount(), before + 1);
  cancel();
  EXPECT_EQ(timers::PendingCount(), before);
  EXPECT_TRUE(errors::Is(ctx.Err(), ErrCanceled));
  EXPECT_TRUE(errors::Is(ctx.Cause(), ErrCanceled));
  // A pause and resume afterwards do nothing, and arm nothing.
  std::function<void()> resume = PauseTimeout(ctx);
  resume();
  EXPECT_EQ(timers::PendingCount(), before);
  EXPECT_TRUE(errors::Is(ctx.Cause(), ErrCanceled));
}

TEST(PausableTimeoutTest, EndingTheParentStopsTheTimer) {
  const std::size_t before = timers::PendingCount();
  auto [parent, cancel_parent] = WithCancelCause(Context::Background());
  auto [ctx, cancel] = WithPausableTimeout(parent, 1h);
  std::function<void()> resume = PauseTimeout(ctx);
  resume();
  EXPECT_EQ(timers::PendingCount(), before + 1);
  const Error cause = errors::New("stopping");
  cancel_parent(cause);
  EXPECT_EQ(timers::PendingCount(), before);
  EXPECT_TRUE(errors::Is(ctx.Cause(), cause));
  resume = PauseTimeout(ctx);
  resume();
  EXPECT_EQ(timers::PendingCount(), before);
}

TEST(PausableTimeoutTest, PauseFindsTheTimeoutThroughDescendants) {
  constexpr auto kTimeout = 150ms;
  for (int attempt = 0;; ++attempt) {
    const Clock::time_point created = Clock::now();
    auto [ctx, cancel] = WithPausableTimeout(Context::Background(), kTimeout);
    auto [child, cancel_child] = WithCancel(ctx);
    Context detached = WithoutCancel(child);
    std::function<void()> resume = PauseTimeout(detached);
    const auto paused_by = Clock::now() - created;  // at least the real run time
    if (paused_by > 50ms && attempt < 3) continue;  // the machine stalled; try again
    ASSERT_FALSE(ctx.Done());
    // Longer than the whole time-out: only a pause keeps it from ending.
    EXPECT_FALSE(ctx.WaitFor(200ms)) << "paused through a descendant";
    resume();
    EXPECT_TRUE(child.WaitFor(10s));
    ExpectExpired(child);
    EXPECT_FALSE(detached.Done());
    return;
  }
}

TEST(PausableTimeoutTest, PauseOnAPlainContextDoesNothing) {
  auto [plain, cancel] = WithTimeout(Context::Background(), 1h);
  for (const Context& c : {Context::Background(), plain}) {
    std::function<void()> resume = PauseTimeout(c);
    ASSERT_TRUE(resume);
    resume();
    resume();
    EXPECT_FALSE(c.Done());
  }
}

TEST(PausableTimeoutTest, TimeoutsUnderWithoutCancelStillEnd) {
  auto [request, end_request] = WithCancel(Context::Background());
  Context detached = WithoutCancel(request);
  auto [ctx, cancel] = WithPausableTimeout(detached, 30ms);
  end_request();
  ASSERT_TRUE(ctx.WaitFor(5s));
  ExpectExpired(ctx);  // by its own time-out, not by the request (cause canceled)
}

TEST(PausableTimeoutTest, ConcurrentPausesResumesAndCancel) {
  for (int round = 0; round < 10; ++round) {
    auto [ctx, cancel] = WithPausableTimeout(Context::Background(), 5ms);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([ctx = ctx] {
        for (int j = 0; j < 200; ++j) PauseTimeout(ctx)();
      });
    }
    threads.emplace_back([cancel = cancel] {
      std::this_thread::sleep_for(2ms);
      cancel();
    });
    for (std::thread& t : threads) t.join();
    EXPECT_TRUE(ctx.Done());
    EXPECT_TRUE(errors::Is(ctx.Err(), ErrCanceled));
  }
}

}  // namespace
}  // namespace lumora::core::context
