/*
 * Checks a set of strings or 64-bit integers through its public methods, first on one thread and
 * then under contention. Contents are compared through ToSlice without regard to order, and two of
 * the tests walk tables of cases whose sets are built by Of. The last two tests start threads: in
 * one, eight removers race round by round to empty a set; in the other, two sets are combined in
 * opposite orders while writers change both.
 */
#include "core/set/set.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace lumora::core::set {
namespace {

using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

using Ids = std::vector<std::int64_t>;

Set<std::int64_t> Of(const Ids& ids) {
  Set<std::int64_t> s;
  s.Add(std::span<const std::int64_t>(ids));
  return s;
}

TEST(SetTest, AddAndDelTakeZeroOrMoreMembers) {
  Set<std::string> s;
  s.Add();
  EXPECT_TRUE(s.IsEmpty());
  // "a" is given twice here and "b" again in the next call, so a Len of 2 shows that a duplicate
  // counts once, both within a call and across calls.
  s.Add("a", std::string("b"), "a");
  s.Add("b");
  EXPECT_EQ(s.Len(), 2);
  EXPECT_THAT(s.ToSlice(), UnorderedElementsAre("a", "b"));

  s.Del();
  EXPECT_EQ(s.Len(), 2);
  s.Del("c", "a");  // absent members are passed over
  EXPECT_THAT(s.ToSlice(), UnorderedElementsAre("b"));

  const std::vector<std::string> more = {"x", "y", "b"};
  s.Add(std::span<const std::string>(more));
  EXPECT_EQ(s.Len(), 3);
  s.Del(std::span<const std::string>(more));
  EXPECT_TRUE(s.IsEmpty());
  EXPECT_FALSE(s.Has("x"));

  s.Add("z");
  s.Clear();
  EXPECT_TRUE(s.IsEmpty());
  EXPECT_THAT(s.ToSlice(), IsEmpty());
}

// The answer is true only when the call itself takes the last member away, so a set that is empty
// on entry answers false whatever it is asked to remove.
TEST(SetTest, DelAndReturnIsLastOne) {
  struct Case {
    Ids initial;
    Ids removed;
    bool last;
    Ids left;
  };
  const Case cases[] = {
      {{}, {1}, false, {}},           // empty on entry
      {{}, {}, false, {}},            // empty on entry, nothing given
      {{1}, {1}, true, {}},           // the only member
      {{1, 2}, {3}, false, {1, 2}},   // absent member
      {{1, 2}, {}, false, {1, 2}},    // nothing given
      {{1, 2}, {1}, false, {2}},      // one left
      {{1, 2}, {2, 3, 1}, true, {}},  // all, with an absent one among them
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.initial) + " minus " +
                 ::testing::PrintToString(c.removed));
    Set<std::int64_t> s = Of(c.initial);
    EXPECT_EQ(s.DelAndReturnIsLastOne(std::span<const std::int64_t>(c.removed)), c.last);
    EXPECT_THAT(s.ToSlice(), UnorderedElementsAreArray(c.left));
  }

  // The argument-list form on one set: {5, 6} loses nothing, then 5, then 6 along with the absent
  // 7, which empties it. The last call finds the set empty and answers false.
  Set<std::int64_t> s = Of({5, 6});
  EXPECT_FALSE(s.DelAndReturnIsLastOne());
  EXPECT_FALSE(s.DelAndReturnIsLastOne(5));
  EXPECT_TRUE(s.DelAndReturnIsLastOne(6, 7));
  EXPECT_FALSE(s.DelAndReturnIsLastOne(6));
}

