/*
 * Runs revocations against real files, and the compose checks against a real store.
 * MiniRevocationTest puts hand-off and task files under a TestHome, revokes, and looks at what is
 * left on disk and in the captured log. MiniComposeCheckTest opens a database in a temporary
 * directory, saves games in chosen statuses and puts them to the start check and the hooks. An
 * Error is true when it holds a failure, so EXPECT_FALSE around a call that returns one means that
 * the call succeeded.
 */
#include "gamemgr/minihandoff/tasks.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/boltdb/boltdb.h"
#include "gamemgr/minihandoff/test_home.h"
#include "records/game_repo/move_record.h"
#include "records/game_repo/store.h"
#include "testing/log_capture/log_capture.h"

namespace lumora::gamemgr::minihandoff {
namespace {

namespace boltdb = core::boltdb;
namespace game_repo = records::game_repo;
namespace m = apis::lumpc::m;

// Builds the task text by hand around an encoded hand-off. `state` is pasted in without escaping,
// so it must hold no quotes or backslashes.
std::string TaskJSON(const Handoff& h, const std::string& state) {
  std::string line = EncodeHandoff(h);
  // Cuts the one character that follows the encoded object, so that the object can be nested in
  // the larger one.
  line.pop_back();
  return "{\"handoff\":" + line + ",\"state\":\"" + state + "\"}";
}

// The code under test finds its directory through HandoffDirectory, with no path passed in; home_
// has to be in place for that to lead into the test's own tree.
class MiniRevocationTest : public ::testing::Test {
 protected:
  void SetUp() override { home_.MakeDirs(); }

  void PutHandoff(const Handoff& h) {
    // ASSERT leaves only this helper; the test itself runs on after a failed write.
    ASSERT_FALSE(WriteMiniHandoffAtomically(home_.HandoffPath(h.handoff_id), h));
  }
  Handoff GetHandoff(const std::string& id) {
    Result<Handoff> h = ReadMiniHandoff(home_.HandoffPath(id));
    EXPECT_TRUE(h.has_value()) << h.error().message();
    // After a failed read the caller gets a default record, so its comparisons fail instead of
    // dereferencing an empty result.
    return h ? *h : Handoff{};
  }
  std::string TaskPath(std::uint64_t app_id) { return *MiniTaskFilename(app_id); }

