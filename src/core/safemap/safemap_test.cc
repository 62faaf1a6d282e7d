#include "core/safemap/safemap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace lumora::core::safemap {
namespace {

using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

struct Record {
  std::int64_t app_id = 0;
  std::string name;
  friend bool operator==(const Record&, const Record&) = default;
};

TEST(SafeMapTest, GetTellsAbsentFromZeroValue) {
  SafeMap<std::string, Record> m;
  EXPECT_EQ(m.Get("a"), std::make_pair(Record{}, false));
  EXPECT_FALSE(m.Has("a"));

  m.SetZero("a");
  EXPECT_EQ(m.Get("a"), std::make_pair(Record{}, true));
  EXPECT_TRUE(m.Has("a"));

  m.Set("a", Record{7, "seven"});
  m.SetZero("a");  // replaces an earlier value
  EXPECT_EQ(m.Get("a"), std::make_pair(Record{}, true));

  SafeMap<int, std::shared_ptr<int>> refs;
  refs.SetZero(1);
  EXPECT_EQ(refs.Get(1), std::make_pair(std::shared_ptr<int>(), true));
  EXPECT_EQ(refs.Get(2), std::make_pair(std::shared_ptr<int>(), false));
}

TEST(SafeMapTest, CheckAndChangeResults) {
  SafeMap<int, std::string> m;
  EXPECT_TRUE(m.SetIfNotExist(1, "first"));
  EXPECT_FALSE(m.SetIfNotExist(1, "second"));
  EXPECT_EQ(m.Get(1), std::make_pair(std::string("first"), true));

  m.Set(1, "replaced");
  EXPECT_EQ(m.Get(1).first, "replaced");

  EXPECT_FALSE(m.Del(2));
  EXPECT_EQ(m.Len(), 1);
  EXPECT_TRUE(m.Del(1));
  EXPECT_FALSE(m.Del(1));
  EXPECT_TRUE(m.IsEmpty());
  EXPECT_EQ(m.Len(), 0);
}

TEST(SafeMapTest, EmptyMapGivesEmptyResults) {
  SafeMap<int, int> m;
  EXPECT_THAT(m.Keys(), IsEmpty());
  EXPECT_THAT(m.Values(), IsEmpty());
  EXPECT_THAT(m.Map(), IsEmpty());
  int calls = 0;
  m.ForEach([&](const int&, const int&) { ++calls; });
  EXPECT_EQ(calls, 0);
}

TEST(SafeMapTest, SnapshotsAreTheCallersOwn) {
  SafeMap<int, std::string> m;
  m.Set(1, "one");
  m.Set(2, "two");
  m.Set(3, "three");

  auto keys = m.Keys();
  auto values = m.Values();
  auto plain = m.Map();
  EXPECT_THAT(keys, UnorderedElementsAre(1, 2, 3));
  EXPECT_THAT(values, UnorderedElementsAre("one", "two", "three"));
  EXPECT_THAT(plain, UnorderedElementsAre(Pair(1, "one"), Pair(2, "two"), Pair(3, "three")));

  plain[4] = "four";
  plain.erase(1);
  EXPECT_EQ(m.Len(), 3);
  EXPECT_TRUE(m.Has(1));
  EXPECT_FALSE(m.Has(4));

  m.Set(2, "changed");
  m.Clear();
  EXPECT_TRUE(m.IsEmpty());
  EXPECT_THAT(keys, UnorderedElementsAre(1, 2, 3));
  EXPECT_THAT(values, UnorderedElementsAre("one", "two", "three"));
  EXPECT_EQ(plain.at(2), "two");

  m.Set(5, "five");  // usable after Clear
  EXPECT_EQ(m.Len(), 1);
}

TEST(SafeMapTest, ForEachVisitsEveryEntryOnce) {
  SafeMap<int, int> m;
  for (int i = 0; i < 100; ++i) m.Set(i, i * 10);
  std::vector<int> seen;
  m.ForEach([&](const int& k, const int& v) {
    EXPECT_EQ(v, k * 10);
    seen.push_back(k);
  });
  EXPECT_EQ(static_cast<std::int64_t>(seen.size()), m.Len());
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
}

TEST(SafeMapTest, ThrowingForEachLeavesMapUnlockedAndUnchanged) {
  SafeMap<int, int> m;
  for (int i = 0; i < 10; ++i) m.Set(i, i);
  int calls = 0;
  EXPECT_THROW(m.ForEach([&](const int&, const int&) {
    if (++calls == 3) throw std::runtime_error("callback failed");
  }),
               std::runtime_error);
  EXPECT_EQ(calls, 3);  // the failure left the walk at once
  EXPECT_EQ(m.Len(), 10);

  // A writer on another thread gets in: the shared hold was released.
  std::thread writer([&] { m.Set(100, 100); });
  writer.join();
  EXPECT_EQ(m.Get(100), std::make_pair(100, true));
}

// Values replaced or removed are destroyed after the lock is released, so a
// value whose destructor uses the map does not deadlock.
TEST(SafeMapTest, ValueDestructorMayUseTheMap) {
  struct Probe {
    explicit Probe(SafeMap<int, std::shared_ptr<Probe>>* map) : map(map) {}
    ~Probe() { map->Has(0); }
    SafeMap<int, std::shared_ptr<Probe>>* map;
  };
  SafeMap<int, std::shared_ptr<Probe>> m;
  m.Set(1, std::make_shared<Probe>(&m));
  m.Set(1, std::make_shared<Probe>(&m));  // replace
  EXPECT_TRUE(m.Del(1));
  m.Set(2, std::make_shared<Probe>(&m));
  m.Clear();
  EXPECT_TRUE(m.IsEmpty());
}

TEST(SafeMapTest, MoveHandsOverEntriesAndLeavesSourceEmpty) {
  SafeMap<int, int> source;
  source.Set(1, 10);
  SafeMap<int, int> moved(std::move(source));
  EXPECT_EQ(moved.Get(1), std::make_pair(10, true));
  EXPECT_TRUE(source.IsEmpty());  // NOLINT(bugprone-use-after-move): documented state
  source.Set(2, 20);
  moved = std::move(source);
  EXPECT_THAT(moved.Map(), UnorderedElementsAre(Pair(2, 20)));
}

// Many threads race one check-and-change operation on one key, round after
// round; exactly one of them wins each round.
TEST(SafeMapTest, CheckAndChangeIsOneStepUnderRaces) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 500;
  SafeMap<std::string, int> m;
  std::vector<std::atomic<int>> set_wins(kRounds);
  std::vector<std::atomic<int>> del_wins(kRounds);
  std::barrier sync(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        const std::string key = "k" + std::to_string(round);
        sync.arrive_and_wait();
        if (m.SetIfNotExist(key, t)) set_wins[round].fetch_add(1);
        sync.arrive_and_wait();
        if (m.Del(key)) del_wins[round].fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_EQ(set_wins[round].load(), 1) << "round " << round;
    ASSERT_EQ(del_wins[round].load(), 1) << "round " << round;
  }
  EXPECT_TRUE(m.IsEmpty());
}

