/*
 * Pins the code numbers, the mapping from errors to codes, and the stacks that made and recovered
 * errors carry. Where the system can be made to fail on demand, small helpers run the real call on
 * a scratch directory or a special file and pass its errno on as an error; other failures are
 * built by hand. The stack tests resolve the innermost frame and look for a function's name in it,
 * so the functions they look for are kept out of line.
 */
#include "core/api_errors/api_errors.h"
#include "core/api_errors/shared_errors.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/api_errors/download_errors.h"
#include "core/api_errors/recover.h"

namespace lumora::core::api_errors {
namespace {

namespace fs = std::filesystem;

// A scratch directory removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the X's in place, so it needs a writable string and not
    // a literal.
    std::string tmpl = (fs::temp_directory_path() / "api_errors_XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    // The overload with an error code does not throw when the removal fails; an exception leaving
    // a destructor would end the whole test program.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Each helper performs the real system call and converts its failure the way
// the file code does.
Error RealOpen(const fs::path& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return errors::PathErrorFromErrno("open", path.string(), errno);
  ::close(fd);
  return nullptr;
}

// The flags choose which call fails: "/dev/full" opened with O_WRONLY opens well and fails in
// write with ENOSPC, while a file opened with O_RDONLY fails in write with EBADF.
Error RealWrite(const fs::path& path, int open_flags) {
  int fd = ::open(path.c_str(), open_flags | O_CLOEXEC);
  if (fd < 0) return errors::PathErrorFromErrno("open", path.string(), errno);
  Error err;
  // The error is made before the close, which could overwrite errno.
  if (::write(fd, "x", 1) < 0) err = errors::PathErrorFromErrno("write", path.string(), errno);
  ::close(fd);
  return err;
}

// A directory can be opened for reading but not read, so it gets past the open and fails in read
// with EISDIR. An empty file gives no error, since read then returns 0.
Error RealRead(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errors::PathErrorFromErrno("open", path.string(), errno);
  Error err;
  char c;
  if (::read(fd, &c, 1) < 0) err = errors::PathErrorFromErrno("read", path.string(), errno);
  ::close(fd);
  return err;
}

Error RealMkdir(const fs::path& path) {
  if (::mkdir(path.c_str(), 0755) < 0) {
    return errors::PathErrorFromErrno("mkdir", path.string(), errno);
  }
  return nullptr;
}

// An open refused for lack of rights. The sysctl files of mode 0444 refuse a
// write-open with EACCES even to root (who passes plain file modes); should
// this system give another answer, the refusal is made up instead.
Error RefusedOpen() {
  Error err = RealOpen("/proc/sys/kernel/osrelease", O_WRONLY);
  if (errors::ErrnoOf(err) == EACCES) return err;
  return errors::PathErrorFromErrno("open", "/proc/sys/kernel/osrelease", EACCES);
}

// The user interface, the game SDK and saved engine states know the codes by
// number: every other test names them, this one holds their values.
TEST(Codes, ValuesAreFixed) {
  const std::pair<Code, Code> codes[] = {
      {kCodeUnknown, 1},
      {kCodeUnauthorized, 2},
      {kCodeMethodNotAllowed, 3},
      {kCodeUnimplemented, 4},
      {kCodeInvalidArguments, 5},
      {kCodeForbidden, 6},
      {kCodeInternal, 8},
      {kCodeInternalSdk, 9},
      {kCodeNetwork, 10},
      {kCodeNotFound, 11},
      {kCodeAccountBusy, 13},
      {kCodeGameNotReadyToPlay, 100},
      {kCodeGameFilesCorrupted, 102},
      {kCodeCloudSaveBlockedLaunch, 103},
      {kCodeCloudSaveTaskPending, 104},
      {kCodeEmulatorEngineNotReady, 200},
      {kCodeHTTPStatus, 1001},
      {kCodeRequestFailed, 1002},
      {kCodeCacheFileNotFound, 1003},
      {kCodeDNSResolveFailed, 1004},
      {kCodeDownloadTimeout, 1005},
      {kCodeConnectionReset, 1006},
      {kCodeReadResponseFailed, 1007},
      {kCodeResponseTooLarge, 1008},
      {kCodeFileNotFound, 2000},
      {kCodeFileOpenFailed, 2001},
      {kCodeFileReadFailed, 2002},
      {kCodeFileWriteFailed, 2003},
      {kCodeMkdirFailed, 2004},
      {kCodePermissionDenied, 2005},
      {kCodeDiskFull, 2006},
      {kCodeChecksumMismatch, 2007},
  };
  for (const auto& [constant, value] : codes) EXPECT_EQ(constant, value);
  // The shared sentinels are checked against plain numbers too, so that one made with the wrong
  // constant is noticed. Their texts are compared in full.
  EXPECT_EQ(GetCode(ErrInvalidArguments), 5u);
  EXPECT_EQ(GetCode(ErrGameFilesCorrupted), 102u);
  EXPECT_EQ(ErrGameFilesCorrupted.message(), "game files corrupted, please check your game files");
  EXPECT_EQ(GetCode(ErrChecksumMismatch), 2007u);
  EXPECT_EQ(ErrChecksumMismatch.message(), "checksum mismatch, please retry again");
  EXPECT_EQ(GetCode(ErrEmulatorEngineNotReady), 200u);
  EXPECT_EQ(ErrEmulatorEngineNotReady.message(), "emulator engine is not ready");
}

TEST(GetCode, Table) {
  TempDir dir;
  const fs::path file = dir.path() / "file";
  // The file has to exist before the table is built: one case opens it read-only and writes to it,
  // another uses it as if it were a folder to get ENOTDIR.
  ASSERT_FALSE(RealWrite(file, O_WRONLY | O_CREAT));

  // No constant in codes.h has the value 42, so a result of 42 can only have come from this error.
  const Error coded = NewWithCode(42, "coded");
  struct Case {
    const char* name;
    Error err;
    Code want;
    // Left at 0 for errors built by hand and for cases without a system error; the errno check is
    // then skipped.
    int want_errno = 0;  // checks that the real call failed as meant
  };
  // The system calls run while this array is being filled, so each failure has already happened
  // when the loop starts. The joins put the losing error first where they can: EACCES stands
  // before ENOSPC and the result is still 2006, which shows that the order of the searches decides
  // and not the order of the members.
  const Case cases[] = {
      {"no error", nullptr, kCodeUnknown},
      {"plain error", errors::New("plain"), kCodeUnknown},
      {"coded 0 keeps 0", NewWithCode(0, "zero"), 0},
      {"coded wrapped twice", errors::Wrap(errors::Wrap(coded, "inner"), "outer"), 42},
      {"join of download and coded",
       errors::Join({download::ErrDownloadTimeout, errors::Wrap(coded, "x")}), 42},
      {"coded before disk", errors::Join({errors::FromErrno(ENOSPC), coded}), 42},
      {"timeout wrapped twice",
       errors::Wrap(errors::Wrap(download::ErrDownloadTimeout, "fetch"), "download chunk"),
       kCodeDownloadTimeout},
      {"timeout tried before request failed",
       errors::Join({download::ErrRequestFailed, download::ErrDownloadTimeout}),
       kCodeDownloadTimeout},
      {"download before disk",
       errors::Join(
           {errors::PathErrorFromErrno("write", "/x", ENOSPC), download::ErrResponseTooLarge}),
       kCodeResponseTooLarge},
      {"same text, not the sentinel", errors::New("download timed out"), kCodeUnknown},
      {"open of a missing file", RealOpen(dir.path() / "missing", O_RDONLY), kCodeFileNotFound,
       ENOENT},
      {"open refused", RefusedOpen(), kCodePermissionDenied, EACCES},
      {"open refused by EPERM", errors::PathErrorFromErrno("open", "/x", EPERM),
       kCodePermissionDenied},
      {"write to /dev/full", RealWrite("/dev/full", O_WRONLY), kCodeDiskFull, ENOSPC},
      {"no space without a path", errors::Wrap(errors::FromErrno(ENOSPC), "flush"), kCodeDiskFull},
      {"no space tried before permission",
       errors::Join({errors::PathErrorFromErrno("open", "/x", EACCES), errors::FromErrno(ENOSPC)}),
       kCodeDiskFull},
      {"mkdir of an existing dir", RealMkdir(dir.path()), kCodeMkdirFailed, EEXIST},
      {"read with EIO", errors::PathErrorFromErrno("read", "/x", EIO), kCodePermissionDenied},
      {"write with EROFS", errors::PathErrorFromErrno("write", "/x", EROFS), kCodePermissionDenied},
      {"read of a directory", RealRead(dir.path()), kCodeFileReadFailed, EISDIR},
      {"write on a read-only fd", RealWrite(file, O_RDONLY), kCodeFileWriteFailed, EBADF},
      {"open below a file", RealOpen(file / "below", O_RDONLY), kCodeFileOpenFailed, ENOTDIR},
      {"other op", errors::Wrap(errors::PathErrorFromErrno("rename", "/x", EXDEV), "move"),
       kCodeFileOpenFailed},
  };
  for (const Case& c : cases) {
    if (c.want_errno != 0) {
      // Stops the test if the system failed in another way than meant, because the expected code
      // would then belong to a different failure.
      ASSERT_EQ(errors::ErrnoOf(c.err), c.want_errno) << c.name << ": " << c.err.message();
    }
    EXPECT_EQ(GetCode(c.err), c.want) << c.name << ": " << c.err.message();
  }
}

TEST(GetCode, EverySentinelWrappedTwice) {
  // Holds the addresses of the shared objects, not copies made from their texts, since the mapping
  // knows them by identity.
  const std::pair<const Error*, Code> sentinels[] = {
      {&download::ErrHTTPStatus, kCodeHTTPStatus},
      {&download::ErrRequestFailed, kCodeRequestFailed},
      {&download::ErrCacheFileNotFound, kCodeCacheFileNotFound},
      {&download::ErrDNSResolveFailed, kCodeDNSResolveFailed},
      {&download::ErrDownloadTimeout, kCodeDownloadTimeout},
      {&download::ErrConnectionReset, kCodeConnectionReset},
      {&download::ErrReadResponseFailed, kCodeReadResponseFailed},
      {&download::ErrResponseTooLarge, kCodeResponseTooLarge},
  };
  for (const auto& [sentinel, code] : sentinels) {
    Error err = errors::Wrap(errors::Wrap(*sentinel, "a"), "b");
    EXPECT_EQ(GetCode(err), code) << sentinel->message();
  }
}

// The innermost frame of the stack that `err` carries, resolved.
stacktrace::ResolvedFrame LastFrame(const Error& err) {
  const stacktrace::StackTrace* st = errors::FindStack(err);
  // Without a stack the result is a blank frame, so a search for a name in it fails as a normal
  // expectation and nothing is read from an empty list.
  if (st == nullptr || st->empty()) return {};
  return stacktrace::Resolve(st->frames().back());
}

// Newf is inlined into this function, which makes it the innermost frame that the test expects.
[[gnu::noinline]] Error MakeNewfHere(int n) { return api_errors::Newf("item {} failed", n); }

TEST(Newf, CodeOneAndStackStartsAtCaller) {
  Error err = MakeNewfHere(7);
  EXPECT_EQ(err.message(), "item 7 failed");
  EXPECT_EQ(GetCode(err), kCodeUnknown);
  ASSERT_NE(errors::As<WithStackTrace>(err), nullptr);
  // Searches for the name within the resolved text, which may also hold the namespace and the
  // parameters.
  EXPECT_NE(LastFrame(err).function.find("MakeNewfHere"), std::string::npos)
      << LastFrame(err).function;
}

TEST(WithStackTrace, TextIsTheWrappedText) {
  // The code sits two layers down, below the wrap and the stack record, and has to be found
  // through both.
  Error inner = errors::Wrap(NewWithCode(9, "base"), "step");
  Error err = WithStack(inner, stacktrace::StackTrace::Capture());
  EXPECT_EQ(err.message(), inner.message());
  EXPECT_TRUE(errors::Is(err, inner));
  EXPECT_EQ(GetCode(err), 9u);
  EXPECT_FALSE(WithStack(nullptr, stacktrace::StackTrace::Capture()));
}

// Each raiser's frame must be the innermost frame of the recovered error.
[[gnu::noinline]] void RaiseBoomHere() { Panic("boom"); }
[[gnu::noinline]] void RaisePlainErrorHere(Error err) { Panic(std::move(err)); }

// Runs `f` and gives back what Recover makes of its failure, or null if nothing was thrown.
// Recover is called inside the catch block, so a stack taken there has this function in it; the
// last test relies on that name.
template <typename F>
[[gnu::noinline]] Error CatchAndRecover(F&& f) {
  try {
    f();
  } catch (...) {
    return Recover(std::current_exception());
  }
  return nullptr;
}

TEST(Recover, PanicTextCarriesTheRaisersStack) {
  Error err = CatchAndRecover([] { RaiseBoomHere(); });
  EXPECT_EQ(err.message(), "panic: boom");
  stacktrace::ResolvedFrame last = LastFrame(err);
  EXPECT_NE(last.function.find("RaiseBoomHere"), std::string::npos) << last.function;
  // Only the end of the path is compared, so the folder the sources were built in does not matter.
  EXPECT_TRUE(last.file.ends_with("src/core/api_errors/api_errors_test.cc")) << last.file;
}

TEST(Recover, PanicErrorWithoutStackGetsTheRaisersStack) {
  Error plain = NewWithCode(77, "plain");
  Error err = CatchAndRecover([&] { RaisePlainErrorHere(plain); });
  // An error keeps its own text, without the "panic: " that a plain text gets. The added stack
  // must hide neither its identity nor its code 77.
  EXPECT_EQ(err.message(), "plain");
  EXPECT_TRUE(errors::Is(err, plain));
  EXPECT_EQ(GetCode(err), 77u);
  EXPECT_NE(LastFrame(err).function.find("RaisePlainErrorHere"), std::string::npos)
      << LastFrame(err).function;
}

TEST(Recover, ErrorThatHasAStackIsReturnedItself) {
  // The stack lies below an outer wrap, so Recover has to look through the chain to see that there
  // is one. The error must then come back equal to the one raised, from Panic and from a plain
  // throw alike.
  const Error with_stack = errors::Wrap(MakeNewfHere(1), "outer");
  EXPECT_EQ(CatchAndRecover([&] { Panic(with_stack); }), with_stack);
  EXPECT_EQ(CatchAndRecover([&] { throw with_stack; }), with_stack);
}

TEST(Recover, OtherValues) {
  struct Case {
    const char* name;
    std::exception_ptr failure;
    const char* want;
  };
  // These failures are made without a throw, so no raiser has left a stack with them.
  const Case cases[] = {
      {"std::exception", std::make_exception_ptr(std::runtime_error("bad state")),
       "panic: bad state"},
      {"not an exception", std::make_exception_ptr(42), "panic: unknown failure"},
      {"null error", std::make_exception_ptr(Error()), "panic: nil error"},
  };
  for (const Case& c : cases) {
    Error err = Recover(c.failure);
    EXPECT_EQ(err.message(), c.want) << c.name;
    // Even a failure that came without a stack must have one after Recover.
    EXPECT_NE(errors::FindStack(err), nullptr) << c.name;
  }
  EXPECT_EQ(CatchAndRecover([] { Panic(Error()); }).message(), "panic: nil error");
  // Without Panic the stack is the catching site's.
  Error caught = CatchAndRecover([] { throw std::logic_error("oops"); });
  // The throw itself records no stack here, so the innermost frame is the function that caught the
  // exception and not the lambda that threw it.
  EXPECT_EQ(caught.message(), "panic: oops");
  EXPECT_NE(LastFrame(caught).function.find("CatchAndRecover"), std::string::npos)
      << LastFrame(caught).function;
  // No failure gives no error.
  EXPECT_FALSE(Recover(nullptr));
}

}  // namespace
}  // namespace lumora::core::api_errors
