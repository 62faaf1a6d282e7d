/*
 * Checks that an error keeps its identity while context is added around it: Wrap and Join build
 * the message text, while Is and As search what lies beneath. A default Error stands for success
 * and tests false. Two namespace-scope sentinels serve as the causes to look for, and small helper
 * functions drive the early-return macros. The last test ends a child process for real, so it can
 * watch a sentinel being used during exit.
 */
#include "core/errors/error.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

namespace lumora::core::errors {
namespace {

const Error kSentinel = errors::New("not found");
// Only a reference lives here, so exit has no destructor to run for this name while the detached
// thread below still copies the record.
inline const Error& kExitSentinel = errors::Sentinel("still here at exit");

TEST(Error, NullIsSuccess) {
  Error ok;
  EXPECT_FALSE(ok);
  EXPECT_EQ(ok.message(), "");
  EXPECT_FALSE(errors::Wrap(nullptr, "prefix"));
  EXPECT_FALSE(errors::Join({nullptr, nullptr}));
}

TEST(Error, WrapKeepsChainAndIdentity) {
  Error wrapped =
      errors::Wrap(errors::Wrap(kSentinel, "create bucket"), "failed to initialize boltdb");
  EXPECT_EQ(wrapped.message(), "failed to initialize boltdb: create bucket: not found");
  EXPECT_TRUE(errors::Is(wrapped, kSentinel));
  EXPECT_FALSE(errors::Is(wrapped, errors::New("not found"))) << "same text, other error";
}

TEST(Error, JoinWrapsEach) {
  Error other = errors::New("other");
  Error joined = errors::Join({other, errors::Wrap(kSentinel, "x")});
  EXPECT_EQ(joined.message(), "other\nx: not found");
  EXPECT_TRUE(errors::Is(joined, kSentinel));
  EXPECT_TRUE(errors::Is(joined, other));
}

TEST(Error, AsFindsPathAndErrno) {
  Error err = errors::Wrap(errors::PathErrorFromErrno("open", "/nope", ENOENT), "load");
  const auto* pe = errors::As<errors::PathError>(err);
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->op(), "open");
  EXPECT_EQ(pe->path(), "/nope");
  EXPECT_EQ(errors::ErrnoOf(err), ENOENT);
  EXPECT_EQ(err.message(), "load: open /nope: No such file or directory");
  EXPECT_EQ(errors::As<errors::PathError>(kSentinel), nullptr);
}

Result<int> Parse(bool good) {
  if (!good) return Fail(errors::New("bad"));
  return 7;
}

// On success 7 lands in *out and null is returned; on failure the macro returns the error first.
Error UseInError(bool good, int* out) {
  ASSIGN_OR_RETURN(*out, Parse(good));
  return nullptr;
}

Result<int> UseInResult(bool good) {
  ASSIGN_OR_RETURN(int v, Parse(good));
  // With 7 the condition picks the null Error, so the macro falls through and the result is 14.
  RETURN_IF_ERROR(v > 100 ? errors::New("big") : Error());
  return v * 2;
}

TEST(Error, Macros) {
  int v = 0;
  EXPECT_FALSE(UseInError(true, &v));
  EXPECT_EQ(v, 7);
  EXPECT_EQ(UseInError(false, &v).message(), "bad");
  EXPECT_EQ(UseInResult(true).value(), 14);
  EXPECT_EQ(UseInResult(false).error().message(), "bad");
}

TEST(Error, SentinelIsUsableWhileTheProcessExits) {
  static const Error& coded = errors::Sentinel(errors::Wrap(kSentinel, "coded"));
  EXPECT_TRUE(errors::Is(coded, kSentinel));
  // A background thread still copying a sentinel while exit runs the static
  // destructors must read a live record (a destroyed one is a use after free,
  // which the sanitizers turn into a failing exit status).
  EXPECT_EXIT(
      {
        std::atomic<bool> started{false};
        std::thread([&started] {
          for (;;) {
            Error copy = kExitSentinel;
            if (!errors::Is(copy, kExitSentinel)) std::abort();
            // Set only after one copy and comparison have worked, so exit starts while the loop is
            // running. std::exit does not unwind the stack, so the captured flag outlives the
            // call.
            started.store(true);
          }
        }).detach();
        while (!started.load()) std::this_thread::yield();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace lumora::core::errors
