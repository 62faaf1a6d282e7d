/*
 * Exercises the import, its validation rules, the recorded attempts and the start-up pass against
 * real files in a temporary home. The base fixture replaces the reporter with one that collects
 * events, so a test can compare three results of one import: the returned error, the event and the
 * file left on disk. The derived fixture adds a database and store, which the start-up pass needs
 * to judge "downloaded" hand-offs. The replaced operations are process-wide, so each test's
 * teardown puts the defaults back.
 */
#include "gamemgr/minihandoff/import.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/boltdb/boltdb.h"
#include "gamemgr/minihandoff/install_path.h"
#include "gamemgr/minihandoff/tasks.h"
#include "gamemgr/minihandoff/test_home.h"
#include "records/game_repo/move_record.h"
#include "records/game_repo/store.h"
#include "testing/log_capture/log_capture.h"
#include "track/sls/sls.h"
#include "track/track/fields.h"
#include "track/track/test_sources.h"

namespace lumora::gamemgr::minihandoff {
namespace {

namespace boltdb = core::boltdb;
namespace game_repo = records::game_repo;
namespace m = apis::lumpc::m;

// An owned copy of one report. The reporter receives string views, which need not outlive the
// call, so name and id are stored as strings.
struct Event {
  std::string name;
  track::Fields args;
  std::string handoff_id;

  // Renders a field as text whichever number type it holds, so app_id (unsigned) and duration_ms
  // (signed) compare alike. A missing key gives "<absent>", which keeps it distinct from an empty
  // string.
  std::string Text(const std::string& key) const {
    auto it = args.find(key);
    if (it == args.end()) return "<absent>";
    if (const auto* s = std::get_if<std::string>(&it->second)) return *s;
    if (const auto* u = std::get_if<std::uint64_t>(&it->second)) return std::to_string(*u);
    if (const auto* i = std::get_if<std::int64_t>(&it->second)) return std::to_string(*i);
    return "<other>";
  }
};

class MiniHandoffImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.MakeDirs();
    SetReportMiniHandoffEvent(
        [this](std::string_view name, const track::Fields& args, std::string_view id) {
          // Needed because the concurrency test reports from several threads at once.
          std::lock_guard lock(mu_);
          events_.push_back(Event{std::string(name), args, std::string(id)});
        });
  }
  // The reporter captures `this`, so it has to be removed before the fixture is destroyed; a later
  // report would otherwise reach a dead object.
  void TearDown() override {
    SetReportMiniHandoffEvent(nullptr);
    SetValidateMiniInstallDir(nullptr);
  }

  std::vector<Event> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // The check is non-fatal because a fatal gtest assertion cannot be used in a function that
  // returns a value; an empty event is returned instead and the comparisons that follow fail too.
  Event LastEvent() {
    std::vector<Event> e = Events();
    EXPECT_FALSE(e.empty());
    return e.empty() ? Event{} : e.back();
  }
  // The file name's id is given apart from the hand-off, so a test can store a hand-off under a
  // name that does not match it.
  void PutHandoff(const std::string& file_id, const Handoff& h) {
    ASSERT_FALSE(WriteMiniHandoffAtomically(home_.HandoffPath(file_id), h));
  }
  // The sample hand-off of app 42 written with schema version `version`.
  void PutHandoffOfSchema(const std::string& id, int version) {
    Handoff h = SampleHandoff(id, 42);
    h.schema_version = version;
    PutHandoff(id, h);
  }
  Handoff GetHandoff(const std::string& id) {
    Result<Handoff> h = ReadMiniHandoff(home_.HandoffPath(id));
    EXPECT_TRUE(h.has_value()) << h.error().message();
    return h ? *h : Handoff{};
  }
  // Every file below the roaming data directory.
  std::set<std::string> Files() {
    // Holds paths, not contents: two equal sets show that nothing was created or removed. Tests
    // that care about contents compare the text of the file as well.
    std::set<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(home_.Root())) {
      out.insert(e.path().string());
    }
    return out;
  }
  // A transferred receipt of `id` (app 42, package 7001, "/Applications/Game
  // A") that carries `handoff` as its hand-off.
  void PutTransferredReceipt(const std::string& id, const std::string& handoff) {
    // The JSON is put together by hand, with the hand-off inserted unquoted as a nested object, so
    // a test controls exactly what the receipt claims.
    WriteText(home_.ReceiptDir() + "/" + id + ".json",
              "{\"handoff_id\":\"" + id +
                  "\",\"app_id\":42,\"package_id\":7001,\"phase\":\"transferred\","
                  "\"install_dir\":\"/Applications/Game A\",\"handoff\":" +
                  handoff + "}");
  }
  // Expects failure, as each import here must end in an error, and returns the message for
  // comparison.
  std::string Import(const std::string& id) {
    Result<game_repo::GamePtr> got = ImportMiniHandoff(Context(), id);
    EXPECT_FALSE(got.has_value()) << "an import succeeded";
    return got ? "" : got.error().message();
  }

  TestHome home_;
  std::mutex mu_;
  std::vector<Event> events_;
};

