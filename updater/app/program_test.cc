// The updater program under Xvfb: its window, its log and its three ways of
// ending.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "testing/subprocess/subprocess.h"
#include "testing/x_display/x_display.h"

namespace lumora::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    display_ = x_display::OwnDisplay::Start(dir_.path(), 200);
    ASSERT_NE(display_, nullptr);
    fs::create_directories(home());
  }

  std::string home() const { return dir_ / "home"; }
  std::string log_path() const { return home() + "/Library/Logs/Lumora/updater.log"; }
  std::string Log() const {
    std::error_code ec;
    return fs::exists(log_path(), ec) ? subprocess::ReadFile(log_path()) : std::string();
  }
  std::vector<std::string> Env() const {
    return {"DISPLAY=" + display_->name(), "HOME=" + home(), "ASAN_OPTIONS=detect_leaks=0",
            "GDK_BACKEND=x11", "NO_AT_BRIDGE=1"};
  }
  subprocess::Child Start(std::vector<std::string> args, const std::string& tag) {
    args.insert(args.begin(), LUMORA_UPDATER_PROGRAM);
    return subprocess::Child::Start(args, Env(), dir_.path(), tag);
  }
  // Runs the probe until it answers (the window may not be mapped yet).
  std::string Probe(const std::string& cmd, const std::string& arg) {
    std::string out;
    const bool ok = subprocess::WaitUntil(
        [&] {
          subprocess::Child p = subprocess::Child::Start({LUMORA_X11_PROBE, cmd, arg}, Env(),
                                                         dir_.path(), "probe");
          std::optional<int> st = p.Wait(60s);
          out = p.Out();
          return st && *st == 0;
        },
        120s);
    EXPECT_TRUE(ok) << cmd;
    return out;
  }

  subprocess::TempDir dir_;
  std::unique_ptr<x_display::OwnDisplay> display_;
};

TEST_F(ProgramTest, NoArgumentsShowTheFailureAndACloseRequestExitsZero) {
  subprocess::Child u = Start({}, "updater");
  ASSERT_TRUE(u.Started());
  ASSERT_TRUE(subprocess::WaitUntil(
      [&] { return Log().find("Updater phase changed to 更新失败") != std::string::npos; }, 120s))
      << Log() << u.Err();
  const std::string log = Log();
  const std::string first = log.substr(0, log.find('\n'));
  EXPECT_NE(first.find(std::string("[INFO] Lumora Updater launched with arguments: ") +
                       LUMORA_UPDATER_PROGRAM),
            std::string::npos)
      << first;
  EXPECT_NE(log.find("[ERROR] Failed to parse updater arguments: "), std::string::npos);
  EXPECT_NE(log.find("[ERROR] Updater failed to start: "), std::string::npos);
  // No resource bundle: one line per lookup, with no candidates.
  EXPECT_NE(log.find("[ERROR] Failed to load updater artwork bg_installing@2x. Candidates: \n"),
            std::string::npos);
  EXPECT_NE(log.find("[ERROR] Failed to load updater artwork bg_installing. Candidates: \n"),
            std::string::npos);
  EXPECT_EQ(Probe("size", "Lumora Updater"), "574x358\n");
  Probe("close", "Lumora Updater");
  std::optional<int> status = u.Wait(120s);
  ASSERT_TRUE(status.has_value()) << u.Err();
  EXPECT_EQ(*status, 0);
}

TEST_F(ProgramTest, APreviewStaysOpenUntilClosed) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{"--preview-phase", "copying", "--preview-progress", "25"},
       "Updater phase changed to 正在复制新版本"},
      {{"--preview-phase", "completed"}, "Updater phase changed to 更新完成"},
      {{"--preview-phase", "failed"}, "Updater phase changed to 更新失败"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    std::error_code ec;
    fs::remove(log_path(), ec);
    subprocess::Child u = Start(c.args, "preview");
    ASSERT_TRUE(u.Started());
    ASSERT_TRUE(subprocess::WaitUntil([&] { return Log().find(c.line) != std::string::npos; },
                                      120s))
        << Log();
    EXPECT_EQ(Probe("size", "Lumora Updater"), "574x358\n");
    EXPECT_TRUE(u.Running());  // even the completed phase leaves it open
    if (const char* shots = ::getenv("LUMORA_UPDATER_SCREENSHOTS")) {
      Probe("screenshot", std::string(shots) + "/preview-" + c.args[1] + ".png");
    }
    Probe("close", "Lumora Updater");
    std::optional<int> status = u.Wait(120s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
  }
}

}  // namespace
}  // namespace lumora::updater
