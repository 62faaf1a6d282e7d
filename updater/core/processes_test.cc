// Ending running instances and the whole install sequence over the live
// environment: real client processes (the client stub inside
// bundles of "com.lumora.launcher"), real signals. Every such process of the
// machine is ended, so this program holds the ctest lock
// lumora_launcher_processes.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <thread>

#include "core/clock/clock.h"
#include "platform/execx/app_bundle.h"
#include "testing/codesign_signer/codesign_signer.h"
#include "testing/subprocess/subprocess.h"
#include "updater/core/installer.h"
#include "updater/core/live_environment.h"
#include "updater/core/testing/fixture.h"

namespace lumora::updater {
namespace {

namespace fs = std::filesystem;
using testing::MakeClientBundle;
using testing::RecordingLogger;
using testing::TempDir;
using namespace std::chrono_literals;

// The bundle identifier that the clients to be ended carry; a bundle with another one must be left
// alone.
constexpr char kId[] = "com.lumora.launcher";

// Each test gets its own folder for bundles and its own recorded log, so the expected log lines
// come from that test alone.
class TerminateTest : public ::testing::Test {
 protected:
  // Runs after a failed assertion too, and before dir_ is destroyed, so no client outlives the
  // folder it was started from.
  void TearDown() override { testing::KillClientsUnder(dir_.path(), kId); }