TEST_F(MiniHandoffImportTest, UpperCaseIdIsRefusedBeforeAnythingIsRead) {
  const std::string upper(32, 'A');
  // The file exists under the bad id, so the refusal comes from the id check and not from a
  // missing file.
  PutHandoff(upper, SampleHandoff(upper, 42));
  const std::string before = ReadText(home_.HandoffPath(upper));
  Result<game_repo::GamePtr> got = ImportMiniHandoff(Context(), upper);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(errors::Is(got.error(), ErrInvalidImportID));
  EXPECT_EQ(got.error().message(), "invalid mini handoff id");
  // Identical bytes show that no attempt was recorded either.
  EXPECT_EQ(ReadText(home_.HandoffPath(upper)), before);

  Event e = LastEvent();
  EXPECT_EQ(e.name, "miniHandoffImportResult");
  EXPECT_EQ(e.handoff_id, upper);
  EXPECT_EQ(e.Text("stage"), "validate_handoff_id");
  EXPECT_EQ(e.Text("error_kind"), "invalid_handoff");
  EXPECT_EQ(e.Text("status"), "failed");
  EXPECT_EQ(e.Text("outcome"), "failed");
  // Only the presence of the duration is checked, since its value depends on the machine.
  EXPECT_NE(e.Text("duration_ms"), "<absent>");
  // No hand-off was read, so there is no identity to report.
  EXPECT_EQ(e.Text("app_id"), "<absent>");
  EXPECT_EQ(e.Text("phase"), "<absent>");
}

// Without a replacement the report is a track event carrying the hand-off id.
TEST_F(MiniHandoffImportTest, TheDefaultReportIsATrackEvent) {
  track::internal::ClearRecentEventsForTesting();  // only this test's events count
  SetReportMiniHandoffEvent(nullptr);
  // Fixed sources take the place of the real ones, so the event's common fields do not depend on
  // the machine running the test.
  track::internal::SetFieldSources(track::internal::FakeSources());
  track::internal::SetIPv4ForTesting("");
  const std::string upper(32, 'B');
  // A malformed id is the shortest way to an event: it fails before any file is needed.
  ASSERT_FALSE(ImportMiniHandoff(Context(), upper).has_value());
  const auto events = track::RecentTrackEvents();
  ASSERT_EQ(events.size(), 1u);
  const auto& f = events[0]->fields;
  EXPECT_EQ(f.at("action"), "miniHandoffImportResult");
  EXPECT_EQ(f.at("handoff_id"), upper);
  // The import's own fields travel inside "action_args" as JSON text, while the hand-off id is a
  // field of its own beside it.
  EXPECT_NE(f.at("action_args").find(R"("stage":"validate_handoff_id")"), std::string::npos);
  EXPECT_EQ(f.at("track_env"), "native");
  // The sources are process-wide, so they are cleared for the tests that follow.
  track::internal::SetFieldSources({});
}

