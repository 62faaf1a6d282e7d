// Server-given names and relative paths that may be joined to a directory.

#include "schema/safe_path.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace lumora::schema {
namespace {

using namespace std::string_literals;

// One text with the answer expected from each check. A row that passes as a component passes as a
// relative path too, since one entry name is the shortest such path.
struct Case {
  std::string text;
  bool component;
  bool relative;
};

TEST(SafePath, ComponentsAndRelativePaths) {
  // The rows with an embedded NUL need the s suffix: without it "game\0.exe" would become a
  // std::string holding just "game", which both checks accept.
  const Case cases[] = {
      {"StarGame", true, true},
      {"vc_redist.x64.exe", true, true},
      {"..game", true, true},
      {"game..", true, true},
      {"...", true, true},
      {" ", true, true},
      {"bin/game", false, true},
      {"Game.app/Contents/MacOS/Game", false, true},
      {"./bin//game", false, true},
      {"bin\\game.exe", false, true},
      {"a/../b", false, false},
      {"..", false, false},
      {"../escape", false, false},
      {"bin/..", false, false},
      {"..\\escape", false, false},
      {"bin\\..\\..\\x", false, false},
      {".", false, false},
      {"./", false, false},
      {"", false, false},
      {"/", false, false},
      {"/etc/passwd", false, false},
      {"\\\\server\\share", false, false},
      {"bin/", false, true},
      {"game\0.exe"s, false, false},
      {"bin/\0/x"s, false, false},
  };
  for (const Case& c : cases) {
    // The quotes keep the empty row and the single-space row visible in a failure message.
    SCOPED_TRACE("\"" + c.text + "\"");
    EXPECT_EQ(IsSafePathComponent(c.text), c.component);
    EXPECT_EQ(IsSafeRelativePath(c.text), c.relative);
  }
}

}  // namespace
}  // namespace lumora::schema
