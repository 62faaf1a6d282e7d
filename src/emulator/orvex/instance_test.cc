/*
 * Runs Orvex emulator instances through start, shutdown, crash and force close, with a fake
 * emulator program standing in for the real one. A fixture test writes directives to the fake's
 * script file before the Start they steer, then compares the files the fake leaves in the AVD
 * directory with what the instance returns and reports. Events are counted by a handler shared
 * with the instance, and tests wait on those counts because events arrive on other threads. The
 * helper tests call internal functions directly and start no emulator. An Error that converts to
 * true holds a failure, so ASSERT_FALSE around a call means that the call must succeed.
 */
#include "emulator/orvex/internal/instance.h"

#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "emulator/orvex/engine.h"
#include "testing/log_capture/log_capture.h"

namespace lumora::emulator::orvex {
namespace {

namespace fs = std::filesystem;
using internal::OrvexInstance;
using namespace std::chrono_literals;

// A file that is missing or can't be opened gives an empty string, not a failure. Tests rely on
// this when they poll for a file that appears later and when they check that a process has no
// /proc entry left.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Splits the layout used for argv and environment blocks, where a NUL ends each entry. "a\0b\0"
// gives {"a", "b"}: after the last NUL pos equals the size, so no empty entry is added at the end.
// Empty entries in the middle are kept, and a last piece without a NUL is still returned.
std::vector<std::string> SplitNul(const std::string& s) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t end = s.find('\0', pos);
    if (end == std::string::npos) end = s.size();
    out.push_back(s.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

// A pid that was ours and is gone: a child started and reaped here.
pid_t DeadPid() {
  pid_t pid = ::fork();
  // _exit leaves the child without running the exit handlers or flushing the stdio buffers it
  // copied from the test process, which could otherwise print test output twice.
  if (pid == 0) _exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// A step run once by the next fork of the thread that made it, in that thread
// just before the fork (the prepare step of pthread_atfork). It must not
// allocate: the fork may hold the allocator's locks.
class BeforeNextFork {
 public:
  // The object is armed last, once the step and the thread id are in place, because a fork on
  // another thread may run Prepare as soon as armed_ points here.
  explicit BeforeNextFork(std::function<void()> step)
      : step_(std::move(step)), thread_(std::this_thread::get_id()) {
    // A pthread_atfork handler can't be removed again, so it is registered once per process and
    // finds the current object through armed_. Registering it for each object would pile up
    // handlers.
    static std::once_flag once;
    std::call_once(once, [] { ::pthread_atfork(&BeforeNextFork::Prepare, nullptr, nullptr); });
    armed_.store(this);
  }
  // Disarms this object if its fork never came, so that a later fork doesn't call into a destroyed
  // object. The exchange leaves armed_ alone when it is already null or points to a newer object.
  // It needs the local copy because a failed exchange writes the value it found into its first
  // argument.
  ~BeforeNextFork() {
    BeforeNextFork* self = this;
    armed_.compare_exchange_strong(self, nullptr);
  }
  bool Ran() const { return ran_.load(); }

 private:
  // Runs in whichever thread forks. A fork by another thread returns early and leaves the step
  // armed for its own thread.
  static void Prepare() {
    BeforeNextFork* h = armed_.load();
    if (!h || h->thread_ != std::this_thread::get_id()) return;
    // Taking the pointer out before the step runs is what limits it to one run: a second fork,
    // even one made by the step itself, finds null.
    if (!armed_.compare_exchange_strong(h, nullptr)) return;
    h->ran_ = true;
    h->step_();
  }
  // One slot for the whole process: arming a second object replaces the first, whose step then
  // never runs.
  static inline std::atomic<BeforeNextFork*> armed_{nullptr};
  std::function<void()> step_;
  std::thread::id thread_;
  std::atomic<bool> ran_{false};
};

// Counts events under a text key built from the event name and its arguments, such as
// "launched:com.x" or "connector:login:payload". The callbacks with empty bodies leave no trace,
// so waiting for one of those events would run into the time limit.
class Recorder final : public EventHandler {
 public:
  void OnAppCrashed(const std::string&) override {}
  void OnAppInstallFinished(const std::string&, const Error&) override { Bump("install"); }
  void OnAppInstallProgress(const std::string&, int) override {}
  void OnAppLaunchError(const std::string&, const Error&) override {}
  void OnAppLaunched(const std::string& p) override { Bump("launched:" + p); }
  void OnAppStopped(const std::string&) override {}
  void OnConnectorEvent(const std::string& a, const std::string& d) override {
    Bump("connector:" + a + ":" + d);
  }
  void OnInstanceCrashed() override { Bump("crashed"); }
  void OnInstanceShutdown() override { Bump("shutdown"); }
  void OnKeymappingSelectionChanged(const std::string& p, const Selection& s) override {
    Bump("selection:" + p + ":" + s.mode + ":" + s.scheme_id);
  }
  void OnLaunchProgress(int) override {}
  void OnWindowCloseRequested() override { Bump("close"); }

  // Gives the count at this moment without waiting. An event that hasn't happened reads as 0,
  // since the map lookup creates a zero entry. To show that an event did not happen, call this
  // after waiting for a later one.
  int Count(const std::string& what) {
    std::lock_guard lock(mu_);
    return counts_[what];
  }
  // Returns true as soon as the total reaches n, or false after 60 seconds. Counts are never
  // reset, so n is the total since the handler was made, not the number of new events.
  bool WaitFor(const std::string& what, int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [&] { return counts_[what] >= n; });
  }

 private:
  void Bump(const std::string& what) {
    std::lock_guard lock(mu_);
    ++counts_[what];
    cv_.notify_all();
  }
  // Guards counts_, which the callbacks change while the test thread reads it or sleeps in
  // WaitFor.
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int> counts_;
};

class InstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X characters, so this must be a writable array
    // and not a pointer to a literal. Each test thus gets its own root directory.
    char tmpl[] = "/tmp/lumora-orvex-inst-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "runtime");
    engine_ =
        NewEngine(LUMORA_FAKE_ORVEX, (root_ / "runtime").string(), (root_ / "emu" / "avd").string(),
                  EngineDirs{(root_ / "ipc").string(), (root_ / "logs").string()});
    ASSERT_FALSE(engine_->Init(""));
    auto index = engine_->CreateInstance("");
    ASSERT_TRUE(index.has_value());
    auto inst = engine_->GetInstance(*index);
    ASSERT_TRUE(inst.has_value());
    // The cast to the concrete class gives the tests its own methods, such as
    // SetShutdownLimitForTesting and ProcessIDForTesting.
    inst_ = std::dynamic_pointer_cast<OrvexInstance>(*inst);
    ASSERT_TRUE(inst_);
    // The path assumes that the first instance created gets index 1. Scripts are written here and
    // the fake's output files are read from here, so a different numbering would break the tests
    // that use them.
    avd_ = root_ / "emu" / "avd" / "avd_1";
    handler_ = std::make_shared<Recorder>();
    inst_->SetEventHandler(handler_);
  }
  void TearDown() override {
    // inst_ is null when an assertion in SetUp failed early. The emulator is stopped before its
    // directory is removed, so that it isn't still working in a tree that is being deleted.
    if (inst_) inst_->ForceStop();
    // The hook belongs to the class and not to one instance, so it would stay set for the
    // following tests if it weren't cleared here.
    OrvexInstance::SetForceKillFunctionForTesting(nullptr);
    fs::remove_all(root_);
  }
  // Replaces the whole script, one key=value directive per line. Directives from an earlier call
  // are gone, which is why Script("") returns the fake to its plain behaviour before a restart.
  void Script(const std::string& text) {
    std::ofstream out(avd_ / "fake_orvex.script", std::ios::trunc);
    out << text;
  }
  // Reads the calls the fake has recorded, one per line in order. When no file exists yet the
  // result is empty, the same as for no calls.
  std::vector<std::string> Calls() {
    std::vector<std::string> out;
    std::ifstream in(avd_ / "fake_orvex.calls");
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
  }

