/*
 * Runs the engine against a temporary directory tree, with real files, links and shell scripts as
 * hooks. The fixture builds an engine whose binary is an empty file and whose runtime folder is
 * empty, and each test adds the files its case needs. Stage produces downloads for Update, and the
 * checks then read the resulting tree. Tests that need known hardware replace the host's processor
 * count and memory for a scope.
 */
#include "emulator/orvex/engine.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/hostinfo/hostinfo.h"

namespace lumora::emulator::orvex {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so comparing with expected text also
// catches a missing file.
std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates missing parent folders, so tests can name deep paths directly.
void Write(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

// The execute bit is needed because the engine starts a hook through execve, not through a shell.
void WriteScript(const fs::path& p, const std::string& body) {
  Write(p, "#!/bin/sh\n" + body);
  ::chmod(p.c_str(), 0755);
}

// Each test gets its own root, so the order of tests does not matter. The engine is built but not
// initialised; tests that need Init call it themselves.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // literal pointer.
    char tmpl[] = "/tmp/lumora-orvex-engine-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // Not created here, so Init and Update have to make the folders they need.
    engine_root_ = root_ / "android_emulator";
    runtime_ = root_ / "runtime";
    fs::create_directories(runtime_);
    binary_ = root_ / "bin" / "orvex";
    // Init only checks that the path exists, so an empty file is enough.
    Write(binary_, "");
    // The engine takes the parent of the "avd" folder as its root, which is `engine_root_` here.
    engine_ = NewEngine(binary_.string(), runtime_.string(), (engine_root_ / "avd").string(),
                        EngineDirs{(root_ / "ipc").string(), (root_ / "logs").string()});
  }
  void TearDown() override { fs::remove_all(root_); }

  // A staged download holding one extracted folder with the bundle.
  fs::path Stage(const std::string& version, const std::string& hook_body = "") {
    // The outer folder gives Update the version, while the "extracted" folder inside it is the
    // payload.
    fs::path staged = root_ / "staging" / version;
    fs::path bundle = staged / "extracted" / "Lumora Emulator.app";
    fs::path rt = bundle / "Contents" / "Resources" / "runtime";
    fs::create_directories(rt);
    // The content names the version, so a test can tell which build `current` leads to.
    Write(bundle / "Contents" / "MacOS" / "orvex", "v" + version);
    if (!hook_body.empty()) WriteScript(rt / "hooks" / "lumora-pc-compat", hook_body);
    return staged;
  }

  std::vector<std::string> Versions() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(engine_root_ / "versions")) {
      out.push_back(e.path().filename().string());
    }
    // Directory iteration has no fixed order, so the names are sorted before comparison.
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path root_, engine_root_, runtime_, binary_;
  std::shared_ptr<OrvexEngine> engine_;
};

TEST(PatchConfigTest, SizesTheDeviceForTheHost) {
  // Covers a key with blanks around it and a longer key that merely starts like a known one. The
  // final line feed has to survive as well.
  const std::string tmpl = "hw.lcd=1\nhw.ramSize=2048\n hw.cpu.ncore =2\nhw.ramSizeX=1\n";
  {
    platform::hostinfo::ScopedHostFacts host(8, 20ull << 30);
    std::string out = PatchConfigForHost(tmpl);
    // 20 GiB is 20480 MB, a quarter of which is 5120, and half of 8 processors is 4.
    EXPECT_EQ(out, "hw.lcd=1\nhw.ramSize = 5120\nhw.cpu.ncore = 4\nhw.ramSizeX=1\n");
  }
  auto lines = [&](int cpus, std::optional<std::uint64_t> mem) {
    platform::hostinfo::ScopedHostFacts host(cpus, mem);
    return PatchConfigForHost("hw.ramSize = 1\nhw.cpu.ncore = 1");
  };
  // Both values fall below their ranges, 3072 MB and 3 processors, and are raised to the minimum.
  EXPECT_EQ(lines(6, 12ull << 30), "hw.ramSize = 4096\nhw.cpu.ncore = 4");
  // Here 16384 MB and 12 processors are both cut to the maximum.
  EXPECT_EQ(lines(24, 64ull << 30), "hw.ramSize = 8192\nhw.cpu.ncore = 8");
  // Unreadable memory takes the upper value, not the lower bound.
  EXPECT_EQ(lines(8, std::nullopt), "hw.ramSize = 8192\nhw.cpu.ncore = 4");
  // 6144 lies inside the range and is used unchanged, and 8 processors is exactly the upper limit.
  EXPECT_EQ(lines(16, 24ull << 30), "hw.ramSize = 6144\nhw.cpu.ncore = 8");
  platform::hostinfo::ScopedHostFacts host(8, 20ull << 30);
  // Hardware keys missing from the template are not added.
  EXPECT_EQ(PatchConfigForHost("a=b\n"), "a=b\n");
}

