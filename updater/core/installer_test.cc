/*
 * Runs the installer against a fake environment that records its calls and answers from plain
 * fields, so no real bundle, process or signature is involved. Each test fills those fields, goes
 * through the Install helper, and compares the phases, the calls and the log lines with fixed
 * texts. Because different kinds of calls share one list, a changed order shows up as well as a
 * missing call. A change to a message or to the sequence in the installer therefore needs a
 * matching change here.
 */
#include "updater/core/installer.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "updater/core/errors.h"
#include "updater/core/testing/fixture.h"

namespace lumora::updater {
namespace {

using testing::RecordingLogger;

// Records every call in order and answers as configured.
class RecordingEnvironment final : public UpdaterEnvironment {
 public:
  // Each entry is the call's name followed by its arguments, separated by spaces; the expected
  // lists in the tests must use the same form.
  std::vector<std::string> calls;
  // The fake does not update this set: a path stays present after removeItem and stays absent
  // after replaceApp.
  std::set<std::string> existing;
  bool writable = true;
  // Null, the default, lets the check pass; the errors further down work the same way, so a test
  // sets only the step that is to fail.
  Error signature_error;
  std::map<std::string, std::string> identifiers;  // of existing paths
  Error replace_error, privileged_error, launch_error, remove_error;

  bool FileExists(const std::string& path) override {
    calls.push_back("fileExists " + path);
    return existing.count(path) != 0;
  }
  bool IsWritable(const std::string& path) override {
    calls.push_back("isWritable " + path);
    return writable;
  }
  Error VerifyAppSignature(const std::string& path, const std::string& team) override {
    calls.push_back("verifyAppSignature " + path + " " + team);
    return signature_error;
  }
  std::optional<std::string> BundleIdentifier(const std::string& path) override {
    calls.push_back("bundleIdentifier " + path);
    // The set decides before the map does: an identifier entered for an absent path is ignored.
    if (existing.count(path) == 0) return std::nullopt;
    const auto it = identifiers.find(path);
    // A present path without an entry counts as the client's own bundle, so only tests about a
    // foreign destination need to fill the map.
    return it == identifiers.end() ? std::string(kLumoraBundleIdentifier) : it->second;
  }
  Error ReplaceApp(const std::string& staging, const std::string& dest) override {
    calls.push_back("replaceApp " + staging + " " + dest);
    return replace_error;
  }
  // Recorded apart from `calls`, with the number of calls made before it.
  std::vector<std::pair<std::size_t, std::string>> recoveries;
  void RecoverInterruptedReplacement(const std::string& dest, const std::string& team) override {
    // A count of 0 shows that recovery ran before anything in the other list.
    recoveries.emplace_back(calls.size(), dest + " " + team);
  }
  Error ReplaceAppPrivileged(const std::string& staging, const std::string& dest) override {
    calls.push_back("replaceAppPrivileged " + staging + " " + dest);
    return privileged_error;
  }
  Error LaunchApp(const std::string& path) override {
    calls.push_back("launchApp " + path);
    return launch_error;
  }
  Error RemoveItem(const std::string& path) override {
    calls.push_back("removeItem " + path);
    return remove_error;
  }
  void TerminateRunningApp(const std::string& id) override {
    calls.push_back("terminateRunningApp " + id);
  }
};

constexpr char kStaged[] = "/Users/a/Library/Updates/7/Lumora.app";
constexpr char kDest[] = "/Applications/Lumora.app";
// With kDest as the destination, this home makes "/Users/a/Applications/Lumora.app" the duplicate
// the installer looks for.
constexpr char kHome[] = "/Users/a";
// Set through the config, so the expected calls do not depend on the team identifier of the build.
constexpr char kTeam[] = "ABCDE12345";

struct InstallRun {
  Result<InstallResult> result;
  std::vector<UpdaterPhase> phases;
};

InstallRun Install(RecordingEnvironment& env, RecordingLogger& log, DMGInstaller::Config config) {
  DMGInstaller installer(env, log, std::move(config));
  // Starts as an error, so a run cannot pass for a success before the installer's answer is
  // assigned.
  InstallRun run{Fail(errors::New("not run")), {}};
  // The callback writes into a local variable by reference, which holds because the installer
  // calls it only before Install returns.
  run.result = installer.Install(kStaged, [&](const UpdaterPhase& p) { run.phases.push_back(p); });
  return run;
}

DMGInstaller::Config Config() {
  DMGInstaller::Config c;
  c.destination_path = kDest;
  c.expected_team_identifier = kTeam;
  // A set home keeps the installer from reading HOME of the machine that runs the tests.
  c.home_directory = kHome;
  return c;
}

// Each phase is followed by a semicolon, the last one too, so two phases read as
// "preparing;replacing;".
std::string Str(const std::vector<UpdaterPhase>& phases) {
  std::string s;
  for (const auto& p : phases) s += p.DebugString() + ";";
  return s;
}

TEST(DMGInstallerTest, SuccessCallsEverythingInOrder) {
  RecordingEnvironment env;
  RecordingLogger log;
  // The third path is the duplicate; without it the removal would be skipped and the removeItem
  // entry would be missing below.
  env.existing = {kStaged, kDest, "/Users/a/Applications/Lumora.app"};
  InstallRun run = Install(env, log, Config());
  // Must be an ASSERT, since the next line reads the value of the result.
  ASSERT_TRUE(run.result) << run.result.error().message();
  EXPECT_EQ(run.result->final_phase, UpdaterPhase::Completed());
  EXPECT_EQ(Str(run.phases), "preparing;replacing;launching;completed;");
  // An interrupted replacement is recovered first, before anything else.
  EXPECT_EQ(
      env.recoveries,
      (std::vector<std::pair<std::size_t, std::string>>{{0, std::string(kDest) + " " + kTeam}}));
  // The list is compared as a whole, so an extra call fails the test too. The duplicate goes after
  // the replacement and before the launch.
  EXPECT_EQ(env.calls, (std::vector<std::string>{
                           std::string("fileExists ") + kStaged,
                           std::string("verifyAppSignature ") + kStaged + " " + kTeam,
                           std::string("bundleIdentifier ") + kDest,
                           std::string("isWritable ") + kDest,
                           "terminateRunningApp com.lumora.launcher",
                           std::string("replaceApp ") + kStaged + " " + kDest,
                           "fileExists /Users/a/Applications/Lumora.app",
                           "removeItem /Users/a/Applications/Lumora.app",
                           std::string("launchApp ") + kDest,
                       }));
  // Comparing all lines also proves that a successful run logs no error.
  EXPECT_EQ(log.Lines(),
            (std::vector<std::string>{
                std::string("INFO Starting install with stagedAppPath=") + kStaged,
                "INFO Terminating running instances of com.lumora.launcher before replace",
                std::string("INFO Replacing ") + kDest + " using staged app path " + kStaged,
                "INFO Removing duplicate install at /Users/a/Applications/Lumora.app",
                std::string("INFO Launching updated app at ") + kDest,
                "INFO Install completed successfully",
            }));
}

TEST(DMGInstallerTest, MissingStagedAppStopsAtOnce) {
  RecordingEnvironment env;
  RecordingLogger log;
  env.existing = {kDest};
  InstallRun run = Install(env, log, Config());
  // A refused install is still a successful Result; the failure stands in its final phase.
  ASSERT_TRUE(run.result);
  const UpdaterPhase failed =
      UpdaterPhase::Failed(std::string("Staged app not found at ") + kStaged);
  EXPECT_EQ(run.result->final_phase, failed);
  EXPECT_EQ(run.phases, (std::vector<UpdaterPhase>{UpdaterPhase::Preparing(), failed}));
  // The single call shows that neither the signature nor the destination was looked at.
  EXPECT_EQ(env.calls, std::vector<std::string>{std::string("fileExists ") + kStaged});
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             std::string("INFO Starting install with stagedAppPath=") + kStaged,
                             std::string("ERROR Staged app missing at ") + kStaged}));
}