  fs::path root_, avd_;
  std::shared_ptr<OrvexEngine> engine_;
  std::shared_ptr<OrvexInstance> inst_;
  std::shared_ptr<Recorder> handler_;
};

TEST(InstanceHelpersTest, CommandLineAndFilter) {
  internal::InstanceConfig c{1, "avd_1", "/e/avd/avd_1", "/b/orvex", "/rt", "/ipc", "/logs"};
  auto warn = internal::DefaultStartArgs(c, logging::Level::kWarn);
  EXPECT_EQ(std::count(warn.begin(), warn.end(), "-verbose"), 0);
  EXPECT_NE(std::find(warn.begin(), warn.end(), "*:W"), warn.end());
  auto debug = internal::DefaultStartArgs(c, logging::Level::kDebug);
  // Checks the position too: -verbose must be the seventh argument, not merely present somewhere.
  EXPECT_EQ(debug[6], "-verbose");
  EXPECT_EQ(internal::DefaultLogcatFilter(logging::Level::kError), "*:E");
  EXPECT_EQ(internal::DefaultLogcatFilter(logging::Level::kInfo), "*:I");
}

// The back end's environment in its order, less the variables set anew and
// the log service's credentials, then the emulator's own.
TEST(InstanceHelpersTest, EnvironmentIsOursLessTheEmulatorsOwnAndTheLogCredentials) {
  internal::InstanceConfig c{1, "avd_1", "/e/avd/avd_1", "/b/orvex", "/rt", "/ipc", "/logs"};
  // Of the 18 variables passed in, five are kept in their order, seven are set anew and six
  // vanish: the two log service credentials, the three QT_ plugin paths and ORVEX_APP_ICON.
  // LUMORA_PROXY stays, so the LUMORA_ prefix alone is no reason to drop a variable.
  auto env = internal::DefaultStartEnv(
      c,
      {"HOME=/h", "PATH=/bin", "ANDROID_HOME=/old", "ANDROID_EMULATOR_FEATURES=Foo",
       "LUMORA_SLS_PROD_ACCESS_KEY_ID=k", "LUMORA_SLS_RND_SECURITY_TOKEN=t", "LUMORA_PROXY=p",
       "http_proxy=x", "QT_PLUGIN_PATH=/q", "ORVEX_APP_ICON=/i", "MVK_CONFIG_RESUME_LOST_DEVICE=0",
       "LC_ALL=C", "ANDROID_SDK_ROOT=/s", "ANDROID_AVD_HOME=/a", "ANDROID_EMULATOR_LAUNCHER_DIR=/l",
       "QT_QPA_PLATFORM_PLUGIN_PATH=/p", "QT_QPA_PLATFORMTHEME_PLUGIN_PATH=/t",
       "ORVEX_APP_NAME=old"},
      "Title", "");
  // Whole vectors are compared, so order counts and a variable listed twice would fail.
  // ANDROID_AVD_HOME is the parent of the AVD directory: /e/avd/avd_1 gives /e/avd. The inherited
  // feature list is extended and not replaced, so Foo comes first, followed by the switched-off
  // features.
  std::vector<std::string> want = {
      "HOME=/h",
      "PATH=/bin",
      "LUMORA_PROXY=p",
      "http_proxy=x",
      "LC_ALL=C",
      "ANDROID_SDK_ROOT=/rt",
      "ANDROID_HOME=/rt",
      "ANDROID_AVD_HOME=/e/avd",
      "ANDROID_EMULATOR_LAUNCHER_DIR=/rt",
      "ANDROID_EMULATOR_FEATURES=Foo,-WiFiPacketStream,-Uwb,-BluetoothEmulation",
      "MVK_CONFIG_RESUME_LOST_DEVICE=1",
      "ORVEX_APP_NAME=Title"};
  EXPECT_EQ(env, want);
}

TEST(InstanceHelpersTest, PackageNames) {
  EXPECT_EQ(internal::ValidatePackageName("").message(), "empty package name");
  EXPECT_EQ(internal::ValidatePackageName("com.a-b").message(),
            "invalid character '-' in package name \"com.a-b\"");
  // The quote appears bare between the single quotes but with a backslash inside the quoted
  // package name, so the name can still be read unambiguously.
  EXPECT_EQ(internal::ValidatePackageName("a\"b").message(),
            "invalid character '\"' in package name \"a\\\"b\"");
  // Digits, underscores, dots and capital letters are all accepted.
  EXPECT_FALSE(internal::ValidatePackageName("com.x_1.Y"));
}

TEST(InstanceHelpersTest, LockStates) {
  char tmpl[] = "/tmp/lumora-orvex-lock-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  fs::path dir = tmpl;
  // Writes the lock file afresh and returns the state read from it. The close comes first so that
  // the content has left the stream's buffer before it is read back.
  auto lock = [&](const std::string& content) {
    std::ofstream out(dir / "hardware-qemu.ini.lock", std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    return internal::AVDWriteLockState(dir.string());
  };
  EXPECT_EQ(internal::AVDWriteLockState(dir.string()), "lock_missing");
  pid_t dead = DeadPid();
  // A well-formed lock is a decimal pid followed by one NUL. The same pid without the NUL counts
  // as an unknown format, even though its owner is just as dead.
  EXPECT_EQ(lock(std::to_string(dead) + std::string(1, '\0')), "owner_absent");
  EXPECT_EQ(lock(std::to_string(dead)), "lock_format_unknown");
  EXPECT_EQ(lock("0" + std::string(1, '\0')), "lock_format_unknown");
  // 2147483648 is one more than the largest signed 32-bit value, so it can't be a pid. The twenty
  // ones below, about 1.1e19, exceed even the signed 64-bit range of about 9.2e18 and must be
  // refused instead of wrapping to some other pid.
  EXPECT_EQ(lock("2147483648" + std::string(1, '\0')), "lock_format_unknown");
  EXPECT_EQ(lock(std::string(20, '1') + std::string(1, '\0')), "lock_format_unknown");
  // Our own process started before the lock was written.
  EXPECT_EQ(lock(std::to_string(::getpid()) + std::string(1, '\0')), "owner_running");
  pid_t zombie = ::fork();
  if (zombie == 0) _exit(0);
  // The child is a zombie once its exit can be seen without reaping it.
  siginfo_t info{};
  ::waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT);
  // An exited child that nobody has reaped still holds its pid, so it must be told apart from an
  // absent owner. The child is reaped after this check and not before.
  EXPECT_EQ(lock(std::to_string(zombie) + std::string(1, '\0')), "owner_exited_unreaped");
  ::waitpid(zombie, nullptr, 0);
  // The regular file has to go first, because creating a symlink fails when the name is taken.
  fs::remove(dir / "hardware-qemu.ini.lock");
  fs::create_symlink("/etc/hostname", dir / "hardware-qemu.ini.lock");
  // A symlink in place of the lock must be reported as a failed open and not have its target
  // parsed as a lock.
  EXPECT_EQ(internal::AVDWriteLockState(dir.string()), "lock_open_failed");
  fs::remove_all(dir);
}

TEST_F(InstanceTest, StartsTheEmulatorWithItsCommandLineEnvironmentAndLogs) {
  ::setenv("ANDROID_EMULATOR_FEATURES", "Foo", 1);
  ::setenv("LUMORA_SLS_PROD_ACCESS_KEY_SECRET", "s3cret", 1);
  ::setenv("ANDROID_HOME", "/nowhere", 1);
  ::setenv("https_proxy", "http://127.0.0.1:3128", 1);
  // Declared outside the capture's block so that the variables set above can be removed again
  // before the first assertion. A failed ASSERT returns from the test at once and would leave them
  // set for later tests.
  Error err;
  {
    // The level during Start shows up in the command line checked below: kWarn gives the logcat
    // filter "*:W" and no -verbose.
    log_capture::ScopedCapture capture("", logging::Level::kWarn);
    err = inst_->Start(Context::Background());
  }
  ::unsetenv("ANDROID_EMULATOR_FEATURES");
  ::unsetenv("LUMORA_SLS_PROD_ACCESS_KEY_SECRET");
  ::unsetenv("ANDROID_HOME");
  ::unsetenv("https_proxy");
  ASSERT_FALSE(err) << err.message();
  // An ordinary child of this process, in its process group.
  const pid_t emulator = std::stoi(ReadFile(avd_ / "fake_orvex.pid"));
  EXPECT_EQ(::getpgid(emulator), ::getpgrp());
  EXPECT_EQ(inst_->Phase(), InstancePhase::kRunning);
  // 10000 is the value of a finished start; the hook test below sees 0 when the process has just
  // been started.
  EXPECT_EQ(inst_->LaunchProgress(), 10000);

  auto argv = SplitNul(ReadFile(avd_ / "fake_orvex.argv"));
  std::string ipc = (root_ / "ipc").string();
  // An option counts when its value is the very next argument. Writing the bound as i + 1 < size
  // also handles an empty list, where size - 1 would wrap around to a huge number.
  auto has_pair = [&](const std::string& a, const std::string& b) {
    for (std::size_t i = 0; i + 1 < argv.size(); ++i) {
      if (argv[i] == a && argv[i + 1] == b) return true;
    }
    return false;
  };
  EXPECT_TRUE(has_pair("-avd", "avd_1"));
  EXPECT_TRUE(has_pair("-orvex-grpc-sock", ipc + "/orvex_1_grpc.sock"));
  EXPECT_TRUE(has_pair("-logcat", "*:W"));
  EXPECT_EQ(std::count(argv.begin(), argv.end(), "-verbose"), 0);
  // The last seven arguments must be exactly these, in this order.
  std::vector<std::string> tail(argv.end() - 7, argv.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"-no-snapshot", "-gpu", "host", "-feature",
                                            "GuestAngle", "-no-toolbar", "-qt-hide-window"}));
  auto env = SplitNul(ReadFile(avd_ / "fake_orvex.env"));
  EXPECT_NE(std::find(env.begin(), env.end(),
                      "ANDROID_EMULATOR_FEATURES=Foo,-WiFiPacketStream,-Uwb,-BluetoothEmulation"),
            env.end());
  EXPECT_NE(std::find(env.begin(), env.end(), "https_proxy=http://127.0.0.1:3128"), env.end());
  // Two entries with the same name would leave it to the reader which one wins, so the inherited
  // /nowhere must be replaced and not merely followed by a second entry.
  int android_home = 0;
  for (const auto& e : env) {
    EXPECT_EQ(e.find("s3cret"), std::string::npos);
    // rfind with start position 0 can match nowhere but at the beginning, so a result of 0 means
    // "starts with". The error message checks in later tests use the same form.
    if (e.rfind("ANDROID_HOME=", 0) == 0) ++android_home;
  }
  EXPECT_EQ(android_home, 1);
  fs::path logs = root_ / "logs" / "orvex" / "avd_1";
  EXPECT_TRUE(fs::is_regular_file(logs / "orvex_output.log"));
  EXPECT_TRUE(fs::is_regular_file(logs / "guest-serial.log"));
  EXPECT_TRUE(fs::is_regular_file(logs / "guest-logcat.log"));
  EXPECT_NE(ReadFile(logs / "orvex_output.log").find("fake orvex: starting"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(ipc.c_str(), &st), 0);
  // The socket directory must be open to its owner alone, with no group or other permissions.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A second start of a running instance succeeds at once.
  EXPECT_FALSE(inst_->Start(Context::Background()));

  ASSERT_FALSE(inst_->Shutdown(Context::Background()));
  EXPECT_EQ(inst_->Phase(), InstancePhase::kNotRunning);
  EXPECT_TRUE(handler_->WaitFor("shutdown", 1));
  // The process also ends in a requested shutdown, but that end must not be counted as a crash.
  // The check follows the wait for the shutdown event.
  EXPECT_EQ(handler_->Count("crashed"), 0);
}

