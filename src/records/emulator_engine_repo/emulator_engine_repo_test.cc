/*
 * Exercises loading, saving and path building of the engine record against real database files,
 * with the global log output captured. Raw bytes are put under the record's key to set up stored,
 * damaged and missing records, and the tests then check both the resulting engine and what was
 * logged. The save tests cover when a save may replace what is stored after a failed load. One
 * test goes through the process-wide database and so resets the kept record before and after.
 */
#include "records/emulator_engine_repo/emulator_engine_repo.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/boltdb/boltdb.h"
#include "core/logging/logging.h"
#include "core/platformpath/platformpath.h"
#include "schema/codec.h"
#include "testing/db_fixture/db_fixture.h"
#include "testing/log_capture/log_capture.h"

namespace lumora::records::emulator_engine_repo {
namespace {

namespace boltdb = core::boltdb;

// Collects what reaches the global output while the test runs.
using Capture = log_capture::CaptureWriter;

// The log output is process-wide state: it is swapped for the capture in SetUp and must be put
// back in TearDown, or later tests would write into this test's capture.
class EngineRepoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.Path().empty());
    previous_ = logging::Global().Output();
    capture_ = std::make_shared<Capture>();
    logging::Global().SetOutput(capture_);
  }
  // Closes the process-wide database as well as `db_`, because the Get test opens it on this
  // test's directory. The results are ignored, since many tests leave one or both unopened.
  void TearDown() override {
    logging::Global().SetOutput(previous_);
    (void)db_.Close();
    (void)boltdb::Close();
  }

  void Open(boltdb::Db& db) { ASSERT_FALSE(boltdb::InitDatabase(db, dir_.DbPath())); }

  // Writes the bytes as they are, without going through Engine, so a test can store content that
  // Save would never produce.
  void Store(boltdb::Db& db, const std::string& bytes) {
    ASSERT_FALSE(db_fixture::PutRaw(db, kBucket, kKey, bytes));
  }

  // Encodes a READY record directly, without a composer, as a stand-alone stored value.
  static std::string Installed(const std::string& name, std::uint64_t code) {
    EngineRecord r;
    r.set_status(EngineRecord::READY);
    r.set_install_disk("/");
    r.mutable_version()->set_name(name);
    r.mutable_version()->set_code(code);
    return schema::EncodeBinary(r);
  }

  // Loads from `db`: an empty engine, and one new record of the module's
  // logger at `level` with `message`, given in `logged`.
  void LoadEmpty(boltdb::Db& db, logging::Level level, const std::string& message,
                 logging::Log* logged) {
    // Counting first lets the check below demand exactly one new record, whatever was logged
    // earlier in the test.
    const std::size_t before = capture_->Records().size();
    std::unique_ptr<Engine> e = Load(db);
    EXPECT_FALSE(e->Version().has_value());
    // Record leaves out the live install status, so an empty engine encodes to zero bytes; Proto
    // would not.
    EXPECT_EQ(e->Record().ByteSizeLong(), 0u);
    std::vector<logging::Log> records = capture_->Records();
    ASSERT_EQ(records.size(), before + 1);
    EXPECT_EQ(records.back().level, level);
    EXPECT_EQ(records.back().message, message);
    EXPECT_EQ(records.back().name, "emulator_engine_repo");
    *logged = records.back();
  }

  // Declared before `db_` and therefore destroyed after it.
  db_fixture::TempDir dir_{"lumora-engine-repo"};
  boltdb::Db db_;
  std::shared_ptr<logging::Writer> previous_;
  std::shared_ptr<Capture> capture_;
};

TEST_F(EngineRepoTest, StoredRecordIsReadWithItsVersion) {
  Open(db_);
  Store(db_, Installed("5.2.1", 5020100));
  std::unique_ptr<Engine> e = Load(db_);
  std::optional<EngineVersion> v = e->Version();
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->name(), "5.2.1");
  EXPECT_EQ(v->code(), 5020100u);
  EXPECT_EQ(e->Record().install_disk(), "/");
  // A successful load logs nothing.
  EXPECT_TRUE(capture_->Records().empty());
}

