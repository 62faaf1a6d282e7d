/*
 * Checks the logger against real files in temporary home folders: the exact text of a line, the
 * move to standard error and back, whole lines from two threads, and the home directory chosen
 * without HOME. Where exact text is compared, the logger gets a fixed clock. The last two tests
 * are a pair: one starts this test program again as a child that runs the other.
 */
#include "updater/core/log.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "testing/subprocess/subprocess.h"
#include "updater/core/testing/fixture.h"

namespace lumora::updater {
namespace {

using namespace std::chrono;
using testing::ReadText;
using testing::TempDir;

system_clock::time_point March1() {
  // 2025-03-01 08:15:30.25 UTC
  return system_clock::time_point(seconds(1740816930)) + milliseconds(250);
}

TEST(UpdaterLogTest, FirstLineMakesFolderAndFileWithUtcMilliseconds) {
  TempDir home;
  FileUpdaterLogger log(UpdaterLogPaths(home.path(), "Lumora"), March1);
  EXPECT_EQ(log.paths().updater_log_file, home.path() + "/Library/Logs/Lumora/updater.log");
  log.Info("Starting install");
  log.Error("two\nlines");
  EXPECT_EQ(ReadText(log.paths().updater_log_file),
            "2025-03-01T08:15:30.250Z [INFO] Starting install\n"
            "2025-03-01T08:15:30.250Z [ERROR] two\nlines\n");
  // Appends to what earlier runs wrote.
  FileUpdaterLogger again(UpdaterLogPaths(home.path(), "Lumora"), March1);
  again.Info("next run");
  // The text searched for spans the join between the two loggers' output, so it is missing if the
  // second one emptied the file first.
  EXPECT_NE(ReadText(log.paths().updater_log_file).find("[ERROR] two\nlines\n2025-"),
            std::string::npos);

  EXPECT_EQ(FormatLogTime(system_clock::time_point(seconds(0))), "1970-01-01T00:00:00.000Z");
  // 1999 ms splits into second 1 and 999 ms; rounding would give second 2.
  EXPECT_EQ(FormatLogTime(system_clock::time_point(milliseconds(1999))),
            "1970-01-01T00:00:01.999Z");
}

TEST(UpdaterLogTest, FileInPlaceOfTheFolderSendsLinesToStandardError) {
  TempDir home;
  // A plain file with the folder's name makes create_directories fail, so WriteLine returns false.
  testing::WriteText(home.path() + "/Library/Logs/Lumora", "not a folder");
  FileUpdaterLogger log(UpdaterLogPaths(home.path(), "Lumora"), March1);
  ::testing::internal::CaptureStderr();
  log.Info("one");
  log.Error("two");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "[Lumora Updater] 2025-03-01T08:15:30.250Z [INFO] one\n"
            "[Lumora Updater] 2025-03-01T08:15:30.250Z [ERROR] two\n");
  EXPECT_EQ(ReadText(home.path() + "/Library/Logs/Lumora"), "not a folder");

  // The next line tries the file again.
  std::filesystem::remove(home.path() + "/Library/Logs/Lumora");
  ::testing::internal::CaptureStderr();
  log.Info("three");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(ReadText(log.paths().updater_log_file), "2025-03-01T08:15:30.250Z [INFO] three\n");
}

TEST(UpdaterLogTest, TwoThreadsWriteWholeLines) {
  TempDir home;
  FileUpdaterLogger log(UpdaterLogPaths(home.path(), "Lumora"));
  constexpr int kLines = 400;
  const std::string pad(3000, 'x');  // longer than one small write
  auto writer = [&](char tag) {
    // The tag stands at both ends of the message, so a line pieced together from both threads can
    // be told by its unequal ends.
    for (int i = 0; i < kLines; ++i) log.Info(std::string(1, tag) + std::to_string(i) + pad + tag);
  };
  std::thread a(writer, 'a'), b(writer, 'b');
  a.join();
  b.join();
  std::istringstream in(ReadText(log.paths().updater_log_file));
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    const std::size_t at = line.find(" [INFO] ");
    // The time takes 24 characters and " [INFO] " eight, so the message starts at 32.
    ASSERT_EQ(at, 24u) << line.substr(0, 80);
    EXPECT_EQ(line.back(), line[at + 8]) << "mixed line";
    // For "a7" the size is 24 + 8 + 1 + 1 + 3000 + 1 = 3035; stoi reads the 7 and stops at the
    // first x.
    EXPECT_EQ(line.size(),
              at + 8 + 1 + std::to_string(std::stoi(line.substr(at + 9))).size() + pad.size() + 1);
  }
  EXPECT_EQ(count, 2 * kLines);
}

constexpr char kHomeChildVar[] = "LUMORA_UPDATER_LOG_HOME_CHILD";

// Prints the shared logger's folder; with HOME unset, in a fresh process.
TEST(UpdaterLogChild, PrintsTheSharedFolder) {
  if (std::getenv(kHomeChildVar) == nullptr) GTEST_SKIP() << "runs as a child of UpdaterLogTest";
  std::printf("root=%s\n", FileUpdaterLogger::Shared().paths().log_root.c_str());
}

// Without HOME the shared logger's folder is under the home of the user's
// account record.
TEST(UpdaterLogTest, WithoutHomeTheAccountsHomeIsUsed) {
  const passwd* pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  const std::string want = std::string("root=") + pw->pw_dir + "/Library/Logs/Lumora\n";
  subprocess::TempDir dir;
  // A child is needed because Shared fixes its paths on first use, so a change to HOME in this
  // process could come too late.
  subprocess::Child c =
      subprocess::Child::SelfTest("UpdaterLogChild.PrintsTheSharedFolder",
                                  {std::string(kHomeChildVar) + "=1", "HOME"}, dir.path());
  ASSERT_TRUE(c.Started());
  EXPECT_EQ(c.Wait(std::chrono::seconds(60)), 0) << c.Err();
  // A skipped test also exits with 0, so the printed path is what proves that the child's test
  // ran. The framework prints to standard output too, hence find and not equality.
  EXPECT_NE(c.Out().find(want), std::string::npos) << c.Out();
}

}  // namespace
}  // namespace lumora::updater