TEST_F(InstanceTest, AppOperations) {
  Script("pm_list=package:com.game.beta\\n\n");
  ASSERT_FALSE(inst_->Start(Context::Background()));
  EXPECT_EQ(inst_->LaunchApp(Context::Background(), "com.a-b").message(),
            "invalid character '-' in package name \"com.a-b\"");
  // The bad name must be refused before anything is sent to the emulator, so the fake has recorded
  // no call yet.
  EXPECT_TRUE(Calls().empty());
  ASSERT_FALSE(inst_->LaunchApp(Context::Background(), "com.x"));
  EXPECT_EQ(Calls(), (std::vector<std::string>{
                         "ExecShell 30000 monkey -p com.x -c android.intent.category.LAUNCHER 1"}));
  EXPECT_EQ(inst_->InstallApp(Context::Background(), "rel.apk").message(),
            "apk path must be absolute: rel.apk");
  // An install refused for its path never begins: no finished event is sent and the progress stays
  // at 0.
  EXPECT_EQ(handler_->Count("install"), 0);
  EXPECT_EQ(inst_->InstallProgress(), 0);
  AppState state;
  ASSERT_FALSE(inst_->GetAppState(Context::Background(), "com.game", &state));
  // com.game is a prefix of the installed com.game.beta, so this fails if the package list is
  // searched for a substring and not for whole names.
  EXPECT_EQ(state, kAppNotInstalled);
  ASSERT_FALSE(inst_->GetAppState(Context::Background(), "com.game.beta", &state));
  EXPECT_EQ(state, kAppStopped);
  auto apps = inst_->GetInstalledApps(Context::Background());
  ASSERT_TRUE(apps.has_value());
  ASSERT_EQ(apps->size(), 1u);
  EXPECT_EQ((*apps)[0].package_name, "com.game.beta");
  EXPECT_EQ(inst_->SetKeymapping(Context::Background(), "{}").message(),
            "legacy SetKeymapping(JSON) is deprecated, use SetKeymappingSet");
}

