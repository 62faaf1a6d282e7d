/*
 * Exercises the start-target checks end to end on real files: bundles and plain files are created
 * in a fresh temporary directory and validated through the public entry points. Expected refusals
 * are compared as exact user messages, so a changed text in the validator fails here too. The icon
 * cache and the icon converter are swapped through the process-wide bundle hooks, which the
 * fixture installs before a test and clears after it. One test holds validations inside the
 * converter to show how further callers wait for a slot.
 */
#include "gamemgr/gamemgr/local_executable.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/api_errors/api_errors.h"
#include "gamemgr/gamemgr/local_bundle.h"
#include "platform/bundle/testing/bundle_fixture.h"

namespace lumora::gamemgr {
namespace {

namespace fs = std::filesystem;
namespace bt = platform::bundle::testing;

// Gives a test its own directory and an icon cache inside it, so converted icons do not land in
// the user's real cache.
class LocalExecutableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/lumora-localexe-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // The canonical form matters because /tmp is a symbolic link on macOS, and the tests compare
    // returned paths as exact strings.
    dir_ = fs::canonical(tmpl).string();
    cache_ = dir_ + "/caches/local_game_icons";
    internal::BundleHooks h;
    h.icon_cache_root = [this] { return cache_; };
    internal::SetBundleHooks(h);
  }
  void TearDown() override {
    // The installed hook captures `this`, so it has to go before the fixture is destroyed.
    internal::SetBundleHooks({});
    fs::remove_all(dir_);
  }

  // `exe_key` is the executable name written into the bundle's metadata, while `make_exe` decides
  // whether a file "Game" is created. Any key other than "Game", or no file, gives an incomplete
  // bundle.
  std::string Bundle(const std::string& rel, const std::string& exe_key, bool make_exe = true) {
    const std::string path = dir_ + "/" + rel;
    bt::BundleLayout layout;
    if (make_exe) layout.executable = "Game";
    layout.extra_strings = {{"CFBundleExecutable", exe_key}};
    EXPECT_FALSE(bt::MakeBundle(path, layout));
    return path;
  }

  // The default context never ends, so an error here is a failure; refusals come back in the
  // record.
  LocalPCGameExecutableValidation Validate(const std::string& path) {
    auto [v, err] = ValidateLocalPCGameExecutableWithContext(Context(), path);
    EXPECT_FALSE(err) << err.message();
    return v;
  }

  std::string dir_;
  std::string cache_;
};

TEST_F(LocalExecutableTest, RefusalsCarryTheirMessages) {
  EXPECT_EQ(Validate("").reason, "本地游戏启动目标路径为空");
  EXPECT_EQ(Validate("   ").reason, "本地游戏启动目标路径为空");
  // One slash plus 1023 times "a/" is 2047 bytes, and the final "b" makes 2048, exactly the limit.
  // Adding "c" below gives 2049, the first refused length.
  std::string path_2048 = "/";
  for (int i = 0; i < 1023; ++i) path_2048 += "a/";
  path_2048 += "b";
  ASSERT_EQ(path_2048.size(), 2048u);
  EXPECT_EQ(Validate(path_2048 + "c").reason, "本地游戏启动目标路径过长或格式不正确");
  // 2048 bytes go on to the next steps.
  EXPECT_EQ(Validate(path_2048).reason, "未找到本地游戏启动目标，请重新选择");
  // Neither path exists, yet the answer is not "not found": the client's own names are recognised
  // before the disk matters, and without regard to case.
  EXPECT_EQ(Validate("/x/LUMORA.app").reason, "不能选择 Lumora 自身程序");
  EXPECT_EQ(Validate("/x/Lumora Launcher.app").reason, "不能选择 Lumora 自身程序");
  // The wording for a missing target follows its extension: .exe, .app and everything else have
  // separate messages.
  EXPECT_EQ(Validate(dir_ + "/missing.exe").reason, "未找到本地游戏主程序，请重新选择文件");
  EXPECT_EQ(Validate(dir_ + "/missing.app").reason, "未找到本地游戏应用程序，请重新选择");
  EXPECT_EQ(Validate("//srv/g").reason, "请选择本地磁盘中的游戏启动目标，暂不支持网络路径");
  fs::create_directories(dir_ + "/folder");
  const LocalPCGameExecutableValidation folder = Validate(dir_ + "/folder");
  EXPECT_EQ(folder.reason, "当前路径是文件夹，请重新选择游戏主程序");
  EXPECT_TRUE(folder.exists);
  EXPECT_FALSE(folder.valid);
  const LocalPCGameExecutableValidation broken =
      Validate(Bundle("Broken.app", "Missing", /*make_exe=*/false));
  EXPECT_EQ(broken.reason, "当前应用程序不完整，请重新选择 .app");
  EXPECT_TRUE(broken.exists);
  const LocalPCGameExecutableValidation missing = Validate(dir_ + "/missing.exe");
  EXPECT_FALSE(missing.exists);
  EXPECT_FALSE(missing.valid);
  EXPECT_TRUE(missing.type.empty());
}

