/*
 * Tests what the window layer answers without a display: window id parsing, facts about the test's
 * own process, and the failure answers when DISPLAY is unset.
 */
#include "addon/src/windows.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/windowsystem/window_system.h"

namespace lumora::addon::windows {
namespace {

TEST(ParseWindowId, AcceptsDecimalIdsWithAnOptionalPlus) {
  // 4294967295 and 4294967296 sit on either side of the 32-bit limit; the long run of nines
  // exceeds 64 bits and must be refused before it could wrap.
  const struct {
    const char* text;
    std::optional<std::uint32_t> want;
  } cases[] = {
      {"12", 12u},
      {"+12", 12u},
      {"0012", 12u},
      {"4294967295", 4294967295u},
      {"0", std::nullopt},
      {"+", std::nullopt},
      {"-12", std::nullopt},
      {"12a", std::nullopt},
      {" 12", std::nullopt},
      {"12 ", std::nullopt},
      {"", std::nullopt},
      {"4294967296", std::nullopt},
      {"++12", std::nullopt},
      {"000", std::nullopt},
      {"99999999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseWindowId(c.text), c.want) << '"' << c.text << '"';
}

TEST(ProcessFacts, ParentAndExecutableFromProc) {
  namespace ws = platform::windowsystem;
  EXPECT_EQ(ws::ParentPid(::getpid()), ::getppid());
  EXPECT_EQ(ws::ParentPid(0), -1);
  char name[256] = {};
  ASSERT_EQ(ProcessBaseName(static_cast<std::uint32_t>(::getpid()), name, sizeof name), 1);
  // This is the test program's own file name, so renaming the program breaks the test.
  EXPECT_EQ(std::string(name), "lumora_addon_core_test");
  // Cut to the buffer, with a NUL.
  char small[4] = {};
  ASSERT_EQ(ProcessBaseName(static_cast<std::uint32_t>(::getpid()), small, sizeof small), 1);
  EXPECT_EQ(std::string(small), "lum");
  EXPECT_EQ(ProcessBaseName(0, name, sizeof name), 0);
  // Size 1 is refused before the process is looked up.
  EXPECT_EQ(ProcessBaseName(1, name, 1), 0);
}

TEST(WindowLists, NoDisplayMeansNoList) {
  const char* old = std::getenv("DISPLAY");
  // Copied because the pointer from getenv may not outlive unsetenv.
  const std::string saved = old ? old : "";
  ::unsetenv("DISPLAY");
  NativeWindowRecord records[2];
  EXPECT_EQ(ListWindows(0, true, false, records, 2), -1);
  EXPECT_EQ(ListWindows(0, true, false, nullptr, 2), -1);
  EXPECT_EQ(ListWindows(0, true, false, records, 0), -1);
  EXPECT_EQ(IsRectUnobscured(0, 0, 10, 10), -1);
  EXPECT_EQ(IsRectUnobscured(0, 0, 0, 10), -1);
  // The checks above are EXPECT, not ASSERT, so a failure still reaches this restore.
  if (old) ::setenv("DISPLAY", saved.c_str(), 1);
}

}  // namespace
}  // namespace lumora::addon::windows
