/*
 * Checks the event reporting of one run from the outside: each test builds a session with a random
 * id, feeds it patch, run-end or file-failure reports, and reads back the events that telemetry
 * kept for that id. Run-end and patch events are looked up as soon as the report call returns,
 * while file-failure events come from background tasks and are polled for. The file-failure tests
 * also swap the diagnosis function, which is shared by the whole process, so their fixture
 * restores it and waits for the report threads to exit.
 */
#include "composer/apm/apm.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>
#include "composer/downloader/downloader.h"
#include "composer/hdiff/hdiff.h"
#include "core/context/context.h"
#include "core/randx/randx.h"
#include "core/tasks/tasks.h"

#include "track/sls/sls.h"
#include "track/track/track.h"

namespace lumora::composer::apm {
namespace {

using track::APMEvent;
using track::FieldValue;

// The events the telemetry placeholder holds for one session.
std::vector<APMEvent> EventsOf(const std::string& session_id, std::string_view name) {
  // The list of recent events is shared by all tests of the process, so the session id is what
  // keeps one test from seeing another's events.
  std::vector<APMEvent> out;
  for (auto& e : track::RecentAPMEvents()) {
    auto it = e.fields.find("session_id");
    if (e.name == name && it != e.fields.end() && std::get<std::string>(it->second) == session_id) {
      out.push_back(std::move(e));
    }
  }
  return out;
}

// The type must match the stored alternative exactly, because std::get throws on another one: a
// byte count is read as uint64_t, but a duration such as "total_ms" as int64_t.
template <class T>
T Get(const APMEvent& e, const std::string& key) {
  auto it = e.fields.find(key);
  // ADD_FAILURE does not stop the test; the lookup then yields T{}, so the checks after it still
  // run and report.
  if (it == e.fields.end()) ADD_FAILURE() << "no field " << key << " in " << e.name;
  return it == e.fields.end() ? T{} : std::get<T>(it->second);
}

// Each call makes a new random session id, which is what lets EventsOf tell the tests' events
// apart.
Metadata Meta() {
  Metadata m;
  m.session_id = "session-" + core::randx::String(12);
  m.app_id = 42;
  m.composer_action = "INSTALL";
  m.manifest_id = "m1";
  m.target_manifest_id = "m2";
  m.hpatchz_available = true;
  return m;
}

// A real failed file operation: opening a path that does not exist.
Error FailedOpen(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // errno is saved at once, since building the error below may call library functions that
  // overwrite it.
  int e = errno;
  if (fd >= 0) {
    ::close(fd);
    return errors::New("unexpectedly opened " + path);
  }
  return errors::Wrap(errors::PathErrorFromErrno("open", path, e), "failed to open file");
}

// Polls every 10 ms, so f must bear being called many times. The last call after the limit gives
// the condition one more chance if this thread was held up past the deadline.
template <class F>
bool Eventually(F f, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return f();
}

TEST(ApmSampling, DecisionsAreFixedPerSessionAndRatesAreClamped) {
  // The same key and rate always decide the same way.
  for (int i = 0; i < 20; ++i) {
    // Twenty keys at rate 0.5 make it likely that both outcomes occur, so the repeat check does
    // not rest on one kind of decision.
    std::string key = "s" + std::to_string(i) + ":run_end";
    bool first = Sampled(key, 0.5);
    for (int k = 0; k < 5; ++k) EXPECT_EQ(Sampled(key, 0.5), first);
  }
  // A rate of 7 must act as 1 and a rate of -0.5 as 0. The disabled case has its rates at 1, so
  // only the enabled flag can turn its sampling off.
  struct Case {
    const char* name;
    Config cfg;
    bool sampled;
  } cases[] = {
      {"rate above 1", {true, 7, 7, -3, 7, -1}, true},
      {"negative rate", {true, -0.5, -0.5, 0, -0.5, 8}, false},
      {"disabled", {false, 1, 1, 0, 1, 8}, false},
  };
  for (const auto& c : cases) {
    SessionPtr s = NewSession(c.cfg, Meta());
    EXPECT_EQ(s->run_end_sampled(), c.sampled) << c.name;
    EXPECT_EQ(s->patch_apply_end_sampled(), c.sampled) << c.name;
    EXPECT_EQ(s->file_access_sampled(), c.sampled) << c.name;
    // The session must hold the corrected configuration, not the one passed in: the limits -3 and
    // -1 of the first case have to come back as 0 or more.
    EXPECT_GE(s->cfg().run_end_sample_rate, 0) << c.name;
    EXPECT_LE(s->cfg().run_end_sample_rate, 1) << c.name;
    EXPECT_GE(s->cfg().patch_apply_end_max_per_run, 0) << c.name;
    EXPECT_GE(s->cfg().file_access_failure_max_owner_processes, 0) << c.name;
  }
}

TEST(ApmReports, DisabledSessionSendsAndCountsNothing) {
  Config cfg;
  cfg.enabled = false;
  SessionPtr s = NewSession(cfg, Meta());
  RecordPatchApplyEnd(s.get(), {"a.pak", "", 1, 2, 3, "", 5, 5, nullptr});
  ReportRunEnd(s.get(), {});
  ReportFileAccessFailure(s, "run", FailedOpen("/nonexistent/lumora/x"));
  // A disabled session leaves even its counters alone, although the record passed in has no error
  // and would otherwise count as a success.
  EXPECT_EQ(PatchApplyEndTotalCount(s.get()), 0u);
  EXPECT_EQ(s->patch_apply_success.load(), 0u);
  // File failures are diagnosed in the background, so an event sent by mistake would need a moment
  // to show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (const char* name :
       {"composerPatchApplyEnd", "composerRunEnd", "composerFileAccessFailure"}) {
    EXPECT_TRUE(EventsOf(s->meta().session_id, name).empty()) << name;
  }
  // A missing session is accepted everywhere.
  RecordPatchApplyEnd(nullptr, {});
  ReportRunEnd(nullptr, {});
  ReportFileAccessFailure(nullptr, "run", FailedOpen("/nonexistent"));
  EXPECT_EQ(GetMetadata(nullptr).session_id, "");
  EXPECT_FALSE(PatchApplyEndSampled(nullptr));
}

TEST(ApmReports, PatchEventsAreCappedAndTheRunEndCarriesTheCounts) {
  Config cfg;
  // Five applications against a limit of 2 show that the limit cuts the events sent but not the
  // counts.
  cfg.patch_apply_end_max_per_run = 2;
  SessionPtr s = NewSession(cfg, Meta());
  const Error failed =
      errors::WithCause("failed to apply patch: exit status 1\nOutput: bad", hdiff::ErrApplyPatch);
  const Error canceled = errors::Wrap(context::ErrCanceled, "apply");
  // Three null errors, one failure and one cancellation give the 3 successes and 2 failures
  // expected in the run-end event.
  const Error errs[] = {nullptr, failed, canceled, nullptr, nullptr};
  // Five applications at once from several tasks.
  std::vector<std::thread> threads;
  for (const Error& err : errs) {
    // err is copied because the loop moves on while the thread runs; s can be a reference since
    // all threads are joined before it goes away.
    threads.emplace_back([&s, err] {
      RecordPatchApplyEnd(s.get(), {"Data/Archive.PAK", "", 100, 10, 120, "", 7, 0, err});
    });
  }
  for (auto& t : threads) t.join();
  // All five applications are counted, but only two are reported.
  EXPECT_EQ(PatchApplyEndTotalCount(s.get()), 5u);
  EXPECT_EQ(PatchApplyEndReportedCount(s.get()), 2u);
  auto patches = EventsOf(s->meta().session_id, "composerPatchApplyEnd");
  ASSERT_EQ(patches.size(), 2u);
  for (const auto& e : patches) {
    EXPECT_EQ(Get<std::string>(e, "file_ext"), "pak");
    EXPECT_EQ(Get<std::uint64_t>(e, "app_id"), 42u);
    EXPECT_EQ(Get<bool>(e, "hpatchz_available"), true);
    // Which two of the five threads get their event in under the limit is left to scheduling, so
    // any of the three results is accepted.
    std::string result = Get<std::string>(e, "result");
    EXPECT_TRUE(result == "success" || result == "failed" || result == "canceled") << result;
    // The error fields must be absent, not empty, on a successful application.
    EXPECT_EQ(e.fields.count("error_kind") > 0, result != "success");
  }

  // r.result stays empty here, so the "paused" checked below has to be derived from the error.
  RunEnd r;
  r.final_state = "PAUSED";
  r.end_stage = "run";
  r.total_ms = DurationMilliseconds(std::chrono::milliseconds(1500));
  // A negative duration, as a clock step could give, must be reported as 0.
  r.run_ms = DurationMilliseconds(std::chrono::nanoseconds(-5));
  r.download_total_bytes = 4096;
  r.err = errors::New("Pause");
  ReportRunEnd(s.get(), r);
  auto ends = EventsOf(s->meta().session_id, "composerRunEnd");
  ASSERT_EQ(ends.size(), 1u);
  const APMEvent& e = ends[0];
  EXPECT_EQ(Get<std::string>(e, "result"), "paused");
  EXPECT_EQ(Get<std::string>(e, "error_kind"), "canceled");
  EXPECT_EQ(Get<std::uint64_t>(e, "error_code"), 1u);
  EXPECT_EQ(Get<std::string>(e, "error_message_hash").size(), 64u);
  EXPECT_EQ(Get<std::int64_t>(e, "total_ms"), 1500);
  EXPECT_EQ(Get<std::int64_t>(e, "run_ms"), 0);
  EXPECT_EQ(Get<std::uint64_t>(e, "download_total_bytes"), 4096u);
  // The session's own counters fill the zero record values; the cancelled
  // application counts as failed.
  EXPECT_EQ(Get<std::uint64_t>(e, "patch_apply_success_count"), 3u);
  EXPECT_EQ(Get<std::uint64_t>(e, "patch_apply_failed_count"), 2u);
  EXPECT_EQ(Get<std::uint64_t>(e, "patch_apply_end_total_count"), 5u);
  EXPECT_EQ(Get<std::uint64_t>(e, "patch_apply_end_reported_count"), 2u);
  EXPECT_EQ(Get<bool>(e, "patch_apply_end_sampled"), true);
  EXPECT_EQ(Get<double>(e, "run_end_sample_rate"), 1.0);
  // These fields must be present even when the record left them at zero, as it does with
  // verify_file_count.
  for (const char* key : {"manifest_id", "target_manifest_id", "composer_action", "final_state",
                          "end_stage", "verify_file_count", "chunk_cache_hit_count"}) {
    EXPECT_EQ(e.fields.count(key), 1u) << key;
  }
}

TEST(ApmText, KindsMessagesAndExtensions) {
  // The path errors share one form, and the errno picks the kind: ENOENT, EACCES and ENOSPC have
  // kinds of their own, while EBADF falls back to "file_access_failed".
  struct KindCase {
    const char* name;
    Error err;
    const char* kind;
  } kinds[] = {
      {"none", nullptr, ""},
      {"cancel", errors::Wrap(context::ErrCanceled, "x"), "canceled"},
      {"deadline", errors::Wrap(context::ErrDeadlineExceeded, "x"), "unknown"},
      {"patch", hdiff::ErrApplyPatch, "patch_failed"},
      {"no patcher", hdiff::ErrBinaryNotFound, "binary_not_found"},
      {"missing file", errors::PathErrorFromErrno("open", "/a", ENOENT), "file_not_exist"},
      {"http", errors::Wrap(downloader::ErrHTTPStatus, "failed to download /chunk/x"),
       "download_failed"},
      {"not found", downloader::ErrNotFound, "download_failed"},
      {"write", errors::PathErrorFromErrno("write", "/a", EBADF), "file_access_failed"},
      {"permission", errors::PathErrorFromErrno("open", "/a", EACCES), "permission_denied"},
      {"disk full", errors::PathErrorFromErrno("write", "/a", ENOSPC), "disk_full"},
      {"other", errors::New("odd"), "unknown"},
  };
  for (const auto& c : kinds) EXPECT_EQ(ErrorKind(c.err), c.kind) << c.name;
  // Only a cancellation counts as cancelled; a passed deadline is a failure.
  EXPECT_EQ(ResultFromError(errors::Wrap(context::ErrCanceled, "x"), false), "canceled");
  EXPECT_EQ(ResultFromError(errors::Wrap(context::ErrDeadlineExceeded, "x"), false), "failed");
  EXPECT_EQ(ResultFromError(errors::New("Pause"), true), "paused");

  // A Unix path runs up to the next space and takes a colon or bracket with it, while a Windows
  // path stops before the colon. In the third text the outer spaces are trimmed too, and the
  // closing bracket goes with the first path.
  struct TextCase {
    const char* in;
    const char* out;
  } texts[] = {
      {"open /tmp/games/a.bin: permission denied", "open <path> permission denied"},
      {"open C:\\Games\\a.bin: access denied", "open <path>: access denied"},
      {"  rename (/a/b) to C:\\x\\y  ", "rename (<path> to <path>"},
      {"no paths here", "no paths here"},
  };
  for (const auto& c : texts) EXPECT_EQ(ShortMessage(c.in), c.out) << c.in;
  // The message is cut at 500 characters, so 800 go in and 500 come out.
  EXPECT_EQ(ShortMessage(std::string(800, 'x')).size(), 500u);

  // The extension is lower-cased and loses its dot. A dot in a directory name does not count, and
  // a given extension wins over the one in the file name.
  EXPECT_EQ(FileExt("Data/Archive.PAK", ""), "pak");
  EXPECT_EQ(FileExt("docs.old/readme", ""), "");
  EXPECT_EQ(FileExt("a.txt", ".BIN"), "bin");
}

// Threads of this process whose name starts with `prefix`.
int ThreadsNamed(const std::string& prefix) {
  // Reads the thread names from Linux's /proc, where a name holds at most 15 characters, so the
  // prefix must be short.
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(e.path() / "comm");
    std::string name;
    // A thread that exits between the listing and this read yields no line and is not counted.
    if (std::getline(comm, name) && name.rfind(prefix, 0) == 0) ++n;
  }
  return n;
}

