/*
 * Exercises recovery of staged file tasks against real directories and a real store. The fixture
 * stages snapshots, a file task and a pending baseline, in that order; a test then runs the whole
 * recovery or calls the preflight and apply steps itself, and looks at the resulting state or
 * failed stage, the save directory and what is left in the store. Interruptions are made by a hook
 * that cancels the context, by killing a forked child, or by applying without promoting, and a
 * second run shows what recovery makes of the remains. The last tests need no staged task: they
 * cover the two removal helpers and the service operations that span accounts.
 */
#include "pcsave/pcsave/recovery.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/digest/digest.h"
#include "pcsave/pcsave/log.h"
#include "pcsave/pcsave/test_tree.h"
#include "testing/log_capture/log_capture.h"

namespace lumora::pcsave {
namespace {

namespace fs = std::filesystem;

// Hash and size come from the content, so the record leads to the snapshot stored for it, and a
// test can call this again with the same arguments to find that snapshot. The last two values are
// constant, which keeps such records equal.
FileRecord Rec(const std::string& path, const std::string& content) {
  return FileRecord{path, core::digest::Sha256Hex(content),
                    static_cast<std::uint32_t>(content.size()), 1, 2};
}

// Fixture for one account (42) and one app (7). When reading the assertions, note that an `Error`
// is true when it holds a failure, so EXPECT_FALSE on one means success, while a `Result` is true
// on success.
class RecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Store::New(tree_.path("userdata/42/7"));
    // A fatal failure here makes gtest skip the test body, so no test runs with a null `store_`.
    ASSERT_TRUE(s);
    store_ = std::make_unique<Store>(*s);
    // Must agree with SaveDir(): the installation `game` plus this subdirectory gives `game/save`,
    // and a task staged for another directory fails the installation check.
    cfg_.SubDir = "save";
    cfg_.Pattern = "*";
    cfg_.Recursive = true;
  }
  std::string Install() const { return tree_.path("game"); }
  std::string SaveDir() const { return tree_.path("game/save"); }

  // A pending baseline with `files` and a file task writing `writes` (whose
  // contents come from `files`) and deleting `deletes`; snapshots stored.
  void Stage(const std::vector<std::pair<std::string, std::string>>& files,
             std::vector<std::string> writes, std::vector<std::string> deletes,
             const std::string& actual_dir = "") {
    // The ASSERTs below end only this helper, not the test that called it.
    Baseline b;
    b.Cfg = cfg_;
    b.Revision = 3;
    b.HasFileOperations = true;
    // The same ID goes into the baseline and the file task, tying the two together.
    b.TaskID = NewTaskID();
    for (const auto& [path, content] : files) {
      b.Metadata.push_back(Rec(path, content));
      // Snapshots are filed by content hash, so two files with equal content share one.
      ASSERT_FALSE(AtomicWriteBytes(store_->FilePath(b.Metadata.back().Hash).value(), content));
    }
    ASSERT_FALSE(store_->SaveFileTask(b.TaskID, actual_dir.empty() ? SaveDir() : actual_dir,
                                      std::move(writes), std::move(deletes)));
    // Saved last: a task directory without a pending baseline counts as a leftover and is removed,
    // not applied.
    ASSERT_FALSE(store_->SavePending(b));
    // Kept for tests that call the preflight or apply step directly, or compare the promoted
    // baseline with what was staged.
    pending_ = b;
  }

  // The default "-" stands for Install(), which leaves the empty string free to mean that there is
  // no installation directory.
  Result<RecoveryResult> Recover(const Context& ctx = Context(), RecoveryHooks hooks = {},
                                 std::string install = "-") {
    return RecoverTask(ctx, *store_, install == "-" ? Install() : install, hooks);
  }
  // A recovery whose context ends after its first operation.
  Result<RecoveryResult> RecoverCancelledAfterFirstOperation() {
    auto [ctx, cancel] = context::WithCancel(Context());
    RecoveryHooks hooks;
    // The hook reports success, so the operation itself stands and it is the next cancellation
    // test that stops the run. With a one-operation task that falls in the promotion, with two
    // operations still in the apply.
    hooks.after_operation = [c = cancel](const std::string&) -> Error {
      c();
      return nullptr;
    };
    return Recover(ctx, hooks);
  }
  bool TaskDirGone() const { return !fs::exists(store_->dir() + "/task"); }

