#include "composer/dyconc/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "composer/dyconc/dyconc.h"
#include "core/tasks/tasks.h"

namespace lumora::composer::dyconc {
namespace {

using namespace std::chrono_literals;

TEST(WorkersTest, UsableCoresIsAtLeastTwo) {
  EXPECT_GE(UsableCores(), 2);
  EXPECT_EQ(CpuWorkers().MaxThreads(), UsableCores());
  EXPECT_EQ(TaskThreads().MaxThreads(), 0);
}

// Many functions, few threads: the set starts at most its maximum and reuses them.
TEST(WorkersTest, ABoundedSetReusesItsThreads) {
  std::atomic<int> ran{0};
  std::mutex mu;
  std::condition_variable cv;
  {
    Workers set("test-workers", 3, 10s);
    const std::size_t before = core::tasks::StartedTotal();
    for (int i = 0; i < 2000; ++i) {
      set.Submit([&] {
        if (++ran == 2000) {
          std::lock_guard l(mu);
          cv.notify_all();
        }
      });
    }
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 60s, [&] { return ran.load() == 2000; }));
    EXPECT_LE(set.Threads(), 3);
    EXPECT_LE(core::tasks::StartedTotal() - before, 3u);
  }  // the set waits for its threads to end
}

TEST(WorkersTest, IdleThreadsEnd) {
  Workers set("test-idle", 0, 20ms);
  std::atomic<bool> ran{false};
  set.Submit([&] { ran = true; });
  const auto end = std::chrono::steady_clock::now() + 30s;
  while ((!ran || set.Threads() != 0) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(ran);
  EXPECT_EQ(set.Threads(), 0);
}

TEST(WorkersTest, OnCpuGivesTheResultAndTheException) {
  EXPECT_EQ(OnCpu([] { return std::string("plain"); }), "plain");
  EXPECT_TRUE(OnCpu([] { return OnCpuWorker(); }));
  EXPECT_FALSE(OnCpuWorker());
  // Called on a CPU worker, the inner work runs there at once.
  EXPECT_EQ(OnCpu([] { return OnCpu([] { return 7; }); }), 7);
  EXPECT_THROW(OnCpu([]() -> int { throw std::runtime_error("bad bytes"); }), std::runtime_error);
  std::atomic<int> n{0};
  std::vector<std::function<void()>> fns;
  for (int i = 0; i < 100; ++i) fns.push_back([&] { ++n; });
  RunAllOnCpu(std::move(fns));
  EXPECT_EQ(n.load(), 100);
}

// Group tasks may wait for one another: twenty of them, each waiting until all
// twenty have started, all finish, and a group of thousands of short tasks
// makes no thread per task.
TEST(WorkersTest, GroupTasksMayBlockAndMakeNoThreadPerTask) {
  ConcurrencyPool pool;
  (void)pool.SetMax(20);
  {
    auto [group, gctx] = pool.Group(Context::Background());
    std::mutex mu;
    std::condition_variable cv;
    int arrived = 0;
    for (int i = 0; i < 20; ++i) {
      group.Go([&]() -> Error {
        std::unique_lock l(mu);
        ++arrived;
        cv.notify_all();
        if (!cv.wait_for(l, 60s, [&] { return arrived == 20; })) return errors::New("stuck");
        return nullptr;
      });
    }
    EXPECT_FALSE(group.Wait());
  }
  (void)pool.SetMax(4);
  const std::size_t before = core::tasks::StartedTotal();
  std::atomic<int> ran{0};
  auto [group, gctx] = pool.Group(Context::Background());
  for (int i = 0; i < 3000; ++i) {
    group.Go([&]() -> Error {
      ++ran;
      return nullptr;
    });
  }
  EXPECT_FALSE(group.Wait());
  EXPECT_EQ(ran.load(), 3000);
  EXPECT_LT(core::tasks::StartedTotal() - before, 100u);
}

}  // namespace
}  // namespace lumora::composer::dyconc
