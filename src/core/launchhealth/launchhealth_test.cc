/*
 * Runs launch health against a real database file in a temporary directory, and checks the path
 * redaction on its own. Launch plays one start of a new process: it waits for background tasks,
 * forgets the package state, configures, initializes and reads the snapshot. The database stays
 * open in between, so each start finds what the one before it stored, and a launch without
 * "success" or an orderly end shows up as a crash. Snapshots are compared with the record that the
 * fixture reads directly from the database.
 */
#include "core/launchhealth/launchhealth.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/launchhealth/internal/redact.h"
#include "core/legacyconfig/legacyconfig.h"
#include "core/logging/logging.h"
#include "core/tasks/tasks.h"

namespace lumora::core::launchhealth {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The same clock and unit as "startedAt", so a launch between two readings lies between them, both
// ends included.
std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Each test has its own directory and database. The options, the controller and the time limit
// belong to the whole process, so they are reset before and after every test.
class LaunchHealthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/lumora_launchhealth_XXXXXX";
    // mkdtemp writes the final name into the array itself, which is why it cannot be a string
    // literal.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    db_path_ = dir_ + "/lumora.db";
    ASSERT_FALSE(boltdb::InitDatabase(db_, db_path_));
    testing::ResetForTesting();
    // A slow machine must not turn a start-up decision into the fallback;
    // the one test of the limit puts the real one back.
    real_limit_ = testing::SetStartupLimitForTesting(60s);
  }
  void TearDown() override {
    // A decision task may still be using db_, so the tasks have to end before the reset, the close
    // and the removal of the directory.
    EXPECT_TRUE(tasks::WaitForIdle(10s));
    testing::SetStartupLimitForTesting(real_limit_);
    testing::ResetForTesting();
    EXPECT_FALSE(db_.Close());
    fs::remove_all(dir_);
  }

  // One launch of a new process: the host's options, start-up, and the
  // snapshot it decided.
  json Launch(const std::string& config = "{}") {
    // A task left over from the previous launch could otherwise write its record in the middle of
    // this one.
    EXPECT_TRUE(tasks::WaitForIdle(10s));
    // Without the reset Initialize would find the old controller and return, and the snapshot
    // would be that of the previous launch.
    testing::ResetForTesting();
    Error err = Configure(config);
    EXPECT_FALSE(err) << err.message();
    Initialize(db_);
    Result<std::string> current = Current();
    EXPECT_TRUE(current.has_value());
    return current ? json::parse(*current) : json();
  }

  // A missing bucket or key gives "", so a check against "" means that nothing is stored.
  std::string Get(std::string_view key) {
    std::string raw;
    EXPECT_FALSE(db_.View([&](boltdb::Tx& tx) -> Error {
      Result<boltdb::Bucket> web = tx.GetBucket("web");
      if (!web) return nullptr;
      Result<boltdb::Bucket> group = web->GetBucket("default");
      if (!group) return nullptr;
      Result<std::string> value = group->Get(key);
      if (value) raw = *value;
      return nullptr;
    }));
    return raw;
  }
  std::string Stored() { return Get("launch_health_v2"); }
  // Needs a stored record: json::parse throws on the empty text that Get answers for a missing
  // one.
  json StoredJson() { return json::parse(Stored()); }

  void Put(std::string_view key, std::string_view value) {
    ASSERT_FALSE(db_.Update([&](boltdb::Tx& tx) -> Error {
      ASSIGN_OR_RETURN(boltdb::Bucket web, tx.CreateBucketIfNotExists("web"));
      ASSIGN_OR_RETURN(boltdb::Bucket group, web.CreateBucketIfNotExists("default"));
      return group.Put(key, value);
    }));
  }

  // Forgets the launch-health record and every migration snapshot.
  void ClearGroup() {
    ASSERT_FALSE(db_.Update([](boltdb::Tx& tx) -> Error {
      // Unlike in Put and Get, the bucket "web" has to exist here; a missing one fails the test.
      ASSIGN_OR_RETURN(boltdb::Bucket web, tx.GetBucket("web"));
      Error err = web.DeleteBucket("default");
      if (err && !errors::Is(err, boltdb::ErrBucketNotFound)) return err;
      // A bucket that is already gone counts as cleared, so the helper can run before the first
      // launch of a test as well.
      err = tx.DeleteBucket(legacyconfig::kBucket);
      return errors::Is(err, boltdb::ErrBucketNotFound) ? nullptr : err;
    }));
  }

  std::string WriteLegacy(const std::string& body) {
    const std::string path = dir_ + "/old-config.json";
    // The temporary stream is closed at the end of this statement, so the whole body is on disk
    // before a launch reads it. The file name is the same for each call and the old content is cut
    // off.
    std::ofstream(path, std::ios::trunc) << body;
    return path;
  }

  std::string dir_;
  std::string db_path_;
  std::chrono::nanoseconds real_limit_{0};
  boltdb::Db db_;
};