TEST_F(InstanceTest, SameAVDFailureLogsTheLockState) {
  pid_t dead = DeadPid();
  // Both passes use the same dead pid and differ in the NUL at the end of the lock: with it the
  // state is owner_absent, without it lock_format_unknown. The second pass also shows that a
  // failed start leaves the instance able to start again.
  for (bool nul : {true, false}) {
    Script("exit_early=1\nexit_output=Running multiple emulators with the same AVD\nlock=" +
           std::to_string(dead) + "\nlock_nul=" + (nul ? "1" : "0") + "\n");
    log_capture::ScopedCapture capture("orvex", logging::Level::kInfo);
    Error err = inst_->Start(Context::Background());
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message().rfind("wait for socket failed: ORVEX process exited: ", 0), 0u)
        << err.message();
    EXPECT_EQ(inst_->Phase(), InstancePhase::kNotRunning);
    int warnings = 0;
    for (const auto& r : capture->Records()) {
      if (r.message != "AVD write lock acquisition failed") continue;
      ++warnings;
      EXPECT_EQ(r.level, logging::Level::kWarn);
      EXPECT_EQ(r.name, "orvex.Start");
      auto it = r.fields.find("lock_state_after_exit");
      ASSERT_NE(it, r.fields.end());
      EXPECT_EQ(std::get<std::string>(it->second), nul ? "owner_absent" : "lock_format_unknown");
    }
    // Each failed start logs the warning exactly once. Without this count, a missing warning would
    // pass, because the checks in the loop would never run.
    EXPECT_EQ(warnings, 1);
  }
}

