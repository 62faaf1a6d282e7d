/*
 * Checks the extraction of operation, path and error number from errors, and the diagnosis built
 * on it. The fixture's tests provoke real open failures in a temporary folder, while the others
 * build error chains by hand to cover precedence and missing numbers. Expected texts come from
 * strerror, so they follow the system's own wording.
 */
#include "platform/filediag/filediag.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace lumora::platform::filediag {
namespace {

class FileDiagTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/lumora-filediag-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

// The error of a real open(2) of `path`, made the way the file layer makes it.
Error OpenError(const std::string& path, int flags) {
  // A successful open yields a null error, so a test that expected a failure then fails on its own
  // checks.
  const int fd = ::open(path.c_str(), flags);
  if (fd >= 0) {
    ::close(fd);
    return nullptr;
  }
  return errors::PathErrorFromErrno("open", path, errno);
}

// The errno of opening `path` for reading as an unprivileged user, from a
// child process (the tests may run as root, who passes every permission).
int OpenErrnoAsNobody(const std::string& path) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The group is changed first, because the process loses the right to change it once it has
    // given up root. A failed change exits with 255, which the caller's comparison with EACCES
    // rejects. The child leaves by _exit so that it does not run the parent's exit handlers or
    // flush its copied buffers.
    if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(255);
    const int fd = ::open(path.c_str(), O_RDONLY);
    ::_exit(fd >= 0 ? 0 : errno);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The child's exit status carries the result: 0 for a successful open, else the errno, which
  // must fit in the status's eight bits. A child ended by a signal gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(FileDiagTest, PathErrorsOfRealFailures) {
  const std::string missing = dir_ + "/missing.txt";
  // The added context puts the path error one level down, so the extraction has to search the
  // chain to find it.
  Error err = errors::Wrap(OpenError(missing, O_RDONLY), "load profile");
  auto [info, ok] = ExtractErrorInfo(err);
  EXPECT_TRUE(ok);
  EXPECT_EQ(info.operation, "open");
  EXPECT_EQ(info.path, missing);
  EXPECT_EQ(info.win32_error_code, 2u);
  EXPECT_EQ(info.win32_error_text, std::strerror(ENOENT));

  const std::string secret = dir_ + "/secret.txt";
  std::ofstream(secret) << "x";
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  // mkdtemp creates the folder with mode 0700. Letting others pass through it leaves the file's
  // own 0600 as the reason for the refusal.
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  const int number = OpenErrnoAsNobody(secret);
  ASSERT_EQ(number, EACCES);
  auto [denied, denied_ok] = ExtractErrorInfo(errors::PathErrorFromErrno("open", secret, number));
  EXPECT_TRUE(denied_ok);
  EXPECT_EQ(denied.win32_error_code, 13u);
  EXPECT_EQ(denied.win32_error_text, std::strerror(EACCES));
}

TEST(FileDiag, KindsOfErrors) {
  struct Case {
    const char* name;
    Error err;
    ErrorInfo want;
    bool want_ok;
  };
  // Carries no error number, so a case that uses it gets 0 unless another part of its chain
  // supplies one.
  const Error bare_cause = errors::New("disk went away");
  // Each case lists the error, the expected record and the expected flag. In "number elsewhere in
  // the chain" the operation and path come from the mkdir error but the number from its sibling,
  // EROFS; in "path error inside a link error" nothing of the rename is reported.
  const Case cases[] = {
      {"neither kind", errors::Wrap(errors::FromErrno(ENOSPC), "write cache"), {}, false},
      {"no error", nullptr, {}, false},
      {"link error with both paths",
       LinkErrorFromErrno("rename", "/a/old", "/b/new", EXDEV),
       {"rename", "/b/new", EXDEV, std::strerror(EXDEV)},
       true},
      {"link error with an empty new path",
       LinkErrorFromErrno("symlink", "/a/old", "", EEXIST),
       {"symlink", "/a/old", EEXIST, std::strerror(EEXIST)},
       true},
      {"path error without an error number",
       Error(std::make_shared<errors::PathError>("open", "/x", bare_cause)),
       {"open", "/x", 0, ""},
       true},
      // The number is looked for in the whole chain when the cause has none.
      {"number elsewhere in the chain",
       errors::Join({Error(std::make_shared<errors::PathError>("mkdir", "/y", bare_cause)),
                     errors::FromErrno(EROFS)}),
       {"mkdir", "/y", EROFS, std::strerror(EROFS)},
       true},
      // A path error wins over a link error further out.
      {"path error inside a link error",
       Error(std::make_shared<LinkError>("rename", "/o", "/n",
                                         errors::PathErrorFromErrno("stat", "/s", ENOTDIR))),
       {"stat", "/s", ENOTDIR, std::strerror(ENOTDIR)},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [info, ok] = ExtractErrorInfo(c.err);
    EXPECT_EQ(ok, c.want_ok);
    // Compares all four fields, so the error text is checked along with the number.
    EXPECT_EQ(info, c.want);
  }
  EXPECT_EQ(LinkErrorFromErrno("rename", "/a", "/b", EXDEV).message(),
            std::string("rename /a /b: ") + std::strerror(EXDEV));
}

TEST(FileDiag, DiagnoseSkipsTheProcessLookup) {
  // The limit of 8 has no effect on the result, as Diagnose ignores it.
  Diagnosis d = Diagnose(errors::PathErrorFromErrno("open", "/p", EBUSY), 8);
  EXPECT_TRUE(d.has_file_error);
  EXPECT_EQ(d.operation, "open");
  EXPECT_EQ(d.path, "/p");
  EXPECT_EQ(d.win32_error_code, static_cast<std::uint32_t>(EBUSY));
  EXPECT_EQ(d.lookup_status, "skipped");
  EXPECT_EQ(d.lookup_error, "");
  EXPECT_TRUE(d.processes.empty());

  Diagnosis none = Diagnose(errors::New("plain"), 8);
  EXPECT_FALSE(none.has_file_error);
  // Only the inherited record is compared here; the status is set even when there is no file
  // error.
  EXPECT_EQ(static_cast<const ErrorInfo&>(none), ErrorInfo{});
  EXPECT_EQ(none.lookup_status, "skipped");
}

}  // namespace
}  // namespace lumora::platform::filediag
