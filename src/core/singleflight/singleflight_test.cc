/*
 * Checks that overlapping calls of one key share a run, that an ended run is not reused, that keys
 * are independent and that an exception comes back as an error. Only the first test uses threads:
 * it holds the leader inside its function until the other callers have started.
 */
#include "core/singleflight/singleflight.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace lumora::core::singleflight {
namespace {

TEST(SingleFlight, ConcurrentCallersOfOneKeyShareOneRun) {
  Group group;
  std::atomic<int> runs{0};
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> joined{0};
  const Error boom = errors::New("boom");

  std::thread leader([&] {
    Error err = group.Do("k", [&]() -> Error {
      ++runs;
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return release; });
      return boom;
    });
    EXPECT_EQ(err, boom);
  });
  // Wait for the run to be under way before the others arrive.
  while (runs.load() == 0) std::this_thread::yield();
  std::vector<std::thread> others;
  std::atomic<int> shared_count{0};
  for (int i = 0; i < 4; ++i) {
    others.emplace_back([&] {
      bool shared = false;
      // Counted before Do is entered, so a thread may still arrive after the run has ended; the
      // checks therefore allow for callers that did not join.
      ++joined;
      Error err = group.Do(
          "k",
          [&]() -> Error {
            ++runs;
            return nullptr;
          },
          &shared);
      if (shared) ++shared_count;
      // A caller that came after the run ended ran on its own (no error).
      if (shared) {
        EXPECT_EQ(err, boom);
      }
    });
  }
  while (joined.load() < 4) std::this_thread::yield();
  {
    // Set under mu so that the leader cannot miss the wake-up between testing release and going to
    // sleep.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  leader.join();
  for (auto& t : others) t.join();
  // A caller that did not join made a run of its own: with 3 of the 4 joined, runs is 1 + 1 = 2.
  EXPECT_EQ(runs.load(), 1 + (4 - shared_count.load()));
}

TEST(SingleFlight, EndedRunIsForgotten) {
  Group group;
  int runs = 0;
  EXPECT_FALSE(group.Do("k", [&]() -> Error {
    ++runs;
    return nullptr;
  }));
  EXPECT_FALSE(group.Do("k", [&]() -> Error {
    ++runs;
    return nullptr;
  }));
  EXPECT_EQ(runs, 2);
}

TEST(SingleFlight, DifferentKeysRunSeparately) {
  Group group;
  int runs = 0;
  Error a = group.Do("a", [&]() -> Error {
    // A different key inside a run is its own run.
    return group.Do("b", [&]() -> Error {
      ++runs;
      return errors::New("inner");
    });
  });
  ASSERT_TRUE(a);
  EXPECT_EQ(a.message(), "inner");
  EXPECT_EQ(runs, 1);
}

TEST(SingleFlight, ExceptionBecomesTheError) {
  Group group;
  Error err = group.Do("k", []() -> Error { throw std::runtime_error("bad"); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "single-flight call panicked: bad");
}

}  // namespace
}  // namespace lumora::core::singleflight