TEST_F(InstanceTest, ExitWithStatusZeroBeforeTheSocket) {
  // An early exit with status 0 is still a failed start. Its message names the exit code, unlike
  // the "process exited: " text that the test above expects for exit_early=1.
  Script("exit_early=0\n");
  Error err = inst_->Start(Context::Background());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "wait for socket failed: ORVEX process exited unexpectedly (exit code 0)");
  EXPECT_EQ(inst_->Phase(), InstancePhase::kNotRunning);
}

TEST_F(InstanceTest, IgnoredShutdownIsKilledAtTheLimit) {
  Script("ignore_shutdown=1\n");
  ASSERT_FALSE(inst_->Start(Context::Background()));
  // Cuts the wait for a voluntary exit to 300 ms, after which the emulator is killed. Shutdown
  // still returns success, and the kill is reported as a shutdown and not as a crash.
  inst_->SetShutdownLimitForTesting(300ms);
  EXPECT_FALSE(inst_->Shutdown(Context::Background()));
  EXPECT_EQ(inst_->Phase(), InstancePhase::kNotRunning);
  EXPECT_TRUE(handler_->WaitFor("shutdown", 1));
  EXPECT_EQ(handler_->Count("crashed"), 0);
}

TEST_F(InstanceTest, CrashGivesOneCrashEvent) {
  Script("crash_on=crash\n");
  ASSERT_FALSE(inst_->Start(Context::Background()));
  ShellResult out;
  EXPECT_TRUE(inst_->ExecShell(Context::Background(), "crash", &out));
  // The command never returned a status because the emulator died while running it, so the exit
  // code is -1 next to the error.
  EXPECT_EQ(out.exit_code, -1);
  ASSERT_TRUE(handler_->WaitFor("crashed", 1));
  // The phase follows the exit handling, which ran before the event.
  EXPECT_EQ(inst_->Phase(), InstancePhase::kNotRunning);
  EXPECT_EQ(inst_->ExecShell(Context::Background(), "true", &out).message(),
            "instance not connected");
  // Start again and shut down: only the one crash was reported.
  Script("");
  ASSERT_FALSE(inst_->Start(Context::Background()));
  ASSERT_FALSE(inst_->Shutdown(Context::Background()));
  ASSERT_TRUE(handler_->WaitFor("shutdown", 1));
  // The handler has counted since SetUp, so a total of 1 after the second run shows that the
  // ordinary shutdown added no crash.
  EXPECT_EQ(handler_->Count("crashed"), 1);
}

