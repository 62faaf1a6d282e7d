/*
 * Checks the engine's log from the single line up to the process-wide wiring. The first tests work
 * in this process, with recorders, pipes and temporary folders in place of the real outputs. The
 * global setup can run only once per process and reads the environment, so those cases start this
 * same binary again through RunEngineChild, which selects one EngineLogChild test and collects its
 * exit status and output. The EngineLogChild tests skip themselves unless the marker variable is
 * set, so a normal run passes over them.
 */
#include "core/logging_sinks/engine_log.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "core/buildinfo/buildinfo.h"
#include "core/logging/logging.h"
#include "core/logging/std_writer.h"
#include "core/logging_sinks/logging_auto_init.h"
#include "core/logging_sinks/tee_writer.h"
#include "core/logging_sinks/test_util.h"

extern char** environ;

namespace lumora::core::logging_sinks {
namespace {

using logging::Level;
using logging::Log;
using testing::ReadFile;
using testing::Record;
using testing::Recorder;
using testing::TempDir;

// A pipe whose read end is drained after the writes.
struct ReadPipe {
  // The test holds both ends, so a blocking read of an empty pipe would never return. O_NONBLOCK
  // makes it fail at once instead, which is how Drain finds the end. It holds for the write end
  // too: a full pipe refuses further text, so keep what is written between two drains small.
  ReadPipe() { EXPECT_EQ(::pipe2(fd, O_NONBLOCK), 0); }
  ~ReadPipe() {
    ::close(fd[0]);
    ::close(fd[1]);
  }
  std::string Drain() const {
    std::string out;
    char buf[4096];
    // Stops at -1 (nothing left for now) as well as at 0. What was read is gone from the pipe, so
    // the next Drain returns only later output.
    for (ssize_t n; (n = ::read(fd[0], buf, sizeof buf)) > 0;) out.append(buf, n);
    return out;
  }
  int fd[2] = {-1, -1};
};

// True when `text` has the shape of `pattern`: '9' stands for any digit,
// every other character for itself.
bool Shaped(const std::string& text, const std::string& pattern) {
  if (text.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only the pattern's '9' is a wildcard: "9999-99" accepts "2026-01" but not "2026/01", and a
    // '9' in the text has no special meaning.
    if (pattern[i] == '9' ? (text[i] < '0' || text[i] > '9') : text[i] != pattern[i]) return false;
  }
  return true;
}

std::size_t Occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  // Moves on by one character, so overlapping matches count: "aa" occurs twice in "aaa".
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++n;
  }
  return n;
}

// The line of `text` that holds `part`, or "".
std::string LineWith(const std::string& text, const std::string& part) {
  const std::size_t at = text.find(part);
  if (at == std::string::npos) return "";
  const std::size_t begin = text.rfind('\n', at);
  const std::size_t end = text.find('\n', at);
  // The two npos cases cover a match on the first line and one on an unfinished last line. In
  // "a\nbc\nd" the part "c" is at 3, the line feeds around it are at 1 and 4, and substr(2, 2)
  // gives "bc".
  return text.substr(begin == std::string::npos ? 0 : begin + 1,
                     end == std::string::npos ? std::string::npos
                                              : end - (begin == std::string::npos ? 0 : begin + 1));
}

// Builds a record by hand, without a logger; logging::Named, used below, gives a real logger.
Log Named(std::string name, Level level, std::string message) {
  Log r = Record(level, std::move(message));
  r.name = std::move(name);
  return r;
}

TEST(EngineLogTest, EngineRecordsAreThoseOfTheComposerLoggers) {
  EXPECT_TRUE(IsEngineRecord(Named("composer", Level::kInfo, "m")));
  EXPECT_TRUE(IsEngineRecord(Named("composer.downloader.singlefile", Level::kInfo, "m")));
  // The three refusals differ in cause: no dot after the root name, the root name not at the
  // start, and a name shorter than the root.
  EXPECT_FALSE(IsEngineRecord(Named("composers", Level::kInfo, "m")));
  EXPECT_FALSE(IsEngineRecord(Named("app.composer", Level::kInfo, "m")));
  EXPECT_FALSE(IsEngineRecord(Named("", Level::kInfo, "m")));
}