  test::TempTree tree_;
  std::unique_ptr<Store> store_;
  Cfg cfg_;
  Baseline pending_;
};

const RecoveryError* AsRecovery(const Error& err) { return errors::As<RecoveryError>(err); }

TEST_F(RecoveryTest, LeftoverTaskDirectoryGivesNone) {
  // A snapshot with no pending baseline beside it. The name only has the length of a SHA-256 hex
  // digest and does not match the content, which does not matter because the file is removed, not
  // applied.
  ASSERT_FALSE(AtomicWriteBytes(store_->FilePath(std::string(64, 'a')).value(), "x"));
  auto r = Recover();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->State, kRecoveryNone);
  EXPECT_TRUE(TaskDirGone());

  ASSERT_FALSE(AtomicWriteBytes(store_->FilePath(std::string(64, 'a')).value(), "x"));
  RecoveryHooks hooks;
  // Nothing was promoted here, so a failed removal is an error of the orphan stage and not the
  // "cleanup_failed" state. It does not block the launch, as no change to the save directory is
  // outstanding.
  hooks.cleanup = [] { return errors::New("busy"); };
  r = Recover(Context(), hooks);
  ASSERT_FALSE(r);
  EXPECT_EQ(AsRecovery(r.error())->stage(), kRecoveryCleanupOrphan);
  EXPECT_FALSE(AsRecovery(r.error())->block_launch());
}

TEST_F(RecoveryTest, PendingWithoutFileOperationsIsPromoted) {
  Baseline b;
  b.Cfg = cfg_;
  b.Revision = 9;
  b.Metadata = {Rec("a.sav", "x")};
  // No file task is saved with it and HasFileOperations is left alone, so promotion is all there
  // is to do; revision 9 in the local baseline shows it happened.
  ASSERT_FALSE(store_->SavePending(b));
  auto r = Recover();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->State, kRecoveryCompleted);
  EXPECT_EQ(store_->LoadBaseline().value().Revision, 9u);
  EXPECT_TRUE(TaskDirGone());
}

TEST_F(RecoveryTest, FirstDownloadIntoAMissingSaveDirectoryLands) {
  // Only the installation exists. Both `save` and `save/sub` have to be created by the writes.
  fs::create_directories(Install());
  Stage({{"a.sav", "alpha"}, {"sub/b.sav", "beta"}}, {"a.sav", "sub/b.sav"}, {});
  auto r = Recover();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->State, kRecoveryCompleted) << (r->Detail ? r->Detail.message() : "");
  EXPECT_EQ(test::ReadFile(SaveDir() + "/a.sav"), "alpha");
  EXPECT_EQ(test::ReadFile(SaveDir() + "/sub/b.sav"), "beta");
  EXPECT_EQ(store_->LoadBaseline().value().Metadata.size(), 2u);
  EXPECT_TRUE(TaskDirGone());
}

TEST_F(RecoveryTest, WriteOverADirectoryOfDeletedFilesAndAgain) {
  tree_.Write("game/save/a/b", "old");
  // `a` is a directory on disk and a file in the task. The delete of `a/b` and the removal of the
  // emptied directory must precede the write of `a`.
  Stage({{"a", "new file"}}, {"a"}, {"a/b"});
  const FileTask task = store_->LoadFileTask().value();
  ASSERT_FALSE(PreflightTask(Context(), *store_, task, pending_));
  // Called directly, this applies the operations but promotes nothing, so the task is still
  // pending for the recovery below. That run meets `a` as a regular file and must take the delete
  // of `a/b` as already done.
  ASSERT_FALSE(ApplyTask(Context(), *store_, SaveDir(), task, nullptr, pending_));
  EXPECT_TRUE(fs::is_regular_file(SaveDir() + "/a"));
  EXPECT_EQ(test::ReadFile(SaveDir() + "/a"), "new file");
  // Again, as after a crash before the promotion.
  auto r = Recover();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->State, kRecoveryCompleted);
  EXPECT_EQ(test::ReadFile(SaveDir() + "/a"), "new file");
}