// The costs of the socket and boot waits are written in the duration form
// ("250.5ms", "1.2s"), never as "0.250s".
TEST_F(InstanceTest, StartCostsAreDurationTexts) {
  std::vector<std::string> costs;
  {
    log_capture::ScopedCapture capture("orvex", logging::Level::kInfo);
    ASSERT_FALSE(inst_->Start(Context::Background()));
    for (const auto& r : capture->Records()) {
      if (r.message != "waitForSocket done" && r.message != "waitForBoot done") continue;
      auto it = r.fields.find("cost");
      if (it != r.fields.end()) costs.push_back(std::get<std::string>(it->second));
    }
  }
  // One text from each of the two waits. The check also keeps the loop below from passing on an
  // empty list.
  ASSERT_EQ(costs.size(), 2u);
  for (const std::string& cost : costs) {
    EXPECT_TRUE(std::regex_match(cost, std::regex(R"(([0-9]+h)?([0-9]+m)?[0-9.]+(ns|µs|ms|s))")))
        << cost;
    // The first pattern would accept "0.250s" as digits and dots followed by s, so that form has
    // to be ruled out separately.
    EXPECT_FALSE(std::regex_match(cost, std::regex(R"(0\.[0-9]+s)"))) << cost;
  }
  inst_->ForceStop();
}

// A stop kills the emulator process alone: a helper it started lives on.
TEST_F(InstanceTest, StopKillsTheEmulatorAlone) {
  Script("helper=1\n");
  ASSERT_FALSE(inst_->Start(Context::Background()));
  const pid_t emulator = std::stoi(ReadFile(avd_ / "fake_orvex.pid"));
  std::string helper_text;
  // Polls for up to 6000 times 10 ms, about 60 seconds, because the helper's pid may be written
  // after Start has returned.
  for (int i = 0; i < 6000 && helper_text.empty(); ++i) {
    helper_text = ReadFile(avd_ / "fake_orvex.helper");
    if (helper_text.empty()) std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(helper_text.empty());
  const pid_t helper = std::stoi(helper_text);
  inst_->ForceStop();
  EXPECT_NE(::kill(emulator, 0), 0);  // reaped by the stop
  std::string stat = ReadFile("/proc/" + std::to_string(helper) + "/stat");
  EXPECT_FALSE(stat.empty());
  // In /proc/<pid>/stat the state letter follows the command name in parentheses, so ") Z" marks a
  // zombie. A file that isn't empty doesn't prove that the helper lives, since a zombie has one
  // too.
  EXPECT_EQ(stat.find(") Z"), std::string::npos) << stat;
  ::kill(helper, SIGKILL);
}

TEST_F(InstanceTest, EventsReachTheHandler) {
  Script("app_resumed=com.x\nconnector=login\nselection_scheme=s1\nexit_request=1\n");
  ASSERT_FALSE(inst_->Start(Context::Background()));
  EXPECT_TRUE(handler_->WaitFor("launched:com.x", 1));
  EXPECT_TRUE(handler_->WaitFor("connector:login:payload", 1));
  EXPECT_TRUE(handler_->WaitFor("selection:com.x:manual_scheme:s1", 1));
  EXPECT_TRUE(handler_->WaitFor("close", 1));
  ASSERT_FALSE(inst_->Shutdown(Context::Background()));
  EXPECT_TRUE(handler_->WaitFor("shutdown", 1));
  EXPECT_EQ(handler_->Count("close"), 1);
}

TEST_F(InstanceTest, ProcessStartedHookRunsOnceBeforeTheSocketWait) {
  int runs = 0;
  // The starting values differ from the expected ones, so a hook that never runs can't pass by
  // accident. The hook queries the instance from inside Start, so those calls must be answered
  // while the start is still under way.
  InstancePhase phase_then = InstancePhase::kNotRunning;
  int progress_then = -1;
  inst_->SetOnProcessStarted([&] {
    ++runs;
    phase_then = inst_->Phase();
    progress_then = inst_->LaunchProgress();
  });
  ASSERT_FALSE(inst_->Start(Context::Background()));
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(phase_then, InstancePhase::kStarting);
  EXPECT_EQ(progress_then, 0);
  // While the process runs, a hook runs at once.
  int now = 0;
  inst_->SetOnProcessStarted([&] { ++now; });
  // Read directly after setting the hook, without a wait, so the hook must have run before
  // SetOnProcessStarted returned.
  EXPECT_EQ(now, 1);
}

TEST_F(InstanceTest, ASocketThatIsNotListeningYetIsDialledAgain) {
  Script("listen_late=300\n");
  ASSERT_FALSE(inst_->Start(Context::Background()));
  EXPECT_EQ(inst_->Phase(), InstancePhase::kRunning);
}

TEST_F(InstanceTest, EndingTheCallersContextDuringBootKillsTheEmulator) {
  Script("boot_never=1\n");
  auto [ctx, cancel] = context::WithCancel(Context::Background());
  // The caller gives up once the emulator answers and the boot wait begins,
  // however long the start took to get there.
  std::atomic<bool> started_done{false};
  // cancel is copied by an init-capture because C++17 lambdas can't capture a structured binding
  // by name. The started_done flag ends the loop when Start returns before progress reaches 5000;
  // otherwise the join would never finish.
  std::thread giver_up([&, cancel = cancel] {
    while (inst_->LaunchProgress() < 5000 && !started_done.load()) std::this_thread::yield();
    cancel();
  });
  Error err = inst_->Start(ctx);
  started_done = true;
  giver_up.join();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("wait for PHASE_RUNNING/TSS_RUNNING failed: ", 0), 0u)
      << err.message();
  EXPECT_EQ(inst_->Phase(), InstancePhase::kNotRunning);
  pid_t pid = std::stoi(ReadFile(avd_ / "fake_orvex.pid"));
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // An exited but unreaped process would still have a stat file, so an empty text shows that Start
  // reaped the emulator before it returned.
  EXPECT_TRUE(stat.empty()) << stat;
  // The instance starts again afterwards.
  Script("");
  ASSERT_FALSE(inst_->Start(Context::Background()));
}

