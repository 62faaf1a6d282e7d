/*
 * Checks which names ApplicationInstalled accepts as installed, using folders made in a temporary
 * directory and handed over through SetApplicationsRoots. The roots are process-wide state, so the
 * fixture drops the override after each test. The last test leaves them unset and points HOME at
 * the temporary directory to see the defaults.
 */
#include "platform/appinstalled/appinstalled.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testing/subprocess/subprocess.h"

namespace lumora::platform::appinstalled {
namespace {

namespace fs = std::filesystem;

class AppInstalledTest : public ::testing::Test {
 protected:
  // Passing nullopt brings back the default roots; without it DefaultRootsFollowHome could see the
  // folders of an earlier test.
  void TearDown() override { SetApplicationsRoots(std::nullopt); }
  subprocess::TempDir dir_;
};

TEST_F(AppInstalledTest, BundleFolderInARootCounts) {
  const std::string a = dir_ / "a", b = dir_ / "b";
  fs::create_directories(b + "/Steam.app/Contents");
  fs::create_directories(a);
  SetApplicationsRoots(std::vector<std::string>{a, b});
  EXPECT_TRUE(ApplicationInstalled("Steam"));
  EXPECT_FALSE(ApplicationInstalled("Epic Games Launcher"));
  EXPECT_EQ(ApplicationsRoots(), (std::vector<std::string>{a, b}));
}

TEST_F(AppInstalledTest, FileOrOddNameIsNotInstalled) {
  std::ofstream(dir_ / "Steam.app") << "x";
  SetApplicationsRoots(std::vector<std::string>{dir_.path()});
  EXPECT_FALSE(ApplicationInstalled("Steam"));
  // With this folder in place, "x/" plus ".app" names something that exists, so a plain existence
  // check would accept it. The name itself has to be refused.
  fs::create_directories(dir_ / "x/.app");
  EXPECT_FALSE(ApplicationInstalled(""));
  EXPECT_FALSE(ApplicationInstalled("x/"));
  EXPECT_FALSE(ApplicationInstalled(".."));
}

TEST_F(AppInstalledTest, LinkToBundleCounts) {
  fs::create_directories(dir_ / "real/Steam.app");
  fs::create_directories(dir_ / "apps");
  fs::create_directory_symlink(dir_ / "real/Steam.app", dir_ / "apps/Steam.app");
  SetApplicationsRoots(std::vector<std::string>{dir_ / "apps"});
  EXPECT_TRUE(ApplicationInstalled("Steam"));
}

TEST_F(AppInstalledTest, DefaultRootsFollowHome) {
  const char* old = std::getenv("HOME");
  const std::string saved = old ? old : "";
  setenv("HOME", dir_.path().c_str(), 1);
  EXPECT_EQ(ApplicationsRoots(),
            (std::vector<std::string>{"/Applications", dir_ / "Applications"}));
  fs::create_directories(dir_ / "Applications/Steam.app");
  EXPECT_TRUE(ApplicationInstalled("Steam"));
  setenv("HOME", saved.c_str(), 1);
}

}  // namespace
}  // namespace lumora::platform::appinstalled
