#include "composer/bufpool/bufpool.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace lumora::composer::bufpool {
namespace {

TEST(BufPoolTest, GivenMemoryComesBackForAFittingTake) {
  std::string big = Take(1 << 20);
  EXPECT_TRUE(big.empty());
  EXPECT_GE(big.capacity(), 1u << 20);
  big.assign(1000, 'x');
  const char* memory = big.data();
  const std::size_t before = Kept();
  Give(std::move(big));
  EXPECT_EQ(Kept(), before + 1);
  // Too large a request leaves it kept; a fitting one gets it back, emptied.
  std::string larger = Take(2 << 20);
  EXPECT_NE(larger.data(), memory);
  std::string again = Take(512 * 1024);
  EXPECT_EQ(again.data(), memory);
  EXPECT_TRUE(again.empty());
}

TEST(BufPoolTest, ASizedTakeReusesAKeptStringAtItsLengthWithoutClearingIt) {
  while (Kept() > 0) (void)Take(64 * 1024);  // start empty
  std::string emptied;
  emptied.reserve(1 << 20);
  const char* emptied_memory = emptied.data();
  std::string filled(1 << 20, 'x');
  const char* filled_memory = filled.data();
  Give(std::move(emptied));
  Give(std::move(filled));
  // The one already long enough comes first, its bytes as they were.
  std::string sized = TakeSized(512 * 1024);
  EXPECT_EQ(sized.data(), filled_memory);
  ASSERT_EQ(sized.size(), 512u * 1024);
  EXPECT_EQ(sized.find_first_not_of('x'), std::string::npos);
  // A string given emptied reaches its length with the new bytes cleared.
  std::string other = TakeSized(256 * 1024);
  EXPECT_EQ(other.data(), emptied_memory);
  EXPECT_TRUE(other == std::string(256 * 1024, '\0'));
  // A plain Take still gives an empty string, whatever length it was given at.
  Give(std::move(sized));
  std::string taken = Take(512 * 1024);
  EXPECT_EQ(taken.data(), filled_memory);
  EXPECT_TRUE(taken.empty());
  // Nothing kept fits: a new string of that length.
  std::string fresh = TakeSized(3 << 20);
  EXPECT_EQ(fresh.size(), 3u << 20);
}

TEST(BufPoolTest, SmallAndHugeStringsAreNotKeptAndTheCountIsBounded) {
  const std::size_t before = Kept();
  Give(std::string(100, 'x'));
  std::string huge;
  huge.reserve(65 * 1024 * 1024);
  Give(std::move(huge));
  EXPECT_EQ(Kept(), before);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([] {
      for (int i = 0; i < 50; ++i) Give(Take(128 * 1024));
      for (int i = 0; i < 50; ++i) {
        std::string s;
        s.reserve(100 * 1024);
        Give(std::move(s));
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_LE(Kept(), 64u);
}

TEST(BufPoolTest, KeptMemoryStaysWithinItsTotal) {
  while (Kept() > 0) (void)Take(64 * 1024);  // start empty
  for (int i = 0; i < 10; ++i) {
    std::string s;
    s.reserve(10 * 1024 * 1024);
    Give(std::move(s));
  }
  EXPECT_EQ(Kept(), 3u);  // 3 × 10 MiB fit in 32 MiB, a fourth does not
  while (Kept() > 0) (void)Take(64 * 1024);
}

TEST(BufPoolTest, AnAllowanceKeepsMoreWhileItLivesAndTheExcessGoesWhenItEnds) {
  while (Kept() > 0) (void)Take(64 * 1024);
  auto give = [](int n, std::size_t size) {
    for (int i = 0; i < n; ++i) {
      std::string s;
      s.reserve(size);
      Give(std::move(s));
    }
  };
  {
    Allowance outer(64 * 1024 * 1024);
    {
      Allowance inner(64 * 1024 * 1024);
      // 160 MiB of 1 MiB strings are allowed now, and 64 + 256 strings.
      give(200, 1024 * 1024);
      EXPECT_GE(Kept(), 150u);
      EXPECT_LE(KeptBytes(), std::size_t{160} << 20);
    }
    // Down to 96 MiB at once; what stays is still served.
    EXPECT_LE(KeptBytes(), std::size_t{96} << 20);
    EXPECT_GE(Kept(), 80u);
    // The count grows with the allowance too: small strings fill it, not
    // the bytes.
    while (Kept() > 0) (void)Take(64 * 1024);
    give(400, 64 * 1024);
    EXPECT_EQ(Kept(), 64u + 128u);
  }
  EXPECT_EQ(Kept(), 64u);
  EXPECT_LE(KeptBytes(), std::size_t{32} << 20);
  while (Kept() > 0) (void)Take(64 * 1024);
}

}  // namespace
}  // namespace lumora::composer::bufpool
