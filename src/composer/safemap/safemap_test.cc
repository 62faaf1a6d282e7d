/*
 * Checks what the engine's map adds to and hides from the core map. Compile-time assertions cover
 * the absent Map; the tests cover LoadOrStore, first in one thread and then with eight threads
 * racing for the same keys.
 */
#include "composer/safemap/safemap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace lumora::composer::safemap {
namespace {

template <class M>
concept HasMap = requires(const M& m) {
  m.Map();
};

static_assert(!HasMap<SafeMap<int, int>>, "the engine's map offers LoadOrStore in place of Map");
// Guards the concept itself: if it were false for every type, the assertion above would prove
// nothing.
static_assert(HasMap<core::safemap::SafeMap<int, int>>);

TEST(ComposerSafeMapTest, LoadOrStoreKeepsTheFirstValue) {
  SafeMap<std::string, std::string> m;
  EXPECT_EQ(m.LoadOrStore("k", "first"), std::make_pair(std::string("first"), false));
  EXPECT_EQ(m.LoadOrStore("k", "second"), std::make_pair(std::string("first"), true));
  // The flag of Get means "found", while that of LoadOrStore means "was already there".
  EXPECT_EQ(m.Get("k"), std::make_pair(std::string("first"), true));
  EXPECT_EQ(m.Len(), 1);

  // The other operations are the core map's.
  EXPECT_FALSE(m.SetIfNotExist("k", "third"));
  EXPECT_TRUE(m.Del("k"));
  EXPECT_EQ(m.LoadOrStore("k", "fourth"), std::make_pair(std::string("fourth"), false));
}

// Tasks racing to fetch-or-create one object: one creates it, all get it.
TEST(ComposerSafeMapTest, LoadOrStoreRaceHasOneStorer) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 500;
  auto m = New<int, std::shared_ptr<int>>();
  std::vector<std::atomic<int>> stored(kRounds);
  std::vector<std::vector<std::shared_ptr<int>>> got(kRounds,
                                                     std::vector<std::shared_ptr<int>>(kThreads));
  // Lines up all threads before each round, so that they really compete for the same absent key.
  std::barrier sync(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        sync.arrive_and_wait();
        // Each thread offers an object of its own, so comparing pointers later shows whether all
        // received the one that was stored.
        auto [value, loaded] = m->LoadOrStore(round, std::make_shared<int>(t));
        if (!loaded) stored[round].fetch_add(1);
        // Each thread writes only its own slot, and the slots are read after the joins, so no lock
        // is needed.
        got[round][t] = value;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_EQ(stored[round].load(), 1) << "round " << round;
    const auto [kept, found] = m->Get(round);
    ASSERT_TRUE(found);
    for (const auto& value : got[round]) ASSERT_EQ(value, kept) << "round " << round;
  }
}

}  // namespace
}  // namespace lumora::composer::safemap