TEST(DMGInstallerTest, BadSignatureEndsNothing) {
  RecordingEnvironment env;
  RecordingLogger log;
  env.existing = {kStaged, kDest};
  // The identifier detail given here must appear in the log only, while the phase carries the
  // fixed text for the user.
  env.signature_error = LiveUpdaterEnvironmentError::SignatureVerificationFailed(
      "team identifier OTHER12345 is not the expected ABCDE12345");
  InstallRun run = Install(env, log, Config());
  ASSERT_TRUE(run.result);
  EXPECT_EQ(run.result->final_phase,
            UpdaterPhase::Failed("更新包校验失败，请前往官网下载最新版本。"));
  EXPECT_EQ(Str(run.phases), "preparing;failed(更新包校验失败，请前往官网下载最新版本。);");
  // The two calls are the existence check and the signature check, so the running client was not
  // ended.
  ASSERT_EQ(env.calls.size(), 2u);
  EXPECT_TRUE(log.Has(
      "ERROR Staged app signature verification failed: Lumora.app signature verification failed: "
      "team identifier OTHER12345 is not the expected ABCDE12345"));
}

TEST(DMGInstallerTest, ForeignDestinationIsRefusedBeforeAnythingIsTouched) {
  // The empty string is the answer for something that exists but has no readable identifier, such
  // as a plain folder; it must be refused like another program's bundle.
  for (const std::string id : {"", "com.example.other"}) {
    RecordingEnvironment env;
    RecordingLogger log;
    env.existing = {kStaged, kDest};
    env.identifiers[kDest] = id;
    InstallRun run = Install(env, log, Config());
    ASSERT_TRUE(run.result);
    EXPECT_EQ(run.result->final_phase,
              UpdaterPhase::Failed("Destination is not Lumora.app: /Applications/Lumora.app"));
    EXPECT_EQ(Str(run.phases),
              "preparing;failed(Destination is not Lumora.app: /Applications/Lumora.app);");
    EXPECT_EQ(env.calls.back(), std::string("bundleIdentifier ") + kDest) << id;
    // Three calls, ending with the identifier check, mean that termination and replacement were
    // not reached.
    EXPECT_EQ(env.calls.size(), 3u);
    EXPECT_TRUE(log.Contains("ERROR Destination /Applications/Lumora.app is not Lumora.app"));
  }
  // A missing destination is created by the replacement.
  RecordingEnvironment env;
  RecordingLogger log;
  // The destination is left out of the set, so the fake gives no identifier and the check lets the
  // install go on.
  env.existing = {kStaged};
  InstallRun run = Install(env, log, Config());
  ASSERT_TRUE(run.result);
  EXPECT_EQ(run.result->final_phase, UpdaterPhase::Completed());
}

