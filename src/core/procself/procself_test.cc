/*
 * Checks the program's own path and arguments against the running test, which needs Linux's /proc,
 * and then the path completion and resource search on fixed inputs. The resource test replaces the
 * directory list and must clear it again at its end.
 */
#include "core/procself/procself.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/procself/resources.h"

namespace lumora::core::procself {
namespace {

TEST(Executable, IsTheAbsolutePathOfThisTestProgram) {
  const std::string want = std::filesystem::canonical("/proc/self/exe").string();

  Result<std::string> path = Executable();
  ASSERT_TRUE(path.has_value()) << path.error().message();
  EXPECT_TRUE(std::filesystem::path(*path).is_absolute()) << *path;
  EXPECT_EQ(*path, want);

  Result<std::string> dir = ExecutableDir();
  ASSERT_TRUE(dir.has_value()) << dir.error().message();
  EXPECT_EQ(*dir, std::filesystem::path(want).parent_path().string());
}

TEST(Arguments, StartWithTheProgram) {
  const std::vector<std::string> args = Arguments();
  ASSERT_FALSE(args.empty());
  // Compares file names only, since the first argument may be a relative path while Executable
  // gives an absolute one.
  EXPECT_EQ(std::filesystem::path(args[0]).filename(),
            std::filesystem::path(*Executable()).filename());
}

TEST(MakeExecutablePath, CompletesWhatTheSystemReports) {
  struct Case {
    std::string reported;
    std::string initial_dir;
    std::string want;  // empty: fails
  };
  // A relative report is joined to the initial directory and then normalised: "../x//lumora" under
  // /home/u becomes /home/x/lumora.
  const Case cases[] = {
      {"/opt/Lumora/lumora", "/home/u", "/opt/Lumora/lumora"},
      {"bin/lumora", "/home/u", "/home/u/bin/lumora"},
      {"./lumora", "/home/u/", "/home/u/lumora"},
      {"../x//lumora", "/home/u", "/home/x/lumora"},
      {"/opt/Lumora/lumora (deleted)", "/", "/opt/Lumora/lumora"},
      {"", "/home/u", ""},
      {"lumora", "", ""},
      {"lumora", "relative/dir", ""},
  };
  for (const Case& c : cases) {
    Result<std::string> got = internal::MakeExecutablePath(c.reported, c.initial_dir);
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value()) << c.reported << " gave " << *got;
      // The cause does not show in message(), so an empty report and a relative one without a base
      // read alike.
      EXPECT_EQ(got.error().message(), "cannot find executable path");
    } else {
      ASSERT_TRUE(got.has_value()) << c.reported << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.reported;
    }
  }
}

}  // namespace
}  // namespace lumora::core::procself

namespace lumora::core::procself {
namespace {

TEST(ResourceDirs, BesideTheProgramOrTheLibrary) {
  using V = std::vector<std::string>;
  // Both results hang off the parent of the file's folder: /opt/build/lib leads to /opt/build.
  EXPECT_EQ(internal::ResourceDirsBeside("/opt/build/lib/lumora.dylib"),
            (V{"/opt/build/share/lumora", "/opt/build/Resources"}));
  EXPECT_EQ(internal::ResourceDirsBeside("/Applications/Lumora.app/Contents/MacOS/lumora"),
            (V{"/Applications/Lumora.app/Contents/share/lumora",
               "/Applications/Lumora.app/Contents/Resources"}));
  // The first directory does not exist, so finding "." under /tmp shows that the search moves on
  // to the next.
  internal::SetResourceDirsForTesting(V{"/nonexistent-a", "/tmp"});
  EXPECT_EQ(FindResource("."), "/tmp/.");
  EXPECT_EQ(FindResource("no-such-file-here"), "");
  internal::SetResourceDirsForTesting(std::nullopt);
}

}  // namespace
}  // namespace lumora::core::procself