TEST_F(EngineTest, CreateInstanceWritesTheDeviceFiles) {
  Write(runtime_ / "avd_config.ini", "hw.ramSize=1\nhw.cpu.ncore=1\n");
  // The first property has no value, so the target must come from the second one.
  Write(runtime_ / "system-images" / "orvex-os" / "build.prop",
        "ro.build.version.sdk=\nro.system.build.version.sdk=34\n");
  ASSERT_FALSE(engine_->Init(""));
  platform::hostinfo::ScopedHostFacts host(8, 20ull << 30);
  // The name has no effect; the directory is named after the index.
  auto index = engine_->CreateInstance("ignored");
  ASSERT_TRUE(index.has_value()) << index.error().message();
  EXPECT_EQ(*index, 1);
  fs::path avd = engine_root_ / "avd" / "avd_1";
  EXPECT_EQ(Read(avd / "config.ini"), "hw.ramSize = 5120\nhw.cpu.ncore = 4\n");
  // 92 bytes is the length of the built-in user config, used because the runtime folder has no
  // template.
  EXPECT_EQ(Read(avd / "emulator-user.ini").size(), 92u);
  EXPECT_EQ(Read(avd / "avd.ini"),
            "avd.ini.encoding=UTF-8\npath=" + avd.string() + "\ntarget=android-34\n");
  EXPECT_EQ(*engine_->CreateInstance(""), 2);
  auto inst = engine_->GetInstance(1);
  ASSERT_TRUE(inst.has_value());
  EXPECT_EQ((*inst)->ID(), 1);
}

// One Init call covers the index count and both repairs, with one device that needs them and one
// that must stay untouched.
TEST_F(EngineTest, InitCountsAVDDirectoriesAndRepairsThem) {
  fs::path avd = engine_root_ / "avd";
  fs::create_directories(avd / "avd_1");
  fs::create_directories(avd / "avd_7");
  // The suffix is not a number, so this directory does not affect the next index.
  fs::create_directories(avd / "avd_x");
  // A plain file with a matching name; were it counted, the next index would be 10.
  Write(avd / "avd_9", "");
  // With the CRLF normalised this is exactly the single line that gets replaced by the default.
  Write(avd / "avd_1" / "emulator-user.ini", "window.scale = 0.666667\r\n");
  // The extra line makes this a different config, which must be kept.
  Write(avd / "avd_7" / "emulator-user.ini", "window.scale = 0.666667\nx=1\n");
  std::string wanted =
      "avd.ini.encoding=UTF-8\npath=" + (avd / "avd_7").string() + "\ntarget=android-30\n";
  // Differs from the wanted text only by blank lines and path.rel, so no rewrite may happen.
  Write(avd / "avd_7" / "avd.ini", "\n" + wanted + "path.rel=x\n\n");
  // The three lines are right but in another order, which does cause a rewrite. The target
  // android-30 comes from the file itself, as there is no build.prop.
  Write(avd / "avd_1" / "avd.ini",
        "target=android-30\navd.ini.encoding=UTF-8\npath=" + (avd / "avd_1").string() + "\n");
  ASSERT_FALSE(engine_->Init(""));
  // The highest numbered directory is avd_7.
  EXPECT_EQ(engine_->NextIndexForTesting(), 8);
  EXPECT_EQ(Read(avd / "avd_1" / "emulator-user.ini").size(), 92u);
  EXPECT_EQ(Read(avd / "avd_7" / "emulator-user.ini"), "window.scale = 0.666667\nx=1\n");
  EXPECT_EQ(Read(avd / "avd_7" / "avd.ini"), "\n" + wanted + "path.rel=x\n\n");
  EXPECT_EQ(Read(avd / "avd_1" / "avd.ini"),
            "avd.ini.encoding=UTF-8\npath=" + (avd / "avd_1").string() + "\ntarget=android-30\n");
}

TEST_F(EngineTest, InitWithoutBinaryFails) {
  fs::remove(binary_);
  Error err = engine_->Init("");
  ASSERT_TRUE(err);
  // Only the start is compared, because the system's own error text follows it.
  EXPECT_EQ(err.message().rfind("orvex binary not found: " + binary_.string() + ": ", 0), 0u)
      << err.message();
}

TEST_F(EngineTest, InitMovesTheOlderLayout) {
  fs::create_directories(engine_root_ / "state" / "avd" / "avd_3");
  ASSERT_FALSE(engine_->Init(""));
  EXPECT_TRUE(fs::is_directory(engine_root_ / "avd" / "avd_3"));
  EXPECT_FALSE(fs::exists(engine_root_ / "state" / "avd" / "avd_3"));
  // An index of 4 shows that the older folder was moved in before the directories were counted.
  EXPECT_EQ(engine_->NextIndexForTesting(), 4);
}

