/*
 * Runs small generated shell scripts through Command and checks what they receive, how their end
 * is reported and which file a name resolves to. Since a started program's output is discarded,
 * the scripts write what they saw to files in the fixture's temporary folder, and the tests read
 * those. Some tests change state of the whole process, such as PATH, the signal mask or the system
 * opener, and it has to be put back before the next test.
 */
#include "platform/execx/command.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/execx/system_opener.h"

namespace lumora::platform::execx {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Waits up to 10 s for a file to appear.
bool WaitForFile(const fs::path& p) {
  for (int i = 0; i < 1000; ++i) {
    if (fs::exists(p)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/lumora-command-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // Resolved, so that it equals what pwd prints in a script running there.
    dir_ = fs::canonical(tmpl);
    const char* path = getenv("PATH");
    old_path_ = path ? path : "";
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    fs::remove_all(dir_);
  }

  // Writes an executable shell script and returns its path.
  fs::path Script(const fs::path& rel, const std::string& body, fs::perms perms = fs::perms(0755)) {
    const fs::path p = dir_ / rel;
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before anything runs it.
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    // Set explicitly, so the umask has no say in the mode.
    fs::permissions(p, perms);
    return p;
  }

  // The old entries stay behind the new one, so scripts still find tools such as touch and mv.
  void PrependPath(const fs::path& d) { setenv("PATH", (d.string() + ":" + old_path_).c_str(), 1); }

  fs::path dir_;
  std::string old_path_;
};

TEST_F(CommandTest, RunGivesTheProgramItsArgumentsAnEmptyInputAndItsOwnFolder) {
  const fs::path record = dir_ / "record";
  // The links are read before the braces, whose redirection would replace descriptor 1. $$ names
  // the script's own shell; inside $(...) readlink's own output is a pipe.
  const fs::path tool = Script("bin/tool",
                               "out=$(readlink /proc/$$/fd/1); err=$(readlink /proc/$$/fd/2)\n"
                               "{\n"
                               "for a in \"$@\"; do echo \"arg=$a\"; done\n"
                               "echo \"pwd=$(pwd)\"\n"
                               "if read -r line; then echo stdin=data; else echo stdin=empty; fi\n"
                               "echo \"env=$LUMORA_COMMAND_TEST\"\n"
                               "echo \"out=$out err=$err\"\n"
                               "} > '" +
                                   record.string() + "'");
  setenv("LUMORA_COMMAND_TEST", "inherited", 1);

  Cmd cmd = Command(tool.string(), {"-n", "/Volumes/Lumora/Lumora 2.app"});
  EXPECT_EQ(cmd.dir(), (dir_ / "bin").string());
  ASSERT_FALSE(cmd.Run()) << "run";
  // The argument with a space arrives whole, as no shell sits between Cmd and the program.
  EXPECT_EQ(ReadAll(record),
            "arg=-n\narg=/Volumes/Lumora/Lumora 2.app\npwd=" + (dir_ / "bin").string() +
                "\nstdin=empty\nenv=inherited\n"
                "out=/dev/null err=/dev/null\n");

  // Run, unlike Start, may be repeated on the same Cmd, and it picks up the new folder.
  cmd.SetDir(dir_.string());
  ASSERT_FALSE(cmd.Run());
  EXPECT_NE(ReadAll(record).find("pwd=" + dir_.string() + "\n"), std::string::npos);
  unsetenv("LUMORA_COMMAND_TEST");
}

TEST_F(CommandTest, RunReportsHowTheProgramEnded) {
  struct Case {
    std::string body;
    std::string want;  // empty: success
  };
  // The signal text comes from strsignal because its wording differs between systems.
  const Case cases[] = {
      {"exit 0", ""},
      {"exit 3", "exit status 3"},
      {"kill -TERM $$; sleep 5", std::string("signal: ") + strsignal(SIGTERM)},
  };
  // A signal blocked by the caller is not blocked in the program.
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  // A blocked mask survives fork and exec unless the child resets it. If it did here, the third
  // script would outlive its own TERM, sleep 5 s and exit with 0, giving "" instead of the signal
  // text.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &old), 0);
  for (const Case& c : cases) {
    Error err = Command(Script("t", c.body).string()).Run();
    EXPECT_EQ(err ? err.message() : "", c.want) << c.body;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

TEST_F(CommandTest, StartFailuresAreErrors) {
  // A name with a "/" skips the look-up and its mode check, so the missing execute bit shows only
  // when execve fails in the child, which sends the errno back through the pipe.
  const fs::path not_exec = Script("plain", "exit 0", fs::perms(0644));
  Error err = Command(not_exec.string()).Run();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "fork/exec " + not_exec.string() + ": Permission denied");
  EXPECT_EQ(errors::ErrnoOf(err), EACCES);

  Cmd cmd = Command(Script("ok", "exit 0").string());
  // The child changes folder before it executes the program, so the error names chdir and the
  // folder although the script itself is fine.
  cmd.SetDir((dir_ / "missing").string());
  err = cmd.Run();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "chdir " + (dir_ / "missing").string() + ": No such file or directory");

  // When detached, the failing exec happens in a grandchild; its report still reaches the caller.
  EXPECT_TRUE(Command((dir_ / "absent").string()).StartDetached());
}

TEST_F(CommandTest, LooksNamesUpInPath) {
  // An earlier directory's non-executable file of the same name is skipped.
  Script("a/lumora-tool", "exit 7", fs::perms(0644));
  // A bare name runs in the current directory, not in the folder it was found in.
  const fs::path good = Script("b/lumora-tool", "pwd > '" + (dir_ / "pwd").string() + "'\nexit 5");
  // Set before Command is called, because the look-up happens in the constructor. The old PATH is
  // left out, which works as the script uses only shell built-ins.
  setenv("PATH", ((dir_ / "a").string() + ":" + (dir_ / "b").string()).c_str(), 1);

  Cmd cmd = Command("lumora-tool");
  EXPECT_EQ(cmd.path(), good.string());
  EXPECT_EQ(cmd.dir(), ".");
  // Exit status 5 shows that b's script ran; a's would have given 7.
  EXPECT_EQ(cmd.Run().message(), "exit status 5");
  EXPECT_EQ(ReadAll(dir_ / "pwd"), fs::current_path().string() + "\n");

  // The constructor keeps the look-up error and Run returns it without forking.
  Error err = Command("lumora-no-such-tool").Run();
  EXPECT_EQ(err.message(), "exec: \"lumora-no-such-tool\": executable file not found in $PATH");

  // The opener is never looked up on PATH: one missing at its path fails to
  // start, although this PATH holds programs of the opener's names.
  Script("a/open", "exit 0");
  Script("a/xdg-open", "exit 0");
  setenv("PATH", (dir_ / "a").c_str(), 1);
  internal::SetSystemOpener((dir_ / "no-such-opener").string());
  err = ShellOpenPath("http://127.0.0.1:17107");
  internal::SetSystemOpener("");
  EXPECT_EQ(err.message(),
            "fork/exec " + (dir_ / "no-such-opener").string() + ": No such file or directory");
}

TEST_F(CommandTest, StartDetachedLeavesNoChildBehind) {
  const fs::path go = dir_ / "go";
  const fs::path done = dir_ / "done";
  // The program waits for the test, so a return proves that nothing waited.
  const fs::path tool = Script("tool", "while [ ! -e '" + go.string() +
                                           "' ]; do sleep 0.02; done\n"
                                           "echo \"$1\" > '" +
                                           done.string() + "'");
  ASSERT_FALSE(Command(tool.string(), {"ran"}).StartDetached());

  // Not a child of this process: nothing to reap, no zombie.
  errno = 0;
  // -1 asks about any child, so ECHILD also shows that the intermediate child of the detached
  // start has been reaped.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  std::ofstream(go).put('x');
  ASSERT_TRUE(WaitForFile(done));
  // The shell creates the file for the redirection before echo writes to it, so it can exist while
  // still empty; allow about another second for the text.
  for (int i = 0; i < 100 && ReadAll(done).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(ReadAll(done), "ran\n");
}

TEST_F(CommandTest, ShellOpenPathStartsTheSystemOpenerWithTheTarget) {
  const fs::path record = dir_ / "record";
  // The script writes to a side file and renames it, so once the record exists it is complete.
  // "$#" records the number of arguments, proving the target is the only one.
  const fs::path opener =
      Script("tools/opener", "echo \"$#:$1\" > '" + record.string() + ".tmp' && mv '" +
                                 record.string() + ".tmp' '" + record.string() + "'");
  // Programs of the opener's names first on PATH, never run.
  const fs::path decoy = dir_ / "decoy-ran";
  Script("bin/open", "touch '" + decoy.string() + "'");
  Script("bin/xdg-open", "touch '" + decoy.string() + "'");
  PrependPath(dir_ / "bin");
  internal::SetSystemOpener(opener.string());

  const Error err = ShellOpenPath("http://127.0.0.1:17107");
  // Reset before the ASSERT, which would otherwise leave this opener in place for later tests when
  // it fails.
  internal::SetSystemOpener("");
  ASSERT_FALSE(err) << err.message();
  ASSERT_TRUE(WaitForFile(record));
  EXPECT_EQ(ReadAll(record), "1:http://127.0.0.1:17107\n");
  // Checked only after the record has appeared, when the opener is known to have run.
  EXPECT_FALSE(fs::exists(decoy));
}

}  // namespace
}  // namespace lumora::platform::execx
