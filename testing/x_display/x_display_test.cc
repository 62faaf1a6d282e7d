// Displays of their own, started side by side from the same first number.
#include "testing/x_display/x_display.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace lumora::x_display {
namespace {

// Both start their search at the same number (the same process id).
TEST(OwnDisplay, DisplaysStartedFromTheSameNumberAreEachTheirOwnAndGoAwayWithTheirObject) {
  subprocess::TempDir dir;
  auto a = OwnDisplay::Start(dir.path(), 900);
  ASSERT_NE(a, nullptr);
  auto b = OwnDisplay::Start(dir.path(), 900, dir.path());
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a->name(), b->name());
  EXPECT_TRUE(a->Running());
  EXPECT_TRUE(b->Running());
  const std::string lock = "/tmp/.X" + a->name().substr(1) + "-lock";
  EXPECT_TRUE(std::filesystem::exists(lock));
  a.reset();
  EXPECT_FALSE(std::filesystem::exists(lock));
}

}  // namespace
}  // namespace lumora::x_display
