// Displays of their own, started side by side from the same first number.
#include "testing/x_display/x_display.h"

#include <X11/Xlib.h>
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

// With a manager, the display is answered once the manager names itself on
// the root: tests can use it at once. Several in a row, as a test program
// that repeats does.
TEST(OwnDisplay, WithAManagerItIsUpOnceStarted) {
  subprocess::TempDir dir;
  for (int i = 0; i < 3; ++i) {
    auto display = OwnDisplay::Start(dir.path(), 900, dir.path());
    ASSERT_NE(display, nullptr);
    Display* d = XOpenDisplay(display->name().c_str());
    ASSERT_NE(d, nullptr);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    ASSERT_EQ(XGetWindowProperty(d, DefaultRootWindow(d),
                                 XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False), 0, 1, False,
                                 AnyPropertyType, &type, &format, &count, &after, &data),
              Success);
    if (data) XFree(data);
    XCloseDisplay(d);
    EXPECT_NE(type, static_cast<Atom>(None)) << i;
    EXPECT_EQ(count, 1u) << i;
  }
}

}  // namespace
}  // namespace lumora::x_display