TEST_F(MiniHandoffImportTest, NoHandoffAndNoReceiptIsNotFoundAndWritesNothing) {
  const std::set<std::string> before = Files();
  Result<game_repo::GamePtr> got = ImportMiniHandoff(Context(), ID('a'));
  ASSERT_FALSE(got.has_value());
  // The hand-off file is missing first, then the receipt. The message names the receipt step,
  // because that is the error the import returns.
  const std::string want_prefix = "read mini handoff result: open ";
  EXPECT_TRUE(got.error().message().starts_with(want_prefix)) << got.error().message();
  // The ending is taken from the error library rather than written out, since the system's wording
  // for ENOENT differs between platforms.
  EXPECT_TRUE(got.error().message().ends_with(errors::FromErrno(ENOENT).message()))
      << got.error().message();
  // The number survives the wrapping, which is what lets the error kind come out as "not_found".
  EXPECT_EQ(errors::ErrnoOf(got.error()), ENOENT);
  EXPECT_EQ(Files(), before);

  Event e = LastEvent();
  EXPECT_EQ(e.Text("stage"), "read_result");
  EXPECT_EQ(e.Text("error_kind"), "not_found");
}

TEST_F(MiniHandoffImportTest, WrongSchemaVersionRecordsTheAttemptOnce) {
  const std::string id = ID('b');
  Handoff h = SampleHandoff(id, 42);
  // Version 2 breaks the very first validation rule while the rest of the sample stays well
  // formed, so id and phase still allow the attempt to be recorded.
  h.schema_version = 2;
  PutHandoff(id, h);
  EXPECT_EQ(Import(id), "invalid mini handoff schema");

  Handoff after = GetHandoff(id);
  ASSERT_TRUE(after.last_attempt.has_value());
  EXPECT_EQ(*after.last_attempt, (HandoffAttempt{1, "validate_handoff", "receive_failed"}));
  // Removing the attempt and comparing the whole record shows that the rewrite preserved the other
  // fields.
  Handoff rest = after;
  rest.last_attempt.reset();
  EXPECT_EQ(rest, h);  // nothing else changed

  Event e = LastEvent();
  EXPECT_EQ(e.Text("stage"), "validate_handoff");
  EXPECT_EQ(e.Text("error_kind"), "invalid_handoff");
  // The hand-off was read before validation failed, so its identity and phase are in the event.
  EXPECT_EQ(e.Text("app_id"), "42");
  EXPECT_EQ(e.Text("package_id"), "7001");
  EXPECT_EQ(e.Text("phase"), "downloaded");

  // A repeat keeps the sequence.
  EXPECT_EQ(Import(id), "invalid mini handoff schema");
  // The sequence is taken over from the stored attempt and not counted up: it is still 1 after the
  // second failure.
  EXPECT_EQ(GetHandoff(id).last_attempt->sequence, 1u);
  EXPECT_EQ(Events().size(), 2u);
}

TEST_F(MiniHandoffImportTest, InstallDirOfThisPlatformNeverMatches) {
  const std::string id = ID('c');
  PutHandoff(id, SampleHandoff(id, 42));
  // The default check runs here. It builds the expected path from drive "D:" and the folder name,
  // which an absolute path beginning with "/" cannot equal. The backslashes appear doubled in the
  // message itself because the path is printed in quoted form.
  EXPECT_EQ(Import(id),
            "invalid mini handoff install dir: install dir \"/Applications/Game A\" does not match "
            "expected path \"D:\\\\Lumora\\\\PC Games/Game A\"");
  EXPECT_EQ(GetHandoff(id).last_attempt->stage, "validate_handoff");

  Handoff no_disk = SampleHandoff(id, 42);
  // Without a drive there is no expected path to build, so the drive rule answers before the
  // comparison does.
  no_disk.install_disk.clear();
  PutHandoff(id, no_disk);
  EXPECT_EQ(Import(id),
            "invalid mini handoff install dir: install drive must be a Windows drive letter");
}