TEST(EngineLogTest, RecordsCarryFieldsCallerAndTheLineFormat) {
  auto cap = std::make_shared<Recorder>();
  logging::Logger log = logging::Named("composer.downloader");
  log.SetLevel(Level::kInfo);
  log.SetOutput(cap);
  // The key "b" has no value on purpose; the line must still show it, as b=MISSING_VALUE.
  log.Infow("x", "a", 1, "b");
  // Must stay directly below the Infow call, whose line number it takes for the caller checks.
  const int line = __LINE__ - 1;
  log.Debugf("hidden {}", 1);  // below INFO: not written, still kept in the ring
  log.Warnf("n={}", 7);
  const std::vector<Log> records = cap->Records();
  ASSERT_EQ(records.size(), 2u);
  const Log& r = records[0];
  EXPECT_EQ(r.message, "x");
  EXPECT_EQ(r.name, "composer.downloader");
  EXPECT_TRUE(r.caller.ends_with("engine_log_test.cc:" + std::to_string(line))) << r.caller;
  // The time takes 23 characters ("2026-01-05 09:07:03.042": 10 for the date, 1 space, 12 for the
  // time). The rest is compared exactly from there on, and the time itself only by its shape, as
  // it changes with each run.
  EXPECT_EQ(EngineLogLine(r).substr(23),
            " [INFO] engine_log_test.cc:" + std::to_string(line) + ": x a=1 b=MISSING_VALUE\n");
  EXPECT_TRUE(Shaped(EngineLogLine(r).substr(0, 23), "9999-99-99 99:99:99.999"));
  bool hidden_kept = false;
  // The recent records may hold entries of other tests as well, so this looks for the message
  // anywhere among them.
  for (const Log& kept : logging::RecentRecords()) hidden_kept |= kept.message == "hidden 1";
  EXPECT_TRUE(hidden_kept);
  EXPECT_EQ(records[1].message, "n=7");
  EXPECT_TRUE(records[1].fields.empty());

  // The optional parts: no caller gives "unknown:0", and error and cost follow the message in that
  // order, 1500 ms being written as "1.5s".
  Log bare = Named("composer", Level::kError, "bare");
  bare.caller.clear();
  bare.error = errors::New("boom");
  bare.cost = std::chrono::milliseconds(1500);
  EXPECT_EQ(EngineLogLine(bare).substr(23), " [ERROR] unknown:0: bare error=boom cost=1.5s\n");
}