// Both failures end in the same empty engine, and only the message tells them apart. The attached
// error is checked too, since it carries the cause.
TEST_F(EngineRepoTest, FailuresLogAndKeepAnEmptyRecord) {
  struct Case {
    const char* name;
    bool open;
    std::optional<std::string> stored;
    const char* message;
  };
  const Case cases[] = {
      {"database not open", false, std::nullopt, "failed to get engine"},
      {"undecodable bytes", true, std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", 11),
       "failed to unmarshal engine"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boltdb::Db db;
    if (c.open) Open(db);
    if (c.stored) Store(db, *c.stored);
    logging::Log logged;
    // A failed ASSERT inside LoadEmpty only leaves that helper; this wrapper makes it end the test
    // too.
    ASSERT_NO_FATAL_FAILURE(LoadEmpty(db, logging::Level::kError, c.message, &logged));
    EXPECT_TRUE(logged.error);
    (void)db.Close();
  }
}

// A new installation has no record: said at INFO, without a stack.
TEST_F(EngineRepoTest, AbsentRecordIsTheNormalStateAndLoggedAtInfo) {
  // InitDatabase creates the bucket but no record, so the first round lacks just the key; the
  // second deletes the bucket as well. Both must count as nothing stored.
  for (bool drop_bucket : {false, true}) {
    SCOPED_TRACE(drop_bucket ? "no bucket" : "no key");
    boltdb::Db db;
    Open(db);
    if (drop_bucket) {
      ASSERT_FALSE(db.Update([](boltdb::Tx& tx) -> Error { return tx.DeleteBucket(kBucket); }));
    }
    logging::Log logged;
    ASSERT_NO_FATAL_FAILURE(
        LoadEmpty(db, logging::Level::kInfo, "no engine record stored", &logged));
    EXPECT_TRUE(logged.stack_trace.empty());
    (void)db.Close();
  }
}

TEST_F(EngineRepoTest, GetReadsTheProcessDatabaseOnceAndKeepsTheRecord) {
  ASSERT_FALSE(boltdb::InitDatabase(boltdb::Handle(), dir_.DbPath()));
  Store(boltdb::Handle(), Installed("1.0.0", 1));
  // Drops whatever an earlier Get in this process may have kept, so the next one really loads from
  // this database.
  internal::ResetForTesting();
  Engine& first = Get();
  ASSERT_TRUE(first.Version().has_value());
  EXPECT_EQ(first.Version()->name(), "1.0.0");

  // Changes the stored record behind the kept one's back: Get must still return the same object
  // with version 1.0.0.
  Store(boltdb::Handle(), Installed("2.0.0", 2));
  EXPECT_EQ(&Get(), &first);
  EXPECT_EQ(Get().Version()->name(), "1.0.0");
  // Without this, a later Get in the same process would return this test's record.
  internal::ResetForTesting();
}

TEST_F(EngineRepoTest, FreshDatabaseNeedsAnUpdate) {
  Open(db_);
  std::unique_ptr<Engine> e = Load(db_);
  EXPECT_EQ(e->Status(), EngineRecord::NOT_INSTALLED);
  EXPECT_FALSE(e->Version().has_value());
  EXPECT_TRUE(e->NeedUpdate());
  // An absent record is not a failed read, so there is no load error and a first save is not held
  // back.
  EXPECT_FALSE(e->LoadError());
  EngineRecord p = e->Proto();
  // Nothing was stored, yet Proto carries a composer with all four progress entries, because the
  // live status is completed when the engine is made.
  ASSERT_TRUE(p.has_composer());
  ASSERT_TRUE(p.composer().has_stats());
  EXPECT_TRUE(p.composer().stats().has_verify());
  EXPECT_TRUE(p.composer().stats().has_download());
  EXPECT_TRUE(p.composer().stats().has_install());
  EXPECT_TRUE(p.composer().stats().has_dependency());

  EngineVersion v;
  v.set_name("1.0");
  v.set_code(1);
  e->SetVersion(&v);
  EXPECT_FALSE(e->NeedUpdate());
  // The same version is set as the pending one, so equal codes still mean an update: having a new
  // version pending is what counts, not a comparison.
  e->SetNewVersion(&v);
  EXPECT_TRUE(e->NeedUpdate());
}

TEST_F(EngineRepoTest, SaveAndReopenKeepsTheRecordAndItsLiveStatus) {
  Open(db_);
  {
    std::unique_ptr<Engine> e = Load(db_);
    EngineVersion v;
    v.set_name("2.0");
    v.set_code(20);
    e->SetVersion(&v);
    e->SetStatus(EngineRecord::READY);
    e->SetInstallDisk("/");
    // This changes the live status, not the stored record's own fields; it reaches the database
    // because Save writes Proto, which includes a snapshot of it.
    e->Composer()->Stats()->Install()->SetProcessed(9);
    ASSERT_FALSE(e->Save(db_));
  }
  // Closing and opening the file through a second Db makes sure the values below come from disk.
  ASSERT_FALSE(db_.Close());
  boltdb::Db again;
  Open(again);
  std::unique_ptr<Engine> e = Load(again);
  EXPECT_EQ(e->Version()->name(), "2.0");
  EXPECT_EQ(e->Status(), EngineRecord::READY);
  EXPECT_EQ(e->Composer()->Stats()->Install()->Processed(), 9u);
  EXPECT_FALSE(e->NeedUpdate());
  (void)again.Close();
}

// Stored bytes that do not decode leave the engine empty, and its saves go on.
TEST_F(EngineRepoTest, UndecodableRecordIsOverwrittenByTheNextSave) {
  Open(db_);
  const std::string junk("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", 11);
  Store(db_, junk);
  std::unique_ptr<Engine> e = Load(db_);
  EXPECT_TRUE(e->LoadError());
  EXPECT_FALSE(e->Version());
  EngineVersion v;
  v.set_name("4.0");
  e->SetVersion(&v);
  // The load error does not block this save: bytes that were read but could not be decoded may be
  // replaced.
  ASSERT_FALSE(e->Save(db_));
  EXPECT_FALSE(e->LoadError());
  ASSERT_FALSE(e->Save(db_));  // and again
  EXPECT_EQ(Load(db_)->Version()->name(), "4.0");
}

// A read that failed outright: the save reads again and writes only over
// nothing.
TEST_F(EngineRepoTest, FailedReadIsNotAnAbsentRecord) {
  boltdb::Db closed;
  std::unique_ptr<Engine> e = Load(closed);  // not open: the read fails
  ASSERT_TRUE(e->LoadError());
  // Save tries the read again, and since the database is still closed that fails too, so it
  // refuses.
  EXPECT_TRUE(errors::Is(e->Save(closed), ErrUnreadEngineRecord));

  Open(db_);
  Store(db_, Installed("3.0", 30));
  // Now the second read works but finds version 3.0. The engine in hand is empty, so writing it
  // would have lost that record, and the next line checks that it survived.
  EXPECT_TRUE(errors::Is(e->Save(db_), ErrUnreadEngineRecord));
  EXPECT_EQ(Load(db_)->Version()->name(), "3.0");

  std::unique_ptr<Engine> fresh = Load(closed);
  // Only the key is removed and the bucket stays, so the save's second read finds nothing stored.
  ASSERT_FALSE(db_.Update([](boltdb::Tx& tx) -> Error {
    ASSIGN_OR_RETURN(boltdb::Bucket b, tx.GetBucket(kBucket));
    return b.Delete(kKey);
  }));
  ASSERT_FALSE(fresh->Save(db_));  // nothing stored after all
  // The successful save clears the load error, so the engine counts as read from then on.
  EXPECT_FALSE(fresh->LoadError());
}

TEST_F(EngineRepoTest, Paths) {
  const core::platformpath::Paths p = core::platformpath::Current();
  Engine e;
  // A default engine is enough for these paths, as they depend on the platform directories and the
  // arguments, not on the record.
  EXPECT_EQ(e.BaseDir(), p.EmulatorDir);
  EXPECT_EQ(e.GameApkFile(3, 77), p.EmulatorDir + "/games/3/apk/77.apk");
  EXPECT_EQ(e.GamePatchFile(3, 77), p.EmulatorDir + "/games/3/apk/77.apk_patch");
  EXPECT_EQ(e.GameIconFile(3), p.EmulatorDir + "/games/3/icon.ico");
  EXPECT_EQ(e.EngineBundlePath(), p.EmulatorCurrentDir + "/Lumora Emulator.app");
  EXPECT_EQ(e.EngineExecutablePath(),
            p.EmulatorCurrentDir + "/Lumora Emulator.app/Contents/MacOS/orvex");
  EXPECT_EQ(e.EngineRuntimeDir(),
            p.EmulatorCurrentDir + "/Lumora Emulator.app/Contents/Resources/runtime");
  // The download paths do depend on the record: they take the pending version's code, here 42, and
  // need no name.
  EngineVersion v;
  v.set_code(42);
  e.SetNewVersion(&v);
  EXPECT_EQ(e.DownloadVersionDir(), p.EmulatorStagingDir + "/42");
  EXPECT_EQ(e.DownloadVersionFile(), p.EmulatorArchiveDir + "/42.dat");
}

}  // namespace
}  // namespace lumora::records::emulator_engine_repo
