// The wiring, run in child processes: it replaces the global output once per
// process and reads the environment.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <thread>

#include "core/buildinfo/buildinfo.h"
#include "core/logging/background.h"
#include "core/logging/logging.h"
#include "core/logging_sinks/engine_log.h"
#include "core/logging_sinks/internal/build_settings.h"
#include "core/logging_sinks/logging_auto_init.h"
#include "core/logging_sinks/sentry_stub.h"
#include "core/logging_sinks/sentry_writer.h"
#include "core/logging_sinks/test_util.h"
#include "core/stacktrace/testing/held_resolution.h"

extern char** environ;

namespace lumora::core::logging_sinks {
namespace {

using json = nlohmann::json;
using testing::FolderMode;
using testing::Lines;
using testing::ModeOf;
using testing::ReadFile;
using testing::SentryStub;
using testing::TempDir;

// Its value is the name of the child test to run, so each child test answers to its own name only.
constexpr char kChildVar[] = "LUMORA_SINKS_TEST_CHILD";

// The captured result of one child; a status of -1 also stands for a failed start or an end by
// signal.
struct ChildResult {
  int status = -1;  // exit status, or -1 when it did not exit in time
  std::string out;
  std::string err;
};

// Runs one test of this binary in a child with extra environment entries.
ChildResult RunChild(const std::string& test, const TempDir& dir,
                     std::vector<std::string> env_extra) {
  ChildResult result;
  const std::string out_path = dir / "child.out";
  const std::string err_path = dir / "child.err";
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry = *e;
    bool overridden = false;
    for (const std::string& x : env_extra) {
      // Compares the names with their '=' included, so "HOME=" does not match "HOMEPATH=". An
      // entry such as "LUMORA_LOG_LEVEL=" replaces an inherited value with an empty one, which
      // shields the test from the caller's environment.
      if (entry.substr(0, entry.find('=') + 1) == x.substr(0, x.find('=') + 1)) overridden = true;
    }
    if (!overridden) env.emplace_back(entry);
  }
  for (std::string& x : env_extra) env.push_back(std::move(x));
  std::vector<char*> envp;
  // The pointers go into the strings of env, which must not grow or change from here until the
  // spawn.
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Resolves to this same test binary, so no path has to be passed in.
  std::string exe = "/proc/self/exe";
  std::string filter = "--gtest_filter=SinksChild." + test;
  char* argv[] = {exe.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return result;

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  int wstatus = 0;
  for (;;) {
    // WNOHANG returns 0 while the child still runs. A blocking wait would hang the whole test run
    // on a child that is stuck, which is just what the held-stack tests could produce; after 120
    // seconds it is killed instead.
    const pid_t done = ::waitpid(pid, &wstatus, WNOHANG);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &wstatus, 0);
      // Marks the kill, so that the status stays -1. The second waitpid above has collected the
      // ended child.
      wstatus = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (wstatus != -1 && WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  // Read even after a kill, so that the parent can print how far the child got.
  result.out = ReadFile(out_path);
  result.err = ReadFile(err_path);
  return result;
}

bool IsChild(const char* name) {
  const char* v = std::getenv(kChildVar);
  return v != nullptr && std::string_view(v) == name;
}

std::vector<json> FileRecords(const std::string& path) {
  std::vector<json> out;
  // parse throws on a line that is not whole JSON, so a torn or mixed line fails the test as well.
  for (const std::string& line : Lines(ReadFile(path))) out.push_back(json::parse(line));
  return out;
}

bool HasMessage(const std::vector<json>& records, const std::string& message) {
  for (const json& r : records) {
    // The whole message must match: "failed to get engine" does not find "failed to get engine:
    // not found".
    if (r["message"] == message) return true;
  }
  return false;
}

// ---------------------------------------------------------------- children

TEST(SinksChild, LogLevel) {
  if (!IsChild("LogLevel")) GTEST_SKIP() << "runs as a child of WiringTest";
  buildinfo::BuildInfo devel = buildinfo::Compiled();
  devel.prerelease = "devel";
  buildinfo::testing::ScopedBuildInfo scoped(devel);
  InitLogging();
  // If the second call added another output or another start-up record, the wiring would not be
  // once per process.
  InitLogging();  // once only
  logging::Info("info record");
  logging::Warn("warn record");
  logging::Named("child").Infow("named info record", "k", 1);
  // A warning's stack is resolved on a logging thread, so the flush is what brings waiting records
  // out before the process ends.
  logging::Global().Output()->Flush().ok();
}

TEST(SinksChild, ErrorReportThatLogs) {
  if (!IsChild("ErrorReportThatLogs")) GTEST_SKIP() << "runs as a child of WiringTest";
  buildinfo::BuildInfo rel = buildinfo::Compiled();
  rel.prerelease = "rel";
  buildinfo::testing::ScopedBuildInfo scoped(rel);
  // An emulator-version provider that logs on its first look-up, as the
  // stored record's first load does when the record is missing: it logs
  // "failed to get engine" while the first event is built.
  auto first = std::make_shared<std::once_flag>();
  // A once_flag cannot be copied, so the lambda holds it through a shared_ptr and stays copyable
  // itself. The log call runs only on the first look-up: the event built for that very record
  // looks up again, and logging each time would produce events without end. A look-up nested
  // inside the first one would wait for its own once_flag, and the child would run into the time
  // limit of RunChild.
  SetReportProviders({nullptr, nullptr, [first]() -> std::optional<std::string> {
                        std::call_once(*first, [] {
                          logging::Named("emulator_engine_repo")
                              .WithError(errors::New("not found"))
                              .Error("failed to get engine");
                        });
                        return std::nullopt;
                      }});
  OutputOptions options;
  // The parent passes the address of its local stub here, so the events go to the stub.
  options.sentry.dsn = std::getenv("LUMORA_SINKS_TEST_DSN");
  internal::InitLoggingWith(options);
  logging::Error("first failure");
  // Let both events be sent before the tee's flush closes the file.
  auto out = std::dynamic_pointer_cast<ProductOutput>(logging::Global().Output());
  ASSERT_NE(out, nullptr);
  // The main tee's three writers: console, file, error report.
  ASSERT_EQ(out->main()->writers().size(), 3u);
  // The writer order of the main tee matters here: index 2 is the error report, and the cast
  // yields null if that changes.
  auto sentry = std::dynamic_pointer_cast<SentryWriter>(out->main()->writers()[2]);
  ASSERT_NE(sentry, nullptr);
  // The record's new stack is resolved on a logging thread, which then hands
  // it to the error-report writer.
  ASSERT_TRUE(logging::WaitWritten(std::chrono::seconds(60)));
  // The order counts: WaitWritten first lets the logging thread hand its records to the writer,
  // and only then can the client's flush wait for all the events made from them.
  EXPECT_TRUE(sentry->client().Flush(std::chrono::seconds(60)));
  EXPECT_FALSE(logging::Global().Output()->Flush());
  // Takes the logging provider out again before the child ends.
  SetReportProviders({});
}

// Waits until `path` holds `text`; false after a minute.
bool WaitForText(const std::string& path, std::string_view text) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < deadline) {
    // Reads the whole file anew each round, because another thread writes it and no flush may be
    // used here: a flush would force the waiting records out and hide a delay.
    if (ReadFile(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST(SinksChild, HeldStackResolution) {
  if (!IsChild("HeldStackResolution")) GTEST_SKIP() << "runs as a child of WiringTest";
  buildinfo::BuildInfo devel = buildinfo::Compiled();
  devel.prerelease = "devel";
  buildinfo::testing::ScopedBuildInfo scoped(devel);
  InitLogging();
  using stacktrace::testing::HeldResolution;
  // Installed after InitLogging, so that the hook is in place for the records below and not for
  // the start-up.
  HeldResolution::Install();
  std::thread warner([] {
    // Marks the calling thread, so only the stacks of records logged on this thread are held.
    HeldResolution::HoldThisThread();
    logging::Named("held").Warn("warn whose stack is held");
  });
  // Without this wait the other thread could log before the resolution is stuck, and the test
  // would pass without having tested anything.
  ASSERT_TRUE(HeldResolution::WaitHeld(std::chrono::minutes(1)));
  // Another thread's records, one with a stack of its own, are written in
  // full while the held stack waits.
  std::thread([] {
    // One record without a stack and one with its own: the second shows that resolving a stack
    // also goes on while another is held.
    logging::Named("other").Infow("info while a stack is held", "k", 1);
    logging::Named("other").Warn("warn while a stack is held");
  }).join();
  const std::string home = std::getenv("HOME");
  EXPECT_TRUE(WaitForText(home + "/Library/Logs/Lumora/main.log", "info while a stack is held"));
  EXPECT_TRUE(WaitForText(home + "/Library/Logs/Lumora/main.log", "warn while a stack is held"));
  // The parent gives the child a file as its standard output.
  struct stat out {};
  ASSERT_EQ(::fstat(1, &out), 0);
  // Opening /proc/self/fd/1 for reading gives a fresh view from the start only for a regular file;
  // with a pipe the reads would take the output away.
  ASSERT_TRUE(S_ISREG(out.st_mode));
  EXPECT_TRUE(WaitForText("/proc/self/fd/1", "info while a stack is held"));
  EXPECT_TRUE(WaitForText("/proc/self/fd/1", "warn while a stack is held"));
  // Proves that the four waits above ended during the hold and not because of a release.
  EXPECT_FALSE(HeldResolution::Released());
  HeldResolution::Release();
  // The join comes before Uninstall, so the hook is still there while the warning's thread
  // finishes.
  warner.join();
  HeldResolution::Uninstall();
  logging::Global().Output()->Flush().ok();
}

TEST(SinksChild, FlushWhileAStackIsHeld) {
  if (!IsChild("FlushWhileAStackIsHeld")) GTEST_SKIP() << "runs as a child of WiringTest";
  buildinfo::BuildInfo devel = buildinfo::Compiled();
  devel.prerelease = "devel";
  buildinfo::testing::ScopedBuildInfo scoped(devel);
  InitLogging();
  using stacktrace::testing::HeldResolution;
  HeldResolution::Install();
  std::thread([] {
    HeldResolution::HoldThisThread();
    logging::Named("held").Warn("warn whose stack is held");
    // Logged by the same thread right after the held record, to show that the flush keeps their
    // order.
    logging::Named("held").Info("info behind the held warn");
  }).join();
  // The thread has already been joined: its log calls returned although the resolution is still
  // held.
  ASSERT_TRUE(HeldResolution::WaitHeld(std::chrono::minutes(1)));
  // The stop's flush: it returns while the resolution is held, with both
  // records written.
  EXPECT_FALSE(logging::Global().Output()->Flush());
  EXPECT_FALSE(HeldResolution::Released());
  // Nothing may be left behind in the queue, so the held record cannot be written a second time
  // after the release.
  EXPECT_EQ(logging::WaitingRecords(), 0u);
  std::printf("flushed while held\n");
  // Standard output is a file here, so printf is buffered. Flushing puts the marker in its true
  // place; left until the exit, it would come after everything and the parent's order check would
  // prove nothing.
  std::fflush(stdout);
  HeldResolution::Release();
  HeldResolution::Uninstall();
}

// ---------------------------------------------------------------- parents

// The stop's flush does not wait for a held stack resolution: the waiting
// records are written at once, in order and once, the held one with its
// unresolved frames as addresses.
TEST(Wiring, TheFlushWritesARecordWhoseStackIsHeldWithAddresses) {
  TempDir home;
  const ChildResult r = RunChild("FlushWhileAStackIsHeld", home,
                                 {std::string(kChildVar) + "=FlushWhileAStackIsHeld",
                                  "HOME=" + home.path(), "LUMORA_LOG_LEVEL="});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::vector<json> records = FileRecords(home / "Library/Logs/Lumora/main.log");
  std::vector<std::string> messages;
  for (const json& rec : records) {
    const std::string message = rec["message"];
    // Leaves out records of other origin; both messages of interest contain "held".
    if (message.find("held") == std::string::npos) continue;
    messages.push_back(message);
    if (message != "warn whose stack is held") continue;
    ASSERT_TRUE(rec.contains("stack_trace")) << rec.dump();
    ASSERT_FALSE(rec["stack_trace"].empty()) << rec.dump();
    // The call site first: "<module>+0x<offset>", no file or line.
    const std::string call_site = rec["stack_trace"][0];
    // One unresolved frame has the form "module+0x1a2b", a line feed, a tab and "unknown:0". The
    // module may not contain a slash, so a full path fails the match.
    EXPECT_TRUE(std::regex_match(call_site, std::regex(R"(^[^\n/]+\+0x[0-9a-f]+\n\tunknown:0$)")))
        << call_site;
  }
  // Comparing the whole list checks three things at once: both records are there, each once, and
  // in the order they were logged.
  EXPECT_EQ(messages,
            (std::vector<std::string>{"warn whose stack is held", "info behind the held warn"}));
  // Written to the console too, once, before the flush returned.
  const std::size_t block = r.out.find("warn whose stack is held");
  ASSERT_NE(block, std::string::npos) << r.out;
  // The search starts one character past the first match, so only a second copy can be found.
  EXPECT_EQ(r.out.find("warn whose stack is held", block + 1), std::string::npos) << r.out;
  // The record must stand before the child's marker, which was printed after the flush returned
  // and before the release.
  EXPECT_LT(block, r.out.find("flushed while held")) << r.out;
  EXPECT_NE(r.out.find("+0x", block), std::string::npos) << r.out;
}

TEST(Wiring, ARecordIsNotHeldUpByAnotherThreadsStackResolution) {
  TempDir home;
  const ChildResult r = RunChild("HeldStackResolution", home,
                                 {std::string(kChildVar) + "=HeldStackResolution",
                                  "HOME=" + home.path(), "LUMORA_LOG_LEVEL="});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The held record is written too, stack and all, once released.
  const std::vector<json> records = FileRecords(home / "Library/Logs/Lumora/main.log");
  // Kept apart from the stack checks, so a record that is missing altogether fails the test too.
  bool held_written = false;
  for (const json& rec : records) {
    if (rec["message"] != "warn whose stack is held") continue;
    held_written = true;
    ASSERT_TRUE(rec.contains("stack_trace")) << rec.dump();
    EXPECT_FALSE(rec["stack_trace"].empty());
  }
  EXPECT_TRUE(held_written);
  const std::size_t block = r.out.find("warn whose stack is held");
  ASSERT_NE(block, std::string::npos) << r.out;
  // The stack's heading must begin on the line directly after the record's own: the first heading
  // found from the record on has to sit one past that line's line feed.
  EXPECT_EQ(r.out.find(" stacktrace:\n   ", block), r.out.find('\n', block) + 1) << r.out;
}

TEST(Wiring, LogLevelFromTheEnvironmentAndTheMainLogFile) {
  struct Case {
    const char* level;
    bool info_written;
    // The record "logging initialized" is itself at DEBUG, so it is a separate expectation from
    // the INFO records.
    bool init_record;
  };
  // "warning" hides both INFO and DEBUG, "DEBUG" shows both, and the empty value falls back to
  // INFO, which shows the info records but not the start-up record.
  for (const Case c :
       {Case{"warning", false, false}, Case{"DEBUG", true, true}, Case{"", true, false}}) {
    SCOPED_TRACE(c.level);
    // A new folder for each case, so that the main log holds the records of one child only.
    TempDir home;
    const ChildResult r = RunChild("LogLevel", home,
                                   {std::string(kChildVar) + "=LogLevel", "HOME=" + home.path(),
                                    std::string("LUMORA_LOG_LEVEL=") + c.level});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("info record") != std::string::npos, c.info_written) << r.out;
    EXPECT_NE(r.out.find("[WARN]"), std::string::npos) << r.out;
    // The console names the caller, and the stack's files, as the file does:
    // without the repository prefix.
    const std::size_t warn = r.out.find("[WARN] ");
    ASSERT_NE(warn, std::string::npos) << r.out;
    // 43 is the length of the expected text: 7 for "[WARN] ", 23 for the folder and 13 for
    // "init_test.cc:". Anything put before "src/" makes the comparison fail.
    EXPECT_EQ(r.out.compare(warn, 43, "[WARN] src/core/logging_sinks/init_test.cc:"), 0) << r.out;
    // An empty prefix would be found at position 0 of any text, so the check makes sense only when
    // there is one.
    if (!internal::BuildRepoPrefix().empty()) {
      EXPECT_EQ(r.out.find(internal::BuildRepoPrefix()), std::string::npos) << r.out;
    }

    const std::string log = home / "Library/Logs/Lumora/main.log";
    EXPECT_EQ(ModeOf(log), 0600);
    EXPECT_EQ(ModeOf(home / "Library/Logs/Lumora"), FolderMode());
    const std::vector<json> records = FileRecords(log);
    EXPECT_TRUE(HasMessage(records, "warn record"));
    EXPECT_EQ(HasMessage(records, "info record"), c.info_written);
    EXPECT_EQ(HasMessage(records, "named info record"), c.info_written);
    EXPECT_EQ(HasMessage(records, "logging initialized"), c.init_record);
    for (const json& rec : records) {
      // Looks at the start-up record only where there is one; whether it should be there was
      // checked just above.
      if (rec["message"] == "logging initialized") {
        EXPECT_EQ(rec["fields"]["level"], "DEBUG");
        EXPECT_EQ(rec["level"], "DEBUG");
      }
    }
  }
}

TEST(Wiring, BuildingAnEventThatLogsDoesNotReenterTheTee) {
  // Stands in for the error-report server and has to live until the child has ended and its
  // requests have been read.
  SentryStub stub;
  TempDir home;
  const ChildResult r =
      RunChild("ErrorReportThatLogs", home,
               {std::string(kChildVar) + "=ErrorReportThatLogs", "HOME=" + home.path(),
                "LUMORA_SINKS_TEST_DSN=" + stub.Dsn(), "LUMORA_LOG_LEVEL="});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::vector<std::string> messages;
  for (const auto& req : stub.Requests()) {
    const std::vector<std::string> lines = Lines(req.body);
    // Each request is an envelope of three lines: its header, the item's header and the event
    // itself, so the message is in the third.
    ASSERT_EQ(lines.size(), 3u);
    messages.push_back(json::parse(lines[2])["message"]);
  }
  ASSERT_EQ(messages.size(), 2u);
  // The event being built when the nested record was logged still goes out first, and both arrive
  // once.
  EXPECT_EQ(messages[0], "first failure");
  EXPECT_EQ(messages[1], "failed to get engine: not found");
  const std::vector<json> records = FileRecords(home / "Library/Logs/Lumora/main.log");
  EXPECT_TRUE(HasMessage(records, "first failure"));
  // The file keeps the bare message, while the event above has the error's text added as ": not
  // found".
  EXPECT_TRUE(HasMessage(records, "failed to get engine"));
}

}  // namespace
}  // namespace lumora::core::logging_sinks
