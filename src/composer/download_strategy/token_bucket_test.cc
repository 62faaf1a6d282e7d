#include "composer/download_strategy/token_bucket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "composer/download_strategy/download_strategy.h"
#include "core/context/pausable_timeout.h"

namespace lumora::composer::download_strategy {
namespace {

using namespace std::chrono_literals;

// Tokens taken in the first `span` of simulated time by one reader asking for
// pieces of `piece(rng)` tokens; the clock moves only when the bucket sleeps.
std::int64_t Admitted(TokenBucket& bucket, core::clock::ManualClock& c, core::clock::Duration span,
                      const std::function<std::int64_t(std::mt19937&)>& piece) {
  std::mt19937 rng(7);
  const core::clock::TimePoint end = c.Now() + span;
  std::int64_t taken = 0;
  for (;;) {
    const std::int64_t n = piece(rng);
    EXPECT_FALSE(bucket.WaitN(Context::Background(), n));
    if (c.Now() > end) return taken;
    taken += n;
  }
}

TEST(TokenBucketTest, HoldsTheLimitWithinTwoPercentOverTenSeconds) {
  struct Case {
    double rate;
    std::int64_t burst;
  } cases[] = {{10485760, 1048576}, {52428800, 5242880}, {3000000, 524288}};
  for (const Case& k : cases) {
    core::clock::ManualClock c(/*advance_on_sleep=*/true);
    TokenBucket bucket(k.rate, k.burst, c);
    const double want = k.rate * 10;
    const std::int64_t fixed = Admitted(bucket, c, 10s, [](std::mt19937&) { return 32768; });
    EXPECT_NEAR(static_cast<double>(fixed) / want, 1.0, 0.02) << k.rate;
    // Pieces of any size up to the burst, after the start-up burst is spent.
    const std::int64_t mixed = Admitted(bucket, c, 10s, [&](std::mt19937& rng) {
      return std::uniform_int_distribution<std::int64_t>(1, k.burst)(rng);
    });
    EXPECT_NEAR(static_cast<double>(mixed) / want, 1.0, 0.02) << k.rate;
  }
}

class BucketWaiters : public ::testing::Test {
 protected:
  // A drained bucket of 1000 tokens per second.
  void SetUp() override { ASSERT_FALSE(bucket_.WaitN(Context::Background(), 1000)); }

  // Starts a waiter for n tokens and waits until it sleeps on the clock.
  void StartWaiter(std::int64_t n, std::atomic<int>& done, Error& result, const Context& ctx) {
    const std::size_t sleeping = clock_.Sleepers();
    threads_.emplace_back([this, n, &done, &result, ctx] {
      result = bucket_.WaitN(ctx, n);
      ++done;
    });
    ASSERT_TRUE(clock_.WaitForSleepers(sleeping + 1, 10s));
  }
  static bool Eventually(const std::function<bool()>& pred) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  void TearDown() override {
    bucket_.SetLimit(TokenBucket::kUnlimited);
    for (auto& t : threads_) t.join();
  }

