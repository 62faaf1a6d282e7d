/*
 * Checks the meminfo parser on fixed texts, the live readings for plausibility, and the replacing
 * and restoring of both values through nested ScopedHostFacts objects.
 */
#include "platform/hostinfo/hostinfo.h"

#include <gtest/gtest.h>

namespace lumora::platform::hostinfo {
namespace {

std::uint64_t FromLE(const std::string& b) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < b.size() && i < 8; ++i) {
    // Going through unsigned char keeps a byte such as 0x80 from being sign-extended over the
    // higher bytes of the result.
    v |= static_cast<std::uint64_t>(static_cast<unsigned char>(b[i])) << (8 * i);
  }
  return v;
}

TEST(HostInfoTest, ParsesMemTotalInKilobytes) {
  EXPECT_EQ(ParseMemTotal("MemFree: 1 kB\nMemTotal:       16384 kB\n"), 16384ull << 10);
  EXPECT_EQ(ParseMemTotal("MemFree: 1 kB\n"), std::nullopt);
  EXPECT_EQ(ParseMemTotal("MemTotal: x kB\n"), std::nullopt);
  EXPECT_EQ(ParseMemTotal(""), std::nullopt);
}

TEST(HostInfoTest, MachineValuesAreReadable) {
  EXPECT_GE(CPUCount(), 1);
  std::string mem = SysctlMemSize();
  ASSERT_EQ(mem.size(), 8u);
  EXPECT_GT(FromLE(mem), 0u);
}

TEST(HostInfoTest, ScopedFactsReplaceAndRestore) {
  int cpus = CPUCount();
  std::string mem = SysctlMemSize();
  {
    // 20 GiB needs more than 32 bits, so a size cut to four bytes would be noticed here.
    ScopedHostFacts facts(8, 20ull << 30);
    EXPECT_EQ(CPUCount(), 8);
    EXPECT_EQ(FromLE(SysctlMemSize()), 20ull << 30);
    {
      ScopedHostFacts none(3, std::nullopt);
      EXPECT_EQ(CPUCount(), 3);
      EXPECT_EQ(SysctlMemSize(), "");
    }
    EXPECT_EQ(CPUCount(), 8);
  }
  EXPECT_EQ(CPUCount(), cpus);
  EXPECT_EQ(SysctlMemSize().size(), mem.size());
}

}  // namespace
}  // namespace lumora::platform::hostinfo