TEST_F(LocalExecutableTest, ValidBundleAndSuspiciousFile) {
  const std::string b = Bundle("Applications/Foo.app", "Game");
  // The trailing slash must be gone from `executable_path`, which is compared with `b` below.
  const LocalPCGameExecutableValidation v = Validate(b + "/");
  EXPECT_TRUE(v.valid);
  EXPECT_TRUE(v.exists);
  EXPECT_EQ(v.type, "macos-app");
  EXPECT_EQ(v.name, "Foo");
  EXPECT_EQ(v.executable_path, b);
  EXPECT_EQ(v.install_dir, dir_ + "/Applications");
  EXPECT_EQ(v.match_names, std::vector<std::string>{"Foo"});
  EXPECT_TRUE(v.launch_args.empty());
  EXPECT_FALSE(v.suspicious);
  EXPECT_EQ(v.reason, "");

  // A suspicious name is a warning, not a refusal: `valid` stays true and `reason` carries the
  // text to show.
  const std::string helper = dir_ + "/UnityCrashHandler64";
  std::ofstream(helper) << "x";
  const LocalPCGameExecutableValidation h = Validate(helper);
  EXPECT_TRUE(h.valid);
  EXPECT_EQ(h.type, "file");
  EXPECT_TRUE(h.suspicious);
  EXPECT_EQ(h.reason, "该文件可能不是游戏主程序，请确认后继续。");
  std::ofstream(dir_ + "/crashhandler.exe") << "x";
  EXPECT_EQ(Validate(dir_ + "/crashhandler.exe").type, "windows-exe");
}

TEST_F(LocalExecutableTest, ForUseTurnsRefusalsIntoCodedErrors) {
  const std::string b = Bundle("Foo.app", "Game");
  Result<std::pair<std::string, std::string>> ok = ValidateLocalPCGameExecutableForUse(b);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->first, b);
  // The first path is the bundle the user picked, the second the binary inside it that a launch
  // starts.
  EXPECT_EQ(ok->second, b + "/Contents/MacOS/Game");

  Result<std::pair<std::string, std::string>> missing =
      ValidateLocalPCGameExecutableForUse(dir_ + "/none.exe");
  ASSERT_FALSE(missing);
  EXPECT_EQ(api_errors::GetCode(missing.error()), 102);
  EXPECT_EQ(
      missing.error().message(),
      "game files corrupted, please check your game files: 未找到本地游戏主程序，请重新选择文件");
  Result<std::pair<std::string, std::string>> self =
      ValidateLocalPCGameExecutableForUse("/a/lumora.app");
  ASSERT_FALSE(self);
  EXPECT_EQ(api_errors::GetCode(self.error()), 102);  // not on disk: Exists is false
  Result<std::pair<std::string, std::string>> remote =
      ValidateLocalPCGameExecutableForUse("//srv/g");
  ASSERT_FALSE(remote);
  EXPECT_EQ(api_errors::GetCode(remote.error()), 5);
}

