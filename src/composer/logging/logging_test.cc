/*
 * Tests the engine logger on records kept in memory, on writers attached to pipes and temporary
 * directories, and in whole child processes. The children are needed because the global logger
 * reads its environment only once and a FATAL record ends the process. RunChild starts this same
 * binary again with a filter for one EngineLogChild test and a marker variable, and the parent
 * then checks the exit status and the captured output.
 */
#include "composer/logging/logging.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "composer/logging/writers.h"
#include "core/logging_sinks/test_util.h"

extern char** environ;

namespace lumora::composer::logging {
namespace {

using core::logging_sinks::testing::ReadFile;
using core::logging_sinks::testing::TempDir;

// Keeps whole records.
class Capture final : public Writer {
 public:
  errors::Error Close() override { return nullptr; }
  Level level() const override { return Level::kDebug; }
  void SetLevel(Level) override {}
  std::string String() const override { return ""; }
  // Copies the record, since the logger's own is a local of Emit. The vector has no lock, so tests
  // log to it from one thread.
  void Write(const Log& record) override { records.push_back(record); }
  std::vector<Log> records;
};

// A pipe whose read end is drained after the writes.
struct Pipe {
  // Non-blocking, because the write end stays open: on an empty pipe a blocking read in Drain
  // would wait forever instead of failing and ending the loop.
  Pipe() { EXPECT_EQ(::pipe2(fd, O_NONBLOCK), 0); }
  ~Pipe() {
    ::close(fd[0]);
    ::close(fd[1]);
  }
  // Removes what it returns, so a second call sees only text written since the first.
  std::string Drain() const {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd[0], buf, sizeof buf)) > 0;) out.append(buf, n);
    return out;
  }
  int fd[2] = {-1, -1};
};

// True when `text` has the shape of `pattern`: '9' stands for any digit,
// every other character for itself.
bool Shaped(const std::string& text, const std::string& pattern) {
  // Equal lengths also make it valid to index the pattern with positions of the text.
  if (text.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (pattern[i] == '9' ? (text[i] < '0' || text[i] > '9') : text[i] != pattern[i]) return false;
  }
  return true;
}

TEST(EngineLogTest, RecordsCarryFieldsCallerAndIncreasingIds) {
  auto cap = std::make_shared<Capture>();
  Logger log("downloader", Level::kInfo, cap);
  log.Infow("x", "a", 1, "b");
  // Must stay directly below the Infow call, whose line number it computes.
  const int line = __LINE__ - 1;
  log.Debugf("hidden {}", 1);  // below INFO: not written, still takes an id
  log.Warnf("n={}", 7);
  // ASSERT, because the lines below index both records.
  ASSERT_EQ(cap->records.size(), 2u);
  const Log& r = cap->records[0];
  EXPECT_EQ(r.message, "x");
  EXPECT_EQ(r.name, "downloader");
  EXPECT_EQ(r.caller, "logging_test.cc:" + std::to_string(line));
  // The time takes 23 characters, 10 for the date, a space and 12 for the clock, so the rest
  // starts at the space before the bracket.
  EXPECT_EQ(FormatLine(r).substr(23),
            " [INFO] logging_test.cc:" + std::to_string(line) + ": x a=1 b=MISSING_VALUE\n");
  EXPECT_TRUE(Shaped(FormatLine(r).substr(0, 23), "9999-99-99 99:99:99.999"));
  // The filtered Debugf call took the id in between: if the first record has id 1, this one has 3.
  EXPECT_EQ(cap->records[1].id, r.id + 2);
  EXPECT_EQ(cap->records[1].message, "n=7");
  EXPECT_TRUE(cap->records[1].fields.empty());
}

// The mask can be read only by setting it, so it is put back at once. Until then the process runs
// with mask 0, and no other thread should be creating files.
mode_t Umask() {
  const mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

TEST(EngineLogTest, StdWriterSplitsByLevelAndTeeOutlivesAClosedDirectory) {
  TempDir tmp;
  Pipe out, err;
  auto std_writer = std::make_shared<StdWriter>(out.fd[1], err.fd[1]);
  // Neither "a" nor "b" exists yet, so the writer has to create the parent as well.
  auto dir = NewDirWriter(tmp / "a/b");
  ASSERT_TRUE(dir.has_value()) << dir.error().message();
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "a/b").c_str(), &st), 0);
  // The mask of the environment is taken into account: 022 leaves 0755, while 077 leaves 0700.
  EXPECT_EQ(st.st_mode & 0777, 0755 & ~Umask());

  auto tee = NewTeeWriter({*dir, std_writer});
  EXPECT_EQ(tee->String(), "tee:directory:" + (tmp / "a/b") + ",std");
  Logger log("", Level::kInfo, tee);
  log.Error("broken");
  log.Info("fine");
  log.Debug("nowhere");
  const std::string file = ReadFile(tmp / "a/b/composers.log");
  EXPECT_NE(file.find("[ERROR] logging_test.cc:"), std::string::npos);
  EXPECT_NE(file.find(": fine\n"), std::string::npos);
  EXPECT_EQ(file.find("nowhere"), std::string::npos);
  // Empties both pipes, so that the Drain after the close can show only the later record.
  const std::string e1 = err.Drain(), o1 = out.Drain();
  EXPECT_NE(e1.find(": broken\n"), std::string::npos);
  EXPECT_EQ(e1.find("fine"), std::string::npos);
  EXPECT_NE(o1.find(": fine\n"), std::string::npos);
  EXPECT_EQ(o1.find("nowhere"), std::string::npos);

  EXPECT_FALSE((*dir)->Close());
  EXPECT_FALSE((*dir)->Close());  // already closed
  log.Warn("after close");
  // The closed directory writer must not keep the tee from reaching the standard writer, and its
  // file must stay as it was.
  EXPECT_NE(out.Drain().find(": after close\n"), std::string::npos);
  EXPECT_EQ(ReadFile(tmp / "a/b/composers.log"), file);
}