TEST_F(InstanceTest, ScreenshotStreamEndsWithTheCallbacksError) {
  Script("frames=5\n");
  ASSERT_FALSE(inst_->Start(Context::Background()));
  int calls = 0;
  Error failure = errors::New("enough");
  Error err = inst_->StreamScreenshot(Context::Background(), 100,
                                      [&](std::string_view pixels, int w, int h) -> Error {
                                        EXPECT_EQ(pixels.size(), 4u);
                                        EXPECT_EQ(w, 2);
                                        EXPECT_EQ(h, 1);
                                        // The third frame ends the stream early: errors::Is must
                                        // find this very error in the result, and two of the five
                                        // scripted frames are never delivered. When the callback
                                        // keeps returning null, as in the second run, all five
                                        // arrive and the end of the stream is no error.
                                        return ++calls == 3 ? failure : nullptr;
                                      });
  EXPECT_TRUE(errors::Is(err, failure));
  EXPECT_EQ(calls, 3);
  calls = 0;
  EXPECT_FALSE(
      inst_->StreamScreenshot(Context::Background(), 100, [&](std::string_view, int, int) -> Error {
        ++calls;
        return nullptr;
      }));
  EXPECT_EQ(calls, 5);
}

TEST_F(InstanceTest, SocketServedByAnotherProcessIsRefused) {
  Script("foreign_server=1\n");
  Error err = inst_->Start(Context::Background());
  std::string foreign = ReadFile(avd_ / "fake_orvex.foreign");
  // The other server is killed before the assertions, since a failed ASSERT would return and leave
  // it running.
  if (!foreign.empty()) ::kill(std::stoi(foreign), SIGKILL);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("gRPC dial failed: socket peer pid ", 0), 0u) << err.message();
  EXPECT_EQ(inst_->Phase(), InstancePhase::kNotRunning);
}

TEST_F(InstanceTest, SocketServedByAProcessTheEmulatorStartedIsTaken) {
  Script("child_server=1\n");
  Error err = inst_->Start(Context::Background());
  std::string child = ReadFile(avd_ / "fake_orvex.child");
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(inst_->Phase(), InstancePhase::kRunning);
  inst_->ForceStop();
  // Stopping the instance kills the emulator process alone, so the child that served the socket
  // must be ended here. The checks above use EXPECT so that this cleanup is reached when they
  // fail.
  if (!child.empty()) ::kill(std::stoi(child), SIGKILL);
}