TEST_F(EngineTest, UpdateInstallsTheInnerFolderAndPointsCurrentAtIt) {
  // Stands for an older version, which the cleanup at the end of Update must remove.
  Write(engine_root_ / "versions" / "old" / "x", "");
  fs::path staged = Stage("105");
  ASSERT_FALSE(engine_->Update(staged.string()));
  EXPECT_EQ(Versions(), std::vector<std::string>{"105"});
  // The link target is relative to the engine root.
  EXPECT_EQ(fs::read_symlink(engine_root_ / "current"), fs::path("versions/105"));
  EXPECT_EQ(Read(engine_root_ / "current" / "Lumora Emulator.app" / "Contents" / "MacOS" / "orvex"),
            "v105");
  EXPECT_TRUE(fs::is_directory(engine_root_ / "versions" / "105" / "Lumora Emulator.app" /
                               "Contents" / "Resources" / "runtime" / "platforms"));
  // The payload was the inner folder, so the outer one has to be removed separately.
  EXPECT_FALSE(fs::exists(staged));
}

TEST_F(EngineTest, UpdateOfABundleDirectoryInstallsItAsItIs) {
  fs::path staged = root_ / "staging" / "7";
  // The bundle lies directly in the staged folder, so that whole folder is the payload. The three
  // entries added below must not change this decision.
  fs::create_directories(staged / "Lumora Emulator.app");
  Write(staged / ".DS_Store", "");
  fs::create_directories(staged / "__MACOSX");
  Write(staged / "._x", "");
  ASSERT_FALSE(engine_->Update(staged.string()));
  EXPECT_TRUE(fs::is_directory(engine_root_ / "versions" / "7" / "Lumora Emulator.app"));
  // The ignored entry was still moved, because the directory was renamed as a whole.
  EXPECT_TRUE(fs::exists(engine_root_ / "versions" / "7" / ".DS_Store"));
}

TEST_F(EngineTest, FailingHookKeepsTheCurrentVersion) {
  ASSERT_FALSE(engine_->Update(Stage("100").string()));
  // The hook runs after version 101 is in place, so its failure exercises the rollback. The
  // message must carry both the exit status and what the script printed.
  Error err = engine_->Update(Stage("101", "echo boom\nexit 1\n").string());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("compat hook failed: ", 0), 0u) << err.message();
  EXPECT_NE(err.message().find("exit status 1"), std::string::npos) << err.message();
  EXPECT_NE(err.message().find("boom"), std::string::npos) << err.message();
  EXPECT_EQ(fs::read_symlink(engine_root_ / "current"), fs::path("versions/100"));
  // The rejected version's directory is gone again, and no temporary or backup name is left.
  EXPECT_EQ(Versions(), std::vector<std::string>{"100"});
}

// The hook gets the back end's environment (proxies included), less the log
// service's credentials, then its seven variables.
TEST_F(EngineTest, HookGetsItsVariablesAndNoSecrets) {
  ::setenv("LUMORA_SLS_PROD_ACCESS_KEY_SECRET", "s3cret", 1);
  ::setenv("LUMORA_PROXY", "http://proxy", 1);
  ::setenv("https_proxy", "http://proxy", 1);
  // The script writes its environment to this file outside the engine root, where the test can
  // read it after the update.
  fs::path out = root_ / "hook.env";
  // Installs a version first, so that the next update has an old one to report.
  ASSERT_FALSE(engine_->Update(Stage("200").string()));
  // The empty old code makes the engine fall back to "200", the name taken from the `current`
  // link.
  engine_->SetCompatHookVersionCodes("", "201");
  ASSERT_FALSE(engine_->Update(Stage("201", "env > '" + out.string() + "'\n").string()));
  ::unsetenv("LUMORA_SLS_PROD_ACCESS_KEY_SECRET");
  ::unsetenv("LUMORA_PROXY");
  ::unsetenv("https_proxy");
  std::string env = Read(out);
  // The line feed in the searched text makes sure the value ends there.
  EXPECT_NE(env.find("LUMORA_EMULATOR_ACTION=update\n"), std::string::npos) << env;
  EXPECT_NE(env.find("LUMORA_EMULATOR_OLD_VERSION_CODE=200\n"), std::string::npos) << env;
  EXPECT_NE(env.find("LUMORA_EMULATOR_NEW_VERSION_CODE=201\n"), std::string::npos) << env;
  EXPECT_NE(env.find("LUMORA_EMULATOR_STATE_ROOT=" + engine_root_.string() + "\n"),
            std::string::npos);
  EXPECT_NE(env.find("LUMORA_EMULATOR_AVD_ROOT=" + (engine_root_ / "avd").string() + "\n"),
            std::string::npos);
  EXPECT_NE(env.find("LUMORA_EMULATOR_OLD_BUNDLE_PATH=" +
                     (engine_root_ / "versions" / "200" / "Lumora Emulator.app").string()),
            std::string::npos)
      << env;
  // The hook sees the final path, not a temporary one, since the new version is already in its
  // place when it runs.
  EXPECT_NE(env.find("LUMORA_EMULATOR_NEW_BUNDLE_PATH=" +
                     (engine_root_ / "versions" / "201" / "Lumora Emulator.app").string()),
            std::string::npos)
      << env;
  EXPECT_EQ(env.find("s3cret"), std::string::npos);
  EXPECT_NE(env.find("LUMORA_PROXY=http://proxy\n"), std::string::npos) << env;
  EXPECT_NE(env.find("https_proxy=http://proxy\n"), std::string::npos) << env;
  EXPECT_EQ(Versions(), std::vector<std::string>{"201"});
}

