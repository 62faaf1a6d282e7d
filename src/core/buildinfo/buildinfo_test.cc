/*
 * Checks the build record as compiled in, then how ScopedBuildInfo objects replace it: overrides
 * stack, and leaving a scope brings back the record that was in force before it.
 */
#include "core/buildinfo/buildinfo.h"

#include <gtest/gtest.h>

namespace lumora::core::buildinfo {
namespace {

TEST(BuildInfo, EmbeddedDefaultsAreWellFormed) {
  const BuildInfo& b = Get();
  EXPECT_EQ(b.product, "lumpc");
  EXPECT_TRUE(b.region == "cn" || b.region == "global");
  EXPECT_TRUE(b.server == "prod" || b.server == "staging");
  EXPECT_FALSE(b.version.empty());
  EXPECT_EQ(b.git_commit.size(), 10u);
}

TEST(BuildInfo, OverrideSelectsRegionAndNests) {
  BuildInfo global = Compiled();
  global.region = "global";
  {
    testing::ScopedBuildInfo outer(global);
    EXPECT_EQ(Get().region, "global");
    EXPECT_FALSE(SupportsMultiAccount());
    BuildInfo other = Compiled();
    other.region = "cn";
    other.product = "other";
    {
      testing::ScopedBuildInfo inner(other);
      EXPECT_FALSE(SupportsMultiAccount()) << "cn build of another product";
    }
    EXPECT_EQ(Get().region, "global");
  }
  // Compares addresses, not fields: with both overrides gone, Get must return the compiled object
  // itself and not an equal copy.
  EXPECT_EQ(&Get(), &Compiled());
}

}  // namespace
}  // namespace lumora::core::buildinfo