// Puts the real diagnosis back after each test, even one that stopped at a failed ASSERT, so that
// a stub cannot leak into the next test.
class FileAccessTest : public ::testing::Test {
 protected:
  void TearDown() override {
    testing::SetDiagnose(nullptr);
    // A report task's thread frees its library state (OpenSSL's per-thread
    // data) as it exits, after its function has returned: the leak check at
    // the process's exit must not find a thread halfway through that.
    EXPECT_TRUE(Eventually([] { return ThreadsNamed("apm.") == 0; }, std::chrono::seconds(60)));
  }
};

TEST_F(FileAccessTest, AFailedFileOperationIsDiagnosedAndSent) {
  SessionPtr s = NewSession(Config{}, Meta());
  // The random directory name makes sure that the open fails with ENOENT.
  const std::string path = "/nonexistent-lumora-" + core::randx::String(8) + "/a.bin";
  ReportFileAccessFailure(s, "run", FailedOpen(path));
  // Neither a plain error nor a null one holds a file operation, so these two calls must add no
  // event to the first.
  ReportFileAccessFailure(s, "run", errors::New("not a file error"));
  ReportFileAccessFailure(s, "run", nullptr);
  ASSERT_TRUE(Eventually(
      [&] { return !EventsOf(s->meta().session_id, "composerFileAccessFailure").empty(); }));
  // Waits a little longer after the first event, so that a wrong second one would be seen by the
  // size check.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto events = EventsOf(s->meta().session_id, "composerFileAccessFailure");
  ASSERT_EQ(events.size(), 1u);
  const APMEvent& e = events[0];
  EXPECT_EQ(Get<std::string>(e, "stage"), "run");
  EXPECT_EQ(Get<std::string>(e, "operation"), "open");
  EXPECT_EQ(Get<std::string>(e, "file_path"), path);
  // Despite the field's name, it carries the errno on this platform.
  EXPECT_EQ(Get<std::uint64_t>(e, "win32_error_code"), static_cast<std::uint64_t>(ENOENT));
  EXPECT_EQ(Get<std::string>(e, "lookup_status"), "skipped");
  EXPECT_EQ(Get<std::uint64_t>(e, "owner_process_count"), 0u);
  EXPECT_EQ(Get<std::uint64_t>(e, "error_code"), 2000u);
  // The path and its colon are both replaced, by the same rule that the ShortMessage cases check.
  EXPECT_EQ(Get<std::string>(e, "error_message_short"),
            "failed to open file: open <path> No such file or directory");
  // The slot is given back on a background task, so the count is polled and not read once.
  EXPECT_TRUE(Eventually([&] { return s->file_access_diagnosing.load() == 0; }));
  EXPECT_TRUE(tasks::WaitForIdle(std::chrono::seconds(10)));
}

