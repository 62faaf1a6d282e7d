#include "composer/safefs/safefs.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace lumora::composer::safefs {
namespace {

namespace fs = std::filesystem;

TEST(SafeFsTest, NameChecks) {
  struct Case {
    std::string name;
    bool safe;
  };
  for (const Case& c : std::vector<Case>{{"a/b.txt", true},
                                         {"a//b", true},
                                         {"./a", true},
                                         {"", false},
                                         {".", false},
                                         {"..", false},
                                         {"a/../b", false},
                                         {"/abs", false},
                                         {"a\\b", false},
                                         {std::string("a\0b", 3), false}}) {
    EXPECT_EQ(IsSafeName(c.name), c.safe) << c.name;
    EXPECT_EQ(!CheckName(c.name), c.safe) << c.name;
  }
}

TEST(SafeFsTest, LinkTargets) {
  struct Case {
    const char* name;
    const char* target;
    bool inside;
  };
  for (const Case& c : std::vector<Case>{{"bin/l", "run", true},
                                         {"bin/l", "../lib/x.so", true},
                                         {"bin/l", "../../x", false},
                                         {"l", "..", false},
                                         {"l", "/usr/lib", false},
                                         {"a/b/l", "./../../c", true},
                                         {"l", "a\\b", false}}) {
    EXPECT_EQ(LinkTargetStaysInside(c.name, c.target), c.inside) << c.name << " " << c.target;
  }
}

TEST(SafeFsTest, RemoveAllRemovesLinksNotTargets) {
  const fs::path base = fs::temp_directory_path() / ("safefs-" + std::to_string(::getpid()));
  fs::remove_all(base);
  fs::create_directories(base / "root/tree/sub");
  fs::create_directories(base / "outside");
  std::ofstream(base / "outside/victim") << "keep";
  std::ofstream(base / "root/tree/sub/f") << "x";
  fs::create_directory_symlink(base / "outside", base / "root/tree/sub/link");
  const std::string root = (base / "root").string();
  ASSERT_FALSE(RemoveAll(root, "tree"));
  EXPECT_FALSE(fs::exists(base / "root/tree"));
  EXPECT_TRUE(fs::exists(base / "outside/victim"));
  EXPECT_FALSE(RemoveAll(root, "missing/deeper"));

  fs::create_directory_symlink(base / "outside", base / "root/via");
  auto fd = OpenFile(root, "via/new", O_WRONLY | O_CREAT, 0644, true);
  ASSERT_FALSE(fd);
  EXPECT_EQ(errors::ErrnoOf(fd.error()), ENOTDIR);
  EXPECT_TRUE(MkdirAll(root, "via/x"));
  EXPECT_FALSE(fs::exists(base / "outside/x"));
  EXPECT_EQ(ModeString(S_IFLNK | 0777), "Lrwxrwxrwx");
  EXPECT_EQ(ModeString(S_IFDIR | 0755), "drwxr-xr-x");
  fs::remove_all(base);
}

}  // namespace
}  // namespace lumora::composer::safefs