mode_t Umask() {
  // The mask can be read only by setting a new one, so it is set to 0 and put back at once. It
  // belongs to the whole process, not to this thread.
  const mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

TEST(EngineLogTest, ConsoleSplitsByLevelAndTeeOutlivesAClosedEngineLog) {
  TempDir tmp;
  ReadPipe out, err;
  auto console = std::make_shared<EngineAwareConsole>(out.fd[1], err.fd[1]);
  // Neither "a" nor "a/b" exists yet, so both levels have to be made.
  auto dir = NewEngineLogWriter(tmp / "a/b");
  ASSERT_TRUE(dir.has_value()) << dir.error().message();
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "a/b").c_str(), &st), 0);
  // mkdir takes the mask's bits away from 0755: a mask of 022 leaves 0755, one of 077 leaves 0700.
  EXPECT_EQ(st.st_mode & 0777, 0755 & ~Umask());

  auto tee =
      std::make_shared<TeeWriter>(std::vector<std::shared_ptr<logging::Writer>>{*dir, console});
  EXPECT_EQ(tee->String(), "tee:directory:" + (tmp / "a/b") + ",std");
  logging::Logger log = logging::Named("composer");
  log.SetLevel(Level::kInfo);
  log.SetOutput(tee);
  logging::Logger other = logging::Named("app");
  other.SetOutput(tee);
  log.Error("broken");
  log.Info("fine");
  log.Debug("nowhere");
  other.Info("not the engine's");
  const std::string file = ReadFile(tmp / "a/b/composers.log");
  EXPECT_NE(file.find("[ERROR] engine_log_test.cc:"), std::string::npos);
  EXPECT_NE(file.find(": fine\n"), std::string::npos);
  EXPECT_EQ(file.find("nowhere"), std::string::npos);
  EXPECT_EQ(file.find("not the engine's"), std::string::npos);
  // Drained once into variables, since a second Drain would come back without these lines. The
  // later check for "after close" relies on this.
  const std::string e1 = err.Drain(), o1 = out.Drain();
  // The engine's lines on the console are those of its file: time, level,
  // the caller's base name and line, the message; no logger name.
  const std::regex engine_line(
      "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} \\[(ERROR|INFO)\\] "
      "engine_log_test\\.cc:\\d+: (broken|fine)\n");
  // regex_match must cover the whole text, so this also proves that standard error got exactly one
  // line.
  EXPECT_TRUE(std::regex_match(e1, engine_line)) << e1;
  EXPECT_EQ(e1.find("fine"), std::string::npos);
  // "fine" was logged before the application's record, so it is the first line of standard output.
  const std::string o1_engine = o1.substr(0, o1.find('\n') + 1);
  EXPECT_TRUE(std::regex_match(o1_engine, engine_line)) << o1;
  EXPECT_NE(o1_engine.find("[INFO]"), std::string::npos) << o1;
  EXPECT_EQ(o1.find("nowhere"), std::string::npos);
  // The name "composer" must not appear anywhere: engine lines carry no logger name, and the other
  // record comes from "app".
  EXPECT_EQ(o1.find("composer"), std::string::npos) << o1;
  // Every other record keeps the console writer's own line.
  EXPECT_NE(o1.find(" - app: not the engine's"), std::string::npos) << o1;

  EXPECT_FALSE((*dir)->Flush());
  EXPECT_FALSE((*dir)->Flush());  // already closed
  // The writer has dropped its file by now, but the tee still hands the record to the console. The
  // file must read exactly as it did before the close.
  log.Warn("after close");
  EXPECT_NE(out.Drain().find(": after close\n"), std::string::npos);
  EXPECT_EQ(ReadFile(tmp / "a/b/composers.log"), file);
}

TEST(EngineLogTest, ConfigureFromTheVariables) {
  TempDir tmp;
  // The folder exists already; the EEXIST of mkdir is accepted and the folder used as it is.
  EngineLogConfiguration c = ConfigureEngineLog("Warning", tmp.path());
  EXPECT_EQ(c.level, Level::kWarn);
  EXPECT_FALSE(c.error);
  EXPECT_EQ(c.output->String(), "tee:directory:" + tmp.path() + ",std");

  // "trace" is not taken as a level of its own and gives INFO, as the empty text below does.
  c = ConfigureEngineLog("trace", "");
  EXPECT_EQ(c.level, Level::kInfo);
  EXPECT_EQ(c.output->String(), "std");

  const std::string file = tmp / "plain";
  ::close(::open(file.c_str(), O_CREAT | O_WRONLY, 0600));
  // mkdir reports EEXIST for the plain file too, so it is the folder check after stat that refuses
  // it. The outer text names the folder and the cause follows.
  c = ConfigureEngineLog("", file);
  EXPECT_EQ(c.level, Level::kInfo);
  EXPECT_EQ(c.output->String(), "std");
  EXPECT_EQ(c.error.message(),
            "cannot create log directory " + file + ": log directory is not a directory: " + file);
  EXPECT_EQ(EngineLogOrNull(""), nullptr);
}

TEST(EngineLogTest, TheProductOutputKeepsEngineAndApplicationRecordsApart) {
  buildinfo::BuildInfo devel = buildinfo::Compiled();
  devel.prerelease = "devel";
  // Must outlive the NewOutput calls below, which are checked for the console and file writers
  // expected of a "devel" build.
  buildinfo::testing::ScopedBuildInfo scoped(devel);
  TempDir tmp;
  OutputOptions options;
  options.main_log_file = tmp / "main.log";
  EXPECT_EQ(NewOutput(options)->String(), "tee:std,directory:" + tmp.path());
  EXPECT_EQ(NewOutput(options)->engine()->String(), "tee:std");
  options.engine_log_dir = tmp / "engine";
  auto out = NewOutput(options);
  // The main tee has its own writers only; the engine log is the engine's.
  EXPECT_EQ(out->String(), "tee:std,directory:" + tmp.path());
  EXPECT_EQ(out->main()->writers().size(), 2u);
  EXPECT_EQ(out->engine()->String(), "tee:directory:" + (tmp / "engine") + ",std");
  // Both records enter through the same output; the logger name alone decides where each one goes.
  out->Write(Named("composer.pipeline", Level::kInfo, "engine record"));
  out->Write(Named("app.shutdown", Level::kInfo, "application record"));
  EXPECT_FALSE(out->Flush());
  const std::string main_log = ReadFile(tmp / "main.log");
  const std::string engine_log = ReadFile(tmp / "engine/composers.log");
  EXPECT_NE(main_log.find("application record"), std::string::npos);
  EXPECT_EQ(main_log.find("engine record"), std::string::npos);
  EXPECT_NE(engine_log.find("engine record"), std::string::npos);
  EXPECT_EQ(engine_log.find("application record"), std::string::npos);
}

