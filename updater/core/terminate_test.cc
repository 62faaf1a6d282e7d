// Ending running instances: real client processes (the client stub inside
// bundles of "com.lumora.launcher"), real signals. Every such process of the
// machine is ended, so this program holds the ctest lock
// lumora_launcher_processes.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <thread>

#include "core/clock/clock.h"
#include "testing/subprocess/subprocess.h"
#include "updater/core/live_environment.h"
#include "updater/core/testing/fixture.h"

namespace lumora::updater {
namespace {

namespace fs = std::filesystem;
using testing::MakeClientBundle;
using testing::RecordingLogger;
using testing::TempDir;
using namespace std::chrono_literals;

// Real stub processes are started from temporary bundles, ended through `TerminateRunningApp`, and
// judged by the signal that ended them and by the lines in the shared recording logger. Each
// client must have reported its start before the environment is asked to end it. The first two
// tests run with the default options, while the last drives a manual clock from the test thread as
// the termination runs on another.
constexpr char kId[] = "com.lumora.launcher";

class TerminateTest : public ::testing::Test {
 protected:
  // Starts the client stub from a bundle of `id` and waits until it runs.
  subprocess::Child StartClient(const std::string& name, const std::string& id,
                                bool ignore_term = false) {
    // The stub writes its start file beside the bundle, as "A.app.started" for "A", so clients of
    // one test need different names.
    const std::string bundle = dir_.path() + "/" + name + ".app";
    EXPECT_FALSE(MakeClientBundle(bundle, id, "1.0", LUMORA_CLIENT_STUB));
    // Must precede the start: the stub looks for this file once, before it reports itself started.
    if (ignore_term) testing::WriteText(bundle + "/Contents/Resources/ignore-term", "");
    subprocess::Child child = subprocess::Child::Start({bundle + "/Contents/MacOS/Lumora"}, {},
                                                       dir_.path(), name);
    EXPECT_TRUE(child.Started());
    // The start file appears only after SIGTERM is ignored, if it is to be, so a later signal
    // cannot overtake that setup.
    EXPECT_TRUE(subprocess::WaitUntil([&] { return fs::exists(bundle + ".started"); }, 60s))
        << child.Err();
    return child;
  }

  TempDir dir_;
  RecordingLogger log_;
};

TEST_F(TerminateTest, NoInstanceIsOneLine) {
  LiveUpdaterEnvironment env(log_);
  env.TerminateRunningApp("com.lumora.test.nothing-runs-this");
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{
                              "INFO No running instances of com.lumora.test.nothing-runs-this to terminate"});
}

TEST_F(TerminateTest, InstancesThatQuitAreNeverForced) {
  subprocess::Child a = StartClient("A", kId);
  subprocess::Child b = StartClient("B", kId);
  subprocess::Child other = StartClient("Other", "com.example.other");
  EXPECT_EQ(RunningApplicationsWithBundleIdentifier(kId).size(), 2u);
  LiveUpdaterEnvironment env(log_);
  env.TerminateRunningApp(kId);
  EXPECT_TRUE(log_.Has("INFO Terminating 2 running instance(s) of com.lumora.launcher"));
  EXPECT_FALSE(log_.Contains("Force-terminating"));
  // The stub pauses forever once started, so only a signal ends it, and `TermSignal` tells which.
  EXPECT_FALSE(a.Wait(60s).has_value());
  EXPECT_EQ(a.TermSignal(), SIGTERM);
  EXPECT_FALSE(b.Wait(60s).has_value());
  EXPECT_EQ(b.TermSignal(), SIGTERM);
  EXPECT_TRUE(other.Running());
}

TEST_F(TerminateTest, AClientIgnoringSigtermIsKilledAfterTheGracePeriod) {
  subprocess::Child stubborn = StartClient("Stubborn", kId, /*ignore_term=*/true);
  subprocess::Child polite = StartClient("Polite", kId);
  core::clock::ManualClock clock;
  LiveEnvironmentOptions options;
  options.clock = &clock;
  LiveUpdaterEnvironment env(log_, std::move(options));
  // The call blocks on the manual clock, so it needs its own thread while this one moves time.
  std::thread terminating([&] { env.TerminateRunningApp(kId); });
  // The polite one quits within the grace period; only then does time pass.
  EXPECT_FALSE(polite.Wait(60s).has_value());
  EXPECT_EQ(polite.TermSignal(), SIGTERM);
  ASSERT_TRUE(clock.WaitForSleepers(1, 60s));
  EXPECT_TRUE(stubborn.Running());
  clock.Advance(4900ms);
  // Sleeping again means the call has seen 4.9 s and not forced yet; the next 100 ms make 5 s.
  ASSERT_TRUE(clock.WaitForSleepers(1, 60s));
  EXPECT_TRUE(stubborn.Running());
  EXPECT_FALSE(log_.Contains("Force-terminating"));
  clock.Advance(100ms);
  terminating.join();
  EXPECT_TRUE(log_.Has("INFO Terminating 2 running instance(s) of com.lumora.launcher"));
  // Two were asked to quit but one is counted here, since the polite client has already gone.
  EXPECT_TRUE(log_.Has(
      "INFO Force-terminating 1 instance(s) of com.lumora.launcher after grace period"));
  EXPECT_FALSE(stubborn.Wait(60s).has_value());
  EXPECT_EQ(stubborn.TermSignal(), SIGKILL);
}

}  // namespace
}  // namespace lumora::updater