TEST_F(RecoveryTest, DeleteOfAFileMadeADirectoryAndAgain) {
  tree_.Write("game/save/a", "old file");
  // The reverse conversion: the file `a` has to go before a directory of that name can hold `a/b`.
  Stage({{"a/b", "inner"}}, {"a/b"}, {"a"});
  const FileTask task = store_->LoadFileTask().value();
  ASSERT_FALSE(ApplyTask(Context(), *store_, SaveDir(), task, nullptr, pending_));
  EXPECT_EQ(test::ReadFile(SaveDir() + "/a/b"), "inner");
  // Now the delete of `a` finds the directory made by the first run. It must be passed over, not
  // refused as a plain delete of a directory would be, and `a/b` inside it must survive.
  ASSERT_FALSE(ApplyTask(Context(), *store_, SaveDir(), task, nullptr, pending_));
  EXPECT_EQ(test::ReadFile(SaveDir() + "/a/b"), "inner");
}

TEST_F(RecoveryTest, KilledBetweenApplyAndPromotionThenRerun) {
  tree_.Write("game/save/a/b", "old");
  tree_.Write("game/save/gone.sav", "bye");
  Stage({{"a", "file a"}, {"c.sav", "file c"}}, {"a", "c.sav"}, {"a/b", "gone.sav"});
  // A separate process is killed so that no destructor or error path gets to tidy up, while the
  // parent keeps the fixture to inspect and recover.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    RecoveryHooks hooks;
    // Two deletes (`a/b`, `gone.sav`) and two writes (`a`, `c.sav`), with one hook call after
    // each. Keep it in step with the task: a smaller number kills in mid-apply, a larger one lets
    // the child exit normally and fails the signal check.
    int left = 4;  // operations in the task
    hooks.after_operation = [&left](const std::string&) -> Error {
      if (--left == 0) ::kill(::getpid(), SIGKILL);
      return nullptr;
    };
    (void)RecoverTask(Context(), *store_, Install(), hooks);
    ::_exit(3);  // not reached: killed after the last operation
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  EXPECT_FALSE(TaskDirGone());
  EXPECT_FALSE(store_->LoadBaseline());  // not promoted

  auto r = Recover();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->State, kRecoveryCompleted);
  EXPECT_EQ(test::ReadFile(SaveDir() + "/a"), "file a");
  EXPECT_EQ(test::ReadFile(SaveDir() + "/c.sav"), "file c");
  EXPECT_FALSE(fs::exists(SaveDir() + "/gone.sav"));
  EXPECT_TRUE(TaskDirGone());
  EXPECT_EQ(store_->LoadBaseline().value().Metadata, pending_.Metadata);
}

TEST_F(RecoveryTest, DeletedSnapshotNeedsTheUserAndTouchesNothing) {
  tree_.Write("game/save/keep.sav", "mine");
  Stage({{"a.sav", "alpha"}}, {"a.sav"}, {"keep.sav"});
  // The hash is computed again from the same content, which gives the path Stage stored it under.
  fs::remove(store_->FilePath(Rec("a.sav", "alpha").Hash).value());
  auto r = Recover();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->State, kRecoveryNeedsUser);
  EXPECT_TRUE(IsNotFound(r->Detail));
  // The preflight fails before the first operation, so even the delete of `keep.sav`, which needs
  // no snapshot, was not carried out.
  EXPECT_EQ(test::ReadFile(SaveDir() + "/keep.sav"), "mine");
  EXPECT_FALSE(fs::exists(SaveDir() + "/a.sav"));
}