TEST(EngineLogTest, ConfigureFromTheVariables) {
  TempDir tmp;
  Configuration c = Configure("Warning", tmp.path());
  EXPECT_EQ(c.level, Level::kWarn);
  EXPECT_FALSE(c.error);
  EXPECT_EQ(c.output->String(), "tee:directory:" + tmp.path() + ",std");

  // "trace" is not a known level name, so it falls back to INFO.
  c = Configure("trace", "");
  EXPECT_EQ(c.level, Level::kInfo);
  EXPECT_EQ(c.output->String(), "std");

  // A plain file in the directory's place makes the setup fail whatever rights the test runs with,
  // whereas a permission bit would not stop root.
  const std::string file = tmp / "plain";
  ::close(::open(file.c_str(), O_CREAT | O_WRONLY, 0600));
  c = Configure("", file);
  EXPECT_EQ(c.level, Level::kInfo);
  EXPECT_EQ(c.output->String(), "std");
  EXPECT_EQ(c.error.message(),
            "cannot create log directory " + file + ": log directory is not a directory: " + file);
}

// ------------------------------------------------ the engine logger, in child processes

constexpr char kChildVar[] = "LUMORA_ENGINE_LOG_CHILD";

// status stays -1 when the child could not be started or did not exit normally, for example when a
// signal ended it.
struct Child {
  int status = -1;
  std::string out, err;
};

// Runs one EngineLogChild test in a new process and waits for it. env holds the test's own
// settings, to which the inherited environment is added.
Child RunChild(const std::string& test, const TempDir& dir, std::vector<std::string> env) {
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry = *e;
    // Inherited LUMORA_LOG_ variables are left out, so the caller's shell cannot change what the
    // child logs.
    if (entry.rfind("LUMORA_LOG_", 0) != 0) env.emplace_back(entry);
  }
  env.push_back(std::string(kChildVar) + "=1");
  // Holds pointers into the strings of env, so env must not change from here until the spawn.
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // On Linux this link leads to the running binary, so the test needs no knowledge of its own
  // path.
  std::string exe = "/proc/self/exe";
  std::string filter = "--gtest_filter=EngineLogChild." + test;
  char* argv[] = {exe.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Files rather than pipes: the parent reads only after the child has ended, and a full pipe
  // would block the child before that.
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
  if (::waitpid(pid, &ws, 0) == pid && WIFEXITED(ws)) child.status = WEXITSTATUS(ws);
  child.out = ReadFile(dir / "out");
  child.err = ReadFile(dir / "err");
  return child;
}

TEST(EngineLogChild, LogThrough) {
  // In a normal run the marker is missing and the test is skipped; otherwise Fatal below would end
  // the whole test program.
  if (std::getenv(kChildVar) == nullptr) GTEST_SKIP() << "runs in a child process";
  Debug("debug line");
  Warnf("warn {}", "line");
  Named("composer").Errorw("error line", "k", "v");
  // Has to be last, since nothing after it runs.
  Global().Fatal("fatal line");
}

TEST(EngineLogTest, EnvironmentConfiguresTheEngineLogger) {
  TempDir tmp;
  Child c =
      RunChild("LogThrough", tmp, {"LUMORA_LOG_LEVEL=Warning", "LUMORA_LOG_DIR=" + (tmp / "logs")});
  EXPECT_EQ(c.status, 1);  // FATAL ends the process
  EXPECT_EQ(c.out.find("debug line"), std::string::npos);
  // At level WARN the debug line is dropped. The warning goes to stdout, error and fatal go to
  // stderr, and the file receives all three.
  EXPECT_NE(c.out.find("[WARN] logging_test.cc:"), std::string::npos);
  EXPECT_NE(c.err.find(": error line k=v\n"), std::string::npos);
  EXPECT_NE(c.err.find("[FATAL] logging_test.cc:"), std::string::npos);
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
  Child c = RunChild("LogThrough", tmp, {"LUMORA_LOG_DIR=" + file});
  EXPECT_EQ(c.status, 1);
  // The logger is set up on first use, before any record is written, so the notice has to be the
  // first line on stderr.
  const std::string first = c.err.substr(0, c.err.find('\n'));
  EXPECT_EQ(first, "initialize logging failed: cannot create log directory " + file +
                       ": log directory is not a directory: " + file + ", using stdout");
  // The standard writer alone is left, and it still splits the records by level.
  EXPECT_NE(c.out.find("warn line"), std::string::npos);
  EXPECT_NE(c.err.find("error line"), std::string::npos);
}

}  // namespace
}  // namespace lumora::composer::logging
