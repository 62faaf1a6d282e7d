#include "platform/shortcut/shortcut.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/regedit/regedit.h"

namespace lumora::platform::shortcut {
namespace {

TEST(Shortcut, EveryOperationIsUnsupported) {
  GameShortcut s;
  s.name = "Game";
  s.app_id = 42;
  s.game_type = "pc";
  Result<GameShortcut> got = GetGameShortcut(42, "android");
  ASSERT_FALSE(got.has_value());
  Result<GameShortcut> got_start_menu = GetStartMenuShortcut(42, "android");
  ASSERT_FALSE(got_start_menu.has_value());
  const std::vector<Error> errs = {
      CreateGameShortcut(s),      RemoveGameShortcut(42, "pc"),         got.error(),
      CreateStartMenuShortcut(s), RemoveStartMenuShortcut(42, "cloud"), got_start_menu.error()};
  for (const Error& err : errs) {
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "not supported on this platform");
    // A lookup failure that callers must not take for "no shortcut".
    EXPECT_FALSE(errors::Is(err, ErrNotFound));
    // Its own value, not the login item's error of the same text.
    EXPECT_FALSE(errors::Is(err, regedit::ErrNotSupported));
  }
}

}  // namespace
}  // namespace lumora::platform::shortcut
