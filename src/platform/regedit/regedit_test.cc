/*
 * Drives LoginItem against real files in the temporary directory, not the user's own autostart
 * entry, since the login-item tests pass their own path instead of calling Main. A false Error
 * means success, so ASSERT_FALSE on a setter checks that it worked.
 */
#include "platform/regedit/regedit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace lumora::platform::regedit {
namespace {

namespace fs = std::filesystem;

TEST(LoginItemTest, OnAndOffFollowTheAutostartEntry) {
  // The process id keeps test processes running at the same time out of each other's directory.
  fs::path dir = fs::temp_directory_path() / ("regedit_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  LoginItem item((dir / "autostart" / "Lumora.desktop").string(), "/opt/My App/lumora");
  EXPECT_FALSE(item.LaunchAtStartup());
  EXPECT_FALSE(item.SetLaunchAtStartup(false));  // nothing to remove

  ASSERT_FALSE(item.SetLaunchAtStartup(true));
  EXPECT_TRUE(item.LaunchAtStartup());
  std::ifstream in(item.EntryPath());
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("Exec=\"/opt/My App/lumora\""), std::string::npos) << text;
  ASSERT_FALSE(item.SetLaunchAtStartup(true));  // already on

  // Switched off in the desktop's settings: on registers again.
  std::ofstream(item.EntryPath()) << "[Desktop Entry]\nHidden=true\n";
  // The temporary stream closed at the end of its statement, so the text is on disk before Status
  // reads it.
  EXPECT_EQ(item.Status().value(), kRequiresApproval);
  EXPECT_FALSE(item.LaunchAtStartup());
  ASSERT_FALSE(item.SetLaunchAtStartup(true));
  EXPECT_EQ(item.Status().value(), kEnabled);

  ASSERT_FALSE(item.SetLaunchAtStartup(false));
  EXPECT_FALSE(fs::exists(item.EntryPath()));
  EXPECT_FALSE(item.LaunchAtStartup());
  fs::remove_all(dir);
}

TEST(LoginItemTest, UnreadableEntryFailsOnAndReadsOff) {
  fs::path dir = fs::temp_directory_path() / ("regedit_bad_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "x.desktop");  // a directory cannot be read as the entry
  LoginItem item((dir / "x.desktop").string(), "/bin/true");
  EXPECT_FALSE(item.LaunchAtStartup());
  Error err = item.SetLaunchAtStartup(true);
  ASSERT_TRUE(err);
  // rfind from position 0 is a prefix test; the prefix shows that the failure came from the status
  // read, before Register could run.
  EXPECT_EQ(err.message().rfind("get main app login item status: ", 0), 0u) << err.message();
  fs::remove_all(dir);
}

TEST(LanguageTest, NotSupported) {
  EXPECT_EQ(Language(), "");
  EXPECT_TRUE(errors::Is(SetLanguage("en_US"), ErrNotSupported));
}

}  // namespace
}  // namespace lumora::platform::regedit