TEST(SetTest, CombinationsFollowTheirTables) {
  struct Case {
    Ids a;
    Ids b;
    Ids a_union_b;
    Ids a_intersection_b;
    Ids a_difference_b;
  };
  const Case cases[] = {
      {{}, {}, {}, {}, {}},
      {{1, 2}, {}, {1, 2}, {}, {1, 2}},
      {{}, {1, 2}, {1, 2}, {}, {}},
      {{1, 2, 3}, {2, 3, 4, 5}, {1, 2, 3, 4, 5}, {2, 3}, {1}},  // receiver smaller
      {{1, 2, 3, 4}, {3, 9}, {1, 2, 3, 4, 9}, {3}, {1, 2, 4}},  // receiver larger
      {{1, 2}, {2, 1}, {1, 2}, {1, 2}, {}},                     // equal counts
      {{1}, {2}, {1, 2}, {}, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.a) + " with " + ::testing::PrintToString(c.b));
    const Set<std::int64_t> a = Of(c.a);
    const Set<std::int64_t> b = Of(c.b);
    EXPECT_THAT(a.Union(b).ToSlice(), UnorderedElementsAreArray(c.a_union_b));
    EXPECT_THAT(a.Intersection(b).ToSlice(), UnorderedElementsAreArray(c.a_intersection_b));
    EXPECT_THAT(a.Difference(b).ToSlice(), UnorderedElementsAreArray(c.a_difference_b));
    // The operands are untouched.
    EXPECT_THAT(a.ToSlice(), UnorderedElementsAreArray(c.a));
    EXPECT_THAT(b.ToSlice(), UnorderedElementsAreArray(c.b));
  }
}

// Receiver and argument are one object here, so code that locked both operands at once would take
// the same lock twice.
TEST(SetTest, CombinedWithItself) {
  const Set<std::int64_t> s = Of({1, 2, 3});
  EXPECT_THAT(s.Union(s).ToSlice(), UnorderedElementsAre(1, 2, 3));
  EXPECT_THAT(s.Intersection(s).ToSlice(), UnorderedElementsAre(1, 2, 3));
  EXPECT_THAT(s.Difference(s).ToSlice(), IsEmpty());
}

TEST(SetTest, NewSetsAreIndependent) {
  Set<std::int64_t> s = Of({1, 2});
  Set<std::int64_t> clone = s.Clone();
  Set<std::int64_t> unioned = s.Union(clone);
  // Each of the three sets gets a change of its own, so storage shared between any two would show:
  // 3 must appear in s alone, and the loss of 1 in clone alone.
  s.Add(3);
  clone.Del(1);
  unioned.Add(4);
  EXPECT_THAT(s.ToSlice(), UnorderedElementsAre(1, 2, 3));
  EXPECT_THAT(clone.ToSlice(), UnorderedElementsAre(2));
  EXPECT_THAT(unioned.ToSlice(), UnorderedElementsAre(1, 2, 4));

  auto slice = s.ToSlice();
  s.Clear();
  EXPECT_THAT(slice, UnorderedElementsAre(1, 2, 3));

  Set<std::int64_t> moved(std::move(unioned));
  EXPECT_EQ(moved.Len(), 3);
  EXPECT_TRUE(unioned.IsEmpty());  // NOLINT(bugprone-use-after-move): documented state
}

TEST(SetTest, ForEachStopsWhenTheCallbackSaysSo) {
  const Set<std::int64_t> s = Of({1, 2, 3});
  int calls = 0;
  s.ForEach([&](const std::int64_t&) {
    ++calls;
    return false;
  });
  EXPECT_EQ(calls, 1);

  Ids seen;
  s.ForEach([&](const std::int64_t& m) {
    seen.push_back(m);
    return true;
  });
  EXPECT_THAT(seen, UnorderedElementsAre(1, 2, 3));

  const Set<std::int64_t> empty;
  // This callback would raise calls to 2 if it ran even once, so a count still at 1 shows that an
  // empty set never calls back.
  empty.ForEach([&](const std::int64_t&) { return ++calls > 0; });
  EXPECT_EQ(calls, 1);
}

TEST(SetTest, ThrowingForEachLeavesSetUnlockedAndUnchanged) {
  Set<std::int64_t> s = Of({1, 2, 3});
  EXPECT_THROW(s.ForEach([](const std::int64_t&) -> bool { throw std::runtime_error("x"); }),
               std::runtime_error);
  // The add comes from another thread because a lock left held by the throw would block it there,
  // and the join would hang.
  std::thread writer([&] { s.Add(4); });
  writer.join();
  EXPECT_THAT(s.ToSlice(), UnorderedElementsAre(1, 2, 3, 4));
}

