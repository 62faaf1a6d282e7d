/*
 * Exercises the pool, groups and GoChan with real threads and real time. Fixed sleeps give threads
 * time to reach a wait, while Eventually polls for a state that must come about. Acquire, Wait and
 * GoChan return an Error, so a false result means success. Threads and tasks report through
 * atomics that the test body reads or polls.
 */
#include "composer/dyconc/dyconc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace lumora::composer::dyconc {
namespace {

using namespace std::chrono_literals;

// Waits (real time, generous) until `pred` holds.
template <class P>
bool Eventually(P pred, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(PoolTest, ZeroAdmitsNothingUntilRaisedNegativeAdmitsAll) {
  ConcurrencyPool pool;
  std::atomic<bool> got{false};
  std::thread t([&] {
    EXPECT_FALSE(pool.Acquire(Context::Background()));
    got = true;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(got.load());
  EXPECT_FALSE(pool.SetMax(0));  // same value
  EXPECT_TRUE(pool.SetMax(1));
  t.join();
  EXPECT_EQ(pool.Curr(), 1);

  EXPECT_TRUE(pool.SetMax(-1));
  // The thread above never gave its slot back, so Curr starts at 1 and 100 more make 101.
  for (int i = 0; i < 100; ++i) ASSERT_FALSE(pool.Acquire(Context::Background()));
  EXPECT_EQ(pool.Curr(), 101);
  EXPECT_TRUE(pool.SetMax(0));  // lowering takes nothing from the holders
  EXPECT_EQ(pool.Curr(), 101);
  auto [ctx, cancel] = context::WithCancel(Context::Background());
  cancel();
  // The context has already ended, so Acquire fails at its first check instead of waiting on a
  // maximum of 0.
  EXPECT_EQ(pool.Acquire(ctx), context::ErrCanceled);
}

// The pool has room for one pending wake-up: a raise of the maximum wakes
// one waiter, which takes its slot; the other sleeps beside the free slot
// until the next release or raise.
TEST(PoolTest, ARaiseWakesOneWaiterAndTheNextReleaseTheOther) {
  ConcurrencyPool pool;
  std::atomic<int> in{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i) {
    waiters.emplace_back([&] {
      EXPECT_FALSE(pool.Acquire(Context::Background()));
      ++in;
    });
  }
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(in.load(), 0);
  EXPECT_TRUE(pool.SetMax(2));
  EXPECT_TRUE(Eventually([&] { return in.load() == 1; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(in.load(), 1);
  EXPECT_EQ(pool.Curr(), 1);
  // Curr drops to 0 and the posted wake-up lets the second waiter in, which brings it back to 1.
  pool.Release();  // the first one's slot
  EXPECT_TRUE(Eventually([&] { return in.load() == 2; }));
  for (auto& w : waiters) w.join();
  EXPECT_EQ(pool.Curr(), 1);
}

// Waiters that give up while slots come free must never leave the others
// asleep beside a free slot.
TEST(PoolTest, WaiterThatGivesUpNeverStrandsTheOthers) {
  for (int round = 0; round < 100; ++round) {
    ConcurrencyPool pool;
    (void)pool.SetMax(1);
    ASSERT_FALSE(pool.Acquire(Context::Background()));
    std::atomic<int> done{0};
    std::vector<context::CancelFunc> cancels;
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i) {
      // Waiters 0, 2 and 4 get a context that is cancelled below; 1, 3 and 5 wait on the
      // background context and finish only by getting a slot.
      const bool quitter = i % 2 == 0;
      auto [ctx, cancel] = context::WithCancel(Context::Background());
      cancels.push_back(cancel);
      threads.emplace_back([&pool, &done, quitter, ctx = ctx] {
        // A quitter may win the slot before its cancellation arrives, so whoever gets one must
        // give it back, which also posts the wake-up for the next waiter.
        if (!pool.Acquire(quitter ? ctx : Context::Background())) {
          std::this_thread::yield();
          pool.Release();
        }
        ++done;
      });
    }
    // The delay grows from 200 to 1190 microseconds over the rounds, so the release and the
    // cancellations meet the waiters at different moments.
    std::this_thread::sleep_for(std::chrono::microseconds(200 + round * 10));
    std::thread quit([&] {
      for (int i = 0; i < 6; i += 2) cancels[i]();
    });
    // Overlaps with the cancellations in quit, so the wake-up may reach a waiter whose context is
    // ending at that moment.
    pool.Release();
    quit.join();
    ASSERT_TRUE(Eventually([&] { return done.load() == 6; })) << "round " << round;
    for (auto& t : threads) t.join();
    EXPECT_EQ(pool.Curr(), 0);
  }
}

TEST(GroupTest, GoWaitsForASlotAndTheFirstFailureCancelsTheGroup) {
  ConcurrencyPool pool;
  (void)pool.SetMax(2);
  auto [group, gctx] = pool.Group(Context::Background());
  std::atomic<int> running{0}, peak{0};
  const Error boom = errors::New("boom");
  for (int i = 0; i < 8; ++i) {
    group.Go([&, i, gctx = gctx]() -> Error {
      const int now = ++running;
      int p = peak.load();
      // Raises peak to now without overwriting a higher value: a failed exchange reloads p, and
      // the loop ends once p is at least now.
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      if (i == 5) {
        --running;
        return boom;
      }
      gctx.WaitFor(20ms);
      --running;
      return nullptr;
    });
  }
  EXPECT_EQ(group.Wait(), boom);
  EXPECT_LE(peak.load(), 2);
  EXPECT_TRUE(gctx.Done());
  EXPECT_EQ(gctx.Cause(), boom);
  // Holds right after Wait because each task returns its slot before it lowers the group's running
  // count.
  EXPECT_EQ(pool.Curr(), 0);

  // After the failure Go drops functions: the context has ended.
  bool ran = false;
  group.Go([&]() -> Error {
    ran = true;
    return nullptr;
  });
  EXPECT_FALSE(ran);
}

TEST(GroupTest, AnExceptionIsTheTasksFailure) {
  ConcurrencyPool pool;
  (void)pool.SetMax(-1);
  auto [group, gctx] = pool.Group(Context::Background());
  // The catch in Go turns this into the task's Error, so it reaches Wait like a returned failure.
  group.Go([]() -> Error { throw std::runtime_error("bad chunk"); });
  const Error err = group.Wait();
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("bad chunk"), std::string::npos);
  EXPECT_EQ(pool.Curr(), 0);
}

TEST(GoChanTest, AFailureStopsTheQueueAndTheOtherTasks) {
  ctxx::Chan<int> q(100);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(q.TrySend(i));
  q.Close();
  const Error bad = errors::New("value 3 failed");
  std::atomic<int> started{0}, saw_cancel{0};
  Error result = GoChan(Context::Background(), q, 4, [&](const Context& ctx, int v) -> Error {
    ++started;
    if (v == 3) return bad;
    if (ctx.WaitFor(10s)) ++saw_cancel;  // the others end with the group
    return nullptr;
  });
  EXPECT_EQ(result, bad);
  // The slot of value 3 is given back before its failure cancels the group, so value 4 may still
  // start; the bound of 8 leaves room for such late starts.
  EXPECT_LE(started.load(), 8);  // the queue was no longer read
  EXPECT_GT(q.Len(), 90u);
  // Only the task for value 3 returns without waiting; the others must all be ended by the
  // cancellation rather than by the 10 seconds.
  EXPECT_EQ(saw_cancel.load(), started.load() - 1);
}

TEST(GoChanTest, RunsEveryValueWithinTheLimit) {
  // Room for 4 of the 200 values, so the producer depends on GoChan reading while it sends.
  ctxx::Chan<int> q(4);
  std::thread producer([&] {
    for (int i = 1; i <= 200; ++i) ASSERT_FALSE(q.Send(Context::Background(), i));
    q.Close();
  });
  std::atomic<int> sum{0}, running{0}, peak{0};
  Error result = GoChan(Context::Background(), q, 3, [&](const Context&, int v) -> Error {
    const int now = ++running;
    int p = peak.load();
    while (now > p && !peak.compare_exchange_weak(p, now)) {
    }
    sum += v;
    --running;
    return nullptr;
  });
  producer.join();
  EXPECT_FALSE(result);
  // The values 1 to 200 add up to 20100, so one lost value would make the sum too small.
  EXPECT_EQ(sum.load(), 200 * 201 / 2);
  EXPECT_LE(peak.load(), 3);
}

}  // namespace
}  // namespace lumora::composer::dyconc