TEST_F(FileAccessTest, TheOwnerProcessesGoAsAListOfObjects) {
  testing::SetDiagnose([](const Error& err, int) {
    platform::filediag::Diagnosis d;
    // Assigns only the ErrorInfo base part of the diagnosis; the lookup fields are then filled in
    // by hand.
    static_cast<platform::filediag::ErrorInfo&>(d) =
        platform::filediag::ExtractErrorInfo(err).first;
    d.has_file_error = true;
    d.lookup_status = "ok";
    d.processes = {{42, "Game", "/Applications/Game.app/Contents/MacOS/Game", "app"},
                   {43, "Helper", "helper", "tool"}};
    return d;
  });
  Config cfg;
  // A limit of 8 lies well above the two processes, so it cannot shorten the list.
  cfg.file_access_failure_max_owner_processes = 8;
  SessionPtr s = NewSession(cfg, Meta());
  ReportFileAccessFailure(s, "run", FailedOpen("/nonexistent/lumora/owned.bin"));
  nlohmann::json args;
  ASSERT_TRUE(Eventually([&] {
    for (const track::EventPtr& e : track::RecentAPMLogEvents()) {
      if (e->fields.at("action") != "composerFileAccessFailure") continue;
      // With exceptions turned off, text that does not parse gives a discarded value, which
      // is_object() rejects, so the search goes on with the next event.
      nlohmann::json a = nlohmann::json::parse(e->fields.at("action_args"), nullptr, false);
      if (a.is_object() && a.value("session_id", "") == s->meta().session_id) {
        args = a;
        return true;
      }
    }
    return false;
  }));
  EXPECT_EQ(args["owner_process_count"], 2);
  ASSERT_TRUE(args["owner_processes"].is_array()) << args.dump();
  ASSERT_EQ(args["owner_processes"].size(), 2u);
  const nlohmann::json& first = args["owner_processes"][0];
  EXPECT_EQ(first["pid"], 42);
  EXPECT_EQ(first["process_name"], "Game");
  // The base name comes from the image path, not the process name: the second entry is named
  // "Helper" but must give "helper".
  EXPECT_EQ(first["image_path_basename"], "Game");
  EXPECT_EQ(first["image_path"], "/Applications/Game.app/Contents/MacOS/Game");
  EXPECT_EQ(first["application_type"], "app");
  EXPECT_EQ(args["owner_processes"][1]["image_path_basename"], "helper");
  EXPECT_EQ(args["stage"], "run");
  EXPECT_TRUE(Eventually([&] { return s->file_access_diagnosing.load() == 0; }));
  EXPECT_TRUE(tasks::WaitForIdle(std::chrono::seconds(10)));
}