// Every thread removes its own member of a full set at once; exactly one of them
// empties it.
TEST(SetTest, ExactlyOneRemoverSeesTheSetEmptied) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 500;
  Set<std::int64_t> s;
  std::vector<std::atomic<int>> last(kRounds);
  std::atomic<int> left_over{0};
  // Between rounds (all threads parked): check that the round emptied the set,
  // then fill it again.
  std::barrier sync(kThreads, [&]() noexcept {
    // Runs once all eight threads have arrived and before they are released. The first run sees
    // the new, empty set and fills it with 0..7. No run follows the last round, so the IsEmpty
    // check after the joins covers that one.
    if (!s.IsEmpty()) left_over.fetch_add(1);
    for (int t = 0; t < kThreads; ++t) s.Add(t);
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        sync.arrive_and_wait();
        // Each thread removes only its own number, so the threads compete for being last and never
        // for a member.
        if (s.DelAndReturnIsLastOne(t)) last[round].fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_EQ(last[round].load(), 1) << "round " << round;
  }
  EXPECT_EQ(left_over.load(), 0);
  EXPECT_TRUE(s.IsEmpty());
}

// Two tasks combine the same two sets in opposite orders while writers keep
// changing both. With both locks held at once, a writer queued on each set
// would leave each combiner waiting for the other's set for ever.
TEST(SetTest, OppositeOrderCombinationsWithWritersDoNotDeadlock) {
  Set<std::int64_t> a;
  Set<std::int64_t> b;
  for (int i = 0; i < 400; ++i) {
    a.Add(i);
    b.Add(i + 200);
  }
  constexpr int kRounds = 200;
  auto combine = [](const Set<std::int64_t>& x, const Set<std::int64_t>& y) {
    for (int i = 0; i < kRounds; ++i) {
      // The sets may change between these three calls, yet the bounds below hold: u has at least
      // the 600 fixed members 0..599, n has the 200 common ones, and d has at most 200 fixed ones
      // plus 100 from a writer.
      const auto u = x.Union(y);
      const auto n = x.Intersection(y);
      const auto d = x.Difference(y);
      // Whatever the writers did in between, the three results fit together.
      EXPECT_LE(n.Len(), u.Len());
      EXPECT_LE(d.Len(), u.Len());
    }
  };
  std::atomic<bool> stop{false};
  auto write = [&stop](Set<std::int64_t>& s, std::int64_t base) {
    for (std::int64_t i = 0; !stop.load(); i = (i + 1) % 100) {
      // Adds one number and drops the one half a turn away: at i = 10, base + 10 goes in and base
      // + 60 goes out. A writer so stays within the 100 numbers from its base.
      s.Add(base + i);
      s.Del(base + (i + 50) % 100);
    }
  };
  std::thread writer_a(write, std::ref(a), 5000);
  std::thread writer_b(write, std::ref(b), 6000);
  std::atomic<int> combiners_done{0};
  auto combine_and_report = [&](const Set<std::int64_t>& x, const Set<std::int64_t>& y) {
    combine(x, y);
    combiners_done.fetch_add(1);
  };
  std::thread ab(combine_and_report, std::cref(a), std::cref(b));
  std::thread ba(combine_and_report, std::cref(b), std::cref(a));
  // A deadlock cannot be undone; end the program with a message rather than
  // leave it to the test runner's time-out.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Polls a counter because std::thread::join has no time-out.
  while (combiners_done.load() < 2) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "deadlock: the combiners did not finish within 60 s\n");
      std::abort();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ab.join();
  ba.join();
  // The writers stop only after both combiners have ended, so the contention lasts for their whole
  // run.
  stop = true;
  writer_a.join();
  writer_b.join();

  const auto n = a.Intersection(b);
  EXPECT_EQ(n.Len(), 200);  // 200..399; the writers' ranges never overlap
  EXPECT_TRUE(n.Has(200));
  EXPECT_TRUE(n.Has(399));
}

}  // namespace
}  // namespace lumora::core::set