TEST_F(MiniHandoffImportTest, ValidationRulesInOrder) {
  const std::string id = ID('d');
  // Each case alters one field of an otherwise unchanged sample, so the expected message points to
  // the rule that field breaks.
  struct Case {
    std::function<void(Handoff&)> change;
    std::string want;
  };
  // The cases follow the order of the checks. Blank text counts as missing (" " and a tab are
  // trimmed away), "D:\game" is not absolute because it does not begin with "/", and "con" passes
  // all earlier rules and is refused by the install directory check for its name, ahead of any
  // path mismatch.
  const Case cases[] = {
      {[&](Handoff& h) { h.handoff_id = ID('e'); }, "invalid mini handoff schema"},
      {[](Handoff& h) { h.app_id = 0; }, "mini handoff app or package identity is empty"},
      {[](Handoff& h) { h.package_id = 0; }, "mini handoff app or package identity is empty"},
      {[](Handoff& h) { h.package_version = " "; },
       "mini handoff is missing managed game metadata"},
      {[](Handoff& h) { h.game_name = ""; }, "mini handoff is missing managed game metadata"},
      {[](Handoff& h) { h.install_folder_name = "\t"; },
       "mini handoff is missing managed game metadata"},
      {[](Handoff& h) { h.manifest_id = ""; }, "mini handoff is missing managed game metadata"},
      {[](Handoff& h) { h.phase = "Downloaded"; }, "invalid mini handoff phase"},
      {[](Handoff& h) { h.install_dir = ""; }, "mini handoff staging paths must be absolute"},
      {[](Handoff& h) { h.staging_root = "stage"; }, "mini handoff staging paths must be absolute"},
      {[](Handoff& h) { h.game_dir = "D:\\game"; }, "mini handoff staging paths must be absolute"},
      {[](Handoff& h) { h.cache_dir = ""; }, "mini handoff staging paths must be absolute"},
      {[](Handoff& h) { h.install_folder_name = "con"; },
       "invalid mini handoff install dir: install path contains a Windows reserved device name"},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so one change cannot carry over into the next.
    Handoff h = SampleHandoff(id, 42);
    c.change(h);
    EXPECT_EQ(ValidateMiniHandoff(id, h).message(), c.want);
  }
}

TEST_F(MiniHandoffImportTest, MismatchedFileNameAndClosedPhasesAreLeftUnchanged) {
  const std::string id = ID('1');
  // The import does read this file and tries to record its failure. The recording step then finds
  // an id other than the requested one and writes nothing.
  PutHandoff(id, SampleHandoff(ID('2'), 42));  // names another hand-off
  const std::string before = ReadText(home_.HandoffPath(id));
  EXPECT_EQ(Import(id), "invalid mini handoff schema");
  EXPECT_EQ(ReadText(home_.HandoffPath(id)), before);

  // These phases are known, so validation gets as far as the install directory. They are closed to
  // recording, though, and the file must stay the same byte for byte.
  for (const char* phase : {"transferred", "rejected_existing", "rejected_conflict"}) {
    PutHandoff(id, SampleHandoff(id, 42, phase));
    const std::string kept = ReadText(home_.HandoffPath(id));
    EXPECT_TRUE(Import(id).starts_with("invalid mini handoff install dir: ")) << phase;
    EXPECT_EQ(ReadText(home_.HandoffPath(id)), kept) << phase;
  }

  // "accepted" records its attempt like "downloaded".
  PutHandoff(id, SampleHandoff(id, 42, "accepted"));
  (void)Import(id);
  EXPECT_TRUE(GetHandoff(id).last_attempt.has_value());
}

TEST_F(MiniHandoffImportTest, AValidReceiptWithoutHandoffFailsAtValidationAndWritesNothing) {
  const std::string id = ID('f');
  Handoff h = SampleHandoff(id, 42, "transferred");
  std::string line = EncodeHandoff(h);
  // Drops the last character of the encoded text before it is placed inside the receipt's object.
  line.pop_back();
  PutTransferredReceipt(id, line);
  const std::set<std::string> before = Files();
  // The receipt itself is accepted; its hand-off then fails the same install directory rule as a
  // hand-off file would.
  EXPECT_TRUE(Import(id).starts_with("invalid mini handoff install dir: install dir "));
  EXPECT_EQ(Files(), before);
  Event e = LastEvent();
  EXPECT_EQ(e.Text("stage"), "read_result");
  // The same validation error in a hand-off file would be "invalid_handoff". Here the stage is
  // still "read_result", so the kind falls through to the general one.
  EXPECT_EQ(e.Text("error_kind"), "operation_failed");
  EXPECT_EQ(e.Text("app_id"), "<absent>");

  // A receipt that does not prove the transfer.
  h.phase = "accepted";
  line = EncodeHandoff(h);
  line.pop_back();
  PutTransferredReceipt(id, line);
  // This error comes from reading the receipt, before validation, which is why it carries the
  // "read mini handoff result" prefix.
  EXPECT_EQ(Import(id),
            "read mini handoff result: handoff receipt has no matching transfer identity");
}