TEST_F(RecoveryTest, TaskOfAnotherInstallationNeedsTheUser) {
  // Both directories exist, so the refusal comes from the differing paths and not from a missing
  // directory.
  fs::create_directories(tree_.path("elsewhere/save"));
  fs::create_directories(SaveDir());
  Stage({{"a.sav", "alpha"}}, {"a.sav"}, {}, tree_.path("elsewhere/save"));
  auto r = Recover();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->State, kRecoveryNeedsUser);
  EXPECT_EQ(r->Detail.message(),
            "invalid save record: task directory no longer matches the installation");
  EXPECT_FALSE(fs::exists(SaveDir() + "/a.sav"));
}

// The task's directory differs from the resolved save directory only in
// letter case: it passes the check, and the files go to the task's
// directory.
TEST_F(RecoveryTest, CaseDifferencePassesTheCheckAndTheTaskDirectoryIsWritten) {
  fs::create_directories(SaveDir());
  fs::create_directories(tree_.path("game/SAVE"));
  Stage({{"a.sav", "alpha"}}, {"a.sav"}, {}, tree_.path("game/SAVE"));
  FileTask task = store_->LoadFileTask().value();
  EXPECT_FALSE(CheckTaskDir(Install(), cfg_, task));
  // Changes only the local copy; the stored task still names `game/SAVE`. The new value cleans to
  // `game/save`, which tests the path cleaning apart from letter case.
  task.ActualDir = tree_.path("game/./save/");
  EXPECT_FALSE(CheckTaskDir(Install(), cfg_, task));
  auto r = Recover();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->State, kRecoveryCompleted);
  EXPECT_EQ(test::ReadFile(tree_.path("game/SAVE/a.sav")), "alpha");
  // Holds only where file names are case-sensitive; elsewhere `SAVE` and `save` are one directory.
  EXPECT_FALSE(fs::exists(SaveDir() + "/a.sav"));
}

// Without an installation directory the check is skipped and the task is
// applied to its own directory.
TEST_F(RecoveryTest, NoInstallationDirectorySkipsTheCheck) {
  fs::create_directories(tree_.path("elsewhere/save"));
  Stage({{"a.sav", "alpha"}}, {"a.sav"}, {}, tree_.path("elsewhere/save"));
  // The directories mismatch just as in TaskOfAnotherInstallationNeedsTheUser; only the absent
  // installation directory turns the outcome into a completed recovery.
  auto r = Recover(Context(), {}, "");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->State, kRecoveryCompleted);
  EXPECT_EQ(test::ReadFile(tree_.path("elsewhere/save/a.sav")), "alpha");
  EXPECT_TRUE(TaskDirGone());
}

// Failures that come back on every apply block every recovery, and the
// pending task stays for a later one.
TEST_F(RecoveryTest, RepeatingApplyFailuresBlockEveryRecovery) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"plain delete of a directory",
       [&] {
         // The task writes nothing below `d`, so this is not a file-to-directory conversion and
         // the delete is refused even though `d` is empty.
         fs::create_directories(SaveDir() + "/d");
         Stage({{"a.sav", "alpha"}}, {"a.sav"}, {"d"});
       },
       "delete target is not a regular file"},
      {"tree to clear with other files",
       [&] {
         tree_.Write("game/save/a/b", "deleted");
         tree_.Write("game/save/a/other", "not in the task");
         Stage({{"a", "file"}}, {"a"}, {"a/b"});
       },
       "save directory contains files outside the task"},
      {"write onto a directory the task does not clear",
       [&] {
         // No delete of the task lies below `a.sav`, so the directory is not cleared for the
         // write, empty or not.
         fs::create_directories(SaveDir() + "/a.sav");
         Stage({{"a.sav", "alpha"}}, {"a.sav"}, {});
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, and each leaves its task pending and its files in place. Both
    // trees are cleared so that the next case starts from its own setup alone.
    fs::remove_all(Install());
    fs::remove_all(store_->dir() + "/task");
    c.prepare();
    // The second run shows that the first failure neither discarded the task nor changed the
    // outcome.
    for (int run = 0; run < 2; ++run) {
      auto r = Recover();
      ASSERT_FALSE(r);
      ASSERT_TRUE(AsRecovery(r.error()));
      EXPECT_EQ(AsRecovery(r.error())->stage(), kRecoveryApply);
      EXPECT_TRUE(AsRecovery(r.error())->block_launch());
      EXPECT_NE(r.error().message().find(c.text), std::string::npos) << r.error().message();
      EXPECT_FALSE(TaskDirGone());
    }
  }
}

