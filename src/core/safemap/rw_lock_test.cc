#include "core/safemap/rw_lock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace lumora::core::safemap {
namespace {

using std::chrono::steady_clock;

// Readers and writers hammer one lock. A writer must be alone; readers may only
// overlap each other; and the pair of plain counters guarded by the lock is never
// seen half-updated. With writers pausing between writes, long runs of reads
// turn the read bias on and every write has to end it with readers inside.
TEST(RwLockTest, WritersAreAloneAndReadersSeeWholeUpdates) {
  struct Case {
    const char* name;
    int writers;
    int writes;
    std::chrono::microseconds pause;
  };
  const Case cases[] = {
      {"writes back to back", 3, 5000, std::chrono::microseconds(0)},
      {"rare writes", 2, 100, std::chrono::microseconds(200)},
  };
  constexpr int kReaders = 5;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RwLock mu;
    long a = 0;  // guarded by mu
    long b = 0;  // guarded by mu
    std::atomic<int> writers_in{0};
    std::atomic<int> readers_in{0};
    std::atomic<int> writers_left{c.writers};
    std::atomic<long> reads{0};
    std::atomic<int> faults{0};

    std::vector<std::thread> threads;
    for (int w = 0; w < c.writers; ++w) {
      threads.emplace_back([&] {
        while (reads.load() < 100) std::this_thread::yield();  // readers are running
        for (int i = 0; i < c.writes; ++i) {
          {
            std::unique_lock<RwLock> lock(mu);
            if (writers_in.fetch_add(1) != 0 || readers_in.load() != 0) faults.fetch_add(1);
            ++a;
            ++b;
            writers_in.fetch_sub(1);
          }
          if (c.pause.count() != 0) std::this_thread::sleep_for(c.pause);
        }
        writers_left.fetch_sub(1);
      });
    }
    for (int r = 0; r < kReaders; ++r) {
      threads.emplace_back([&] {
        while (writers_left.load() != 0) {
          std::shared_lock<RwLock> lock(mu);
          readers_in.fetch_add(1);
          if (writers_in.load() != 0 || a != b) faults.fetch_add(1);
          readers_in.fetch_sub(1);
          reads.fetch_add(1, std::memory_order_relaxed);
        }
      });
    }
    for (auto& t : threads) t.join();

    EXPECT_EQ(faults.load(), 0);
    EXPECT_EQ(a, long{c.writers} * c.writes);
    EXPECT_EQ(b, a);
  }
}

// One thread holds many locks in shared mode at once (more than it can hold
// through reader slots), releasing them in another order than it took them;
// writers wait for each and the locks are free afterwards.
TEST(RwLockTest, OneThreadHoldsManyLocksInSharedMode) {
  constexpr int kLocks = 7;
  RwLock locks[kLocks];
  for (RwLock& l : locks) {
    for (int i = 0; i < 3000; ++i) {  // a long run of reads: the bias is on
      l.lock_shared();
      l.unlock_shared();
    }
  }
  for (RwLock& l : locks) l.lock_shared();
  std::atomic<int> writers_in{0};
  std::vector<std::thread> writers;
  for (RwLock& l : locks) {
    writers.emplace_back([&] {
      std::unique_lock<RwLock> lock(l);
      writers_in.fetch_add(1);
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(writers_in.load(), 0);
  for (int i = kLocks - 1; i >= 0; i -= 2) locks[i].unlock_shared();
  for (int i = kLocks - 2; i >= 0; i -= 2) locks[i].unlock_shared();
  for (auto& t : writers) t.join();
  EXPECT_EQ(writers_in.load(), kLocks);
  for (RwLock& l : locks) {
    l.lock();
    l.unlock();
    l.lock_shared();
    l.unlock_shared();
  }
}

// A writer gets in promptly while 8 threads keep reading in short holds, the
// bias turning on again between writes.
TEST(RwLockTest, WriterIsNotStarvedByBiasedReaders) {
  constexpr int kReaders = 8;
  RwLock mu;
  std::atomic<bool> stop{false};
  std::atomic<long> reads{0};
  // The readers keep going for a minute at most: a starved writer would wait
  // far longer than the bounds below.
  const auto give_up = steady_clock::now() + std::chrono::seconds(60);
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      while (!stop.load() && steady_clock::now() < give_up) {
        std::shared_lock<RwLock> lock(mu);
        const auto until = steady_clock::now() + std::chrono::microseconds(20);
        while (steady_clock::now() < until) {
        }
        reads.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  while (reads.load() < 5000 && steady_clock::now() < give_up) std::this_thread::yield();

  // The readers spin, so on a small loaded machine the writer itself may wait
  // for a processor for a while: the bounds leave room for that and still
  // tell a writer that gets in from one that waits for the readers to stop.
  std::vector<steady_clock::duration> waits;
  for (int i = 0; i < 21; ++i) {
    const auto begin = steady_clock::now();
    mu.lock();
    waits.push_back(steady_clock::now() - begin);
    mu.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  stop = true;
  for (auto& t : readers) t.join();
  std::sort(waits.begin(), waits.end());
  const steady_clock::duration median = waits[waits.size() / 2];
  const steady_clock::duration longest = waits.back();
  EXPECT_LT(median, std::chrono::seconds(2))
      << std::chrono::duration_cast<std::chrono::microseconds>(median).count() << " us";
  EXPECT_LT(longest, std::chrono::seconds(20))
      << std::chrono::duration_cast<std::chrono::microseconds>(longest).count() << " us";
}

// Shared mode is shared: two threads are inside at the same time.
TEST(RwLockTest, ReadersHoldTogether) {
  RwLock mu;
  std::atomic<int> inside{0};
  std::atomic<bool> met[2] = {false, false};
  auto reader = [&](int id) {
    std::shared_lock<RwLock> lock(mu);
    inside.fetch_add(1);
    const auto deadline = steady_clock::now() + std::chrono::seconds(10);
    while (inside.load() < 2 && steady_clock::now() < deadline) std::this_thread::yield();
    met[id] = inside.load() == 2;
  };
  std::thread t0(reader, 0);
  std::thread t1(reader, 1);
  t0.join();
  t1.join();
  EXPECT_TRUE(met[0]);
  EXPECT_TRUE(met[1]);
}

// A writer that waits for a reader gets the lock as soon as the reader leaves,
// and the next reader gets in once the writer is done.
TEST(RwLockTest, HandsOverBetweenModes) {
  RwLock mu;
  std::atomic<bool> writer_done{false};
  mu.lock_shared();
  std::thread writer([&] {
    std::unique_lock<RwLock> lock(mu);
    writer_done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(writer_done.load());
  mu.unlock_shared();
  writer.join();
  EXPECT_TRUE(writer_done.load());
  std::shared_lock<RwLock> lock(mu);  // would hang if the writer left a count behind
}

}  // namespace
}  // namespace lumora::core::safemap