// A writer gets the lock promptly while 8 threads keep reading, each holding the
// shared lock for a short while and asking again at once, so that some reader
// nearly always holds it.
TEST(SafeMapTest, WriterIsNotStarvedByReaders) {
  constexpr int kReaders = 8;
  SafeMap<int, int> m;
  m.Set(0, 0);
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  // The readers give up after a while, so that a starved writer shows as a long
  // wait rather than a hang.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      while (!stop.load() && std::chrono::steady_clock::now() < give_up) {
        m.ForEach([&](const int&, const int&) {
          std::this_thread::sleep_for(std::chrono::microseconds(500));
        });
        reads.fetch_add(1);
      }
    });
  }
  while (reads.load() < 4 * kReaders) std::this_thread::yield();

  std::chrono::steady_clock::duration longest{};
  for (int i = 1; i <= 20; ++i) {
    const auto begin = std::chrono::steady_clock::now();
    m.Set(0, i);
    longest = std::max(longest, std::chrono::steady_clock::now() - begin);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  stop = true;
  for (auto& th : readers) th.join();

  // A starved writer waits until the readers give up (5 s); a loaded machine
  // can stall any thread for a while, so the bound sits well between the two.
  EXPECT_LT(longest, std::chrono::seconds(2))
      << std::chrono::duration_cast<std::chrono::microseconds>(longest).count() << " us";
  EXPECT_EQ(m.Get(0), std::make_pair(20, true));
}

}  // namespace
}  // namespace lumora::core::safemap