TEST_F(MiniHandoffImportTest, AHandoffPassingEveryCheckIsStillNotTakenOver) {
  // The replacement accepts any directory. This is the one way here to get past validation and
  // reach the final refusal.
  SetValidateMiniInstallDir(
      [](std::string_view, std::string_view, std::string_view) { return Error(); });
  const std::string id = ID('9');
  PutHandoff(id, SampleHandoff(id, 42));
  Result<game_repo::GamePtr> got = ImportMiniHandoff(Context(), id);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(errors::Is(got.error(), ErrTakeOverUnsupported));
  // Recording the attempt leaves the phase alone, so the hand-off remains open for a retry.
  EXPECT_EQ(GetHandoff(id).phase, "downloaded");
}

TEST_F(MiniHandoffImportTest, ErrorKinds) {
  // The cancellation is wrapped, so it has to be found through the chain and not by comparing the
  // outer error.
  EXPECT_EQ(
      MiniHandoffImportErrorKind("read_handoff", errors::Wrap(core::context::ErrCanceled, "x")),
      "canceled");
  // A missing file at a validation stage: the cause wins over the stage, which alone would give
  // "invalid_handoff".
  EXPECT_EQ(MiniHandoffImportErrorKind("validate_handoff",
                                       errors::PathErrorFromErrno("open", "/x", ENOENT)),
            "not_found");
  EXPECT_EQ(MiniHandoffImportErrorKind("validate_handoff_id", ErrInvalidImportID),
            "invalid_handoff");
  EXPECT_EQ(MiniHandoffImportErrorKind("validate_handoff", ErrInvalidSchema), "invalid_handoff");
  EXPECT_EQ(MiniHandoffImportErrorKind("read_handoff", errors::New("disk on fire")),
            "operation_failed");
  EXPECT_EQ(MiniHandoffImportErrorKind("read_result", errors::New("x")), "operation_failed");
}

TEST_F(MiniHandoffImportTest, AttemptErrorCodesUseThisSystemsNumbers) {
  const std::string id = ID('4');
  const std::string path = home_.HandoffPath(id);
  // `stage` is what the caller passes in; `want.stage` may differ from it when the error's text
  // names a move step.
  struct Case {
    Error err;
    std::string stage;
    HandoffAttempt want;
  };
  // Wrapping with "move game files" yields "move game files: <cause>", and that colon is part of
  // the phrase searched for. The last case contains both phrases and must end as "move_cache".
  const Case cases[] = {
      {errors::PathErrorFromErrno("rename", "/x", EBUSY),
       "read_handoff",
       {1, "read_handoff", "file_in_use"}},
      {errors::Wrap(errors::FromErrno(ETXTBSY), "move game files"),
       "validate_handoff",
       {1, "move_game", "file_in_use"}},
      {errors::Wrap(errors::FromErrno(EACCES), "move composer cache"),
       "validate_handoff",
       {1, "move_cache", "access_denied"}},
      {errors::FromErrno(EPERM), "validate_handoff", {1, "validate_handoff", "access_denied"}},
      // Windows' sharing and lock violations (32, 33) are other errors here.
      {errors::FromErrno(32), "validate_handoff", {1, "validate_handoff", "receive_failed"}},
      {errors::FromErrno(33), "validate_handoff", {1, "validate_handoff", "receive_failed"}},
      {errors::New("move game files: move composer cache: both"),
       "read_handoff",
       {1, "move_cache", "receive_failed"}},
  };
  for (const Case& c : cases) {
    // A fresh hand-off without an attempt each time, so the sequence starts again at 1 for every
    // case.
    PutHandoff(id, SampleHandoff(id, 42));
    RecordMiniHandoffError(path, id, c.stage, c.err);
    Handoff h = GetHandoff(id);
    ASSERT_TRUE(h.last_attempt.has_value()) << c.err.message();
    EXPECT_EQ(*h.last_attempt, c.want) << c.err.message();
  }

  // An earlier attempt keeps its sequence; the rest is replaced.
  Handoff h = SampleHandoff(id, 42, "accepted");
  // Starting at 5 tells a kept sequence from a new one, which would be 1.
  h.last_attempt = HandoffAttempt{5, "read_handoff", "file_in_use"};
  PutHandoff(id, h);
  RecordMiniHandoffError(path, id, "validate_handoff", ErrInvalidSchema);
  EXPECT_EQ(*GetHandoff(id).last_attempt,
            (HandoffAttempt{5, "validate_handoff", "receive_failed"}));

  // Another id or a closed phase: nothing is written.
  RecordMiniHandoffError(path, ID('5'), "read_handoff", ErrInvalidSchema);
  // The stage still comes from the previous call, so the call with the other id wrote nothing.
  EXPECT_EQ(GetHandoff(id).last_attempt->stage, "validate_handoff");
  PutHandoff(id, SampleHandoff(id, 42, "transferred"));
  RecordMiniHandoffError(path, id, "read_handoff", ErrInvalidSchema);
  EXPECT_FALSE(GetHandoff(id).last_attempt.has_value());
}