TEST(DMGInstallerTest, NotWritableEndsTheClientThenTakesThePrivilegedPath) {
  RecordingEnvironment env;
  RecordingLogger log;
  env.existing = {kStaged, kDest};
  env.writable = false;
  env.privileged_error = LiveUpdaterEnvironmentError::AuthorizationCanceled();
  InstallRun run = Install(env, log, Config());
  ASSERT_FALSE(run.result);
  // The environment's error must come back itself, so that a caller can tell a cancelled
  // authorization from other failures.
  EXPECT_EQ(run.result.error(), env.privileged_error);
  EXPECT_EQ(Str(run.phases), "preparing;replacing;failed(已取消管理员授权);");
  // Six calls are made in this run; the last three show that the client is ended before the
  // privileged replacement starts and that nothing follows the cancel.
  const std::vector<std::string> tail(env.calls.end() - 3, env.calls.end());
  EXPECT_EQ(tail, (std::vector<std::string>{
                      std::string("isWritable ") + kDest, "terminateRunningApp com.lumora.launcher",
                      std::string("replaceAppPrivileged ") + kStaged + " " + kDest}));
  EXPECT_TRUE(
      log.Has("INFO Destination /Applications/Lumora.app is not writable; replacing via "
              "privileged path"));
  EXPECT_TRUE(log.Has("ERROR Install failed: 已取消管理员授权"));
}