TEST_F(FileAccessTest, AtMostFiveDiagnosesAndSlowOnesAreDropped) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> started{0};
  // Holds every diagnosis until the test releases it, so that the slots stay taken. The stub
  // refers to this test's locals, so the calls must end before the test returns.
  testing::SetDiagnose([&](const Error& err, int max) {
    ++started;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    return platform::filediag::Diagnose(err, max);
  });
  SessionPtr s = NewSession(Config{}, Meta());
  // Six reports compete for five slots; the sixth must be dropped, not queued.
  for (int i = 0; i < 6; ++i) ReportFileAccessFailure(s, "run", FailedOpen("/nonexistent/f"));
  ASSERT_TRUE(Eventually([&] { return started.load() == 5; }));
  EXPECT_EQ(s->file_access_diagnosing.load(), 5);
  // Every waiter gives up after 1 s (only the five held diagnoses are left
  // running); the diagnoses keep their slots until they end.
  ASSERT_TRUE(Eventually([] { return tasks::LiveTasks() == 5; }, std::chrono::seconds(60)));
  EXPECT_EQ(s->file_access_diagnosing.load(), 5);
  {
    // The flag is set under the lock so that a diagnosis between its check and its sleep cannot
    // miss the wake-up.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(Eventually([&] { return s->file_access_diagnosing.load() == 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Still five after the slots came free: the sixth report was not kept for later, and the late
  // results of the other five are not sent.
  EXPECT_EQ(started.load(), 5);
  EXPECT_TRUE(EventsOf(s->meta().session_id, "composerFileAccessFailure").empty());

  // With the slots free again, a prompt diagnosis is sent; one that throws
  // sends nothing and frees its slot.
  testing::SetDiagnose([](const Error&, int) -> platform::filediag::Diagnosis {
    throw std::runtime_error("lookup broke");
  });
  ReportFileAccessFailure(s, "prepare", FailedOpen("/nonexistent/g"));
  ASSERT_TRUE(Eventually([&] { return s->file_access_diagnosing.load() == 0; }));
  testing::SetDiagnose(nullptr);
  ReportFileAccessFailure(s, "prepare", FailedOpen("/nonexistent/h"));
  ASSERT_TRUE(Eventually(
      [&] { return !EventsOf(s->meta().session_id, "composerFileAccessFailure").empty(); }));
  auto events = EventsOf(s->meta().session_id, "composerFileAccessFailure");
  // One event, for ".../h", shows that neither the held diagnoses nor the throwing one sent
  // anything, and that the slot of the throwing one was usable again.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(Get<std::string>(events[0], "file_path"), "/nonexistent/h");
  // The report tasks end before the test does (their threads' library state
  // is freed when they exit).
  EXPECT_TRUE(tasks::WaitForIdle(std::chrono::seconds(10)));
}

}  // namespace
}  // namespace lumora::composer::apm
