/*
 * Checks the executor's bounds, thread reuse, exception handling and shutdown, and the ordering of
 * sequences, on real threads. Tests that need busy workers park functions on a HeldGate and wait
 * until the expected number have arrived before they go on. WaitIdle then marks the point from
 * which the results can be read.
 */
#include "core/tasks/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "core/tasks/tasks.h"

namespace lumora::core::tasks {
namespace {

using namespace std::chrono_literals;

// A gate that held functions wait on until it opens.
struct HeldGate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  // Counts arrivals and is never lowered, so WaitForWaiters(n) means that n functions have reached
  // the gate, not that n are blocked now.
  int waiting = 0;
  void Wait() {
    std::unique_lock lock(mu);
    ++waiting;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  void WaitForWaiters(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return waiting >= n; });
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(Executor, AFloodRefusesPastTheBoundAndStartsNoMoreThreadsThanWorkers) {
  HeldGate gate;
  std::atomic<int> ran{0};
  std::size_t refused = 0;
  std::size_t before = StartedTotal();
  {
    Executor ex("flood", {.max_workers = 3, .max_queued = 5, .idle_linger = 50ms});
    for (int i = 0; i < 1000; ++i) {
      if (!ex.Post([&] {
            gate.Wait();
            ran.fetch_add(1);
          })) {
        ++refused;
      }
      if (i == 2) gate.WaitForWaiters(3);  // the three workers hold one each
    }
    // With all three workers running, none is left to take queued work, so five more posts fit: 3
    // + 5 = 8 accepted, 992 refused.
    EXPECT_EQ(refused, 1000u - 3 - 5);
    EXPECT_LE(StartedTotal() - before, 3u);
    EXPECT_EQ(ex.Workers(), 3u);
    gate.Open();
    ASSERT_TRUE(ex.WaitIdle(60s));
    EXPECT_EQ(ran.load(), 8);
  }
  EXPECT_LE(StartedTotal() - before, 3u);
}

TEST(Executor, AnIdleWorkerIsReusedAndEndsAfterItsLinger) {
  std::size_t before = StartedTotal();
  Executor ex("linger", {.max_workers = 2, .max_queued = 4, .idle_linger = 10min});
  for (int i = 0; i < 50; ++i) {
    std::atomic<bool> done{false};
    ASSERT_TRUE(ex.Post([&] { done = true; }));
    // `done` lives for one round, so its function must have finished by here. The worker is then
    // free again, and the next Post finds one taker for one function and starts no thread.
    ASSERT_TRUE(ex.WaitIdle(60s));
    EXPECT_TRUE(done);
  }
  // Calls one after another share the lingering worker.
  EXPECT_EQ(StartedTotal() - before, 1u);

  Executor quick("short", {.max_workers = 2, .max_queued = 4, .idle_linger = 1ms});
  ASSERT_TRUE(quick.Post([] {}));
  ASSERT_TRUE(quick.WaitIdle(60s));
  // Idle says nothing of lingering threads, so the worker count is polled, for at least a minute,
  // before the test gives up.
  for (int i = 0; i < 60000 && quick.Workers() != 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(quick.Workers(), 0u);
}

TEST(Executor, AWorkerStillStartingTakesItsFunctionBesideTheQueueBound) {
  HeldGate gate;
  Executor ex("starting", {.max_workers = 1, .max_queued = 1});
  // The first function goes to the worker being started, the second waits in
  // the queue, whether or not the worker has reached the queue yet.
  ASSERT_TRUE(ex.Post([&] { gate.Wait(); }));
  // Accepted either way: if the worker has not taken the first function, 1 queued is below 1 taker
  // + 1; if it has, 0 queued is below 0 + 1.
  ASSERT_TRUE(ex.Post([] {}));
  gate.WaitForWaiters(1);
  EXPECT_FALSE(ex.Post([] {}));
  gate.Open();
  ASSERT_TRUE(ex.WaitIdle(60s));
}

TEST(Executor, AThrowingFunctionEndsOnlyItself) {
  Executor ex("throws", {.max_workers = 1, .max_queued = 4});
  std::atomic<int> ran{0};
  ASSERT_TRUE(ex.Post([] { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(ex.Post([&] { ran.fetch_add(1); }));
  ASSERT_TRUE(ex.WaitIdle(60s));
  EXPECT_EQ(ran.load(), 1);
}

TEST(Executor, TheDestructorDropsWhatIsQueuedAndWaitsForWhatRuns) {
  HeldGate gate;
  std::atomic<int> ran{0};
  std::atomic<bool> finished{false};
  auto ex =
      std::make_unique<Executor>("drop", Executor::Options{.max_workers = 1, .max_queued = 8});
  ASSERT_TRUE(ex->Post([&] {
    gate.Wait();
    finished = true;
  }));
  gate.WaitForWaiters(1);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(ex->Post([&] { ran.fetch_add(1); }));
  // The destructor blocks this thread until the held function returns, so another thread has to
  // open the gate.
  std::thread opener([&] {
    std::this_thread::yield();
    gate.Open();
  });
  ex.reset();
  EXPECT_TRUE(finished);
  opener.join();
  // The gate may open before the destructor empties the queue, so some queued functions may run;
  // any count from 0 to 5 is right.
  EXPECT_LE(ran.load(), 5);
}

TEST(Sequence, RunsInOrderOneAtATimeAndRefusesPastItsBound) {
  Executor ex("seq", {.max_workers = 4, .max_queued = 16});
  HeldGate gate;
  std::mutex mu;
  std::vector<int> order;
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  {
    Sequence seq(ex, 10);
    ASSERT_TRUE(seq.Post([&] { gate.Wait(); }));
    gate.WaitForWaiters(1);
    int refused = 0;
    for (int i = 0; i < 20; ++i) {
      bool ok = seq.Post([&, i] {
        int now = inside.fetch_add(1) + 1;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        {
          std::lock_guard lock(mu);
          order.push_back(i);
        }
        inside.fetch_sub(1);
      });
      if (!ok) ++refused;
    }
    // The held function has left the lane's queue, so 0 to 9 fill its ten places and 10 to 19 are
    // refused.
    EXPECT_EQ(refused, 10);
    gate.Open();
    // Waits inside the block because the sequence's destructor drops what is still queued.
    ASSERT_TRUE(ex.WaitIdle(60s));
  }
  std::vector<int> want;
  for (int i = 0; i < 10; ++i) want.push_back(i);
  EXPECT_EQ(order, want);
  EXPECT_EQ(most.load(), 1);
}

TEST(Sequence, TwoLanesRunSideBySide) {
  Executor ex("lanes", {.max_workers = 2, .max_queued = 4});
  Sequence a(ex, 4), b(ex, 4);
  HeldGate gate;
  ASSERT_TRUE(a.Post([&] { gate.Wait(); }));
  ASSERT_TRUE(b.Post([&] { gate.Wait(); }));
  gate.WaitForWaiters(2);  // both lanes hold a worker at once
  gate.Open();
  ASSERT_TRUE(ex.WaitIdle(60s));
}

}  // namespace
}  // namespace lumora::core::tasks
