/*
 * Starts small programs through their open descriptors and checks the exit code, the collected
 * error output and the error that come back. A fixture gives every test a temporary directory of
 * its own, writes a script there and hands out a read-only descriptor, which the test passes to
 * the run call and then closes. The remaining tests cover a copied binary, a deadline that must
 * reach a background grandchild, a file that cannot be executed, and reopening a writable
 * descriptor read-only.
 */
#include "platform/execfd/execfd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

namespace lumora::platform::execfd {
namespace {

// output_too is left false here; a test that wants both streams sets it on the returned options.
RunOptions Opts(std::vector<std::string> args, std::string dir = "", std::string name = "",
                std::size_t limit = 1024) {
  RunOptions o;
  o.args = std::move(args);
  o.dir = std::move(dir);
  o.name = std::move(name);
  o.error_limit = limit;
  return o;
}

class ExecFdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters inside this string, so dir_ may only be taken from it
    // after the call.
    std::string templ = ::testing::TempDir() + "/execfd-XXXXXX";
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir_ = templ;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A read-only descriptor of a new executable file holding `text`.
  int Program(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    {
      // The inner block closes this writer before the program starts: Linux refuses to execute a
      // file that is open for writing (ETXTBSY).
      std::ofstream out(path);
      out << text;
    }
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return open(path.c_str(), O_RDONLY | O_CLOEXEC);
  }

  std::string dir_;
};

TEST_F(ExecFdTest, ExitStatusAndErrorOutputOfAScript) {
  const int fd = Program("s.sh", "#!/bin/sh\necho \"bad $1 $2\" >&2\necho out\nexit 3\n");
  ASSERT_GE(fd, 0);
  // "b c" must arrive as the single argument $2, which gives "bad a b c". The line "out" goes to
  // standard output and must not appear, since output_too is false.
  RunResult r = execfd::Run(Context::Background(), fd, Opts({"a", "b c"}, dir_, "s"));
  close(fd);
  EXPECT_EQ(r.code, 3);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.message(), "exit status 3");
  EXPECT_EQ(r.error_output, "bad a b c\n");
}

TEST_F(ExecFdTest, OutputTooCollectsBothStreamsInOrder) {
  // "two" goes to the other stream than its neighbours, so the expected order shows that both are
  // collected in the order written.
  const int fd = Program("both.sh", "#!/bin/sh\necho one\necho two >&2\necho three\nexit 1\n");
  ASSERT_GE(fd, 0);
  RunOptions o = Opts({}, dir_, "both");
  o.output_too = true;
  RunResult r = execfd::Run(Context::Background(), fd, o);
  close(fd);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.error_output, "one\ntwo\nthree\n");
}

TEST_F(ExecFdTest, SuccessRunsInTheGivenDirectory) {
  // The relative name "where" lands in dir_ only if the working directory was set. Both sides are
  // canonicalised below because the temporary path may contain symbolic links.
  const int fd = Program("s.sh", "#!/bin/sh\npwd > where\n");
  RunResult r = execfd::Run(Context::Background(), fd, Opts({}, dir_));
  close(fd);
  EXPECT_EQ(r.code, 0);
  EXPECT_FALSE(r.err) << r.err.message();
  std::ifstream in(dir_ + "/where");
  std::string where;
  std::getline(in, where);
  EXPECT_EQ(std::filesystem::canonical(where), std::filesystem::canonical(dir_));
}

TEST_F(ExecFdTest, ABinaryRunsFromItsDescriptor) {
  std::filesystem::copy_file("/bin/true", dir_ + "/t");
  const int fd = open((dir_ + "/t").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  RunResult r = execfd::Run(Context::Background(), fd, {});
  close(fd);
  EXPECT_EQ(r.code, 0);
  EXPECT_FALSE(r.err);
}

TEST_F(ExecFdTest, ErrorOutputIsCutAtTheLimit) {
  // The script writes 100000 bytes, of which 1024 are kept. The other 98976 must still be read, or
  // a full pipe could keep the script from reaching its exit 1.
  const int fd = Program("s.sh", "#!/bin/sh\nhead -c 100000 /dev/zero | tr '\\0' x >&2\nexit 1\n");
  RunResult r = execfd::Run(Context::Background(), fd, Opts({}, "", "", 1024));
  close(fd);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.error_output, std::string(1024, 'x'));
}

TEST_F(ExecFdTest, TheEndOfTheContextKillsTheProcessGroup) {
  const std::string pidfile = dir_ + "/child.pid";
  // The shell closes its own standard error and waits, while the sleep keeps the one it inherited.
  // Nothing here finishes by itself within the 200 ms, so the deadline has to end both.
  const int fd =
      Program("s.sh", "#!/bin/sh\nsleep 600 &\necho $! > " + pidfile + "\nexec 2>&-\nwait\n");
  auto [ctx, cancel] = context::WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  RunResult r = execfd::Run(ctx, fd, {});
  cancel();
  close(fd);
  EXPECT_EQ(r.code, -1);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(errors::Is(r.err, context::ErrDeadlineExceeded)) << r.err.message();
  std::ifstream in(pidfile);
  int child = 0;
  in >> child;
  ASSERT_GT(child, 0);
  // The background child was in the group: it is gone (or a zombie of init).
  for (;;) {
    // Splitting at blanks is enough because the name reads "(sleep)", without a space; the state
    // is then the third field.
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    if (!stat) break;
    std::string pid, comm, state;
    stat >> pid >> comm >> state;
    if (state == "Z") break;
    usleep(10000);
  }
}

TEST_F(ExecFdTest, AFileThatIsNoProgramFailsToStart) {
  // The bytes carry neither a "#!" line nor a binary format the kernel knows, so the exec itself
  // fails and no exit status exists.
  const int fd = Program("junk", "\x01\x02\x03 not a program");
  RunResult r = execfd::Run(Context::Background(), fd, Opts({}, "", "junk"));
  close(fd);
  EXPECT_EQ(r.code, -1);
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err.message().find("fork/exec junk"), std::string::npos) << r.err.message();
}

TEST_F(ExecFdTest, ReopenGivesAReadOnlyDescriptorOfTheSameFile) {
  const std::string path = dir_ + "/f";
  const int w = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(w, 0);
  ASSERT_EQ(write(w, "abc", 3), 3);
  Result<int> r = ReopenReadOnly(w);
  ASSERT_TRUE(r) << r.error().message();
  std::filesystem::remove(path);  // the name no longer matters
  char buf[4] = {0};
  // pread names its offset, so the position left behind by the write above does not matter. The
  // fourth byte of buf stays zero and ends the text.
  EXPECT_EQ(pread(*r, buf, 3, 0), 3);
  EXPECT_STREQ(buf, "abc");
  EXPECT_LT(write(*r, "x", 1), 0);
  close(w);
  close(*r);
}

}  // namespace
}  // namespace lumora::platform::execfd