  TestHome home_;
};

// Rewrites the one file 42.json with a single flaw at a time, so that each refusal can come only
// from the check it is meant for.
TEST_F(MiniRevocationTest, TaskFilePathAndValidity) {
  EXPECT_EQ(TaskPath(42), home_.HandoffDir() + "/install-tasks/42.json");

  Result<MiniInstallTask> absent = ReadMiniTask(42);
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(errors::ErrnoOf(absent.error()), ENOENT);

  // The name says 42 and the hand-off inside says 43.
  WriteText(TaskPath(42), TaskJSON(SampleHandoff(ID('a'), 43), "active"));
  Result<MiniInstallTask> other_app = ReadMiniTask(42);
  ASSERT_FALSE(other_app.has_value());
  EXPECT_TRUE(errors::Is(other_app.error(), ErrInvalidTaskOwnership));
  EXPECT_EQ(other_app.error().message(), "invalid Mini task ownership");

  Handoff no_manifest = SampleHandoff(ID('a'), 42);
  no_manifest.manifest_id.clear();
  WriteText(TaskPath(42), TaskJSON(no_manifest, "active"));
  EXPECT_TRUE(errors::Is(ReadMiniTask(42).error(), ErrInvalidTaskOwnership));
  // The right app, but an id in capitals, which ValidHandoffID refuses.
  WriteText(TaskPath(42), TaskJSON(SampleHandoff(std::string(32, 'A'), 42), "active"));
  EXPECT_TRUE(errors::Is(ReadMiniTask(42).error(), ErrInvalidTaskOwnership));

  // Ownership is in order here, so the read gets as far as the state check, which is
  // case-sensitive.
  WriteText(TaskPath(42), TaskJSON(SampleHandoff(ID('a'), 42), "Active"));
  Result<MiniInstallTask> bad_state = ReadMiniTask(42);
  ASSERT_FALSE(bad_state.has_value());
  EXPECT_TRUE(errors::Is(bad_state.error(), ErrInvalidTaskState));
  EXPECT_EQ(bad_state.error().message(), "invalid Mini task state");

  for (const char* state : {"active", "paused", "failed", "awaiting_receipt"}) {
    WriteText(TaskPath(42), TaskJSON(SampleHandoff(ID('a'), 42), state));
    Result<MiniInstallTask> ok = ReadMiniTask(42);
    ASSERT_TRUE(ok.has_value()) << state << ": " << ok.error().message();
    EXPECT_EQ(ok->state, state);
    EXPECT_EQ(ok->handoff.handoff_id, ID('a'));
  }

  // Cut off after the colon: the parse fails before ownership or state is looked at.
  WriteText(TaskPath(42), "{\"state\":");
  EXPECT_TRUE(errors::Is(ReadMiniTask(42).error(), ErrMalformedRecord));
}

TEST_F(MiniRevocationTest, NoHandoffDirectoryRevokesNothingAndLogsNothing) {
  // Undoes what SetUp made. The task read and the listing now both find nothing, which has to
  // count as success and not as a logged failure.
  std::filesystem::remove_all(home_.HandoffDir());
  log_capture::ScopedCapture log("gamemgr");
  EXPECT_FALSE(RevokeMiniHandoffs(42));
  EXPECT_FALSE(RevokeMiniTaskForPC(nullptr));
  EXPECT_TRUE(log->Lines().empty());
  // Revoking must not create the directory as a side effect.
  EXPECT_FALSE(Exists(home_.HandoffDir()));
}

// Puts hand-offs in open and closed phases, one of another game and several files to be passed
// over side by side, then checks that one revocation changes only the open ones of app 42 and
// removes only its task file.
TEST_F(MiniRevocationTest, OpenHandoffsOfTheGameAreRejectedAndItsTaskFileRemoved) {
  Handoff downloaded = SampleHandoff(ID('1'), 42, "downloaded");
  // Optional fields are filled in so that the whole-record comparison further down would notice a
  // rewrite that dropped them.
  downloaded.last_attempt = HandoffAttempt{4, "validate_handoff", "receive_failed"};
  downloaded.restart_requested = true;
  PutHandoff(downloaded);
  PutHandoff(SampleHandoff(ID('2'), 42, "accepted"));
  PutHandoff(SampleHandoff(ID('3'), 42, "transferred"));
  Handoff conflict = SampleHandoff(ID('4'), 42, "rejected_conflict");
  // A reason other than "revoked" shows whether a closed record was rewritten by mistake.
  conflict.reason = "other";
  PutHandoff(conflict);
  PutHandoff(SampleHandoff(ID('5'), 42, "rejected_existing"));
  PutHandoff(SampleHandoff(ID('6'), 43, "downloaded"));  // another game
  // Passed over: an upper-case name, another ending, a directory named like
  // a hand-off, a file that does not decode.
  const std::string upper = home_.HandoffDir() + "/" + std::string(32, 'A') + ".json";
  // The content names app 42 and an open record is easy to revoke, so it is the file name alone
  // that has to keep this one out.
  WriteText(upper, EncodeHandoff(SampleHandoff(std::string(32, 'A'), 42)));
  const std::string txt = home_.HandoffDir() + "/" + ID('7') + ".txt";
  WriteText(txt, EncodeHandoff(SampleHandoff(ID('7'), 42)));
  std::filesystem::create_directories(home_.HandoffPath(ID('8')));
  // Stays on disk because the task names ID('1'); an undecodable file is deleted only when the
  // game's task points to it.
  WriteText(home_.HandoffPath(ID('9')), "{broken");
  // The task of app 42 and of app 43.
  WriteText(TaskPath(42), TaskJSON(SampleHandoff(ID('1'), 42), "active"));
  WriteText(TaskPath(43), TaskJSON(SampleHandoff(ID('6'), 43), "active"));

  // Raw text is kept, not decoded records, so that even a rewrite with equal fields but other
  // bytes would show. The snapshots must come after the last write above and before the
  // revocation.
  const std::string other_before = ReadText(home_.HandoffPath(ID('6')));
  const std::string conflict_before = ReadText(home_.HandoffPath(ID('4')));
  const std::string existing_before = ReadText(home_.HandoffPath(ID('5')));
  const std::string upper_before = ReadText(upper);
  const std::string txt_before = ReadText(txt);

  log_capture::ScopedCapture log("gamemgr");
  EXPECT_FALSE(RevokeMiniHandoffs(42));
  EXPECT_TRUE(log->Lines().empty());

  // Starts from the record as stored and changes just the two fields a revocation may touch.
  Handoff want = downloaded;
  want.phase = "rejected_conflict";
  want.reason = "revoked";
  EXPECT_EQ(GetHandoff(ID('1')), want);  // every other field as it was
  for (char c : {'2', '3'}) {
    Handoff h = GetHandoff(ID(c));
    EXPECT_EQ(h.phase, "rejected_conflict") << c;
    EXPECT_EQ(h.reason, "revoked") << c;
  }
  EXPECT_EQ(ReadText(home_.HandoffPath(ID('4'))), conflict_before);
  EXPECT_EQ(ReadText(home_.HandoffPath(ID('5'))), existing_before);
  EXPECT_EQ(ReadText(home_.HandoffPath(ID('6'))), other_before);
  EXPECT_EQ(ReadText(upper), upper_before);
  EXPECT_EQ(ReadText(txt), txt_before);
  EXPECT_TRUE(std::filesystem::is_directory(home_.HandoffPath(ID('8'))));
  EXPECT_EQ(ReadText(home_.HandoffPath(ID('9'))), "{broken");
  EXPECT_FALSE(Exists(TaskPath(42)));
  EXPECT_TRUE(Exists(TaskPath(43)));

  // A revoked record is never revoked again.
  const std::string revoked = ReadText(home_.HandoffPath(ID('1')));
  // The task file is gone by now, so this run has only the directory scan, which meets closed
  // phases for app 42 and writes nothing.
  EXPECT_FALSE(RevokeMiniHandoffs(42));
  EXPECT_EQ(ReadText(home_.HandoffPath(ID('1'))), revoked);
}

TEST_F(MiniRevocationTest, RevocationThroughThePCRecord) {
  PutHandoff(SampleHandoff(ID('1'), 42, "downloaded"));
  WriteText(TaskPath(42), TaskJSON(SampleHandoff(ID('1'), 42), "paused"));
  // The game is never saved: the revocation needs only the app id, which it reads from the PC
  // part, and no store.
  game_repo::GamePtr game = game_repo::NewGameFromProto(nullptr);
  game->SetAppID(42);
  EXPECT_FALSE(RevokeMiniTaskForPC(game->PC()));
  EXPECT_EQ(GetHandoff(ID('1')).phase, "rejected_conflict");
  EXPECT_FALSE(Exists(TaskPath(42)));
}

// Covers both refusals of ReadMiniTask, a hand-off of another game and an unknown state. In either
// case the revocation acts as if there were no task, returns success and leaves the file.
TEST_F(MiniRevocationTest, AnInvalidTaskFileSurvives) {
  WriteText(TaskPath(42), TaskJSON(SampleHandoff(ID('1'), 43), "active"));
  WriteText(TaskPath(44), TaskJSON(SampleHandoff(ID('2'), 44), "Active"));
  EXPECT_FALSE(RevokeMiniHandoffs(42));
  EXPECT_FALSE(RevokeMiniHandoffs(44));
  EXPECT_TRUE(Exists(TaskPath(42)));
  EXPECT_TRUE(Exists(TaskPath(44)));
}

TEST_F(MiniRevocationTest, TheTasksUndecodableHandoffIsDeletedThenTheTask) {
  // Valid JSON with a text where a number belongs, so the decode fails. The directory scan passes
  // it over, and it is deleted only because the task below names it.
  WriteText(home_.HandoffPath(ID('1')), "{\"app_id\":\"not a number\"}");
  WriteText(TaskPath(42), TaskJSON(SampleHandoff(ID('1'), 42), "awaiting_receipt"));
  EXPECT_FALSE(RevokeMiniHandoffs(42));
  EXPECT_FALSE(Exists(home_.HandoffPath(ID('1'))));
  EXPECT_FALSE(Exists(TaskPath(42)));
}

// The task goes in both halves, whatever became of the hand-off it names.
TEST_F(MiniRevocationTest, TheTasksHandoffOfAnotherGameOrAbsentIsLeftAlone) {
  // The file is readable and belongs to app 43, so the task of app 42 gives no right to revoke it.
  PutHandoff(SampleHandoff(ID('1'), 43, "downloaded"));
  WriteText(TaskPath(42), TaskJSON(SampleHandoff(ID('1'), 42), "failed"));
  EXPECT_FALSE(RevokeMiniHandoffs(42));
  EXPECT_EQ(GetHandoff(ID('1')).phase, "downloaded");
  EXPECT_FALSE(Exists(TaskPath(42)));

  // No file exists for ID('2'); the ENOENT of the read counts as nothing left to do.
  WriteText(TaskPath(42), TaskJSON(SampleHandoff(ID('2'), 42), "failed"));
  EXPECT_FALSE(RevokeMiniHandoffs(42));
  EXPECT_FALSE(Exists(TaskPath(42)));
}

// A hand-off that the revocation cannot read (the task's own) or cannot write
// back is deleted, and the revocation goes on to the task file.
TEST_F(MiniRevocationTest, AnUnreadableOrUnwritableHandoffIsDeleted) {
  // The task's own hand-off cannot be read (far too big for a record).
  const std::string path = home_.HandoffPath(ID('1'));
  // 5u << 20 is 5,242,880 bytes. Spaces alone are no JSON value either, so the read fails with
  // something other than ENOENT, which is what leads to the deletion.
  WriteText(path, std::string(5u << 20, ' '));
  WriteText(TaskPath(42), TaskJSON(SampleHandoff(ID('1'), 42), "active"));
  {
    log_capture::ScopedCapture log("gamemgr");
    EXPECT_FALSE(RevokeMiniHandoffs(42));
    EXPECT_EQ(log->Count("clean revoked Mini history failed"), 0u);
  }
  EXPECT_FALSE(Exists(path));
  EXPECT_FALSE(Exists(TaskPath(42)));

  // The rewrite fails (a directory holds the temporary file's place): the
  // record is deleted instead, and the task file goes too.
  PutHandoff(SampleHandoff(ID('2'), 45, "downloaded"));
  WriteText(TaskPath(45), TaskJSON(SampleHandoff(ID('2'), 45), "active"));
  // The inner "x" keeps the directory from being empty, so it cannot simply be replaced by a file.
  std::filesystem::create_directories(home_.HandoffPath(ID('2')) + ".tmp/x");
  EXPECT_FALSE(RevokeMiniHandoffs(45));
  EXPECT_FALSE(Exists(home_.HandoffPath(ID('2'))));
  EXPECT_FALSE(Exists(TaskPath(45)));
  std::filesystem::remove_all(home_.HandoffPath(ID('2')) + ".tmp");

  // A deletion that fails (a directory stands at the record's place) stops
  // the revocation before the task file, with one warning whose paths are
  // redacted.
  const std::string blocked = home_.HandoffPath(ID('3'));
  // The scan skips this as a directory, so the failure arises at the hand-off the task names: the
  // read fails, then so does the removal, again because of the inner "x".
  std::filesystem::create_directories(blocked + "/x");
  WriteText(TaskPath(46), TaskJSON(SampleHandoff(ID('3'), 46), "active"));
  {
    log_capture::ScopedCapture log("gamemgr");
    // Here the call has to return the failure, as well as log it.
    ASSERT_TRUE(RevokeMiniHandoffs(46));
    ASSERT_EQ(log->Count("WARN clean revoked Mini history failed"), 1u);
    const logging::Log rec = log->Records().front();
    ASSERT_TRUE(rec.error);
    // The home's root must be gone from the logged text, and the placeholder must stand in its
    // place, so a message that merely lost its paths would not pass.
    EXPECT_EQ(rec.error.message().find(home_.Root()), std::string::npos) << rec.error.message();
    EXPECT_NE(rec.error.message().find("[path]"), std::string::npos) << rec.error.message();
  }
  // The task file is the last thing a revocation removes, so it is still there after the stop.
  EXPECT_TRUE(Exists(TaskPath(46)));
  std::filesystem::remove_all(blocked);
}

// Gives each test a store over its own database file. Games are saved through Stored, and the
// checks are then called directly, with no compose running.
class MiniComposeCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // If the temporary directory could not be made, its path is empty and DbPath would be
    // "/lumora.db"; the check stops before that is opened.
    ASSERT_FALSE(dir_.Path().empty());
    ASSERT_FALSE(boltdb::InitDatabase(db_, dir_.DbPath()));
    store_ = std::make_unique<game_repo::Store>(db_, moves_);
  }
  void TearDown() override { store_.reset(); }