TEST_F(RecoveryTest, TreeToClearWithOtherFilesKeepsThem) {
  tree_.Write("game/save/a/b", "deleted");
  tree_.Write("game/save/a/other", "not in the task");
  Stage({{"a", "file"}}, {"a"}, {"a/b"});
  ASSERT_FALSE(Recover());
  // Only the file outside the task is checked; whether `a/b` is still there after the failed run
  // is left open.
  EXPECT_EQ(test::ReadFile(SaveDir() + "/a/other"), "not in the task");
}

// A pending baseline that is not a valid record blocks every recovery and
// stays in place: only removing the game's data removes it.
TEST_F(RecoveryTest, CorruptPendingBlocksAndStays) {
  Stage({{"a.sav", "alpha"}}, {"a.sav"}, {});
  std::ofstream(store_->dir() + "/task/pending_baseline.json", std::ios::trunc) << "{not json";
  // Built on the same `userdata` root as the fixture's store, so it sees account 42's broken
  // record.
  Service service(ServiceOptions{tree_.path("userdata"), nullptr, {}});
  for (int run = 0; run < 2; ++run) {
    auto r = Recover();
    ASSERT_FALSE(r);
    EXPECT_EQ(AsRecovery(r.error())->stage(), kRecoveryReadPending);
    EXPECT_TRUE(AsRecovery(r.error())->block_launch());
    EXPECT_FALSE(TaskDirGone());
    // An unreadable pending baseline still counts as pending, which also keeps the game from being
    // moved.
    EXPECT_TRUE(service.HasPendingFileTask(42, 7).value());
    EXPECT_TRUE(errors::Is(service.CheckMoveAllowed(7), ErrPendingMove));
  }
  ASSERT_FALSE(service.RemoveGameData(7));
  EXPECT_FALSE(service.HasPendingFileTask(42, 7).value());
}

TEST_F(RecoveryTest, CancellationBlocks) {
  fs::create_directories(SaveDir());
  Stage({{"a.sav", "alpha"}}, {"a.sav"}, {});
  // The only operation succeeds before the context ends, so the apply is complete and the stop is
  // reported by the promotion.
  auto r = RecoverCancelledAfterFirstOperation();
  ASSERT_FALSE(r);
  EXPECT_EQ(AsRecovery(r.error())->stage(), kRecoveryPromote);
  EXPECT_TRUE(AsRecovery(r.error())->block_launch());

  auto [ctx2, cancel2] = context::WithCancel(Context());
  // Cancelled before the start, recovery stops at its first read and does not get to the task.
  cancel2();
  r = Recover(ctx2);
  ASSERT_FALSE(r);
  EXPECT_EQ(AsRecovery(r.error())->stage(), kRecoveryReadPending);
  EXPECT_EQ(r.error().message(), "read_pending: " + context::ErrCanceled.message());
}

TEST_F(RecoveryTest, CancelledDuringTheApplyBlocks) {
  fs::create_directories(SaveDir());
  Stage({{"a.sav", "alpha"}, {"b.sav", "beta"}}, {"a.sav", "b.sav"}, {});
  auto r = RecoverCancelledAfterFirstOperation();
  ASSERT_FALSE(r);
  EXPECT_EQ(AsRecovery(r.error())->stage(), kRecoveryApply);
  EXPECT_TRUE(AsRecovery(r.error())->block_launch());
  EXPECT_TRUE(errors::Is(r.error(), context::ErrCanceled));
  // Relies on the writes running in the order given to Stage: `a.sav` first, then the
  // cancellation, so `b.sav` is never begun.
  EXPECT_FALSE(fs::exists(SaveDir() + "/b.sav"));
  EXPECT_FALSE(TaskDirGone());  // the next run applies it again
}

