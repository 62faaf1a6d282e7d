/*
 * Checks that exit causes match by identity rather than text, and that a hook can be read while
 * another thread stores it. The hooks live in process-wide slots, so the second test clears them
 * at its start and end.
 */
#include "core/apphooks/apphooks.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace lumora::core::apphooks {
namespace {

TEST(ExitCausesTest, MatchByIdentityThroughWrappingNotByText) {
  const std::vector<std::pair<Error, const char*>> causes = {
      {ErrAnotherInstanceIsRunning, "another instance is running"},
      {ErrInstalledAppRelaunchRequested, "installed app relaunch requested"},
      {ErrSelfUpdate, "self update"},
      {ErrSystemSignal, "system signal"},
      {ErrAPIShutdown, "api shutdown"},
      {ErrPanic, "panic"},
  };
  for (const auto& [cause, text] : causes) {
    SCOPED_TRACE(text);
    EXPECT_EQ(cause.message(), text);
    // Each Wrap puts its text in front, so ErrSelfUpdate reads "failed to start: stop: self
    // update".
    Error wrapped = errors::Wrap(errors::Wrap(cause, "stop"), "failed to start");
    EXPECT_EQ(wrapped.message(), std::string("failed to start: stop: ") + text);
    EXPECT_TRUE(errors::Is(wrapped, cause));
    EXPECT_FALSE(errors::Is(errors::New(text), cause));
    EXPECT_FALSE(errors::Is(errors::Wrap(errors::New(text), "stop"), cause));
    for (const auto& [other, other_text] : causes) {
      if (other != cause) {
        EXPECT_FALSE(errors::Is(wrapped, other)) << other_text;
      }
    }
  }
}

TEST(HooksTest, EmptyUntilFilledAndReadableWhileBeingFilled) {
  SetShutdown(nullptr);
  SetInternalDebug(nullptr);
  EXPECT_FALSE(GetShutdown());
  EXPECT_FALSE(GetInternalDebug());

  // A reader that polls (as the self-update service does) while start-up fills
  // the hook sees either nothing or the whole function.
  std::atomic<int> calls{0};
  std::jthread reader([&](std::stop_token st) {
    while (!st.stop_requested()) {
      // One copy is both tested and called, so a store in between cannot leave an empty function
      // to run.
      if (auto fn = GetShutdown()) fn(ErrSelfUpdate);
    }
  });
  SetShutdown([&](Error cause) {
    if (cause == ErrSelfUpdate) calls++;
  });
  while (calls.load() == 0) std::this_thread::yield();
  reader.request_stop();
  reader.join();

  SetInternalDebug([] { return ErrPanic; });
  EXPECT_EQ(GetInternalDebug()(), ErrPanic);
  // The stored lambda refers to the local `calls`, so it must leave the slot before the test
  // returns.
  SetShutdown(nullptr);
  SetInternalDebug(nullptr);
  EXPECT_FALSE(GetShutdown());
}

}  // namespace
}  // namespace lumora::core::apphooks