TEST_F(MiniHandoffImportTest, AFailedAttemptWriteIsLoggedAndKeepsTheImportsError) {
  const std::string id = ID('6');
  PutHandoffOfSchema(id, 3);
  // A non-empty directory now occupies the name of the temporary file, so the atomic write cannot
  // create it and fails, even when the tests run with full permissions.
  std::filesystem::create_directories(home_.HandoffPath(id) + ".tmp/x");
  log_capture::ScopedCapture log("gamemgr.MiniHandoffResult");
  // The write failure is only logged; the caller still gets the reason the import failed.
  EXPECT_EQ(Import(id), "invalid mini handoff schema");
  EXPECT_EQ(log->Count("WARN write attempt failure failed"), 1u);
  EXPECT_FALSE(GetHandoff(id).last_attempt.has_value());
}

// Imports record their attempts and a revocation rewrites the same file from
// other threads; every step is one whole read-modify-write, so the file always
// decodes and the revocation, once done, is final.
TEST_F(MiniHandoffImportTest, ImportsAndARevocationNeverInterleave) {
  const std::string id = ID('8');
  // Schema 2 makes each import fail at validation, which is a failure that gets recorded, so the
  // imports compete with the revocation for the file.
  PutHandoffOfSchema(id, 2);
  std::atomic<int> imports{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        (void)ImportMiniHandoff(Context(), id);
        imports.fetch_add(1);
      }
    });
  }
  threads.emplace_back([&] {
    while (imports.load() < 10) std::this_thread::yield();
    // Waiting for 10 of the 60 imports guarantees that an attempt was recorded while the phase was
    // still open. The imports after the revocation find a closed phase and write nothing.
    EXPECT_FALSE(RevokeMiniHandoffs(42));
  });
  for (std::thread& t : threads) t.join();

  Handoff after = GetHandoff(id);
  EXPECT_EQ(after.phase, "rejected_conflict");
  EXPECT_EQ(after.reason, "revoked");
  ASSERT_TRUE(after.last_attempt.has_value());
  // However the threads interleave, the sequence stays 1, since repeated failures keep it.
  EXPECT_EQ(after.last_attempt->sequence, 1u);
  EXPECT_FALSE(Exists(home_.HandoffPath(id) + ".tmp"));
  // 3 threads with 20 imports each; the revocation reports no import event.
  EXPECT_EQ(Events().size(), 60u);
}