TEST_F(LaunchHealthTest, FirstLaunchRecordsPendingDefault) {
  const std::int64_t before = NowMs();
  json snap = Launch();
  const std::int64_t after = NowMs();

  const json stored = StoredJson();
  // The start time cannot be known beforehand, so it is taken from the record, checked against the
  // two clock readings and then put into the expected text.
  const std::int64_t started = stored["pending"]["startedAt"].get<std::int64_t>();
  EXPECT_GE(started, before);
  EXPECT_LE(started, after);
  const std::string state_text =
      R"({"version":2,"autoMode":"default","userDisabled":false,"defaultFailures":0,)"
      R"("inProcessFailures":0,"launchFailures":0,"totalFailures":0,"pending":{"mode":"default",)"
      R"("stage":"gpu_decided","startedAt":)" +
      std::to_string(started) + R"(,"allowFallback":true}})";
  // Compared as text because the order of the fields counts too, which a comparison of parsed JSON
  // would not notice. It also shows that "recentFailures" is left out while empty.
  EXPECT_EQ(Stored(), state_text);
  // The snapshot holds the same state text, and "persistenceError" and "previousGpuMode" are
  // absent rather than empty.
  EXPECT_EQ(*Current(), R"({"state":)" + state_text +
                            R"(,"gpuMode":"default","disableReason":"none","crashDetected":false,)"
                            R"("lastCrashStage":"","recoveryAction":""})");
  EXPECT_EQ(Get("launch_health_v2_corrupted"), "");
}

TEST_F(LaunchHealthTest, UnfinishedLaunchesStepTheModeDown) {
  // Row i is what launch i + 1 has to decide after i crashes. Row 3 has three failures in
  // "default" and moves to "in-process-gpu"; row 6 has three more there and moves to
  // "disable-gpu". That mode has no counter of its own, so the rows after it stay at 3 and 3.
  struct Expect {
    std::string mode;
    std::string reason;
    int default_failures;
    int in_process_failures;
  };
  // Launch n (from 1) never reports success or an orderly end.
  const std::vector<Expect> launches = {
      {"default", "none", 0, 0},
      {"default", "none", 1, 0},
      {"default", "none", 2, 0},
      {"in-process-gpu", "startup_failures", 3, 0},
      {"in-process-gpu", "startup_failures", 3, 1},
      {"in-process-gpu", "startup_failures", 3, 2},
      {"disable-gpu", "crash_confirmed", 3, 3},
      {"disable-gpu", "crash_confirmed", 3, 3},
      {"disable-gpu", "crash_confirmed", 3, 3},
      {"disable-gpu", "crash_confirmed", 3, 3},
      {"disable-gpu", "crash_confirmed", 3, 3},
      {"disable-gpu", "crash_confirmed", 3, 3},
  };
  // started[i] is the start time of launch i + 1, kept to identify the failures in the list at the
  // end.
  std::vector<std::int64_t> started;
  for (std::size_t i = 0; i < launches.size(); ++i) {
    SCOPED_TRACE("launch " + std::to_string(i + 1));
    json snap = Launch();
    const Expect& want = launches[i];
    EXPECT_EQ(snap["gpuMode"], want.mode);
    EXPECT_EQ(snap["disableReason"], want.reason);
    const json& state = snap["state"];
    EXPECT_EQ(state["defaultFailures"], want.default_failures);
    EXPECT_EQ(state["inProcessFailures"], want.in_process_failures);
    // These two go on counting in "disable-gpu", where the mode counters stand still: launch 12
    // reads 11 in both.
    EXPECT_EQ(state["launchFailures"], i);
    EXPECT_EQ(state["totalFailures"], i);
    EXPECT_EQ(snap["crashDetected"], i > 0);
    if (i > 0) {
      EXPECT_EQ(snap["lastCrashStage"], "window_creating");
      // This is the mode of the launch that crashed, not of this one: launch 4 runs in
      // "in-process-gpu" and reports "default" here.
      EXPECT_EQ(snap["previousGpuMode"], launches[i - 1].mode);
      EXPECT_EQ(state["recentFailures"].size(), std::min<std::size_t>(i, kMaxRecentFailures));
    } else {
      EXPECT_FALSE(snap.contains("previousGpuMode"));
      EXPECT_FALSE(state.contains("recentFailures"));
    }
    started.push_back(state["pending"]["startedAt"].get<std::int64_t>());
    // Has to come before the update below, which changes the stored stage and would make the
    // record differ from this snapshot.
    EXPECT_EQ(StoredJson(), state);
    Update("window_creating").value();  // the stage this launch dies at
  }
  // Eleven failures were seen; the oldest (of launch 1) was pushed out.
  const json failures = StoredJson()["recentFailures"];
  ASSERT_EQ(failures.size(), kMaxRecentFailures);
  // Launch 12 is still pending and so is no failure yet. Launches 1 to 11 failed and ten are kept,
  // which leaves started[1] at the front and started[10] at the back. In the JSON the fields of
  // the attempt stand directly beside "detectedAt".
  EXPECT_EQ(failures.front()["startedAt"], started[1]);
  EXPECT_EQ(failures.back()["startedAt"], started[started.size() - 2]);
  EXPECT_EQ(failures.back()["stage"], "window_creating");
  // Detection happens at the next start, which may fall into the same millisecond, so equal times
  // are accepted.
  EXPECT_GE(failures.back()["detectedAt"].get<std::int64_t>(), started[started.size() - 2]);
}