// ------------------------------------------------ the wiring, in child processes

constexpr char kEngineChildVar[] = "LUMORA_ENGINE_LOG_CHILD";

struct Child {
  // Stays -1 when the child could not be started or was ended by a signal, so it cannot be
  // mistaken for an exit code.
  int status = -1;
  std::string out, err;
};

Child RunEngineChild(const std::string& test, const TempDir& dir, std::vector<std::string> env) {
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry = *e;
    // rfind with position 0 tests for a prefix. Inherited LUMORA_LOG_ and HOME entries are left
    // out so that the caller's entries, already in env, are the only ones of their name.
    if (entry.rfind("LUMORA_LOG_", 0) != 0 && entry.rfind("HOME=", 0) != 0) {
      env.emplace_back(entry);
    }
  }
  env.push_back(std::string(kEngineChildVar) + "=1");
  std::vector<char*> envp;
  // envp points into the strings of env, so env must be complete by now and must not change before
  // the spawn.
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Resolves to the running test binary, wherever it was built or started.
  std::string exe = "/proc/self/exe";
  std::string filter = "--gtest_filter=EngineLogChild." + test;
  char* argv[] = {exe.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, (dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&fa, 2, (dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  Child child;
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return child;
  int ws = 0;
  // Waits without a time limit; the output files are read only after the child has ended, so they
  // are complete.
  if (::waitpid(pid, &ws, 0) == pid && WIFEXITED(ws)) child.status = WEXITSTATUS(ws);
  child.out = ReadFile(dir / "out");
  child.err = ReadFile(dir / "err");
  return child;
}

TEST(EngineLogChild, LogThrough) {
  if (std::getenv(kEngineChildVar) == nullptr) GTEST_SKIP() << "runs in a child process";
  InitEngineLogging();
  const logging::Logger log = logging::Named("composer");
  log.Debug("debug line");
  log.Warnf("warn {}", "line");
  logging::Named("composer.pipeline").Errorw("error line", "k", "v");
  // Has to be the last call: FATAL ends the process with status 1, which the parents expect.
  log.Fatal("fatal line");
}

TEST(EngineLogTest, EnvironmentConfiguresTheEngineLog) {
  TempDir tmp;
  Child c = RunEngineChild(
      "LogThrough", tmp,
      {"LUMORA_LOG_LEVEL=Warning", "LUMORA_LOG_DIR=" + (tmp / "logs"), "HOME=" + tmp.path()});
  EXPECT_EQ(c.status, 1);  // FATAL ends the process
  EXPECT_EQ(c.out.find("debug line"), std::string::npos);
  const std::string warn = LineWith(c.out, "warn line");
  EXPECT_NE(warn.find("[WARN] "), std::string::npos) << c.out;
  EXPECT_NE(warn.find("engine_log_test.cc:"), std::string::npos) << c.out;
  // Both streams are counted together, so a line that reached standard output and standard error
  // would show as 2.
  EXPECT_EQ(Occurrences(c.out + c.err, "warn line"), 1u);  // the console shows it once
  EXPECT_NE(c.err.find(": error line k=v\n"), std::string::npos) << c.err;
  EXPECT_EQ(Occurrences(c.out + c.err, "error line"), 1u);
  const std::string fatal = LineWith(c.err, "fatal line");
  EXPECT_NE(fatal.find("[FATAL] "), std::string::npos) << c.err;
  EXPECT_NE(fatal.find("engine_log_test.cc:"), std::string::npos) << c.err;
  const std::string file = ReadFile(tmp / "logs/composers.log");
  EXPECT_NE(file.find("warn line"), std::string::npos);
  EXPECT_NE(file.find("error line k=v"), std::string::npos);
  EXPECT_NE(file.find("fatal line"), std::string::npos);
  EXPECT_EQ(file.find("debug line"), std::string::npos);
}

TEST(EngineLogTest, UnusableDirectoryFallsBackToTheConsoleWithOneLine) {
  TempDir tmp;
  const std::string file = tmp / "plain";
  ::close(::open(file.c_str(), O_CREAT | O_WRONLY, 0600));
  Child c = RunEngineChild("LogThrough", tmp, {"LUMORA_LOG_DIR=" + file, "HOME=" + tmp.path()});
  EXPECT_EQ(c.status, 1);
  // The report has to come before the first logged record, so it is compared with the first line
  // of standard error alone.
  const std::string first = c.err.substr(0, c.err.find('\n'));
  EXPECT_EQ(first, "initialize logging failed: cannot create log directory " + file +
                       ": log directory is not a directory: " + file + ", using stdout");
  EXPECT_NE(c.out.find("warn line"), std::string::npos);
  EXPECT_NE(c.err.find("error line"), std::string::npos);
}

TEST(EngineLogChild, ThroughTheProductWiring) {
  if (std::getenv(kEngineChildVar) == nullptr) GTEST_SKIP() << "runs in a child process";
  buildinfo::BuildInfo devel = buildinfo::Compiled();
  devel.prerelease = "devel";
  buildinfo::testing::ScopedBuildInfo scoped(devel);
  InitLogging();
  logging::Named("composer.chunk_writer").Warnf("engine {}", "warning");
  logging::Named("app.shutdown").Warn("application warning");
  // This child ends normally, so a failed expectation here reaches the parent as a nonzero exit
  // status.
  EXPECT_FALSE(logging::Global().Output()->Flush());
}

TEST(EngineLogTest, TheProductWiringTakesTheEngineLogFolderFromTheEnvironment) {
  TempDir tmp;
  Child c = RunEngineChild("ThroughTheProductWiring", tmp,
                           {"LUMORA_LOG_DIR=" + (tmp / "logs"), "HOME=" + tmp.path()});
  ASSERT_EQ(c.status, 0) << c.out << c.err;
  EXPECT_EQ(Occurrences(c.out, "engine warning"), 1u) << c.out;
  EXPECT_EQ(Occurrences(c.out, "application warning"), 1u) << c.out;
  const std::string engine_log = ReadFile(tmp / "logs/composers.log");
  EXPECT_NE(engine_log.find("[WARN] engine_log_test.cc:"), std::string::npos) << engine_log;
  EXPECT_NE(engine_log.find(": engine warning\n"), std::string::npos) << engine_log;
  EXPECT_EQ(engine_log.find("application warning"), std::string::npos);
  // The main log's place follows from HOME, which points into the temporary folder.
  const std::string main_log = ReadFile(tmp / "Library/Logs/Lumora/main.log");
  EXPECT_NE(main_log.find("application warning"), std::string::npos) << main_log;
  EXPECT_EQ(main_log.find("engine warning"), std::string::npos);

  const std::string plain = tmp / "plain";
  ::close(::open(plain.c_str(), O_CREAT | O_WRONLY, 0600));
  // Runs in the same folder again; the captured output files are truncated on open, so the counts
  // below cover this child only.
  Child unusable = RunEngineChild("ThroughTheProductWiring", tmp,
                                  {"LUMORA_LOG_DIR=" + plain, "HOME=" + tmp.path()});
  ASSERT_EQ(unusable.status, 0) << unusable.out << unusable.err;
  EXPECT_NE(unusable.err.find("initialize logging failed: cannot create log directory " + plain),
            std::string::npos)
      << unusable.err;
  EXPECT_EQ(Occurrences(unusable.out, "engine warning"), 1u) << unusable.out;
}

}  // namespace
}  // namespace lumora::core::logging_sinks