TEST_F(LocalExecutableTest, EndedContextGivesTheCancelledRecord) {
  auto [ctx, cancel] = context::WithCancel(Context());
  cancel();
  // `dir_` is on disk, but `exists` stays false because a cancelled record holds nothing beyond
  // its message.
  auto [v, err] = ValidateLocalPCGameExecutableWithContext(ctx, dir_);
  EXPECT_TRUE(errors::Is(err, context::ErrCanceled));
  EXPECT_EQ(v.reason, "本地游戏启动目标校验已取消");
  EXPECT_FALSE(v.exists);
}

TEST_F(LocalExecutableTest, AFifthValidationWaitsForASlot) {
  // Each validation of a bundle with an .icns icon converts it; the
  // conversion waits until the test lets it go.
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  bool release = false;
  internal::BundleHooks h = internal::GetBundleHooks();
  h.convert_icon = [&](const std::string&, const std::string&) -> Error {
    std::unique_lock lock(mu);
    ++entered;
    // Wakes the test body, which waits for `entered` to reach 4; converters woken as well see
    // `release` still false and sleep again.
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    // The failed conversion costs only the icon, so the callers still expect a valid target.
    return errors::New("no conversion in this test");
  };
  internal::SetBundleHooks(h);
  std::vector<std::string> bundles;
  for (int i = 0; i < 5; ++i) {
    bundles.push_back(Bundle("B" + std::to_string(i) + ".app", "Game"));
    // Without an .icns file the converter would not be called, and the validation would not block.
    ASSERT_FALSE(bt::WriteIcns(bundles.back() + "/Contents/Resources/AppIcon.icns", 1, 1, 1));
  }
  std::atomic<int> done{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&, i] {
      auto [v, err] = ValidateLocalPCGameExecutableWithContext(Context(), bundles[i]);
      EXPECT_TRUE(v.valid);
      ++done;
    });
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return entered == 4; }));
  }
  // The fifth gives up when its context ends: it never got a slot.
  auto [ctx, cancel] = context::WithCancel(Context());
  std::thread fifth([&, ctx = ctx] {
    auto [v, err] = ValidateLocalPCGameExecutableWithContext(ctx, bundles[4]);
    EXPECT_TRUE(errors::Is(err, context::ErrCanceled));
  });
  // A sixth waits and gets through once the first four end.
  std::thread sixth([&] {
    auto [v, err] = ValidateLocalPCGameExecutableWithContext(Context(), bundles[4]);
    EXPECT_TRUE(v.valid);
    ++done;
  });
  cancel();
  fifth.join();
  {
    std::lock_guard lock(mu);
    // All four slots are still held inside the converter, so no later caller can have entered it.
    EXPECT_EQ(entered, 4);
    release = true;
  }
  cv.notify_all();
  for (auto& t : callers) t.join();
  sixth.join();
  EXPECT_EQ(done.load(), 5);
  // Four first callers plus the sixth; the fifth left the queue without starting a conversion.
  EXPECT_EQ(entered, 5);
}

TEST_F(LocalExecutableTest, PrepareLocalFileIcon) {
  std::ofstream(dir_ + "/pic.PNG") << "x";
  // Surrounding spaces are trimmed, the upper-case extension still counts as a picture, and the
  // picture itself is returned.
  EXPECT_EQ(PrepareLocalFileIcon(" " + dir_ + "/pic.PNG "), dir_ + "/pic.PNG");
  EXPECT_EQ(PrepareLocalFileIcon(dir_ + "/none.png"), "");
  // 1 + 2048 + 4 = 2053 bytes, over the path limit.
  EXPECT_EQ(PrepareLocalFileIcon("/" + std::string(2048, 'a') + ".png"), "");
  EXPECT_EQ(PrepareLocalFileIcon("//srv/x.png"), "");
  const std::string b = Bundle("Icon.app", "Game");
  ASSERT_FALSE(bt::WriteIcns(b + "/Contents/Resources/AppIcon.icns", 1, 2, 3));
  const std::string icon = PrepareLocalFileIcon(b);
  EXPECT_TRUE(icon.starts_with(cache_ + "/")) << icon;
  EXPECT_EQ(PrepareLocalFileIcon(dir_ + "/none.app"), "");
}

}  // namespace
}  // namespace lumora::gamemgr
