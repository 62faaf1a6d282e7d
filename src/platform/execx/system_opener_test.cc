/*
 * Tests which program is started to open a target, with what arguments and surroundings, and what
 * a failed start reports. Shell scripts written to a temporary folder take the opener's place
 * through SetSystemOpener; each blocks until the test creates its go file, then leaves a record
 * that the test waits for and compares. The opener path, PATH and the working directory belong to
 * the whole process, so a test that changes them has to put them back.
 */
#include "platform/execx/system_opener.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/execx/app_bundle.h"
#include "platform/execx/command.h"

namespace lumora::platform::execx {
namespace {

namespace fs = std::filesystem;

std::string ReadRecord(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Waits up to 10 s for a file to appear.
bool WaitForRecord(const fs::path& p) {
  // 1000 rounds of 10 ms each make up the limit.
  for (int i = 0; i < 1000; ++i) {
    if (fs::exists(p)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class SystemOpenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/lumora-opener-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // Symbolic links are resolved (/tmp is one on macOS) because the tests compare this path with
    // working directories that the system reports.
    dir_ = fs::canonical(tmpl);
    const char* path = getenv("PATH");
    old_path_ = path ? path : "";
  }
  void TearDown() override {
    // Undone here rather than in the test bodies, so that a test stopped by a failed ASSERT does
    // not leave its opener or PATH to the next one.
    internal::SetSystemOpener("");
    setenv("PATH", old_path_.c_str(), 1);
    fs::remove_all(dir_);
  }

  // An opener that waits for "<dir>/go-<name>" and then records its
  // arguments, working directory and input in "<dir>/<name>" (written whole,
  // by a rename).
  fs::path Recorder(const std::string& name) {
    // The script sits in a subfolder because its record takes the same name in dir_. This also
    // makes the expected working directory, the program's own folder, differ from dir_.
    const fs::path p = dir_ / "tools" / name;
    const std::string go = (dir_ / ("go-" + name)).string();
    const std::string out = (dir_ / name).string();
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n"
                     << "while [ ! -e '" << go << "' ]; do sleep 0.02; done\n"
                     << "{ echo \"argc=$#\"; for a in \"$@\"; do echo \"arg=$a\"; done\n"
                     << "  echo \"pwd=$(pwd)\"; echo \"stdin=$(readlink /proc/$$/fd/0)\"\n"
                     << "} > '" << out << ".tmp' && mv '" << out << ".tmp' '" << out << "'\n";
    fs::permissions(p, fs::perms(0755));
    return p;
  }
  // Lets the script of that name go on; it tests only that the file exists, so the content does
  // not matter.
  void Go(const std::string& name) { std::ofstream(dir_ / ("go-" + name)).put('x'); }

  fs::path dir_;
  std::string old_path_;
};

TEST_F(SystemOpenerTest, TheBuildChoosesAnAbsoluteProgram) {
  EXPECT_EQ(SystemOpenerProgram(), std::string_view(LUMORA_SYSTEM_OPENER_BUILT));
  EXPECT_EQ(internal::SystemOpener(), std::string(SystemOpenerProgram()));
  ASSERT_FALSE(SystemOpenerProgram().empty());
  EXPECT_EQ(SystemOpenerProgram().front(), '/');
#if defined(__APPLE__)
  EXPECT_EQ(SystemOpenerProgram(), "/usr/bin/open");
#else
  EXPECT_EQ(fs::path(std::string(SystemOpenerProgram())).filename(), "xdg-open");
#endif
  // A relative seam path is made absolute at the call; empty restores.
  const fs::path old_cwd = fs::current_path();
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  internal::SetSystemOpener("tools/opener");
  // Back in the old directory before the path is read: the result can lie under dir_ only if it
  // was resolved when it was set.
  ASSERT_EQ(chdir(old_cwd.c_str()), 0);
  EXPECT_EQ(internal::SystemOpener(), (dir_ / "tools/opener").string());
  internal::SetSystemOpener("");
  EXPECT_EQ(internal::SystemOpener(), std::string(SystemOpenerProgram()));
}

// Both ways of opening a path reach the one opener, by its absolute path,
// with the target as its only argument; neither waits for it.
TEST_F(SystemOpenerTest, ShellOpenPathAndTheDefaultOpenerRunTheSameProgramWithoutWaiting) {
  const fs::path decoy = dir_ / "decoy-ran";
  fs::create_directories(dir_ / "bin");
  // Both platforms' opener names get a decoy, so a PATH look-up of either one would leave the
  // decoy's mark.
  for (const char* name : {"open", "xdg-open"}) {
    std::ofstream(dir_ / "bin" / name) << "#!/bin/sh\ntouch '" << decoy.string() << "'\n";
    fs::permissions(dir_ / "bin" / name, fs::perms(0755));
  }
  setenv("PATH", ((dir_ / "bin").string() + ":" + old_path_).c_str(), 1);

  const fs::path shell = Recorder("shell");
  internal::SetSystemOpener(shell.string());
  // The opener waits for the test, so a return proves that nothing waited.
  ASSERT_FALSE(ShellOpenPath("/tmp/some folder"));
  const fs::path path = Recorder("path");
  // The first script has already been started by its own path, so changing the slot now affects
  // just the next open.
  internal::SetSystemOpener(path.string());
  ASSERT_FALSE(DefaultOpener().OpenPath("https://example.invalid/a?b=c"));

  // Both calls have returned by now while their scripts were still held back.
  Go("shell");
  Go("path");
  ASSERT_TRUE(WaitForRecord(dir_ / "shell"));
  ASSERT_TRUE(WaitForRecord(dir_ / "path"));
  // "argc=1" shows that the space in the target did not split it into two arguments.
  EXPECT_EQ(ReadRecord(dir_ / "shell"), "argc=1\narg=/tmp/some folder\npwd=" +
                                            (dir_ / "tools").string() + "\nstdin=/dev/null\n");
  EXPECT_EQ(ReadRecord(dir_ / "path"), "argc=1\narg=https://example.invalid/a?b=c\npwd=" +
                                           (dir_ / "tools").string() + "\nstdin=/dev/null\n");
  // Checked after both records exist, when the openers have done their work.
  EXPECT_FALSE(fs::exists(decoy));
}

TEST_F(SystemOpenerTest, AnOpenerThatCannotStartIsAnError) {
  fs::create_directories(dir_ / "tools");
  std::ofstream(dir_ / "tools" / "plain") << "#!/bin/sh\n";  // not executable
  internal::SetSystemOpener((dir_ / "tools" / "plain").string());
  EXPECT_EQ(DefaultOpener().OpenPath("/tmp").message(),
            "fork/exec " + (dir_ / "tools" / "plain").string() + ": Permission denied");
  // With no file at that path the start fails with ENOENT, where the file without execute
  // permission above gave EACCES.
  internal::SetSystemOpener((dir_ / "missing").string());
  EXPECT_EQ(OpenWithSystemOpener("/tmp").message(),
            "fork/exec " + (dir_ / "missing").string() + ": No such file or directory");
}

}  // namespace
}  // namespace lumora::platform::execx
