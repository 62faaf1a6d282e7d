// The updater program under Xvfb: its window, its log and its three ways of
// ending.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_WRITE_IMPLEMENTATION
// The screenshots are small; the decoder's SSE paths only compile when
// optimised, and a sanitized build compiles the test programs unoptimised.
#define STBI_NO_SIMD
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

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
  // The built program, in its bundle with the pictures the build drew; or
  // `program`.
  subprocess::Child Start(std::vector<std::string> args, const std::string& tag,
                          const std::string& program = LUMORA_UPDATER_PROGRAM) {
    args.insert(args.begin(), program);
    return subprocess::Child::Start(args, Env(), dir_.path(), tag);
  }
  // `argv` started until its window is up: again when it could not open the
  // display yet (a fresh server can refuse a client a moment after it
  // listens). None when it never showed.
  std::optional<subprocess::Child> StartShown(const std::vector<std::string>& argv,
                                              const std::string& tag) {
    for (int starts = 0; starts < 20; ++starts) {
      std::optional<subprocess::Child> u;
      u.emplace(subprocess::Child::Start(argv, Env(), dir_.path(), tag));
      if (!u->Started()) return std::nullopt;
      bool shown = false;
      subprocess::WaitUntil(
          [&] {
            if (!u->Running()) return true;
            subprocess::Child p = subprocess::Child::Start(
                {LUMORA_X11_PROBE, "size", "Lumora Updater"}, Env(), dir_.path(), "probe");
            shown = p.Wait(60s) == std::optional<int>(0);
            return shown;
          },
          120s);
      if (shown) return u;
    }
    return std::nullopt;
  }
  // A copy of the program in a bundle of the test's own without pictures
  // (no resource bundle); its program's path.
  std::string BareCopy() {
    const fs::path app = fs::path(dir_.path()) / "Bare" / "Lumora Updater.app";
    fs::create_directories(app / "Contents/MacOS");
    const fs::path exe = app / "Contents/MacOS/Lumora Updater";
    std::error_code ec;
    if (!fs::exists(exe, ec)) fs::copy_file(LUMORA_UPDATER_PROGRAM, exe);
    return exe.string();
  }
  // Runs the probe until it answers (the window may not be mapped yet).
  std::string Probe(const std::string& cmd, const std::string& arg) {
    std::string out;
    const bool ok = subprocess::WaitUntil(
        [&] {
          subprocess::Child p =
              subprocess::Child::Start({LUMORA_X11_PROBE, cmd, arg}, Env(), dir_.path(), "probe");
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
  const std::string program = BareCopy();
  subprocess::Child u = Start({}, "updater", program);
  ASSERT_TRUE(u.Started());
  ASSERT_TRUE(subprocess::WaitUntil(
      [&] { return Log().find("Updater phase changed to 更新失败") != std::string::npos; }, 120s))
      << Log() << u.Err();
  const std::string log = Log();
  const std::string first = log.substr(0, log.find('\n'));
  EXPECT_NE(first.find(std::string("[INFO] Lumora Updater launched with arguments: ") + program),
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
    ASSERT_TRUE(
        subprocess::WaitUntil([&] { return Log().find(c.line) != std::string::npos; }, 120s))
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

// A screenshot of the root window.
struct Shot {
  int w = 0, h = 0;
  std::vector<unsigned char> rgb;
  std::array<int, 3> At(int x, int y) const {
    const unsigned char* p = &rgb[(static_cast<std::size_t>(y) * w + x) * 3];
    return {p[0], p[1], p[2]};
  }
};

std::optional<Shot> ReadShot(const std::string& path) {
  int w = 0, h = 0, n = 0;
  unsigned char* data = stbi_load(path.c_str(), &w, &h, &n, 3);
  if (data == nullptr) return std::nullopt;
  Shot s{w, h, std::vector<unsigned char>(data, data + static_cast<std::size_t>(w) * h * 3)};
  stbi_image_free(data);
  return s;
}

double Phi(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }

// How far the pixel's colour is from `want` (the largest channel difference).
int Off(const std::array<int, 3>& got, const std::array<double, 3>& want) {
  int worst = 0;
  for (int i = 0; i < 3; ++i) {
    worst = std::max(worst, static_cast<int>(std::lround(std::fabs(got[i] - want[i]))));
  }
  return worst;
}

std::string Show(const std::array<int, 3>& c) {
  return std::to_string(c[0]) + "," + std::to_string(c[1]) + "," + std::to_string(c[2]);
}

// `top` composited over `under` with opacity `alpha`.
std::array<double, 3> Over(const std::array<double, 3>& under, const std::array<double, 3>& top,
                           double alpha) {
  return {under[0] + (top[0] - under[0]) * alpha, under[1] + (top[1] - under[1]) * alpha,
          under[2] + (top[2] - under[2]) * alpha};
}

// The built bundle carries pictures of its own under the names the window
// looks up first: the preview shows them (the background's mark, the bar's
// fill shaded from teal to sky) and logs no error; the window keeps its
// design size (the "@2x" background measures half its pixels).
TEST_F(ProgramTest, TheBuiltBundleShowsItsPicturesAndLogsNoError) {
  const fs::path art = fs::path(LUMORA_UPDATER_PROGRAM).parent_path().parent_path() /
                       "Resources/mac-updater_UpdaterApp.bundle";
  for (const char* name : {"bg_installing@2x", "bar_installing@2x", "btn_dialog_primary@2x"}) {
    int w = 0, h = 0, n = 0;
    EXPECT_NE(stbi_info((art / (std::string(name) + ".png")).c_str(), &w, &h, &n), 0) << name;
  }
  for (const char* phase : {"copying", "failed"}) {
    SCOPED_TRACE(phase);
    std::error_code ec;
    fs::remove(log_path(), ec);
    std::optional<subprocess::Child> u = StartShown(
        {LUMORA_UPDATER_PROGRAM, "--preview-phase", phase, "--preview-progress", "40"}, phase);
    ASSERT_TRUE(u && u->Running());
    const std::string geometry = Probe("geometry", "Lumora Updater");
    EXPECT_EQ(geometry.substr(0, geometry.find('+')), "574x358");
    int ox = 0, oy = 0;
    ASSERT_EQ(std::sscanf(geometry.c_str(), "%*dx%*d+%d+%d", &ox, &oy), 2) << geometry;
    if (std::string(phase) == "copying") {
      const std::string shot_path = dir_ / "shot.png";
      std::optional<Shot> shot;
      auto at = [&](int x, int y) { return shot->At(ox + x, oy + y); };
      // The mark's ring at its left, and the bar's fill at 39% of its width.
      const std::array<double, 3> ring{22, 207, 196};
      const double t = 224.0 / 574;
      const std::array<double, 3> fill{22 + (64 - 22) * t, 207 + (156 - 207) * t,
                                       196 + (255 - 196) * t};
      ASSERT_TRUE(subprocess::WaitUntil(
          [&] {
            Probe("screenshot", shot_path);
            shot = ReadShot(shot_path);
            return shot && Off(at(248, 136), ring) <= 12;
          },
          120s))
          << Show(at(248, 136));
      EXPECT_LE(Off(at(224, 358 - 98 + 4), fill), 8) << Show(at(224, 358 - 98 + 4));
      EXPECT_GT(Off(at(224, 358 - 98 + 4), {40, 215, 202}), 15) << "the plain fill";
      // Beyond the fill, the track.
      EXPECT_LE(Off(at(400, 358 - 98 + 4), {30, 34, 43}), 1) << Show(at(400, 358 - 98 + 4));
    }
    ASSERT_TRUE(subprocess::WaitUntil(
        [&] { return Log().find("Updater phase changed to ") != std::string::npos; }, 120s));
    Probe("close", "Lumora Updater");
    ASSERT_EQ(u->Wait(120s), std::optional<int>(0)) << u->Err();
    EXPECT_EQ(Log().find("[ERROR]"), std::string::npos) << Log();
  }
}

// SIGTERM ends the program, in a preview and when it shows the failure
// without arguments, also when its parent left SIGTERM ignored (a shell's
// `trap "" TERM` before exec) or blocked: then it did not end at all.
TEST_F(ProgramTest, SigtermEndsIt) {
  enum class Parent { kPlain, kIgnores, kBlocks };
  struct Case {
    const char* what;
    std::vector<std::string> args;
    Parent parent;
  };
  const std::vector<Case> cases = {
      {"preview", {"--preview-phase", "copying"}, Parent::kPlain},
      {"idle", {}, Parent::kPlain},
      {"preview, SIGTERM ignored by its parent", {"--preview-phase", "copying"}, Parent::kIgnores},
      {"idle, SIGTERM ignored by its parent", {}, Parent::kIgnores},
      {"preview, SIGTERM blocked by its parent", {"--preview-phase", "copying"}, Parent::kBlocks},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> argv = {LUMORA_UPDATER_PROGRAM};
    if (c.parent == Parent::kIgnores) {
      argv = {"/bin/sh", "-c", "trap '' TERM; exec \"$0\" \"$@\"", LUMORA_UPDATER_PROGRAM};
    } else if (c.parent == Parent::kBlocks) {
      argv = {"/usr/bin/python3", "-c",
              "import os, signal, sys\n"
              "signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})\n"
              "os.execv(sys.argv[1], sys.argv[1:])",
              LUMORA_UPDATER_PROGRAM};
    }
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::optional<subprocess::Child> u = StartShown(argv, "term");
    ASSERT_TRUE(u && u->Running());
    const auto sent = std::chrono::steady_clock::now();
    u->Signal(SIGTERM);
    const std::optional<int> status = u->Wait(60s);
    const auto took = std::chrono::steady_clock::now() - sent;
    EXPECT_FALSE(status.has_value()) << "exited with " << *status << ": " << u->Err();
    EXPECT_EQ(u->TermSignal(), SIGTERM) << u->Err();
    std::printf("%s: ended %lld ms after SIGTERM\n", c.what,
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  }
}

// The failure panel with a white background picture (so that the dim layer
// and the shadow show in full), under openbox, at its pixels.
TEST_F(ProgramTest, TheFailurePanelAtItsPixels) {
  display_.reset();
  fs::create_directories(dir_ / "wm-home");
  display_ = x_display::OwnDisplay::Start(dir_.path(), 200, dir_ / "wm-home");
  ASSERT_NE(display_, nullptr);
  // A copy of the program in a bundle of the test's own, with the picture.
  const fs::path app = dir_ / "Lumora Updater.app";
  const fs::path bundle = app / "Contents/Resources/mac-updater_UpdaterApp.bundle";
  fs::create_directories(app / "Contents/MacOS");
  fs::create_directories(bundle);
  fs::copy_file(LUMORA_UPDATER_PROGRAM, app / "Contents/MacOS/Lumora Updater");
  const int W = 574, H = 358;
  std::vector<unsigned char> white(static_cast<std::size_t>(W) * H * 4, 255);
  ASSERT_TRUE(stbi_write_png((bundle / "bg_installing.png").c_str(), W, H, 4, white.data(), W * 4));

  subprocess::Child u = subprocess::Child::Start(
      {(app / "Contents/MacOS/Lumora Updater").string(), "--preview-phase", "failed"}, Env(),
      dir_.path(), "updater");
  ASSERT_TRUE(u.Started());
  ASSERT_TRUE(subprocess::WaitUntil(
      [&] { return Log().find("Updater phase changed to 更新失败") != std::string::npos; }, 120s))
      << Log() << u.Err();
  // No title bar of the manager's: the frame is the window itself.
  const std::string geometry = Probe("geometry", "Lumora Updater");
  EXPECT_EQ(geometry.substr(0, geometry.find('+')), "574x358");
  EXPECT_EQ(Probe("frame", "Lumora Updater"), geometry);
  int ox = 0, oy = 0;
  ASSERT_EQ(std::sscanf(geometry.c_str(), "%*dx%*d+%d+%d", &ox, &oy), 2) << geometry;

  const double px = (W - 480) / 2, py = (H - 230) / 2;  // 47, 64
  const std::array<double, 3> panel{42, 56, 68}, border{71, 75, 89}, white_c{255, 255, 255};
  const std::array<double, 3> dimmed = Over(white_c, {0, 0, 0}, 0.45);
  const std::string shot_path = dir_ / "shot.png";
  std::optional<Shot> shot;
  auto at = [&](double x, double y) { return shot->At(ox + int(x), oy + int(y)); };
  // The panel is drawn once the run has failed.
  ASSERT_TRUE(subprocess::WaitUntil(
      [&] {
        Probe("screenshot", shot_path);
        shot = ReadShot(shot_path);
        return shot && Off(at(px + 10, py + 115), panel) <= 1;
      },
      120s));

  // The shadow: the panel's shape blurred (a Gaussian of 18), 0 across and
  // 8 down, black at 0.28; here along the bottom and the left edge, far from
  // the corners.
  auto shadow = [&](double x, double y) {
    const double s = 18, cx = x + 0.5, cy = y + 0.5;
    const double gx = Phi((px + 480 - cx) / s) - Phi((px - cx) / s);
    const double gy = Phi((py + 8 + 230 - cy) / s) - Phi((py + 8 - cy) / s);
    return Over(dimmed, {0, 0, 0}, 0.28 * gx * gy);
  };
  struct Point {
    double x, y;
    const char* what;
  };
  const std::vector<Point> shadowed = {
      {287, py + 230, "just below the panel"}, {287, py + 230 + 8, "at the shadow's edge"},
      {287, py + 230 + 20, "12 below it"},     {287, py + 230 + 40, "32 below it"},
      {px - 1, 187, "left of the panel"},      {px - 18, 187, "17 left of it"},
      {px - 36, 187, "35 left of it"},         {287, py - 20, "above the panel"},
  };
  for (const Point& p : shadowed) {
    EXPECT_LE(Off(at(p.x, p.y), shadow(p.x, p.y)), 1)
        << p.what << ": " << Show(at(p.x, p.y)) << " at " << p.x << "," << p.y;
  }
  // The dim layer far from the panel, the title bar area included.
  EXPECT_LE(Off(at(W - 3, 3), dimmed), 1) << Show(at(W - 3, 3));
  EXPECT_LE(Off(at(W / 2.0, 2), dimmed), 1) << Show(at(W / 2.0, 2));

  // The panel: 480 by 230, its border on its outermost pixels.
  const std::vector<Point> edges = {
      {px, 187, "left"}, {px + 479, 187, "right"}, {287, py, "top"}, {287, py + 229, "bottom"}};
  for (const Point& p : edges) {
    EXPECT_LE(Off(at(p.x, p.y), border), 1) << p.what << ": " << Show(at(p.x, p.y));
  }
  EXPECT_LE(Off(at(px + 1, 187), panel), 1) << Show(at(px + 1, 187));
  EXPECT_LE(Off(at(px + 478, 187), panel), 1) << Show(at(px + 478, 187));

  // The title 30 below the panel's top, then a gap of 42 before the message:
  // the rows with white ink between the panel's top and its buttons form two
  // runs, and the blank rows between them are at least the gap (the title's
  // descent and the message's ascent only add to it).
  std::vector<int> runs;  // start, end (exclusive) of each run of ink rows
  for (int y = int(py) + 1; y < int(py) + 230 - 28 - 40 - 1; ++y) {
    bool ink = false;
    for (int x = int(px) + 32; x < int(px) + 480 - 32 && !ink; ++x) {
      const std::array<int, 3> c = at(x, y);
      ink = c[0] > 200 && c[1] > 200 && c[2] > 200;
    }
    if (ink && (runs.empty() || runs.back() != y)) {
      runs.push_back(y);
      runs.push_back(y + 1);
    } else if (ink) {
      runs.back() = y + 1;
    }
  }
  ASSERT_GE(runs.size(), 4u) << "title and message rows";
  EXPECT_GE(runs[0], int(py) + 30) << "the title's top margin";
  EXPECT_GE(runs[2] - runs[1], 42) << "the gap between the title and the message";

  // The buttons: 160 by 40, 12 apart, 28 above the panel's bottom.
  const double by = py + 230 - 28 - 40, bx = px + (480 - 332) / 2, dx = bx + 172;
  const std::array<double, 3> exit_fill = Over(panel, white_c, 0.08);
  const std::array<double, 3> exit_border = Over(exit_fill, white_c, 0.42);
  EXPECT_LE(Off(at(bx + 4, by + 20), exit_fill), 1) << Show(at(bx + 4, by + 20));
  for (const Point& p : std::vector<Point>{{bx, by + 20, "left"},
                                           {bx + 159, by + 20, "right"},
                                           {bx + 30, by, "top"},
                                           {bx + 30, by + 39, "bottom"}}) {
    EXPECT_LE(Off(at(p.x, p.y), exit_border), 1) << "exit " << p.what << ": " << Show(at(p.x, p.y));
  }
  EXPECT_LE(Off(at(bx - 1, by + 20), panel), 1) << Show(at(bx - 1, by + 20));
  EXPECT_LE(Off(at(bx + 30, by + 40), panel), 1) << Show(at(bx + 30, by + 40));
  const std::array<double, 3> download{22, 207, 196};
  for (const Point& p : std::vector<Point>{{dx, by + 20, "left"},
                                           {dx + 159, by + 20, "right"},
                                           {dx + 30, by, "top"},
                                           {dx + 30, by + 39, "bottom"}}) {
    EXPECT_LE(Off(at(p.x, p.y), download), 1)
        << "download " << p.what << ": " << Show(at(p.x, p.y));
  }
  EXPECT_LE(Off(at(dx - 1, by + 20), panel), 1) << Show(at(dx - 1, by + 20));
  EXPECT_LE(Off(at(dx + 160, by + 20), panel), 1) << Show(at(dx + 160, by + 20));

  // The window buttons over the view: close and minimise; pressing close
  // ends the run as the manager's close request does.
  EXPECT_LE(Off(at(14, 14), {255, 95, 87}), 1) << Show(at(14, 14));
  EXPECT_LE(Off(at(34, 14), {254, 188, 46}), 1) << Show(at(34, 14));
  subprocess::Child press = subprocess::Child::Start(
      {LUMORA_X11_PROBE, "press", "Lumora Updater", "14", "14"}, Env(), dir_.path(), "press");
  EXPECT_EQ(press.Wait(60s), std::optional<int>(0));
  std::optional<int> status = u.Wait(120s);
  ASSERT_TRUE(status.has_value()) << u.Err();
  EXPECT_EQ(*status, 0);
}

TEST_F(ProgramTest, TheStatusLineIsSpacedOutByItsLetterSpacing) {
  std::optional<subprocess::Child> shown =
      StartShown({LUMORA_UPDATER_PROGRAM, "--preview-phase", "copying", "--preview-progress", "25"},
                 "updater");
  ASSERT_TRUE(shown && shown->Running());
  subprocess::Child& u = *shown;
  const std::string geometry = Probe("geometry", "Lumora Updater");
  int ox = 0, oy = 0;
  ASSERT_EQ(std::sscanf(geometry.c_str(), "%*dx%*d+%d+%d", &ox, &oy), 2) << geometry;
  const std::string shot_path = dir_ / "shot.png";
  std::optional<Shot> shot;
  int left = 0, right = 0;
  // The status band: the 40 rows above the line's bottom, 28 above the window's.
  auto ink = [&] {
    left = 1 << 30, right = -1;
    for (int y = 358 - 28 - 40; y < 358 - 28; ++y) {
      for (int x = 0; x < 574; ++x) {
        if (shot->At(ox + x, oy + y)[1] > 128) left = std::min(left, x), right = std::max(right, x);
      }
    }
    return right >= 0;
  };
  ASSERT_TRUE(subprocess::WaitUntil(
      [&] {
        Probe("screenshot", shot_path);
        shot = ReadShot(shot_path);
        return shot && ink();
      },
      120s));
  // The same line laid out by Pango, with and without the spacing.
  auto ink_of = [&](const char* spacing) {
    subprocess::Child p = subprocess::Child::Start(
        {LUMORA_X11_PROBE, "ink", "Sans Semi-Bold 13.5", spacing, "正在更新 25%"}, Env(),
        dir_.path(), "ink");
    EXPECT_EQ(p.Wait(60s), std::optional<int>(0)) << p.Err();
    std::pair<int, int> extent{0, 0};
    EXPECT_EQ(std::sscanf(p.Out().c_str(), "%d %d", &extent.first, &extent.second), 2);
    return extent;
  };
  const auto spaced = ink_of("0.3");
  const auto plain = ink_of("0");
  // 0.3 points after each of its letters: about 2 pixels over the line.
  ASSERT_GT(spaced.second - spaced.first, plain.second - plain.first);
  EXPECT_EQ(right - left, spaced.second - spaced.first)
      << "without the spacing: " << plain.second - plain.first;
  Probe("close", "Lumora Updater");
  EXPECT_EQ(u.Wait(120s), std::optional<int>(0));
}

}  // namespace
}  // namespace lumora::updater
