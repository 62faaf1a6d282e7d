/*
 * Exercises the install task's state and the progress counters with fixed inputs. The task tests
 * reach the protected half of TaskState through a subclass that republishes it, and take the flag
 * with TryTake before Start, which expects it taken. Task bodies are held open by a signal or by
 * their own context, so the tests can look at a running task without sleeping.
 */
#include "records/runtime_install/runtime_install.h"
#include "records/runtime_install/task_state.h"

#include <chrono>

#include <gtest/gtest.h>

#include "core/api_errors/api_errors.h"
#include "core/api_errors/codes.h"

namespace lumora::records::runtime_install {
namespace {

using namespace std::chrono_literals;

inline const Error& ErrTestPause = errors::Sentinel("test pause");

// The owner's side of the state, as an installable's install function holds it.
class Owner : public TaskState {
 public:
  using TaskState::CancelAndWait;
  using TaskState::DropCancel;
  using TaskState::Release;
  using TaskState::Start;
  using TaskState::Task;
  using TaskState::TryTake;
};

TEST(RuntimeInstallTaskState, IdleSignalsFireAndTheFlagIsTakenOnce) {
  Owner s;
  EXPECT_TRUE(s.Done().WaitFor(0s));
  EXPECT_TRUE(s.PrepareDone().WaitFor(0s));
  EXPECT_FALSE(s.Err());
  ASSERT_TRUE(s.TryTake());
  EXPECT_TRUE(s.Running());
  EXPECT_FALSE(s.TryTake());
  // An uninstall's hold: nothing to cancel, so the cancel returns at once.
  s.DropCancel();
  s.CancelAndWait(ErrTestPause);
  s.Release();
  EXPECT_FALSE(s.Running());
}

TEST(RuntimeInstallTaskState, StartedTaskEndsWithItsCauseAndClearsTheFlag) {
  Owner s;
  ASSERT_TRUE(s.TryTake());
  core::tasks::State entered;
  ASSERT_TRUE(s.Start("runtime-install-test", nullptr, [&](const Owner::Task& t) {
    entered.Close();
    t.ctx.Wait();
  }));
  // Makes sure the cancellation below meets a body that has begun; the 60 s only bounds a hang.
  ASSERT_TRUE(entered.Done().WaitFor(60s));
  EXPECT_TRUE(s.Running());
  EXPECT_FALSE(s.Done().WaitFor(0s));
  EXPECT_FALSE(s.Err());
  s.CancelAndWait(ErrTestPause);
  EXPECT_TRUE(s.Done().WaitFor(0s));
  EXPECT_TRUE(s.PrepareDone().WaitFor(0s));
  EXPECT_FALSE(s.Running());
  // The cause handed to CancelAndWait comes back from Err, so a pause can be told from other ends.
  EXPECT_TRUE(errors::Is(s.Err(), ErrTestPause));
}

TEST(RuntimeInstallTaskState, TaskKeepsTheCallersValuesButNotItsEnd) {
  Owner s;
  auto [parent, cancel_parent] = context::WithCancel(Context::Background());
  ASSERT_TRUE(s.TryTake());
  core::tasks::State release;
  ASSERT_TRUE(s.Start("runtime-install-test", &parent, [&](const Owner::Task& t) {
    // Holds the body until the parent has been cancelled; otherwise the next check could pass
    // merely by running too early.
    release.Done().Wait();
    EXPECT_FALSE(t.ctx.Done());
  }));
  cancel_parent();
  release.Close();
  ASSERT_TRUE(s.Done().WaitFor(60s));
  // A body that returns without being cancelled counts as a success, hence the null error.
  EXPECT_FALSE(s.Err());
}

TEST(RuntimeInstallStats, CountersAndActions) {
  model::Composer composer;
  model::ComposerStatsPtr stats = EnsureStats(composer);
  ASSERT_TRUE(stats);
  // A second call gives back the same object, so counters already reported are not lost.
  EXPECT_EQ(EnsureStats(composer), stats);
  // The first size, 100, becomes the total of both download and verify; the second, 200, is the
  // install total.
  PrepareStats(*stats, 100, 200);
  EXPECT_EQ(stats->Download()->Total(), 100u);
  EXPECT_EQ(stats->Verify()->Total(), 100u);
  EXPECT_EQ(stats->Install()->Total(), 200u);
  ReportDownload(*stats, 40);
  EXPECT_EQ(stats->Download()->Processed(), 40u);
  ReportUnpack(*stats, 5, 0, 100);  // total unknown: nothing moves
  EXPECT_EQ(stats->Install()->Processed(), 0u);
  // 5 of 10 is half, and half of the last argument, 100, gives 50 processed.
  ReportUnpack(*stats, 5, 10, 100);
  EXPECT_EQ(stats->Install()->Processed(), 50u);

  // With both flags set the answer is VERIFY; with the first one off, the second separates UPDATE
  // from INSTALL.
  EXPECT_EQ(InstallAction(true, true), model::Action::Composer_Action_VERIFY);
  EXPECT_EQ(InstallAction(false, true), model::Action::Composer_Action_UPDATE);
  EXPECT_EQ(InstallAction(false, false), model::Action::Composer_Action_INSTALL);

  const model::ErrorMessage e =
      ErrorRecord(core::api_errors::NewWithCode(core::api_errors::kCodeInvalidArguments, "bad"));
  EXPECT_EQ(e.code(), core::api_errors::kCodeInvalidArguments);
  EXPECT_EQ(e.reason(), "bad");
}

}  // namespace
}  // namespace lumora::records::runtime_install
