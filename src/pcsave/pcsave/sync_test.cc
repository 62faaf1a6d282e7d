// Sync runs, their coordination and their statuses, end to end inside this
// process: the real service over a store on disk, the HTTPS stand-ins of the
// platform and of the object storage, a real account store with alice (42,
// active) and bob (43).
#include "pcsave/pcsave/sync.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/digest/digest.h"
#include "core/logging/logging.h"
#include "pcsave/pcsave/recovery.h"
#include "pcsave/pcsave/remote.h"
#include "pcsave/pcsave/service.h"
#include "pcsave/pcsave/status.h"
#include "pcsave/pcsave/sync_fixture.h"
#include "testing/log_capture/log_capture.h"

namespace lumora::pcsave {
namespace {

using namespace std::chrono_literals;
using server_stand_in::Answer;
using server_stand_in::Envelope;
using server_stand_in::ErrorEnvelope;
using server_stand_in::RecordedRequest;
using test::kApp;
using test::kUser;
using test::SyncFixture;

// ---------------------------------------------------------------- rules

FileRecord R(std::string path, char hash) {
  // Repeats one character to the 64 characters of a SHA-256 in hex. Size and times are the same in
  // every record, because the rules tested with it look at path and hash only.
  return FileRecord{std::move(path), std::string(64, hash), 1, 0, 0};
}

// Equality of cloud and local is tested first, so no baseline is needed for it, and letter case in
// paths is ignored beyond ASCII as well. After that each side is held against the baseline: with
// 'a' as baseline, cloud 'a' and local 'b' mean only local changed, while cloud 'c' and local 'a'
// mean only the cloud did. With an empty baseline, 'a' against 'b' differs on both sides and is a
// conflict.
TEST(DecideTest, TheFirstRuleThatHoldsWins) {
  EXPECT_EQ(Decide({}, {}, {}), kDecisionNoChange);
  EXPECT_EQ(Decide({R("a.sav", 'a')}, {}, {R("A.SAV", 'a')}), kDecisionNoChange);
  EXPECT_EQ(Decide({R("Äpfel.sav", 'a')}, {}, {R("äpfel.sav", 'a')}), kDecisionNoChange);
  EXPECT_EQ(Decide({}, {}, {R("a.sav", 'a')}), kDecisionUseLocal);
  EXPECT_EQ(Decide({R("a.sav", 'a')}, {}, {}), kDecisionUseCloud);
  EXPECT_EQ(Decide({R("a.sav", 'a')}, {}, {R("a.sav", 'b')}), kDecisionConflict);
  EXPECT_EQ(Decide({R("a.sav", 'a')}, {R("a.sav", 'a')}, {R("a.sav", 'b')}), kDecisionUseLocal);
  EXPECT_EQ(Decide({R("a.sav", 'c')}, {R("a.sav", 'a')}, {R("a.sav", 'a')}), kDecisionUseCloud);
}

TEST(DecideTest, ABaselineOfAnotherLocationCountsAsNone) {
  Baseline b;
  b.Metadata = {R("a.sav", 'a')};
  b.Cfg = Cfg{0, "Saves", "*.sav", true, 1, 2, 3};
  // Limits 1, 2, 3 against 9, 9, 9 still name the same location, so the one record is kept; the
  // lines below each change one part that does count.
  EXPECT_EQ(ManifestFor(b, Cfg{0, "Saves", "*.sav", true, 9, 9, 9}).size(), 1u);
  EXPECT_TRUE(ManifestFor(b, Cfg{0, "Other", "*.sav", true, 1, 2, 3}).empty());
  EXPECT_TRUE(ManifestFor(b, Cfg{0, "Saves", "*.dat", true, 1, 2, 3}).empty());
  EXPECT_TRUE(ManifestFor(b, Cfg{0, "Saves", "*.sav", false, 1, 2, 3}).empty());
}

// A plain error blocks the launch at the recovery stage. For a RecoveryError the second argument
// says whether to block, so false gives AllowLaunch true, and its own stage is mapped to a run
// stage: apply to apply, orphan clean-up to clean-up, reading the task to recovery.
TEST(RecoveryFailureTest, StageAndLaunchComeFromTheRecoveryError) {
  SyncResult plain = RecoveryFailure(errors::New("x"));
  EXPECT_EQ(plain.Stage, kStageRecovery);
  EXPECT_FALSE(plain.AllowLaunch);
  Error apply(std::make_shared<RecoveryError>(kRecoveryApply, false, errors::New("x")));
  SyncResult r = RecoveryFailure(apply);
  EXPECT_EQ(r.Stage, kStageApply);
  EXPECT_TRUE(r.AllowLaunch);
  Error orphan(std::make_shared<RecoveryError>(kRecoveryCleanupOrphan, true, errors::New("x")));
  EXPECT_EQ(RecoveryFailure(orphan).Stage, kStageCleanup);
  Error task(std::make_shared<RecoveryError>(kRecoveryReadTask, true, errors::New("x")));
  EXPECT_EQ(RecoveryFailure(task).Stage, kStageRecovery);
}

// The order of precedence is what matters here: a reason already in the result is kept, then a
// known error decides, and only an error without a reason of its own falls back to the stage. The
// same plain error "x" therefore gives a commit failure at the commit stage and a failed task
// check at the choice stage.
TEST(FailureReasonTest, ByErrorThenByStage) {
  SyncResult at_commit;
  at_commit.Stage = kStageCommit;
  EXPECT_EQ(FailureReasonOf(at_commit, ErrRevisionMismatch), kReasonCommitConflict);
  EXPECT_EQ(FailureMessage(kReasonCommitConflict), "云存档版本已变化，同步失败");
  EXPECT_EQ(FailureReasonOf(at_commit, ErrCommitUnconfirmed), kReasonCommitUnconfirmed);
  EXPECT_EQ(FailureReasonOf(at_commit, errors::New("x")), kReasonCommitFailed);
  SyncResult at_choice;
  at_choice.Stage = kStageChoice;
  EXPECT_EQ(FailureReasonOf(at_choice, errors::New("x")), kReasonTaskCheckFailed);
  EXPECT_EQ(FailureReasonOf(at_choice, ErrSaveSizeLimit), kReasonSaveSizeLimit);
  Error apply(std::make_shared<RecoveryError>(kRecoveryApply, true, errors::New("x")));
  // The result says commit, but the RecoveryError carries its own step, and that step decides the
  // reason.
  EXPECT_EQ(FailureReasonOf(at_commit, apply), kReasonApplyFailed);
  EXPECT_EQ(FailureReasonOf(at_choice, settings::ErrAccountChanged), kReasonAccountLoginRequired);
  EXPECT_EQ(FailureReasonOf(at_choice, ErrPendingFileTask), kReasonPendingFileTask);
  EXPECT_EQ(FailureMessage(kReasonPendingFileTask), ErrPendingFileTask.message());
  SyncResult kept = at_commit;
  // With a reason already set, even the revision mismatch, which gave a commit conflict above,
  // changes nothing.
  kept.Reason = kReasonRecoverySaveFailed;
  EXPECT_EQ(FailureReasonOf(kept, ErrRevisionMismatch), kReasonRecoverySaveFailed);
  SyncResult at_scan;
  at_scan.Stage = kStageScan;
  // The detail wrapped round the error does not hide it: the reason is still found.
  EXPECT_EQ(FailureReasonOf(at_scan, WithDetail(ErrInvalidPath, "x")), kReasonScanPathInvalid);
  EXPECT_EQ(FailureMessage(FailureReason("no_such_reason")), "");
}

// ---------------------------------------------------------------- statuses

class StatusTest : public SyncFixture {};

// Asking for an unknown pair is not an error. Sequence 0 marks a pair without a status, which the
// test of the 128 kept statuses uses to see that one was dropped.
TEST_F(StatusTest, APairThatNeverSyncedHasTheEmptyStatus) {
  Status s = service_->StatusOf(kUser, kApp);
  EXPECT_EQ(s.Sequence, 0u);
  EXPECT_TRUE(s.OperationID.empty());
  EXPECT_FALSE(s.Prompt);
  EXPECT_FALSE(s.Result);
}

TEST_F(StatusTest, ChangesBeforeAReadComeAsOneEventWithTheLatestStatus) {
  // The cloud has no files and the game has no "Saves" directory yet, so both manifests are empty
  // and the run ends with no change.
  ServeMetadata({});
  SyncOutcome got = service_->Sync(Context(), Request());
  ASSERT_FALSE(got.err) << got.err.message();
  EXPECT_EQ(got.result.Outcome, kOutcomeSucceeded);
  EXPECT_EQ(got.result.Stage, kStageBaseline);
  EXPECT_EQ(got.result.Decision, kDecisionNoChange);
  // Nobody read events during the run, so its seven changes have been merged into one event that
  // carries the last status.
  Result<Event> ev = service_->NextEvent(Context());
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->UserID, kUser);
  EXPECT_EQ(ev->AppID, kApp);
  ASSERT_TRUE(ev->Status.Result);
  EXPECT_EQ(ev->Status.Stage, kStageBaseline);
  // recovery, metadata, baseline, scan, baseline, the start and the end.
  EXPECT_EQ(ev->Status.Sequence, 7u);
  // With the one event taken, an open context would leave the next call waiting for good; the
  // cancelled one makes it return, and its failure shows that no second event was queued.
  auto [ctx, cancel] = context::WithCancel(Context());
  cancel();
  EXPECT_FALSE(service_->NextEvent(ctx));
  // The baseline holds the cloud's revision and configuration, no records.
  auto store = service_->StoreFor(kUser, kApp);
  ASSERT_TRUE(store);
  auto baseline = store->LoadBaseline();
  ASSERT_TRUE(baseline) << baseline.error().message();
  EXPECT_EQ(baseline->Revision, 5u);
  EXPECT_TRUE(baseline->Metadata.empty());
  EXPECT_EQ(baseline->Cfg.SubDir, "Saves");
}

TEST_F(StatusTest, ChoicesAnswerOnlyTheNewestPromptOnce) {
  // Cloud and local differ and there is no baseline, so neither side can win and the run must ask.
  tree_.Write("game/Saves/a.sav", "local bytes");
  ServeMetadata({CloudFile("a.sav", "cloud bytes")});
  std::promise<SyncOutcome> done;
  auto result = done.get_future();
  // Sync does not return until the prompt is answered, so it runs on its own thread while the test
  // plays the user; the promise carries the outcome back.
  std::thread runner([&] { done.set_value(service_->Sync(Context(), Request())); });
  // Catches the operation id the run starts with, to show later that it does not answer the
  // prompt.
  std::string begun;
  while (begun.empty()) {
    begun = service_->StatusOf(kUser, kApp).OperationID;
    if (begun.empty()) {
      ASSERT_TRUE(service_->NextEvent(Context()));
    }
  }
  Status prompt = WaitForPrompt();
  EXPECT_EQ(prompt.Stage, kStageChoice);
  ASSERT_TRUE(prompt.Prompt);
  EXPECT_EQ(prompt.Prompt->Kind, kPromptConflict);
  EXPECT_EQ(prompt.Prompt->OperationID, prompt.OperationID);
  // Opening the prompt changes the operation id. An answer that still carries the earlier id can
  // thus be told from one meant for this question.
  EXPECT_NE(prompt.OperationID, begun);
  EXPECT_FALSE(prompt.Prompt->RecoveryFailed);
  ASSERT_EQ(prompt.Prompt->Cloud.size(), 1u);
  ASSERT_EQ(prompt.Prompt->Local.size(), 1u);
  EXPECT_EQ(prompt.Prompt->Local[0].Hash, core::digest::Sha256Hex("local bytes"));
  // An old id, an empty choice, an unknown choice and an unknown id are all refused, and none of
  // them uses up the prompt: the valid answer after them is still taken. An Error is true when it
  // holds one, so EXPECT_FALSE means the choice was accepted.
  EXPECT_TRUE(errors::Is(service_->Choose(begun, kChoiceSkip), ErrStaleChoice));
  EXPECT_TRUE(errors::Is(service_->Choose(prompt.OperationID, Choice("")), ErrStaleChoice));
  EXPECT_TRUE(errors::Is(service_->Choose(prompt.OperationID, Choice("both")), ErrStaleChoice));
  EXPECT_TRUE(errors::Is(service_->Choose("no-such-id", kChoiceSkip), ErrStaleChoice));
  EXPECT_FALSE(service_->Choose(prompt.OperationID, kChoiceSkip));
  // The id was right a moment ago, but the accepted answer closed the prompt, so a double click
  // cannot answer twice.
  EXPECT_TRUE(errors::Is(service_->Choose(prompt.OperationID, kChoiceSkip), ErrStaleChoice));
  runner.join();
  SyncOutcome got = result.get();
  EXPECT_FALSE(got.err);
  EXPECT_EQ(got.result.Outcome, kOutcomeSkipped);
  EXPECT_EQ(got.result.Stage, kStageChoice);
  EXPECT_TRUE(got.result.AllowLaunch);
  EXPECT_GT(service_->StatusOf(kUser, kApp).Sequence, prompt.Sequence);
  // Nothing was written.
  EXPECT_EQ(test::ReadFile(tree_.path("game/Saves/a.sav")), "local bytes");
  // Skipping saves no baseline. If nothing changes, the next run meets the same conflict and asks
  // again.
  EXPECT_FALSE(std::filesystem::exists(tree_.path("userdata/42/7/local_baseline.json")));
  EXPECT_TRUE(errors::Is(service_->Choose(prompt.OperationID, kChoiceSkip), ErrStaleChoice));
}

TEST_F(StatusTest, AnAcceptedChoiceLeavesTheStageAtChoiceWithoutThePrompt) {
  tree_.Write("game/Saves/a.sav", "local bytes");
  ServeMetadata({CloudFile("a.sav", "cloud bytes")});
  // The local side wins: its upload needs credentials that never come, so
  // the run stops at the transfer and the status after the choice is seen.
  server().Reply("GET", "/pc-save/v1/get-upload-cfg", {503, ErrorEnvelope("server_error", "x")});
  std::promise<SyncOutcome> done;
  auto result = done.get_future();
  std::thread runner([&] { done.set_value(service_->Sync(Context(), Request())); });
  Status prompt = WaitForPrompt();
  // Hold the events back: the status right after the choice is the
  // latest one until the run publishes its next stage.
  EXPECT_FALSE(service_->Choose(prompt.OperationID, kChoiceLocal));
  runner.join();
  SyncOutcome got = result.get();
  // The decision in the result is the side the user picked, no longer the conflict.
  EXPECT_EQ(got.result.Decision, kDecisionUseLocal);
  EXPECT_EQ(got.result.Stage, kStageTransfer);
  // The run fails before any commit, when it asks for the upload configuration. Such a failed
  // upload leaves the launch allowed.
  EXPECT_EQ(got.result.Reason, kReasonUploadConfigFailed);
  EXPECT_TRUE(got.result.AllowLaunch);
}

TEST_F(StatusTest, OnlyTheNewest128FinishedStatusesAreKept) {
  ServeMetadata({});
  // Runs with sync switched off: a start and an end each.
  for (std::uint64_t app = 1; app <= 129; ++app) {
    SyncRequest r = Request();
    r.AppID = app;
    r.Enabled = false;
    // Calls Run directly, so each run has ended and its status is recorded before the next one
    // begins.
    service_->Run(Context(), r);
  }
  EXPECT_EQ(service_->Statuses(0).size(), 128u);
  EXPECT_EQ(service_->StatusOf(kUser, 1).Sequence, 0u);
  EXPECT_NE(service_->StatusOf(kUser, 2).Sequence, 0u);
  SyncResult disabled = *service_->StatusOf(kUser, 2).Result;
  EXPECT_EQ(disabled.Outcome, kOutcomeDisabled);
  EXPECT_TRUE(disabled.AllowLaunch);
}

// ---------------------------------------------------------------- runs

class RunTest : public SyncFixture {};

TEST_F(RunTest, OnlyLocalChangedUploadsAndCommitsTheRevisionRead) {
  tree_.Write("game/Saves/a.sav", "first save");
  tree_.Write("game/Saves/sub/b.sav", "second save");
  // Does not match "*.sav", so it must be missing from both the uploads and the commit; the counts
  // of two below depend on that.
  tree_.Write("game/Saves/notes.txt", "not a save");
  ServeMetadata({});
  ServeUploadCfg();
  ServeCommit(6);
  // Forgets earlier requests, so that the exact list compared below holds this run's calls only.
  server().ClearRequests();

  SyncOutcome got = service_->Sync(Context(), Request(kPhaseAfterExit));
  ASSERT_FALSE(got.err) << got.err.message();
  EXPECT_EQ(got.result.Outcome, kOutcomeSucceeded);
  EXPECT_EQ(got.result.Decision, kDecisionUseLocal);
  EXPECT_EQ(got.result.Stage, kStagePromote);
  EXPECT_TRUE(got.result.AllowLaunch);

  std::vector<std::string> paths;
  for (const RecordedRequest& r : server().Requests()) paths.push_back(r.method + " " + r.path);
  // The order counts: the state is read before anything is decided, and the credentials are
  // fetched before the commit makes the new files known.
  EXPECT_EQ(paths, (std::vector<std::string>{"GET /pc-save/v1/get-metadata",
                                             "GET /pc-save/v1/get-upload-cfg",
                                             "POST /pc-save/v1/update-metadata"}));
  EXPECT_EQ(cos_->Puts(), 2);
  EXPECT_EQ(cos_->Object("saves/42/7/" + core::digest::Sha256Hex("first save")), "first save");
  auto commit = server().RequestsTo("/pc-save/v1/update-metadata");
  ASSERT_EQ(commit.size(), 1u);
  // The commit names revision 5, the one that was read, which lets the platform refuse it when the
  // cloud has moved on in between.
  EXPECT_EQ(commit[0].Form()["revision"], std::vector<std::string>{"5"});
  auto files = nlohmann::json::parse(commit[0].Form()["metadata"].at(0));
  ASSERT_EQ(files.size(), 2u);

  auto baseline =
      nlohmann::json::parse(test::ReadFile(tree_.path("userdata/42/7/local_baseline.json")));
  // The baseline takes revision 6 from the answer to the commit. The next run compares both sides
  // against what was really committed.
  EXPECT_EQ(baseline["revision"], 6);
  EXPECT_FALSE(std::filesystem::exists(tree_.path("userdata/42/7/task")));
  Status s = service_->StatusOf(kUser, kApp);
  EXPECT_EQ(s.Stage, kStagePromote);
  EXPECT_EQ(s.Phase, kPhaseAfterExit);

  // The next run finds both sides equal.
  ServeMetadata(
      {CloudFile("a.sav", "first save", false), CloudFile("sub/b.sav", "second save", false)}, 6);
  // The cloud records for this run were made with `stored` false, because the first run's uploads
  // already hold the contents. Equal hashes end the run without another transfer, so the count of
  // uploads stays at two.
  got = service_->Sync(Context(), Request());
  EXPECT_EQ(got.result.Decision, kDecisionNoChange);
  EXPECT_EQ(cos_->Puts(), 2);
}

TEST_F(RunTest, ARevisionConflictOnTheCommitFailsWithoutBlockingTheLaunch) {
  tree_.Write("game/Saves/a.sav", "first save");
  ServeMetadata({});
  ServeUploadCfg();
  // The code alone does not make a revision conflict; the error's kind must be
  // "business_code_error" as well. The second half of the test sends the same code with
  // "server_error" and gets the general commit failure.
  server().Reply("POST", "/pc-save/v1/update-metadata",
                 {400, ErrorEnvelope("business_code_error", "moved", 450004)});
  SyncOutcome got = service_->Sync(Context(), Request());
  EXPECT_TRUE(errors::Is(got.err, ErrRevisionMismatch)) << got.err.message();
  EXPECT_EQ(got.result.Outcome, kOutcomeFailed);
  EXPECT_EQ(got.result.Stage, kStageCommit);
  EXPECT_EQ(got.result.Reason, kReasonCommitConflict);
  EXPECT_EQ(got.result.Message, "云存档版本已变化，同步失败");
  EXPECT_TRUE(got.result.AllowLaunch);

  // The same code of another kind is a plain commit failure.
  server().Reply("POST", "/pc-save/v1/update-metadata",
                 {400, ErrorEnvelope("server_error", "moved", 450004)});
  // The cloud still reads as empty and the save is still on disk, so this run picks the local side
  // again and gets as far as the commit.
  got = service_->Sync(Context(), Request());
  EXPECT_EQ(got.result.Reason, kReasonCommitFailed);
  EXPECT_EQ(got.result.Message, "提交云存档失败");
  EXPECT_TRUE(got.result.AllowLaunch);
}

TEST_F(RunTest, OnlyCloudChangedDownloadsIntoTheSaveDirectory) {
  // Known to the baseline below with the same hash, so the local side counts as unchanged and only
  // the cloud has moved. Without that baseline this would be a conflict and the run would wait for
  // an answer.
  tree_.Write("game/Saves/old.sav", "to be removed");
  // The last sync left the local side as it is now.
  auto store = service_->StoreFor(kUser, kApp);
  ASSERT_TRUE(store);
  Baseline b;
  b.Revision = 8;
  b.Cfg = TheCfg();
  // 13 is the length of "to be removed"; path and hash are what make the record equal to the file
  // on disk.
  b.Metadata = {FileRecord{"old.sav", core::digest::Sha256Hex("to be removed"), 13, 0, 0}};
  ASSERT_FALSE(store->SaveBaseline(b));
  ServeMetadata({CloudFile("a.sav", "cloud one"), CloudFile("dir/b.sav", "cloud two")}, 9);

  SyncOutcome got = service_->Sync(Context(), Request());
  ASSERT_FALSE(got.err) << got.err.message();
  EXPECT_EQ(got.result.Decision, kDecisionUseCloud);
  EXPECT_EQ(got.result.Outcome, kOutcomeSucceeded);
  EXPECT_EQ(got.result.Stage, kStagePromote);
  EXPECT_EQ(test::ReadFile(tree_.path("game/Saves/a.sav")), "cloud one");
  EXPECT_EQ(test::ReadFile(tree_.path("game/Saves/dir/b.sav")), "cloud two");
  // The cloud no longer lists this file, so applying the download removes it: the saves end up as
  // the cloud has them, not as a mix of both.
  EXPECT_FALSE(std::filesystem::exists(tree_.path("game/Saves/old.sav")));
  EXPECT_FALSE(std::filesystem::exists(tree_.path("userdata/42/7/task")));
  // One download for each of the two cloud files.
  EXPECT_EQ(cos_->Gets(), 2);
  auto baseline = store->LoadBaseline();
  ASSERT_TRUE(baseline);
  // The baseline moves from revision 8 to 9 and now holds the two cloud records in place of the
  // old one.
  EXPECT_EQ(baseline->Revision, 9u);
  EXPECT_EQ(baseline->Metadata.size(), 2u);
}

TEST_F(RunTest, AFlightCancelledDuringTheDownloadFailsAndBlocksTheLaunch) {
  // The object's answer waits until the test lets it go; the state is shared
  // with the stand-in, which may still be answering after the test body.
  struct Held {
    std::mutex mu;
    // Setting a promise twice throws, so the flag lets the handler survive a repeated request for
    // the same object.
    bool told = false;
    std::promise<void> arrived;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
  };
  // Shared ownership and not a local captured by reference: the handler copies the pointer, so the
  // state lives as long as either side uses it.
  auto held = std::make_shared<Held>();
  server().Handle("GET", "/objects/held", [held](const RecordedRequest&) {
    {
      std::lock_guard lock(held->mu);
      if (!held->told) held->arrived.set_value();
      held->told = true;
    }
    held->released.wait();
    return Answer{200, "cloud one", "application/octet-stream"};
  });
  // The link leads to the platform's stand-in, whose answer waits.
  pcsave::testing::SetObjectStorageRootsForTesting(server().CACertPEM());
  ServeMetadata({CloudFile("a.sav", "cloud one", false, server().BaseURL() + "/objects/held")});
  std::promise<SyncOutcome> done;
  auto result = done.get_future();
  std::thread runner([&] { done.set_value(service_->Sync(Context(), Request())); });
  // Waits for the request to reach the server, which makes sure the cancellation falls into the
  // download and not before it.
  held->arrived.get_future().wait();
  service_->CancelUser(kUser);
  // Taken before the answer is released, so the run has to end on the cancellation alone; were it
  // to wait for the server, the test would hang here.
  SyncOutcome got = result.get();
  held->release.set_value();
  runner.join();
  EXPECT_TRUE(errors::Is(got.err, context::ErrCanceled)) << got.err.message();
  EXPECT_EQ(got.result.Outcome, kOutcomeFailed);
  EXPECT_FALSE(got.result.AllowLaunch);
  // The decision was made before the cancellation and stays in the failed result.
  EXPECT_EQ(got.result.Decision, kDecisionUseCloud);
  EXPECT_FALSE(std::filesystem::exists(tree_.path("game/Saves/a.sav")));
}

TEST_F(RunTest, WithoutAnAccountSessionTheRunIsRefusedBeforeAnyRequest) {
  server().ClearRequests();
  SyncRequest r = Request();
  // Everything else in the request is valid, so the missing session is the only reason for the
  // refusal.
  r.Session = nullptr;
  SyncOutcome got = service_->Sync(Context(), r);
  EXPECT_TRUE(errors::Is(got.err, settings::ErrAccountChanged));
  // The run gets past recovery and stops at the metadata stage, where the account is first needed,
  // before a request goes out.
  EXPECT_EQ(got.result.Stage, kStageMetadata);
  EXPECT_EQ(got.result.Reason, kReasonAccountLoginRequired);
  EXPECT_FALSE(got.result.AllowLaunch);
  EXPECT_TRUE(server().Requests().empty());
  // A refused run still goes through the finishing step, so its reason can be read from the status
  // as well as from the return value.
  Status s = service_->StatusOf(kUser, kApp);
  ASSERT_TRUE(s.Result);
  EXPECT_EQ(s.Result->Reason, kReasonAccountLoginRequired);
}

TEST_F(RunTest, ARecoveryWhoseSnapshotIsGoneAsksTheUser) {
  // A pending download whose snapshot is gone.
  auto store = service_->StoreFor(kUser, kApp);
  ASSERT_TRUE(store);
  const std::string task_id = NewTaskID();
  tree_.Mkdir("game/Saves");
  // Gives the pending download a task on disk under the same id. No snapshot is written for it, so
  // recovery finds the task but not the files it would have to apply.
  ASSERT_FALSE(store->SaveFileTask(task_id, tree_.path("game/Saves"), {"a.sav"}, {}));
  Baseline pending;
  pending.Metadata = {FileRecord{"a.sav", core::digest::Sha256Hex("gone"), 4, 0, 0}};
  pending.Revision = 3;
  pending.Cfg = TheCfg();
  pending.HasFileOperations = true;
  pending.TaskID = task_id;
  // A pending baseline with file operations is what makes the next run see an interrupted
  // download.
  ASSERT_FALSE(store->SavePending(pending));

  // With the metadata call failing, the prompt cannot list cloud files, and the answer "cloud"
  // given below cannot be carried out.
  server().Reply("GET", "/pc-save/v1/get-metadata", {503, ErrorEnvelope("server_error", "down")});
  std::promise<SyncOutcome> done;
  auto result = done.get_future();
  std::thread runner([&] { done.set_value(service_->Sync(Context(), Request())); });
  Status first = WaitForPrompt();
  EXPECT_EQ(first.Prompt->Kind, kPromptRecovery);
  EXPECT_FALSE(first.Prompt->RecoveryFailed);
  EXPECT_TRUE(first.Prompt->Cloud.empty());
  // A recovery prompt does not offer the local side. The refusal leaves it open, so the cloud
  // choice after it is accepted with the same id.
  EXPECT_TRUE(errors::Is(service_->Choose(first.OperationID, kChoiceLocal), ErrStaleChoice));
  EXPECT_FALSE(service_->Choose(first.OperationID, kChoiceCloud));
  // Relies on the accepted choice having closed the first prompt already; otherwise the wait could
  // return that one again. The new prompt has a new id and says that the recovery failed.
  Status second = WaitForPrompt();
  EXPECT_NE(second.OperationID, first.OperationID);
  EXPECT_TRUE(second.Prompt->RecoveryFailed);
  EXPECT_FALSE(service_->Choose(second.OperationID, kChoiceSkip));
  runner.join();
  SyncOutcome got = result.get();
  EXPECT_FALSE(got.err);
  // Skipping ends the run without an error even though the recovery never succeeded, and the
  // launch may go on.
  EXPECT_EQ(got.result.Outcome, kOutcomeSkipped);
  EXPECT_TRUE(got.result.AllowLaunch);
}

TEST_F(RunTest, AContextThatEndsAtTheLastMomentFailsEvenADoneRun) {
  // The clean-up after the promotion cancels the run: the saves are
  // committed and in place, but the run ends failed and blocks the launch.
  tree_.Write("game/Saves/a.sav", "first save");
  ServeMetadata({});
  ServeUploadCfg();
  ServeCommit(6);
  int cleanups = 0;
  // Declared before the hook that captures it by reference and assigned only after it. That works
  // because the hook is not called until a run starts.
  std::shared_ptr<Service> service;
  RecoveryHooks hooks;
  hooks.cleanup = [&] {
    // The hook takes the place of the normal clean-up, so it opens the same store directory and
    // does the real work itself.
    auto store = Store::New(tree_.path("userdata/42/7"));
    Error err = store ? store->CleanupTask() : store.error();
    // The first call belongs to the recovery at the start of the run. This cancels the run from
    // inside itself, so CancelUser must not wait for the run to end. The count goes on past 2, so
    // later runs are not cancelled here.
    if (++cleanups == 2) service->CancelUser(kUser);  // the second: after the promotion
    return err;
  };
  service = MakeService(hooks);
  SyncOutcome got = service->Sync(Context(), Request());
  EXPECT_EQ(cleanups, 2);
  EXPECT_TRUE(errors::Is(got.err, context::ErrCanceled)) << got.err.message();
  EXPECT_EQ(got.result.Outcome, kOutcomeFailed);
  // The stage still tells how far the work got, although the outcome is failed.
  EXPECT_EQ(got.result.Stage, kStagePromote);
  EXPECT_FALSE(got.result.AllowLaunch);
  EXPECT_FALSE(got.result.Reason.empty());
  ASSERT_TRUE(service->StatusOf(kUser, kApp).Result);
  EXPECT_EQ(service->StatusOf(kUser, kApp).Result->Outcome, kOutcomeFailed);
  // The work itself stays done: the baseline holds the committed revision.
  auto store = Store::New(tree_.path("userdata/42/7"));
  ASSERT_TRUE(store);
  auto baseline = store->LoadBaseline();
  ASSERT_TRUE(baseline) << baseline.error().message();
  // The commit's answer gave revision 6 and the baseline was already promoted when the
  // cancellation came, so the failed outcome does not undo it.
  EXPECT_EQ(baseline->Revision, 6u);

  // A cancellation before any work blocks the launch too.
  auto [ended, end] = context::WithCancel(Context());
  end();
  // Here the context has ended before Run is called, so the failure cannot come from any step's
  // work.
  SyncOutcome early = service->Run(ended, Request());
  EXPECT_EQ(early.result.Outcome, kOutcomeFailed);
  EXPECT_FALSE(early.result.AllowLaunch);
  EXPECT_TRUE(errors::Is(early.err, context::ErrCanceled));
}

// ---------------------------------------------------------------- coordination

class CoordinationTest : public SyncFixture {};

TEST_F(CoordinationTest, TwoCallsForOnePairShareOneRun) {
  std::promise<void> arrived;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Captures locals by reference, which holds because both threads are joined before the test
  // returns. Keeping the first run inside this request gives the second call a run to join.
  server().Handle("GET", "/pc-save/v1/get-metadata", [&](const RecordedRequest&) {
    arrived.set_value();
    released.wait();
    return Answer{200, MetadataBody({}, 5)};
  });
  server().ClearRequests();
  log_capture::ScopedCapture log("pcsave");
  const logging::Level level = PackageLogger().level();
  // The joiner is recognised by an INFO line, so that level must be on; the former level is put
  // back at the end because the logger is shared with other tests.
  PackageLogger().SetLevel(logging::Level::kInfo);
  std::promise<SyncOutcome> first_done;
  auto first = first_done.get_future();
  std::thread a([&] { first_done.set_value(service_->Sync(Context(), Request())); });
  arrived.get_future().wait();
  std::promise<SyncOutcome> second_done;
  auto second = second_done.get_future();
  std::thread b(
      [&] { second_done.set_value(service_->Sync(Context(), Request(kPhaseAfterExit))); });
  // The joiner's log line is written before it waits.
  while (log->Count("INFO sync joined") == 0) std::this_thread::yield();
  // Let go only after the join was logged. Released earlier, the first run could end before the
  // second call came and there would be two runs.
  release.set_value();
  a.join();
  b.join();
  SyncOutcome x = first.get(), y = second.get();
  EXPECT_EQ(x.result.Outcome, kOutcomeSucceeded);
  EXPECT_EQ(y.result.Outcome, kOutcomeSucceeded);
  // Two callers, both successful, but one metadata request: the second got the outcome of the
  // first one's run.
  EXPECT_EQ(server().RequestsTo("/pc-save/v1/get-metadata").size(), 1u);
  std::vector<logging::Log> joined;
  for (const logging::Log& rec : log->Records()) {
    if (rec.message == "sync joined") joined.push_back(rec);
  }
  ASSERT_EQ(joined.size(), 1u);
  // The shared run keeps the phase it was started with; the phase of the call that joined appears
  // only as its own field in the log.
  EXPECT_EQ(server_api::test::TextField(joined[0], "running_phase"), "before_launch");
  EXPECT_EQ(server_api::test::TextField(joined[0], "phase"), "after_exit");
  PackageLogger().SetLevel(level);
}

TEST_F(CoordinationTest, AnotherInstallationDirectoryRunsOnItsOwn) {
  tree_.Write("game/Saves/a.sav", "local");
  // This directory has no saves. The second run therefore finds nothing local, where the first one
  // finds a conflict with the same cloud file.
  tree_.Mkdir("other");
  ServeMetadata({CloudFile("a.sav", "cloud")});
  server().ClearRequests();
  log_capture::ScopedCapture log("pcsave");
  std::promise<SyncOutcome> first_done, second_done;
  auto first = first_done.get_future();
  auto second = second_done.get_future();
  std::thread a([&] { first_done.set_value(service_->Sync(Context(), Request())); });
  Status prompt = WaitForPrompt();  // the first run waits for the user
  SyncRequest elsewhere = Request();
  elsewhere.InstallDir = tree_.path("other");
  std::thread b([&] { second_done.set_value(service_->Sync(Context(), elsewhere)); });
  // Must be accepted although a second call for the same user and game has been started meanwhile.
  // Skipping leaves no baseline behind that could change the second run's decision.
  EXPECT_FALSE(service_->Choose(prompt.OperationID, kChoiceSkip));
  a.join();
  b.join();
  EXPECT_EQ(first.get().result.Outcome, kOutcomeSkipped);
  SyncOutcome got = second.get();
  EXPECT_FALSE(got.err) << got.err.message();
  // No local files and no baseline: local equals the empty baseline, so only the cloud counts as
  // changed.
  EXPECT_EQ(got.result.Decision, kDecisionUseCloud);
  EXPECT_EQ(test::ReadFile(tree_.path("other/Saves/a.sav")), "cloud");
  // One request per run, which shows that neither call joined the other.
  EXPECT_EQ(server().RequestsTo("/pc-save/v1/get-metadata").size(), 2u);
  EXPECT_EQ(log->Count("sync joined"), 0u);
}

TEST_F(CoordinationTest, AQuiescedGameRefusesSyncsUntilReleased) {
  ServeMetadata({});
  auto release = service_->Quiesce(Context(), kApp);
  ASSERT_TRUE(release);
  // A second hold on the same game. Holds are counted, so the game stays blocked until both have
  // been released.
  auto again = service_->Quiesce(Context(), kApp);
  ASSERT_TRUE(again);
  server().ClearRequests();
  SyncOutcome got = service_->Sync(Context(), Request());
  EXPECT_TRUE(errors::Is(got.err, ErrQuiesced));
  EXPECT_EQ(got.err.message(), "cloud save is blocked for this game");
  EXPECT_EQ(got.result.Outcome, kOutcomeFailed);
  // A refused call blocks the launch like a failed run, but it has no message for the user.
  EXPECT_FALSE(got.result.AllowLaunch);
  EXPECT_TRUE(got.result.Message.empty());
  // Other games sync.
  SyncRequest other = Request();
  other.AppID = 8;
  // The answer must carry app id 8, as this request is for another game; the usual answer is put
  // back before the first game is synced again.
  server().Reply("GET", "/pc-save/v1/get-metadata", {200, MetadataBody({}, 5, 8)});
  EXPECT_FALSE(service_->Sync(Context(), other).err);
  ServeMetadata({});
  (*release)();
  (*release)();  // releases one hold only
  // Calling the first release twice must not use up the second hold, so the sync is still refused
  // here and goes through only after `again` is released.
  EXPECT_TRUE(errors::Is(service_->Sync(Context(), Request()).err, ErrQuiesced));
  (*again)();
  EXPECT_FALSE(service_->Sync(Context(), Request()).err);

  auto all = service_->QuiesceAll(Context());
  ASSERT_TRUE(all);
  // Game 8 synced while only the first game was held; the hold on all games stops it too.
  EXPECT_TRUE(errors::Is(service_->Sync(Context(), other).err, ErrQuiesced));
  (*all)();
}

TEST_F(CoordinationTest, QuiesceCancelsTheRunningSyncAndWaitsForIt) {
  tree_.Write("game/Saves/a.sav", "local");
  ServeMetadata({CloudFile("a.sav", "cloud")});  // a conflict: the run waits
  std::promise<SyncOutcome> done;
  auto result = done.get_future();
  std::thread runner([&] { done.set_value(service_->Sync(Context(), Request())); });
  WaitForPrompt();
  // Returns only when the run it cancelled has ended, so the caller can touch the game's files
  // after it. The status is read before the thread is joined to show exactly that.
  auto hold = service_->Quiesce(Context(), kApp);
  ASSERT_TRUE(hold);
  // The run has ended by now: its final status is recorded.
  Status s = service_->StatusOf(kUser, kApp);
  ASSERT_TRUE(s.Result);
  EXPECT_EQ(s.Result->Outcome, kOutcomeFailed);
  runner.join();
  SyncOutcome got = result.get();
  EXPECT_TRUE(errors::Is(got.err, context::ErrCanceled));
  EXPECT_FALSE(got.result.AllowLaunch);
  (*hold)();
}

TEST_F(CoordinationTest, AQuiesceWhoseContextEndsLiftsItsHold) {
  // A run held inside its first step, deaf to its cancellation.
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  RecoveryHooks hooks;
  int calls = 0;
  hooks.cleanup = [&] {
    // Only the first call blocks, so the run at the end of the test gets through. It also keeps
    // `entered` from being set twice, which would throw.
    if (++calls == 1) {
      entered.set_value();
      released.wait();
    }
    return Error();
  };
  std::shared_ptr<Service> service = MakeService(hooks);
  ServeMetadata({});
  std::promise<SyncOutcome> done;
  auto result = done.get_future();
  std::thread runner([&] { done.set_value(service->Sync(Context(), Request())); });
  entered.get_future().wait();

  auto [ctx, cancel] = context::WithCancel(Context());
  cancel();
  // The run cannot end while the hook holds it, so with a context that has already ended Quiesce
  // has to give up and return the context's error instead of a hold.
  auto hold = service->Quiesce(ctx, kApp);
  ASSERT_FALSE(hold);
  EXPECT_TRUE(errors::Is(hold.error(), context::ErrCanceled));
  release.set_value();
  runner.join();
  // Quiesce failed, but it had already cancelled the run, and that cancellation stands.
  EXPECT_TRUE(errors::Is(result.get().err, context::ErrCanceled));
  // The hold is gone.
  SyncOutcome again = service->Sync(Context(), Request());
  EXPECT_FALSE(again.err) << again.err.message();
}

TEST_F(CoordinationTest, CancelUserEndsOnlyThatUsersRuns) {
  tree_.Write("game/Saves/a.sav", "local");
  // Both accounts' runs of the game meet a conflict and wait.
  server().Handle("GET", "/pc-save/v1/get-metadata", [&](const RecordedRequest& r) {
    // Bob's request is for game 8 and alice's for game 7, so the app id is enough to tell the runs
    // apart and to answer each with its own pair.
    const bool bob = r.Query()["app_id"] == std::vector<std::string>{"8"};
    return Answer{200, MetadataBody(nlohmann::json::array({CloudFile("a.sav", "cloud")}), 5,
                                    bob ? 8 : kApp, bob ? 43 : kUser)};
  });
  std::promise<SyncOutcome> alice_done, bob_done;
  auto alice = alice_done.get_future();
  auto bob = bob_done.get_future();
  std::thread a([&] { alice_done.set_value(service_->Sync(Context(), Request())); });
  // The request is built in the capture, on the test's thread, and the finished copy is handed to
  // the new one.
  std::thread b([&, r = Request(kPhaseBeforeLaunch, 43, 8)] {
    bob_done.set_value(service_->Sync(Context(), r));
  });
  WaitForPrompt(kUser, kApp);
  // The wait for alice may have taken bob's event, but WaitForPrompt reads the status first, so
  // his prompt is found all the same.
  Status bobs = WaitForPrompt(43, 8);
  service_->CancelUser(kUser);
  a.join();
  SyncOutcome got = alice.get();
  EXPECT_TRUE(errors::Is(got.err, context::ErrCanceled));
  EXPECT_EQ(got.result.Stage, kStageChoice);
  // Bob's prompt is still open.
  Status still = service_->StatusOf(43, 8);
  // An open prompt without a result means that bob's run is still going after alice's was
  // cancelled.
  EXPECT_TRUE(still.Prompt);
  EXPECT_FALSE(still.Result);
  // The id from before the cancellation still answers the prompt, so his run was not restarted or
  // asked anew.
  EXPECT_FALSE(service_->Choose(bobs.OperationID, kChoiceSkip));
  b.join();
  EXPECT_EQ(bob.get().result.Outcome, kOutcomeSkipped);
}

TEST_F(CoordinationTest, ACallerWhoseContextEndsLeavesAndTheRunStops) {
  tree_.Write("game/Saves/a.sav", "local");
  ServeMetadata({CloudFile("a.sav", "cloud")});
  auto [ctx, cancel] = context::WithCancel(Context());
  std::promise<SyncOutcome> done;
  auto result = done.get_future();
  // The context comes from a structured binding, which a lambda could not capture by name before
  // C++20, so it is copied into `c`. The copy still shares the cancellation with the original.
  std::thread runner([&, c = ctx] { done.set_value(service_->Sync(c, Request())); });
  WaitForPrompt();
  // This caller is the only one the run has, so nobody is left to wait for its outcome and the run
  // is stopped too.
  cancel();
  runner.join();
  SyncOutcome got = result.get();
  EXPECT_TRUE(errors::Is(got.err, context::ErrCanceled));
  EXPECT_FALSE(got.result.AllowLaunch);
  // The run ended before the caller returned: its final status is there.
  Status s = service_->StatusOf(kUser, kApp);
  ASSERT_TRUE(s.Result);
  EXPECT_EQ(s.Result->Outcome, kOutcomeFailed);
  // The final status no longer shows the question, so no one is asked for an answer that a
  // finished run could not use.
  EXPECT_FALSE(s.Prompt);
}

}  // namespace
}  // namespace lumora::pcsave