TEST(DMGInstallerTest, LaunchOffSkipsTheLaunchingPhase) {
  RecordingEnvironment env;
  RecordingLogger log;
  env.existing = {kStaged};
  DMGInstaller::Config config = Config();
  config.launch_updated_app = false;
  // No identifier means that no program is to be ended, which also drops the log line about it.
  config.running_app_bundle_identifier.reset();
  // Any destination other than the one in /Applications turns the search for a duplicate off, even
  // though the home folder is set.
  config.destination_path = "/Users/a/Applications/Lumora.app";
  InstallRun run = Install(env, log, config);
  ASSERT_TRUE(run.result);
  EXPECT_EQ(Str(run.phases), "preparing;replacing;completed;");
  EXPECT_TRUE(log.Has("INFO Skipping launch of updated app at /Users/a/Applications/Lumora.app"));
  // No termination, and no duplicate is looked for outside /Applications.
  for (const std::string& call : env.calls) {
    EXPECT_EQ(call.find("terminateRunningApp"), std::string::npos);
    EXPECT_EQ(call.find("launchApp"), std::string::npos);
    EXPECT_EQ(call.find("removeItem"), std::string::npos);
  }
  EXPECT_FALSE(log.Contains("Terminating"));
}

TEST(DMGInstallerTest, FailuresAfterTheChecks) {
  {
    // A failed launch: the new version stays, install fails with the error.
    RecordingEnvironment env;
    RecordingLogger log;
    env.existing = {kStaged, kDest};
    env.launch_error = LiveUpdaterEnvironmentError::CommandFailed("launch app", 1, "no executable");
    InstallRun run = Install(env, log, Config());
    ASSERT_FALSE(run.result);
    // The launching phase comes before the failure, and "completed" must not appear.
    EXPECT_EQ(Str(run.phases),
              "preparing;replacing;launching;failed(launch app failed with exit status 1: no "
              "executable);");
    EXPECT_TRUE(
        log.Has("ERROR Install failed: launch app failed with exit status 1: no executable"));
  }
  {
    // A failed replacement: no launch, no duplicate removal.
    RecordingEnvironment env;
    RecordingLogger log;
    env.existing = {kStaged, kDest, "/Users/a/Applications/Lumora.app"};
    // A plain error without a record of its own takes the same way as the environment's errors,
    // and its text becomes the failed phase.
    env.replace_error = errors::New("disk full");
    InstallRun run = Install(env, log, Config());
    ASSERT_FALSE(run.result);
    EXPECT_EQ(Str(run.phases), "preparing;replacing;failed(disk full);");
    // The duplicate exists in this run, so ending at replaceApp proves that the user's second copy
    // outlives a failed replacement.
    EXPECT_EQ(env.calls.back(), std::string("replaceApp ") + kStaged + " " + kDest);
  }
  {
    // A duplicate that cannot be removed is logged and skipped.
    RecordingEnvironment env;
    RecordingLogger log;
    env.existing = {kStaged, kDest, "/Users/a/Applications/Lumora.app"};
    env.remove_error = errors::New("busy");
    InstallRun run = Install(env, log, Config());
    // Failing to remove the duplicate must not turn a finished replacement into a failure.
    ASSERT_TRUE(run.result);
    EXPECT_TRUE(log.Has(
        "ERROR Failed to remove duplicate install at /Users/a/Applications/Lumora.app: busy"));
  }
}

}  // namespace
}  // namespace lumora::updater