TEST_F(LaunchHealthTest, SuccessClearsOnlyTheCounterOfItsMode) {
  // The record has no pending attempt, so the launch counts no crash and the counters arrive as
  // written: 3, 2, 5 and 9.
  Put("launch_health_v2",
      R"({"version":2,"autoMode":"in-process-gpu","userDisabled":false,"defaultFailures":3,)"
      R"("inProcessFailures":2,"launchFailures":5,"totalFailures":9})");
  json snap = Launch();
  EXPECT_EQ(snap["gpuMode"], "in-process-gpu");
  EXPECT_EQ(snap["crashDetected"], false);

  snap = json::parse(Update("success").value());
  const json& state = snap["state"];
  // "success" in "in-process-gpu" takes its counter from 2 to 0 and the launch failures from 5 to
  // 0. The 3 of "default" stays, as does the total of 9, which is never cleared by a success.
  EXPECT_EQ(state["defaultFailures"], 3);
  EXPECT_EQ(state["inProcessFailures"], 0);
  EXPECT_EQ(state["launchFailures"], 0);
  EXPECT_EQ(state["totalFailures"], 9);
  EXPECT_FALSE(state.contains("pending"));
  EXPECT_EQ(StoredJson(), state);

  // Nothing pending: a second success changes nothing, and the next launch
  // finds no crash.
  EXPECT_EQ(json::parse(Update("success").value())["state"], state);
  EXPECT_EQ(Launch()["crashDetected"], false);
}