TEST_F(InstanceTest, ConcurrentForceClosesFailFast) {
  ASSERT_FALSE(inst_->Start(Context::Background()));
  std::mutex mu;
  std::condition_variable cv;
  bool second_done = false;
  bool entered = false;
  // Holds the first force close inside its kill until the second call has returned. The second
  // must fail without reaching this hook: if it got here or queued behind the first, second_done
  // would never be set and the test would hang.
  OrvexInstance::SetForceKillFunctionForTesting([&](const std::function<Error()>& kill) {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return second_done; });
    return kill();
  });
  Error first;
  std::thread t([&] { first = inst_->ForceKill(); });
  {
    std::unique_lock lock(mu);
    // Waits until the first call is inside the hook, so that the second surely overlaps it.
    cv.wait(lock, [&] { return entered; });
  }
  Error second = inst_->ForceKill();
  {
    std::lock_guard lock(mu);
    second_done = true;
    cv.notify_all();
  }
  t.join();
  EXPECT_FALSE(first) << first.message();
  ASSERT_TRUE(second);
  EXPECT_TRUE(errors::Is(second, ErrInstanceStillExiting));
  EXPECT_EQ(second.message(), ErrInstanceStillExiting.message() + ": force close is in progress");
  EXPECT_TRUE(inst_->RetiredByForceClose());
  EXPECT_EQ(inst_->Start(Context::Background()).message(),
            "ORVEX instance was retired by force close");
  ShellResult out;
  EXPECT_EQ(inst_->ExecShell(Context::Background(), "x", &out).message(), "instance not connected");
  // The engine hands out a fresh object once the old process is gone.
  std::shared_ptr<Instance> fresh;
  // While the old process is still exiting, the engine answers with ErrInstanceStillExiting; any
  // other error fails the test. The loop allows about 60 seconds.
  for (int i = 0; i < 6000 && !fresh; ++i) {
    auto got = engine_->GetInstance(1);
    if (got) {
      fresh = *got;
    } else {
      EXPECT_TRUE(errors::Is(got.error(), ErrInstanceStillExiting));
      std::this_thread::sleep_for(10ms);
    }
  }
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh.get(), inst_.get());
  auto check = engine_->ObserveForceCloseExit();
  EXPECT_TRUE(*check());
}

// The start forks the emulator without holding the instance's lock: while the
// fork is held, another thread's state query or force close is answered; the
// start then goes on as before (a held query changes nothing, a force close
// retires the instance and leaves no emulator behind).
TEST_F(InstanceTest, TheInstanceAnswersWhileTheStartForksTheEmulator) {
  struct Case {
    const char* name;
    bool force_close;
  };
  for (const Case& c : {Case{"state query", false}, Case{"force close", true}}) {
    SCOPED_TRACE(c.name);
    if (c.force_close) SetUp();  // the first case leaves its instance running
    std::mutex mu;
    std::condition_variable cv;
    bool held = false, answered = false, answered_in_hold = false;
    pid_t group_seen = -1;
    Error close_err;
    std::thread other([&] {
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return held; });
      }
      // The instance is called without holding mu. If a call blocked until the start went on while
      // mu was held, the timed wait in the fork step couldn't get mu back at its limit, and both
      // threads would hang.
      pid_t group = inst_->ProcessIDForTesting();
      bool retired = inst_->RetiredByForceClose();
      Error err = c.force_close ? inst_->ForceKill() : Error();
      std::lock_guard lock(mu);
      // Three outcomes stay distinguishable: -1 means that no answer was recorded, -2 that the
      // instance was already retired, and 0 that it had no process yet, which is the expected one.
      group_seen = retired ? -2 : group;
      close_err = err;
      answered = true;
      cv.notify_all();
    });
    Error err;
    {
      // Made on the thread that calls Start, because the step runs for forks of its own thread.
      // The step captures by reference and uses a mutex and a condition variable, so it allocates
      // nothing.
      BeforeNextFork hold([&] {
        std::unique_lock lock(mu);
        held = true;
        cv.notify_all();
        // The bound is the point: an answer that waits for the start never comes in it.
        answered_in_hold = cv.wait_for(lock, 20s, [&] { return answered; });
      });
      err = inst_->Start(Context::Background());
      EXPECT_TRUE(hold.Ran());
    }
    {
      std::lock_guard lock(mu);
      held = true;  // releases the other thread when no fork was held
      cv.notify_all();
    }
    other.join();
    EXPECT_TRUE(answered_in_hold);
    EXPECT_EQ(group_seen, 0);  // not retired and no process yet
    EXPECT_FALSE(close_err) << close_err.message();
    if (!c.force_close) {
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(inst_->Phase(), InstancePhase::kRunning);
      EXPECT_NE(inst_->ProcessIDForTesting(), 0);
      ASSERT_FALSE(inst_->Shutdown(Context::Background()));
      EXPECT_TRUE(handler_->WaitFor("shutdown", 1));
      // Called by hand to pair with the SetUp at the top of the second case. The framework's own
      // SetUp serves the first case and its TearDown the second, so each case has its own
      // directory, engine and handler.
      TearDown();
    } else {
      ASSERT_TRUE(err);
      // The force close came while the fork was held, so Start must notice the retirement
      // afterwards, fail with this error and leave no process behind.
      EXPECT_TRUE(errors::Is(err, internal::ErrInstanceRetired)) << err.message();
      EXPECT_EQ(inst_->Phase(), InstancePhase::kNotRunning);
      EXPECT_EQ(inst_->ProcessIDForTesting(), 0);
      EXPECT_TRUE(inst_->RetiredByForceClose());
      EXPECT_TRUE(inst_->RetiredProcessExited());
    }
  }
}

}  // namespace
}  // namespace lumora::emulator::orvex