  core::clock::ManualClock clock_;
  TokenBucket bucket_{1000, 1000, clock_};
  std::vector<std::thread> threads_;
};

TEST_F(BucketWaiters, WaitersAreServedInOrderAndAGivenUpClaimMovesTheOthersUp) {
  std::atomic<int> a_done{0}, b_done{0}, c_done{0};
  Error a, b, cres;
  auto [actx, cancel_a] = context::WithCancel(Context::Background());
  StartWaiter(500, a_done, a, actx);
  StartWaiter(500, b_done, b, Context::Background());
  StartWaiter(500, c_done, cres, Context::Background());
  clock_.Advance(499ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(a_done + b_done + c_done, 0);
  cancel_a();  // a gives up: b and c move up by its 500 tokens
  ASSERT_TRUE(Eventually([&] { return a_done.load() == 1; }));
  EXPECT_EQ(a, context::ErrCanceled);
  clock_.Advance(1ms);  // 500 ms: b's 500
  ASSERT_TRUE(Eventually([&] { return b_done.load() == 1; }));
  EXPECT_FALSE(b);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(c_done.load(), 0);
  clock_.Advance(500ms);
  ASSERT_TRUE(Eventually([&] { return c_done.load() == 1; }));
  EXPECT_FALSE(cres);
}

TEST_F(BucketWaiters, ChangesReachSleepingWaitersAtOnce) {
  std::atomic<int> done{0};
  Error r1, r2;
  StartWaiter(1000, done, r1, Context::Background());  // due in 1 s at the old rate
  bucket_.SetLimit(4000);                              // now due in 250 ms
  clock_.Advance(250ms);
  ASSERT_TRUE(Eventually([&] { return done.load() == 1; }));

  StartWaiter(1000, done, r2, Context::Background());
  bucket_.SetLimit(TokenBucket::kUnlimited);  // lets everyone go
  ASSERT_TRUE(Eventually([&] { return done.load() == 2; }));
  EXPECT_FALSE(r1);
  EXPECT_FALSE(r2);
  EXPECT_FALSE(bucket_.WaitN(Context::Background(), 1 << 30));  // unlimited: any size

  bucket_.SetLimit(1000);  // back to a rate: a full bucket
  EXPECT_NEAR(bucket_.Tokens(), 1000, 1e-6);
  const Error too_big = bucket_.WaitN(Context::Background(), 1001);
  ASSERT_TRUE(too_big);
  EXPECT_EQ(too_big.message(), "rate: Wait(n=1001) exceeds limiter's burst 1000");
  bucket_.SetBurst(100);
  EXPECT_NEAR(bucket_.Tokens(), 100, 1e-6);
}

TEST_F(BucketWaiters, TryTakeTakesOnlyWhatNeedsNoWait) {
  EXPECT_FALSE(bucket_.TryTake(1));  // drained
  EXPECT_NEAR(bucket_.Tokens(), 0, 1e-6);
  clock_.Advance(500ms);
  EXPECT_FALSE(bucket_.TryTake(501));
  EXPECT_TRUE(bucket_.TryTake(500));
  EXPECT_NEAR(bucket_.Tokens(), 0, 1e-6);
  clock_.Advance(2s);                   // full again
  EXPECT_FALSE(bucket_.TryTake(1001));  // more than the burst
  EXPECT_TRUE(bucket_.TryTake(1000));
  std::atomic<int> done{0};
  Error r;
  StartWaiter(500, done, r, Context::Background());  // in debt until 500 ms on
  clock_.Advance(499ms);
  EXPECT_FALSE(bucket_.TryTake(1));
  clock_.Advance(1ms);
  ASSERT_TRUE(Eventually([&] { return done.load() == 1; }));
  EXPECT_FALSE(r);
  bucket_.SetLimit(TokenBucket::kUnlimited);
  EXPECT_TRUE(bucket_.TryTake(1 << 30));
}

TEST(ThrottleTest, WaitsInPiecesOfTheBurstWithTheTimeoutPaused) {
  core::clock::ManualClock c(/*advance_on_sleep=*/true);
  TokenBucket bucket(1048576, 524288, c);
  const core::clock::TimePoint t0 = c.Now();
  EXPECT_FALSE(ThrottleReceived(Context::Background(), bucket, 3 * 524288));  // 3 bursts
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(c.Now() - t0).count(), 1000);

  // On the real clock: two seconds of waiting under a one-second pausable
  // time-out; the time-out does not run while the bucket waits.
  TokenBucket real(262144, 524288);
  ASSERT_FALSE(real.WaitN(Context::Background(), 524288));
  auto [ctx, cancel] = context::WithPausableTimeout(Context::Background(), 1s);
  EXPECT_FALSE(ThrottleReceived(ctx, real, 524288));
  EXPECT_FALSE(ctx.Done());
  cancel();

  // A reader over a body: a cancelled wait keeps the bytes read.
  auto [rctx, rcancel] = context::WithCancel(Context::Background());
  TokenBucket slow(1, 524288, c);
  ASSERT_FALSE(slow.WaitN(Context::Background(), 524288));
  rcancel();
  RateLimitedReader reader(
      [](void*, std::size_t len) {
        return ReadResult{std::min<std::size_t>(len, 100), nullptr};
      },
      &slow, rctx);
  char buf[4096];
  ReadResult r = reader.Read(buf, sizeof buf);
  EXPECT_EQ(r.n, 100u);
  EXPECT_EQ(r.err, context::ErrCanceled);
}

}  // namespace
}  // namespace lumora::composer::download_strategy