TEST_F(LaunchHealthTest, ForcedModesRecoveryAndUserSetting) {
  // The "%s" is replaced for each case by the user's setting. The counters are those of a client
  // that has left "default" after three failures and crashed once since.
  const std::string counted =
      R"({"version":2,"autoMode":"in-process-gpu","userDisabled":%s,"defaultFailures":3,)"
      R"("inProcessFailures":1,"launchFailures":4,"totalFailures":4})";
  struct Case {
    std::string name;
    std::string config;
    bool user_disabled;  // in the stored record before the launch
    std::string mode;
    std::string reason;
    bool allow_fallback;
    bool user_disabled_after;
    int default_failures_after;
  };
  // The user's setting wins over a forced mode, and a forced mode over the automatic one;
  // "allowFallback" is true in just those rows where the automatic mode decides. "reset" clears
  // the counters but not the user's setting, "enable" clears both, and "disable" sets the user's
  // flag and leaves the 3 in place.
  const std::vector<Case> cases = {
      {"no options", "{}", false, "in-process-gpu", "startup_failures", true, false, 3},
      {"forced mode", R"({"requestedMode":"disable-gpu"})", false, "disable-gpu", "command_line",
       false, false, 3},
      {"forced default", R"({"requestedMode":"default"})", false, "default", "command_line", false,
       false, 3},
      {"user setting beats forced mode", R"({"requestedMode":"default"})", true, "disable-gpu",
       "user_setting", false, true, 3},
      {"recovery disable", R"({"recovery":"disable"})", false, "disable-gpu", "user_setting", false,
       true, 3},
      {"recovery enable after a user disable", R"({"recovery":"enable"})", true, "default", "none",
       true, false, 0},
      {"recovery reset keeps the user disable", R"({"recovery":"reset"})", true, "disable-gpu",
       "user_setting", false, true, 0},
      {"recovery reset", R"({"recovery":"reset"})", false, "default", "none", true, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string record = counted;
    record.replace(record.find("%s"), 2, c.user_disabled ? "true" : "false");
    // Also removes the pending attempt of the case before, which would otherwise count as a crash
    // and change the counters.
    Put("launch_health_v2", record);
    json snap = Launch(c.config);
    EXPECT_EQ(snap["gpuMode"], c.mode);
    EXPECT_EQ(snap["disableReason"], c.reason);
    const json& state = snap["state"];
    EXPECT_EQ(state["pending"]["mode"], c.mode);
    EXPECT_EQ(state["pending"]["allowFallback"], c.allow_fallback);
    EXPECT_EQ(state["userDisabled"], c.user_disabled_after);
    EXPECT_EQ(state["defaultFailures"], c.default_failures_after);
    // The action is echoed as given; value() supplies "" for the cases without one.
    EXPECT_EQ(snap["recoveryAction"], json::parse(c.config).value("recovery", ""));
  }

  // A crash of a forced launch counts as a failed launch, in no mode.
  ClearGroup();
  Launch(R"({"requestedMode":"in-process-gpu"})");
  json snap = Launch();
  EXPECT_EQ(snap["crashDetected"], true);
  EXPECT_EQ(snap["previousGpuMode"], "in-process-gpu");
  // The forced attempt was stored with "allowFallback" false: its crash raises the two launch
  // totals to 1 and leaves both mode counters at 0, so it cannot push the automatic mode down.
  EXPECT_EQ(snap["state"]["launchFailures"], 1);
  EXPECT_EQ(snap["state"]["totalFailures"], 1);
  EXPECT_EQ(snap["state"]["defaultFailures"], 0);
  EXPECT_EQ(snap["state"]["inProcessFailures"], 0);
}

TEST_F(LaunchHealthTest, CommandsChangeOnlyTheStoredState) {
  Launch();
  json snap = json::parse(Update("ws_connecting").value());
  EXPECT_EQ(snap["state"]["pending"]["stage"], "ws_connecting");
  EXPECT_EQ(StoredJson(), snap["state"]);

  snap = json::parse(Update("set-user-disabled:true").value());
  // The mode was fixed when this launch was decided; the command changes the state that the next
  // start reads.
  EXPECT_EQ(snap["gpuMode"], "default");  // the effect shows at the next launch
  EXPECT_EQ(snap["disableReason"], "none");
  EXPECT_EQ(snap["state"]["userDisabled"], true);
  EXPECT_EQ(StoredJson()["userDisabled"], true);

  const std::string before = Stored();
  // Commands have to match exactly: another case, a trailing space, an unknown value or an empty
  // text is refused. The comparison after the loop shows that a refused command writes nothing.
  for (const char* bad : {"", "SUCCESS", "set-user-disabled:yes", "crash", "success "}) {
    Result<std::string> r = Update(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message(), std::string("invalid launch health command: ") + bad);
  }
  EXPECT_EQ(Stored(), before);

  snap = json::parse(Update("set-user-disabled:false").value());
  EXPECT_EQ(snap["state"]["userDisabled"], false);
  snap = json::parse(Update("shutdown").value());
  // "shutdown" removes the pending mark just as "success" does, so the next start sees no crash.
  EXPECT_FALSE(snap["state"].contains("pending"));
  // A stage with nothing pending still stores the record and answers.
  Put("launch_health_v2", "{}");
  snap = json::parse(Update("window_created").value());
  EXPECT_FALSE(snap["state"].contains("pending"));
  // The "{}" put in above differs from any written state, so this equality holds only if the
  // command really stored the record.
  EXPECT_EQ(StoredJson(), snap["state"]);
  EXPECT_EQ(Launch()["crashDetected"], false);
}

TEST_F(LaunchHealthTest, RejectedRecordsAreKeptAside) {
  // Each record breaks one rule: another version, an unknown mode, a negative counter, a fraction
  // for an integer, a text for a flag, a text for the attempt, an array instead of an object, and
  // text that is not JSON.
  for (const char* record : {
           R"({"version":1,"autoMode":"default","userDisabled":false,"defaultFailures":0})",
           R"({"version":2,"autoMode":"turbo"})",
           R"({"version":2,"autoMode":"default","inProcessFailures":-1})",
           R"({"version":2,"autoMode":"default","totalFailures":1.5})",
           R"({"version":2,"autoMode":"default","userDisabled":"no"})",
           R"({"version":2,"autoMode":"default","pending":"yes"})",
           R"([2])",
           "not json",
       }) {
    SCOPED_TRACE(record);
    // Replaces the reset record of the round before together with its pending mark, so no round
    // sees a crash from an earlier one.
    Put("launch_health_v2", record);
    json snap = Launch();
    // The copy is compared byte for byte, and each round overwrites the copy of the last.
    EXPECT_EQ(Get("launch_health_v2_corrupted"), record);
    EXPECT_EQ(snap["gpuMode"], "disable-gpu");
    // The GPU is off through the user's flag in the reset state, while the automatic mode is
    // "default" with no failures. This is a stored decision, unlike the fallback, so it holds for
    // later launches until the flag is cleared.
    EXPECT_EQ(snap["disableReason"], "user_setting");
    EXPECT_EQ(snap["crashDetected"], false);
    const json stored = StoredJson();
    EXPECT_EQ(stored["version"], 2);
    EXPECT_EQ(stored["autoMode"], "default");
    EXPECT_EQ(stored["userDisabled"], true);
    EXPECT_EQ(stored["totalFailures"], 0);
  }
}

TEST_F(LaunchHealthTest, OptionsAndCommandsWithoutStartUp) {
  // No controller exists yet, and reading and updating answer with the same error.
  for (auto r : {Current(), Update("success")}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(errors::Is(r.error(), ErrNotInitialized));
    EXPECT_EQ(r.error().message(), "launch health is not initialized");
  }
  // Shutting down is different: with nothing to clear it succeeds, so a process that never got to
  // start-up can still end in order.
  EXPECT_FALSE(GracefulShutdown(Context::Background()));
  // Start-up without options leaves launch health off.
  Initialize(db_);
  EXPECT_FALSE(Current().has_value());
  EXPECT_EQ(Stored(), "");

  struct Case {
    std::string config;
    std::string error;  // "" for any parser message
  };
  // The fourth row has two faults, and the recovery action is the one reported because it is
  // checked first. The last three fail while the JSON is parsed.
  const std::vector<Case> bad = {
      {R"({"recovery":"wipe"})", "invalid GPU recovery action: wipe"},
      {R"({"requestedMode":"software"})", "invalid requested GPU mode"},
      {R"({"legacyPath":"old/config.json"})", "legacy configuration path must be absolute"},
      {R"({"recovery":"wipe","requestedMode":"x"})", "invalid GPU recovery action: wipe"},
      {R"({"recovery":1})", ""},
      {"{", ""},
      {"[]", ""},
  };
  // Held as the options to survive the rejected calls below. The unknown key is ignored and does
  // not make them invalid.
  ASSERT_FALSE(Configure(R"({"requestedMode":"in-process-gpu","unknown":[1]})"));
  for (const Case& c : bad) {
    SCOPED_TRACE(c.config);
    Error err = Configure(c.config);
    ASSERT_TRUE(err);
    if (!c.error.empty()) {
      EXPECT_EQ(err.message(), c.error);
    }
  }
  // The last valid options are the ones start-up uses; later ones change
  // nothing for this process.
  Initialize(db_);
  json snap = json::parse(Current().value());
  EXPECT_EQ(snap["gpuMode"], "in-process-gpu");
  EXPECT_EQ(snap["disableReason"], "command_line");
  // Configure accepts the new options, but the controller already exists, so the second Initialize
  // returns without looking at them.
  ASSERT_FALSE(Configure(R"({"requestedMode":"disable-gpu"})"));
  Initialize(db_);
  EXPECT_EQ(json::parse(Current().value())["gpuMode"], "in-process-gpu");
}

TEST_F(LaunchHealthTest, LegacyValuesSeedTheFirstState) {
  struct Case {
    std::string name;
    std::string legacy;  // "" leaves the file missing
    std::string mode;
    std::string reason;
    int in_process_failures;
    bool crash;
  };
  // In the first row the two old crashes and the pending launch make 2 + 1 = 3 failures in
  // "in-process-gpu", enough for "disable-gpu". One crash alone gives 1 and keeps
  // "in-process-gpu". A confirmed flag turns the GPU off with a count of 0, and null values are
  // treated like missing ones.
  const std::vector<Case> cases = {
      {"pending with two crashes",
       R"({"gpu_launch_pending":true,"gpu_crash_count":2,"app_launch_stage":"window_creating"})",
       "disable-gpu", "crash_confirmed", 3, true},
      {"one crash", R"({"gpu_crash_count":1})", "in-process-gpu", "startup_failures", 1, false},
      {"confirmed", R"({"gpu_disable_confirmed":true})", "disable-gpu", "crash_confirmed", 0,
       false},
      {"user disabled", R"({"disable_gpu_acceleration":true,"gpu_launch_pending":true})",
       "disable-gpu", "user_setting", 0, true},
      {"nulls", R"({"gpu_crash_count":null,"gpu_launch_pending":null})", "default", "none", 0,
       false},
      {"no GPU values", R"({"firstLaunch":false})", "default", "none", 0, false},
      {"missing file", "", "default", "none", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both the record and the migration snapshot have to go, or the case would start from the
    // values of the one before it.
    ClearGroup();
    std::string path = dir_ + "/old-config.json";
    // The missing-file case still passes this path, so the file of the previous case must not be
    // left there.
    fs::remove(path);
    if (!c.legacy.empty()) path = WriteLegacy(c.legacy);
    json snap = Launch(json{{"legacyPath", path}}.dump());
    // A missing file is no failure of the decision: it gives a normal first state and not the
    // fallback.
    EXPECT_FALSE(snap.contains("persistenceError")) << snap.dump();
    EXPECT_EQ(snap["gpuMode"], c.mode);
    EXPECT_EQ(snap["disableReason"], c.reason);
    EXPECT_EQ(snap["state"]["inProcessFailures"], c.in_process_failures);
    EXPECT_EQ(snap["crashDetected"], c.crash);
    if (c.crash) {
      EXPECT_EQ(snap["previousGpuMode"], "in-process-gpu");
      // The old client's pending launch has no known start time and enters the list with 0.
      EXPECT_EQ(snap["state"]["recentFailures"][0]["startedAt"], 0);
    }
    // The migration snapshot was taken in the same transaction.
    Result<std::optional<legacyconfig::Values>> kept = legacyconfig::Snapshot(&db_, path);
    ASSERT_TRUE(kept.has_value());
    // A file without any GPU values is kept as a snapshot too; nothing is kept when there was no
    // file.
    EXPECT_EQ(kept->has_value(), !c.legacy.empty());
  }
  // With a record in place, old values are not read at all.
  const std::string other = dir_ + "/other.json";
  std::ofstream(other) << R"({"gpu_disable_confirmed":true})";
  // The file would ask for "disable-gpu", so "default" shows that it was not read. The launch
  // before is still pending and counts as one failure in "default", which is below the three
  // needed to leave that mode.
  EXPECT_EQ(Launch(json{{"legacyPath", other}}.dump())["gpuMode"], "default");
}

// The id of the newest log record, or "" when there is none, as the starting point for
// RecordsSince.
std::string Mark() {
  std::vector<logging::Log> records = logging::RecentRecords();
  return records.empty() ? "" : records.back().id;
}

// Answers the records after the marked one. When no record carries the mark, "first" stays 0 and
// the whole list is returned.
std::vector<logging::Log> RecordsSince(const std::string& mark) {
  std::vector<logging::Log> records = logging::RecentRecords();
  std::size_t first = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (records[i].id == mark) first = i + 1;
  }
  return {records.begin() + static_cast<std::ptrdiff_t>(first), records.end()};
}

TEST_F(LaunchHealthTest, FailedDecisionFallsBackWithoutStoring) {
  const std::string managed = R"({"repositoryFormat":1,"accessMode":"managed"})";
  struct Case {
    std::string name;
    std::string legacy;  // body of the old file
    std::string path;    // overrides the old file's path
    bool complete;       // mark the migration complete first
    std::string reason;
  };
  // The expected reasons are complete messages. In the last row the database file stands where a
  // directory is needed, so the open fails with an error that names the database path, and the
  // reason must show "<redacted>" instead.
  const std::vector<Case> cases = {
      {"wrong type", R"({"gpu_crash_count":"2"})", "", false,
       "invalid legacy GPU field: gpu_crash_count"},
      {"fraction", R"({"gpu_crash_count":1.5})", "", false,
       "invalid legacy GPU field: gpu_crash_count"},
      {"wrong flag", R"({"gpu_launch_pending":1})", "", false,
       "invalid legacy GPU field: gpu_launch_pending"},
      {"negative count", R"({"gpu_crash_count":-1})", "", false,
       "invalid legacy GPU failure count"},
      {"corrupt file", " \n ", "", false, "legacy configuration is corrupt"},
      {"migration complete", R"({"firstLaunch":true})", "", true,
       "legacy migration already completed"},
      {"path below the database file", "", db_path_ + "/old.json", false,
       "open <redacted>: Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The overriding path is used as it is, without writing a file there.
    std::string path = c.path.empty() ? WriteLegacy(c.legacy) : c.path;
    if (c.complete) {
      Put("client_runtime_meta", managed);
      Put("settings_meta", managed);
      ASSERT_TRUE(legacyconfig::Complete(&db_, path).value());
    }
    // Taken right before the launch, so the checks below look at the log records of this case and
    // not at those of earlier ones.
    const std::string mark = Mark();
    json snap = Launch(json{{"legacyPath", path}}.dump());
    EXPECT_EQ(snap["persistenceError"], c.reason);
    EXPECT_EQ(snap["gpuMode"], "disable-gpu");
    // On the fallback the mode is "disable-gpu" although no reason is given; "persistenceError" is
    // what explains it.
    EXPECT_EQ(snap["disableReason"], "none");
    // A blank state without a pending attempt: the fallback does not count this launch.
    EXPECT_EQ(snap["state"],
              json::parse(R"({"version":2,"autoMode":"default","userDisabled":false,)"
                          R"("defaultFailures":0,"inProcessFailures":0,)"
                          R"("launchFailures":0,"totalFailures":0})"));
    // Nothing is stored in any round, so the next case again begins without a record and needs no
    // clearing.
    EXPECT_EQ(Stored(), "");
    Result<std::string> update = Update("success");
    ASSERT_FALSE(update.has_value());
    EXPECT_EQ(update.error().message(), "launch health persistence unavailable: " + c.reason);
    // The orderly end reports an error on the fallback too, in contrast to a process without a
    // controller.
    EXPECT_TRUE(GracefulShutdown(Context::Background()));

    bool logged = false;
    for (const logging::Log& r : RecordsSince(mark)) {
      // The path is looked for in each new record, whichever logger wrote it, and both in the
      // message and in the attached error.
      EXPECT_EQ(r.message.find(db_path_), std::string::npos) << r.message;
      EXPECT_EQ(r.error.message().find(db_path_), std::string::npos) << r.error.message();
      if (r.name == "launchhealth" &&
          r.message == "startup state unavailable; disabling GPU for this process") {
        EXPECT_EQ(r.level, logging::Level::kError);
        EXPECT_EQ(r.error.message(), c.reason);
        logged = true;
      }
    }
    EXPECT_TRUE(logged);
    // Searches the whole snapshot, so a path in a field that is not checked above is found as
    // well.
    EXPECT_EQ(std::string(snap.dump()).find(db_path_), std::string::npos);
  }
}

TEST_F(LaunchHealthTest, DecisionOverTheTimeLimitFallsBack) {
  // Another writer holds the database past the limit of the decision.
  testing::SetStartupLimitForTesting(real_limit_);
  std::mutex mu;
  std::condition_variable cv;
  bool holding = false;
  bool release = false;
  // A plain thread and not a task: Launch first waits for the tasks to become idle, and would
  // otherwise wait for this writer.
  std::thread writer([&] {
    Error err = db_.Update([&](boltdb::Tx&) -> Error {
      std::unique_lock lock(mu);
      holding = true;
      cv.notify_all();
      // Waiting gives up mu, but the write transaction stays open. The 30 s bound lets the writer
      // end even if it is never released.
      cv.wait_for(lock, 30s, [&] { return release; });
      return nullptr;
    });
    EXPECT_FALSE(err);
  });
  {
    std::unique_lock lock(mu);
    // The launch may start only once the writer is inside its transaction, or the decision could
    // get the database first and succeed.
    cv.wait(lock, [&] { return holding; });
  }
  const auto start = std::chrono::steady_clock::now();
  json snap = Launch();
  const auto waited = std::chrono::steady_clock::now() - start;
  {
    std::lock_guard lock(mu);
    // Comes after the snapshot was taken, so the decision had no chance to finish within the
    // limit; the join below depends on it.
    release = true;
  }
  cv.notify_all();
  writer.join();

  // Somewhat less than the 1 s limit, to allow for clock and timer differences, but long enough to
  // show that start-up did wait.
  EXPECT_GE(waited, 900ms);
  EXPECT_EQ(snap["persistenceError"], "context deadline exceeded");
  EXPECT_EQ(snap["gpuMode"], "disable-gpu");
  // The late decision can get the database only after the release above, so the record is checked
  // after that task has ended.
  EXPECT_TRUE(tasks::WaitForIdle(10s));
  EXPECT_EQ(Stored(), "");  // the late decision stored nothing
  // The controller stays the fallback even though the database is free again.
  EXPECT_FALSE(Update("success").has_value());
}

TEST_F(LaunchHealthTest, GracefulShutdownClearsThePendingMarkOnce) {
  Launch();
  // An ended context answers at once and leaves the mark.
  auto [ended, cancel] = context::WithCancel(Context::Background());
  cancel();
  EXPECT_TRUE(errors::Is(GracefulShutdown(ended), context::ErrCanceled));
  // The refused call has not used up the single shutdown step: the next one, with a live context,
  // still clears the mark.
  EXPECT_TRUE(StoredJson().contains("pending"));

  auto [ctx, cancel_ctx] = context::WithTimeout(Context::Background(), 5s);
  EXPECT_FALSE(GracefulShutdown(ctx));
  EXPECT_FALSE(StoredJson().contains("pending"));
  json next = Launch();
  // The mark was dropped in order, so the next start finds no crash and counts no failure.
  EXPECT_EQ(next["crashDetected"], false);
  EXPECT_EQ(next["state"]["launchFailures"], 0);

  // Once per controller: a second call answers the kept result and stores
  // nothing again.
  ASSERT_FALSE(GracefulShutdown(ctx));
  // Puts a pending mark back behind the controller's back; a second shutdown that wrote its state
  // would remove it.
  Put("launch_health_v2", R"({"version":2,"autoMode":"default","pending":{"mode":"default"}})");
  EXPECT_FALSE(GracefulShutdown(ctx));
  // Gives a write in the background time to happen before the mark is checked.
  EXPECT_TRUE(tasks::WaitForIdle(10s));
  EXPECT_TRUE(StoredJson().contains("pending"));
  cancel_ctx();
}

TEST(RedactTest, RemovesTheDatabasePath) {
  const std::string db = "/Users/me/Library/Application Support/Lumora/lumora.db";
  // Holds the path twice, at the middle and at the end, so stopping after the first match would
  // show.
  const Error plain = errors::New("mdb_txn_begin " + db + ": failed at " + db);
  const Error untouched = errors::New("map full");
  struct Case {
    Error in;
    std::string out;
  };
  // The second case has a path that is not the database's and is redacted all the same, because
  // path errors are recognised by type. The text "commit" around it is dropped, as the message is
  // rebuilt from the path error inside.
  const std::vector<Case> cases = {
      {errors::PathErrorFromErrno("open", db, EACCES), "open <redacted>: Permission denied"},
      {errors::Wrap(errors::PathErrorFromErrno("write", "/elsewhere", EIO), "commit"),
       "write <redacted>: Input/output error"},
      {plain, "mdb_txn_begin <redacted>: failed at <redacted>"},
      {untouched, "map full"},
  };
  for (const Case& c : cases) {
    Error out = internal::RedactError(c.in, db);
    EXPECT_EQ(out.message(), c.out);
    EXPECT_EQ(out.message().find(db), std::string::npos);
  }
  // The new error keeps the old one as its cause, so callers can still test for it.
  EXPECT_TRUE(errors::Is(internal::RedactError(plain, db), plain));
  // Without the path in the text the very same error comes back, not a copy with a new message.
  EXPECT_EQ(internal::RedactError(untouched, db), untouched);
  EXPECT_FALSE(internal::RedactError(nullptr, db));
}

}  // namespace
}  // namespace lumora::core::launchhealth