TEST_F(RecoveryTest, RecoveryStageReachesTheFailureLog) {
  log_capture::ScopedCapture log("pcsave");
  // The stage is looked up inside the generic error and logged as a field of its own, not only as
  // part of the message text.
  Error err(std::make_shared<RecoveryError>(kRecoveryApply, true, errors::New("x")));
  LogFailure(PackageLogger(), "recovery failed", err);
  const auto records = log->Records();
  ASSERT_EQ(records.size(), 1u);
  auto it = records[0].fields.find("recovery_stage");
  ASSERT_NE(it, records[0].fields.end());
  EXPECT_EQ(std::get<std::string>(it->second), "apply");
}

TEST(RemoveTest, FilesAndEmptyTrees) {
  test::TempTree tree;
  // A missing file counts as deleted, which is what lets an interrupted task be applied again.
  EXPECT_FALSE(RemoveFile(tree.path("missing")));
  tree.Mkdir("d");
  EXPECT_EQ(RemoveFile(tree.path("d")).message(), "delete target is not a regular file");
  tree.Mkdir("t/x/y");
  tree.Mkdir("t/z");
  // The nested directories hold no files, so the whole tree goes, `t` included; the repeat below
  // finds nothing and succeeds too.
  EXPECT_FALSE(RemoveEmptyTree(tree.path("t")));
  EXPECT_FALSE(fs::exists(tree.path("t")));
  EXPECT_FALSE(RemoveEmptyTree(tree.path("t")));
}

TEST(GameDataTest, ServiceOperationsOverEveryAccount) {
  test::TempTree tree;
  Service service(ServiceOptions{tree.path("userdata"), nullptr, {}});
  EXPECT_FALSE(service.CheckMoveAllowed(7));  // no data directory at all
  EXPECT_EQ(service.HasPendingFileTask(0, 7).error().message(), "invalid game identity");
  EXPECT_EQ(service.HasPendingFileTask(42, 0).error().message(), "invalid game identity");
  EXPECT_EQ(service.GameDataPaths(0).error().message(), "invalid game identity");

  for (std::uint64_t user : {42u, 43u}) {
    Store s = service.StoreFor(user, 7).value();
    Baseline b;
    b.Cfg.Pattern = "*";
    ASSERT_FALSE(s.SaveBaseline(b));
  }
  // Account 44 has data for app 8 only. It tests that operations on app 7 pass over the account
  // without touching its other game.
  tree.Write("userdata/44/8/local_baseline.json", "{}");
  tree.Mkdir("userdata/notanumber/7");
  // Every numeric entry is an account, whether or not it has played this game.
  EXPECT_EQ(service.GameDataPaths(7).value().size(), 3u);
  // Local baselines alone do not forbid a move; a pending one does, as
  // CorruptPendingBlocksAndStays shows.
  EXPECT_FALSE(service.CheckMoveAllowed(7));
  EXPECT_FALSE(service.HasPendingFileTask(42, 7).value());

  ASSERT_FALSE(service.ForgetBaselines(7));
  EXPECT_FALSE(service.StoreFor(42, 7).value().LoadBaseline());

  ASSERT_FALSE(service.RemoveGameData(7));
  EXPECT_FALSE(fs::exists(tree.path("userdata/42/7")));
  EXPECT_FALSE(fs::exists(tree.path("userdata/43/7")));
  EXPECT_TRUE(fs::exists(tree.path("userdata/44/8")));

  // A numeric name that is a file, not an account directory. All three operations must report it
  // instead of skipping it, so a move is not allowed while an account entry cannot be examined.
  tree.Write("userdata/45", "a file");
  EXPECT_TRUE(service.CheckMoveAllowed(7));
  EXPECT_TRUE(service.ForgetBaselines(7));
  EXPECT_TRUE(service.RemoveGameData(7));
}

}  // namespace
}  // namespace lumora::pcsave