  // Starts the client stub from a bundle of `id` and waits until it runs.
  subprocess::Child StartClient(const std::string& name, const std::string& id,
                                bool ignore_term = false) {
    const std::string bundle = dir_.path() + "/" + name + ".app";
    EXPECT_FALSE(MakeClientBundle(bundle, id, "1.0", LUMORA_CLIENT_STUB));
    // Written before the start, so that the stub can find it from its first moment.
    if (ignore_term) testing::WriteText(bundle + "/Contents/Resources/ignore-term", "");
    subprocess::Child child =
        subprocess::Child::Start({bundle + "/Contents/MacOS/Lumora"}, {}, dir_.path(), name);
    EXPECT_TRUE(child.Started());
    // A started process may not have reached its own code yet, and a signal sent that early could
    // end even a client meant to ignore SIGTERM. The file appears beside the bundle, as
    // "A.app.started" for the name "A".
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
  // Compares the whole log, so an extra line fails the test as well as a missing one.
  EXPECT_EQ(log_.Lines(),
            std::vector<std::string>{
                "INFO No running instances of com.lumora.test.nothing-runs-this to terminate"});
}

TEST_F(TerminateTest, InstancesThatQuitAreNeverForced) {
  subprocess::Child a = StartClient("A", kId);
  subprocess::Child b = StartClient("B", kId);
  // Differs from the first two only in its name and identifier, which shows that instances are
  // chosen by identifier.
  subprocess::Child other = StartClient("Other", "com.example.other");
  // An exact count: a client left over from elsewhere on the machine would make it 3.
  EXPECT_EQ(RunningApplicationsWithBundleIdentifier(kId).size(), 2u);
  LiveUpdaterEnvironment env(log_);
  env.TerminateRunningApp(kId);
  EXPECT_TRUE(log_.Has("INFO Terminating 2 running instance(s) of com.lumora.launcher"));
  EXPECT_FALSE(log_.Contains("Force-terminating"));
  // No exit status is expected, since a signal ends the client; the next line checks that it was
  // SIGTERM.
  EXPECT_FALSE(a.Wait(60s).has_value());
  EXPECT_EQ(a.TermSignal(), SIGTERM);
  EXPECT_FALSE(b.Wait(60s).has_value());
  EXPECT_EQ(b.TermSignal(), SIGTERM);
  // Checked last, when the termination is long over and a stray signal would have had time to
  // show.
  EXPECT_TRUE(other.Running());
}

TEST_F(TerminateTest, AClientIgnoringSigtermIsKilledAfterTheGracePeriod) {
  subprocess::Child stubborn = StartClient("Stubborn", kId, /*ignore_term=*/true);
  subprocess::Child polite = StartClient("Polite", kId);
  // Time moves only when the test advances it, so the grace period is tested to the tenth of a
  // second without real waiting.
  core::clock::ManualClock clock;
  LiveEnvironmentOptions options;
  options.clock = &clock;
  LiveUpdaterEnvironment env(log_, std::move(options));
  // The call sleeps on the manual clock, so it needs a thread of its own while the test moves the
  // time.
  std::thread terminating([&] { env.TerminateRunningApp(kId); });
  // The polite one quits within the grace period; only then does time pass.
  EXPECT_FALSE(polite.Wait(60s).has_value());
  EXPECT_EQ(polite.TermSignal(), SIGTERM);
  // Time may move only once the call is asleep on the clock; the stubborn client must have
  // survived the SIGTERM by then.
  ASSERT_TRUE(clock.WaitForSleepers(1, 60s));
  EXPECT_TRUE(stubborn.Running());
  // 4.9 s in all: still within the grace period, so nothing may be forced yet.
  clock.Advance(4900ms);
  // The call wakes, looks again and goes back to sleep; waiting for that makes the last 100 ms
  // reach a sleeper.
  ASSERT_TRUE(clock.WaitForSleepers(1, 60s));
  EXPECT_TRUE(stubborn.Running());
  EXPECT_FALSE(log_.Contains("Force-terminating"));
  // Completes 4900 + 100 = 5000 ms, the point at which the remaining client is forced.
  clock.Advance(100ms);
  // Joined before the log is checked, so the forcing line has been written by then.
  terminating.join();
  EXPECT_TRUE(log_.Has("INFO Terminating 2 running instance(s) of com.lumora.launcher"));
  // One and not two: the polite client had already quit and must not be counted again.
  EXPECT_TRUE(
      log_.Has("INFO Force-terminating 1 instance(s) of com.lumora.launcher after grace period"));
  EXPECT_FALSE(stubborn.Wait(60s).has_value());
  EXPECT_EQ(stubborn.TermSignal(), SIGKILL);
}

// The sequence over the live environment in a temporary HOME: the running
// client is ended, the signed staged bundle replaces the installed one, the
// new client is opened, and every step is in the updater log.
TEST_F(TerminateTest, InstallOverTheLiveEnvironment) {
  const std::string home = dir_.path() + "/home";
  const std::string dest = home + "/Applications/Lumora.app";
  const std::string staged = home + "/Library/Updates/2.0/Lumora.app";
  // The versions differ so that the bundle found at the destination afterwards shows which of the
  // two it is.
  ASSERT_FALSE(MakeClientBundle(dest, kId, "1.0", LUMORA_CLIENT_STUB));
  ASSERT_FALSE(MakeClientBundle(staged, kId, "2.0", LUMORA_CLIENT_STUB));
  // The test makes its own root certificate and hands it over as the signing anchor below, so the
  // staged bundle verifies without any certificate installed on the machine.
  const auto ca = codesign_signer::MakeCA("Lumora Test Root");
  testing::WriteText(dir_.path() + "/anchor.pem", ca.cert_pem);
  // Signed with the team that the installer itself expects, so the two cannot drift apart. Only
  // the staged bundle is signed, and only after its content is complete.
  ASSERT_FALSE(codesign_signer::SignBundle(
      staged,
      codesign_signer::MakeIdentity(ca, "dev", {.team = DMGInstaller::ExpectedTeamIdentifier()})));

  // Started from the destination itself, so the install has to end a client running from the
  // bundle it replaces.
  subprocess::Child old_client =
      subprocess::Child::Start({dest + "/Contents/MacOS/Lumora"}, {}, dir_.path(), "old");
  ASSERT_TRUE(subprocess::WaitUntil([&] { return fs::exists(dest + ".started"); }, 60s));
  // Removed so that the same file, when it shows up again after the install, can only come from
  // the new client.
  fs::remove(dest + ".started");

  // A real log file in place of the recording logger, since the end of the test reads the text
  // back from disk.
  FileUpdaterLogger log(UpdaterLogPaths(home, "Lumora"));
  LiveEnvironmentOptions options;
  // Points the environment at the test build's own tools and not at those of the system.
  options.tools.codesign = LUMORA_CODESIGN;
  options.tools.signing_anchor = dir_.path() + "/anchor.pem";
  options.tools.open = LUMORA_OPEN;
  LiveUpdaterEnvironment env(log, std::move(options));
  DMGInstaller installer(env, log, {.destination_path = dest, .home_directory = home});
  std::vector<std::string> phases;
  // Debug strings are kept in the order reported, which lets the whole sequence be compared as one
  // list.
  Result<InstallResult> result =
      installer.Install(staged, [&](const UpdaterPhase& p) { phases.push_back(p.DebugString()); });
  ASSERT_TRUE(result) << result.error().message() << "\n"
                      << testing::ReadText(log.paths().updater_log_file);
  EXPECT_EQ(result->final_phase, UpdaterPhase::Completed());
  // No mounting or copying here, as the install starts from an app that is already staged.
  EXPECT_EQ(phases, (std::vector<std::string>{"preparing", "replacing", "launching", "completed"}));
  EXPECT_FALSE(old_client.Wait(60s).has_value());
  EXPECT_EQ(old_client.TermSignal(), SIGTERM);
  // The old bundle held "1.0", so "2.0" proves that the content was replaced.
  EXPECT_EQ(testing::ReadText(dest + "/Contents/Resources/version"), "2.0");
  // The staged bundle must be gone from its folder, not left behind as a second copy.
  EXPECT_FALSE(fs::exists(staged));

  // The new client runs from the destination; end it.
  ASSERT_TRUE(subprocess::WaitUntil([&] { return fs::exists(dest + ".started"); }, 60s));
  // The file holds the new client's process id. The test did not start this process itself, so it
  // has no Child to end it through.
  const int pid = std::stoi(testing::ReadText(dest + ".started"));
  EXPECT_FALSE(platform::execx::TerminateAppBundle(pid, dest, kId, true));
  // A query without an answer counts as terminated, so only a client known to be running keeps the
  // wait going.
  EXPECT_TRUE(subprocess::WaitUntil(
      [&] { return platform::execx::AppBundleIsTerminated(pid, dest, kId).value_or(true); }, 60s));

  const std::string text = testing::ReadText(home + "/Library/Logs/Lumora/updater.log");
  for (const std::string& line : std::vector<std::string>{
           "[INFO] Starting install with stagedAppPath=" + staged,
           "[INFO] Verifying app signature at " + staged,
           "[INFO] Terminating 1 running instance(s) of com.lumora.launcher",
           "[INFO] Replacing destination app " + dest + " with staging app " + staged,
           "[INFO] Opening app " + dest, std::string("[INFO] Install completed successfully")}) {
    // Searches for each line anywhere in the text, so what stands before it does not matter and
    // the order of the lines is not checked.
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
}

}  // namespace
}  // namespace lumora::updater