// Adds a store on a database in a directory of its own. The base setup runs first and the base
// teardown last, so home and reporter are in place for as long as the store exists.
class MiniHandoffStartupTest : public MiniHandoffImportTest {
 protected:
  void SetUp() override {
    MiniHandoffImportTest::SetUp();
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/lumora-minihandoff-db-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    db_dir_ = tmpl;
    ASSERT_FALSE(boltdb::InitDatabase(db_, db_dir_ + "/lumora.db"));
    store_ = std::make_unique<game_repo::Store>(db_, moves_);
  }
  void TearDown() override {
    // The store works on the database, so it goes first, then the database is closed, and only
    // then is its directory removed.
    store_.reset();
    (void)db_.Close();
    std::error_code ec;
    std::filesystem::remove_all(db_dir_, ec);
    MiniHandoffImportTest::TearDown();
  }

  // A stored PC record waiting for the hand-off `h`.
  void StoreWaiting(const Handoff& h, m::Composer_Action action, m::Composer_Status status) {
    auto got = store_->GetOrNew(h.app_id);
    ASSERT_TRUE(got.has_value());
    game_repo::PCGamePtr pc = got->first->PC();
    pc->SetStatus(m::Game_Status_COMPOSING);
    pc->Composer()->SetAction(action);
    pc->Composer()->SetStatus(status);
    // Copies the hand-off's identity into the record so that the two match. A test that wants a
    // mismatch alters `h` before calling this.
    SetFromHandoff(*pc, h);
    ASSERT_FALSE(store_->Save({got->first}));
  }
  // A set hides repeats, so tests compare the number of logged failures with it to show that each
  // id was tried once.
  std::set<std::string> ImportedIDs() {
    std::set<std::string> out;
    for (const Event& e : Events()) out.insert(e.handoff_id);
    return out;
  }

  std::string db_dir_;
  boltdb::Db db_;
  game_repo::MoveRecords moves_;
  // Declared after the database and move records, so it is destroyed before them even if teardown
  // did not run to its end.
  std::unique_ptr<game_repo::Store> store_;
};

TEST_F(MiniHandoffStartupTest, PassesOverWhatIsNotAnUnfinishedHandoff) {
  // One entry for each reason to skip: an invalid id, another extension, a closed phase, no stored
  // record and a directory with a hand-off's name. The task files cover a valid task whose game
  // has no record and a name that is not a number.
  const std::string upper(32, 'B');
  PutHandoff(upper, SampleHandoff(upper, 42, "transferred"));
  WriteText(home_.HandoffDir() + "/" + ID('1') + ".txt",
            EncodeHandoff(SampleHandoff(ID('1'), 42, "transferred")));
  PutHandoff(ID('2'), SampleHandoff(ID('2'), 42, "rejected_conflict"));
  PutHandoff(ID('3'), SampleHandoff(ID('3'), 42, "downloaded"));  // no stored record
  std::filesystem::create_directories(home_.HandoffPath(ID('4')));
  WriteText(home_.TaskDir() + "/42.json",
            "{\"handoff\":" + EncodeHandoff(SampleHandoff(ID('3'), 42)) + ",\"state\":\"active\"}");
  WriteText(home_.TaskDir() + "/notes.json", "{}");

  const std::set<std::string> before = Files();
  log_capture::ScopedCapture log("gamemgr");
  ResumeTransferredMiniHandoffs(Context(), *store_);
  // Silence matters as much as inaction: none of these entries is an error worth a warning at
  // start-up.
  EXPECT_TRUE(log->Lines().empty()) << log->Lines().front();
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(Files(), before);
  EXPECT_EQ(ReadText(home_.HandoffPath(ID('3'))),
            EncodeHandoff(SampleHandoff(ID('3'), 42, "downloaded")));
}