  // Saves a game with the given install status and an INSTALL composer in the given state.
  game_repo::GamePtr Stored(std::uint64_t id, m::Game_Status status,
                            m::Composer_Status install = m::Composer_Status_UNKNOWN) {
    auto got = store_->GetOrNew(id);
    EXPECT_TRUE(got.has_value());
    game_repo::PCGamePtr pc = got->first->PC();
    pc->SetStatus(status);
    pc->SetName("game");
    pc->Composer()->SetAction(m::Composer_Action_INSTALL);
    pc->Composer()->SetStatus(install);
    EXPECT_FALSE(store_->Save({got->first}));
    // Returns the object the store handed out, not a copy: the start check compares pointers, so
    // tests can pass this as the game the compose prepared.
    return got->first;
  }

  TestHome home_;
  struct TempDir {
    TempDir() {
      // A writable array, because mkdtemp puts the chosen name over the X's in place.
      char tmpl[] = "/tmp/lumora-minitask-db-XXXXXX";
      if (::mkdtemp(tmpl) != nullptr) path = tmpl;
    }
    ~TempDir() {
      // With an error code the removal reports failures without throwing, which a destructor must
      // not do.
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
    const std::string& Path() const { return path; }
    std::string DbPath() const { return path + "/lumora.db"; }
    std::string path;
  } dir_;
  // Members are destroyed in reverse order, so the store goes before the database it is built on,
  // and the database before its directory.
  boltdb::Db db_;
  game_repo::MoveRecords moves_;
  std::unique_ptr<game_repo::Store> store_;
};

TEST_F(MiniComposeCheckTest, ReservationAdmitsAtOnce) {
  Result<std::function<void()>> release = ReserveNormalCompose(Context(), 42);
  ASSERT_TRUE(release.has_value());
  (*release)();
  (*release)();
}

TEST_F(MiniComposeCheckTest, StartCheck) {
  // No record, or one not installed: start.
  game_repo::GamePtr fresh = game_repo::NewGameFromProto(nullptr);
  // `fresh` was never saved, as for a game the store does not know; there is no record to compare
  // it with.
  Result<bool> start = ReserveNormalComposeStart(Context(), *store_, 42, fresh, true);
  ASSERT_TRUE(start.has_value()) << start.error().message();
  EXPECT_TRUE(*start);
  game_repo::GamePtr idle = Stored(43, m::Game_Status_NOT_INSTALLED);
  // A null `prepared` makes no difference, since a record that is NOT_INSTALLED is not compared.
  start = ReserveNormalComposeStart(Context(), *store_, 43, nullptr, true);
  ASSERT_TRUE(start.has_value());
  EXPECT_TRUE(*start);

  // Prepared as a fresh install, found READY_TO_PLAY: changed meanwhile.
  game_repo::GamePtr ready = Stored(44, m::Game_Status_READY_TO_PLAY);
  // The same object as stored, so it is the flag alone that causes the refusal.
  start = ReserveNormalComposeStart(Context(), *store_, 44, ready, true);
  ASSERT_FALSE(start.has_value());
  EXPECT_TRUE(errors::Is(start.error(), ErrPCGameChanged));
  EXPECT_EQ(start.error().message(), "PC game changed while preparing composer");
  // The flag is now false, so the differing pointer alone has to cause it.
  start = ReserveNormalComposeStart(Context(), *store_, 44, fresh, false);  // another object
  ASSERT_FALSE(start.has_value());
  EXPECT_TRUE(errors::Is(start.error(), ErrPCGameChanged));
  // Same object, flag false, and a composer left at UNKNOWN, which is not active: the start is
  // allowed.
  start = ReserveNormalComposeStart(Context(), *store_, 44, ready, false);
  ASSERT_TRUE(start.has_value());
  EXPECT_TRUE(*start);

  // An install task became active while the compose prepared: do not start.
  game_repo::GamePtr busy = Stored(45, m::Game_Status_COMPOSING, m::Composer_Status_DOING);
  // An active install is an answer, not a failure: the result holds false.
  start = ReserveNormalComposeStart(Context(), *store_, 45, busy, false);
  ASSERT_TRUE(start.has_value());
  EXPECT_FALSE(*start);
  game_repo::GamePtr paused = Stored(46, m::Game_Status_COMPOSING, m::Composer_Status_PAUSED);
  // PAUSED does not count as active, so a compose may start again from there.
  start = ReserveNormalComposeStart(Context(), *store_, 46, paused, false);
  ASSERT_TRUE(start.has_value());
  EXPECT_TRUE(*start);
}

TEST_F(MiniComposeCheckTest, StoreFailuresReachTheCaller) {
  // A closed database makes loads fail with something other than not-found. If that were taken for
  // a missing record, the start check would wrongly answer true.
  ASSERT_FALSE(db_.Close());
  Result<bool> start = ReserveNormalComposeStart(Context(), *store_, 42, nullptr, true);
  ASSERT_FALSE(start.has_value());
  EXPECT_FALSE(errors::Is(start.error(), boltdb::ErrNotFound));

  HookResult pause = PauseMiniTask(Context(), *store_, 42);
  EXPECT_TRUE(pause.handled);
  EXPECT_TRUE(pause.err);
  HookResult resume = ResumeMiniTask(Context(), *store_, 42, 7001, "D", m::Composer_Action_INSTALL);
  EXPECT_TRUE(resume.handled);
  EXPECT_TRUE(resume.err);
  // The action is tested before the store is used, so the closed database goes unnoticed.
  resume = ResumeMiniTask(Context(), *store_, 42, 7001, "D", m::Composer_Action_UPDATE);
  EXPECT_FALSE(resume.handled);
  EXPECT_FALSE(resume.err);
}

TEST_F(MiniComposeCheckTest, HooksLeaveOrdinaryGamesToTheCompose) {
  HookResult pause = PauseMiniTask(Context(), *store_, 42);  // no record
  // With no record the two hooks differ: the pause is handled with the not-found error, while the
  // resume below leaves the game to the compose.
  EXPECT_TRUE(pause.handled);
  EXPECT_TRUE(errors::Is(pause.err, boltdb::ErrNotFound));
  HookResult resume = ResumeMiniTask(Context(), *store_, 42, 7001, "D", m::Composer_Action_INSTALL);
  EXPECT_FALSE(resume.handled);
  EXPECT_FALSE(resume.err);

  // Once a record loads, both hooks step aside, whatever its status.
  game_repo::GamePtr game = Stored(43, m::Game_Status_COMPOSING, m::Composer_Status_PAUSED);
  pause = PauseMiniTask(Context(), *store_, 43);
  EXPECT_FALSE(pause.handled);
  EXPECT_FALSE(pause.err);
  resume = ResumeMiniTask(Context(), *store_, 43, 7001, "D", m::Composer_Action_INSTALL);
  EXPECT_FALSE(resume.handled);
  EXPECT_FALSE(MiniTaskOwnsPC(*game->PC()));
  EXPECT_TRUE(
      MiniPCActive(*Stored(44, m::Game_Status_COMPOSING, m::Composer_Status_PREPARING)->PC()));
  // `game` is PAUSED; only PREPARING and DOING count as active.
  EXPECT_FALSE(MiniPCActive(*game->PC()));
}

}  // namespace
}  // namespace lumora::gamemgr::minihandoff