TEST_F(EngineTest, HookThatIsALinkDoesNotRun) {
  fs::path marker = root_ / "ran";
  // A working script outside the version directory; the marker file would show that it ran.
  WriteScript(root_ / "outside.sh", "touch '" + marker.string() + "'\n");
  fs::path staged = Stage("300");
  fs::path hooks =
      staged / "extracted" / "Lumora Emulator.app" / "Contents" / "Resources" / "runtime" / "hooks";
  fs::create_directories(hooks);
  fs::create_symlink(root_ / "outside.sh", hooks / "lumora-pc-compat");
  Error err = engine_->Update(staged.string());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("compat hook failed: ", 0), 0u) << err.message();
  EXPECT_FALSE(fs::exists(marker));
  // The link is created only after the hook step, so a refused first install leaves none.
  EXPECT_FALSE(fs::exists(engine_root_ / "current"));
}

TEST_F(EngineTest, DisabledHookDoesNotRun) {
  engine_->SetCompatHookEnabled(false);
  // This hook would fail the update if it ran, so success proves that it was skipped.
  ASSERT_FALSE(engine_->Update(Stage("400", "exit 1\n").string()));
  EXPECT_EQ(fs::read_symlink(engine_root_ / "current"), fs::path("versions/400"));
}

TEST_F(EngineTest, HookPastItsLimitIsKilled) {
  engine_->SetHookLimitForTesting(std::chrono::milliseconds(300));
  // exec makes the sleep take over the hook's own process. It prints nothing, so the limit has to
  // end the wait.
  Error err = engine_->Update(Stage("500", "exec sleep 60\n").string());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("compat hook timed out: ", 0), 0u) << err.message();
  EXPECT_FALSE(fs::exists(engine_root_ / "current"));
}

TEST_F(EngineTest, HookThatLeavesAProcessBehindStillFinishes) {
  // The background sleep keeps the output open; it ends with the hook's group.
  ASSERT_FALSE(engine_->Update(Stage("510", "sleep 600 &\necho started\nexit 0\n").string()));
  // Once the shell has exited, the engine kills its group, the output closes, and the exit status
  // 0 lets the update succeed.
  EXPECT_EQ(fs::read_symlink(engine_root_ / "current"), fs::path("versions/510"));
}

TEST_F(EngineTest, UpdateRejectsAnEmptyName) {
  // The root path has no last component to serve as a version.
  EXPECT_EQ(engine_->Update("/").message(), "invalid runtime version directory");
  EXPECT_EQ(engine_->Install().message(), "orvex install requires a staged runtime directory");
}

TEST_F(EngineTest, DeleteAndGetOfMissingInstances) {
  ASSERT_FALSE(engine_->Init(""));
  EXPECT_EQ(engine_->DeleteInstance(5).message(), "instance 5 not found");
  EXPECT_EQ(engine_->GetInstance(5).error().message(), "instance 5 not found");
  // The directory is made by hand, so the engine has no registered object for it yet.
  fs::create_directories(engine_root_ / "avd" / "avd_5");
  auto a = engine_->GetInstance(5);
  auto b = engine_->GetInstance(5);
  ASSERT_TRUE(a.has_value() && b.has_value());
  // The second call must return the registered object instead of building another.
  EXPECT_EQ(a->get(), b->get());
  // GetInstance writes this file before it builds the object.
  EXPECT_TRUE(fs::exists(engine_root_ / "avd" / "avd_5" / "avd.ini"));
  EXPECT_FALSE(engine_->DeleteInstance(5));
  EXPECT_FALSE(fs::exists(engine_root_ / "avd" / "avd_5"));
}

TEST_F(EngineTest, UninstallRemovesTheEngineRoot) {
  ASSERT_FALSE(engine_->Update(Stage("600").string()));
  ASSERT_FALSE(engine_->Uninstall());
  // The root itself must be gone, not just the versions inside it.
  EXPECT_FALSE(fs::exists(engine_root_));
}

}  // namespace
}  // namespace lumora::emulator::orvex