TEST_F(MiniHandoffStartupTest, RetriesUnfinishedHandoffsAndLogsEachFailure) {
  // Each hand-off has an app id of its own, so the stored record for one cannot make another
  // eligible.
  PutHandoff(ID('1'), SampleHandoff(ID('1'), 41, "transferred"));
  PutHandoff(ID('2'), SampleHandoff(ID('2'), 42, "accepted"));
  Handoff waiting = SampleHandoff(ID('3'), 43, "downloaded");
  PutHandoff(ID('3'), waiting);
  StoreWaiting(waiting, m::Composer_Action_INSTALL, m::Composer_Status_PAUSED);
  Handoff predl = SampleHandoff(ID('5'), 45, "downloaded");
  predl.pre_downloaded = true;
  PutHandoff(ID('5'), predl);
  StoreWaiting(predl, m::Composer_Action_PRE_DOWNLOAD, m::Composer_Status_COMPLETED);
  // A pre-downloaded hand-off whose record waits for its finalization.
  Handoff predl_install = SampleHandoff(ID('8'), 48, "downloaded");
  predl_install.pre_downloaded = true;
  PutHandoff(ID('8'), predl_install);
  StoreWaiting(predl_install, m::Composer_Action_INSTALL, m::Composer_Status_FAILED);
  // A plain one whose record shows a completed pre-download is not waited for.
  Handoff plain_predl = SampleHandoff(ID('9'), 49, "downloaded");
  PutHandoff(ID('9'), plain_predl);
  StoreWaiting(plain_predl, m::Composer_Action_PRE_DOWNLOAD, m::Composer_Status_COMPLETED);
  // A downloaded hand-off whose record waits but does not match.
  Handoff other = SampleHandoff(ID('6'), 46, "downloaded");
  PutHandoff(ID('6'), other);
  // The file was already written with the sample's version; only the stored record gets "9.9", so
  // the two differ in that field alone.
  other.package_version = "9.9";
  StoreWaiting(other, m::Composer_Action_INSTALL, m::Composer_Status_DOING);
  WriteText(home_.HandoffPath(ID('7')), "[not a record]");
  // The file is named for app 44 but its hand-off names app 45, so reading it as the task of 44
  // fails and is logged.
  WriteText(home_.TaskDir() + "/44.json", "{\"handoff\":{\"app_id\":45},\"state\":\"active\"}");

  log_capture::ScopedCapture log("gamemgr");
  ResumeTransferredMiniHandoffs(Context(), *store_);

  // 1 and 2 are retried for their phase alone, 3 and 8 for a pending install, 5 for its completed
  // pre-download. 6 does not match, 7 cannot be read and 9 is not marked as pre-downloaded.
  EXPECT_EQ(ImportedIDs(), (std::set<std::string>{ID('1'), ID('2'), ID('3'), ID('5'), ID('8')}));
  // One warning for each of the five retries: a failure does not stop the pass.
  EXPECT_EQ(log->Count("WARN resume handoff failed"), 5u);
  EXPECT_EQ(log->Count("WARN read handoff marker failed"), 1u);
  EXPECT_EQ(log->Count("WARN read Mini ownership failed"), 1u);
  // The open ones gained their attempt; the transferred one is unchanged.
  EXPECT_TRUE(GetHandoff(ID('2')).last_attempt.has_value());
  EXPECT_TRUE(GetHandoff(ID('3')).last_attempt.has_value());
  EXPECT_TRUE(GetHandoff(ID('5')).last_attempt.has_value());
  EXPECT_FALSE(GetHandoff(ID('1')).last_attempt.has_value());
  EXPECT_TRUE(GetHandoff(ID('8')).last_attempt.has_value());
  EXPECT_FALSE(GetHandoff(ID('6')).last_attempt.has_value());
  EXPECT_FALSE(GetHandoff(ID('9')).last_attempt.has_value());
  // Nothing changed the game records.
  Result<game_repo::PCGamePtr> pc = store_->GetPC(43);
  ASSERT_TRUE(pc.has_value());
  EXPECT_EQ((*pc)->Status(), m::Game_Status_COMPOSING);
  EXPECT_EQ((*pc)->Composer()->Status(), m::Composer_Status_PAUSED);
}

TEST_F(MiniHandoffStartupTest, NoHandoffDirectoryEndsQuietly) {
  // Both directory listings now fail, and neither failure may produce a log line.
  std::filesystem::remove_all(home_.HandoffDir());
  log_capture::ScopedCapture log("gamemgr");
  ResumeTransferredMiniHandoffs(Context(), *store_);
  EXPECT_TRUE(log->Lines().empty());
}

}  // namespace
}  // namespace lumora::gamemgr::minihandoff
