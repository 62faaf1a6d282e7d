/*
 * Checks how runtime records are loaded and saved, using real database files in a temporary
 * directory, and which paths a record yields. `Store` and `Stored` go around `Runtime` to plant or
 * inspect raw bytes. Most database work uses the fixture's own `db_`; the `Get` test uses the
 * process-wide handle and resets the kept record around itself.
 */
#include "records/instant_games_runtime_repo/instant_games_runtime_repo.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/boltdb/boltdb.h"
#include "core/platformpath/platformpath.h"
#include "schema/codec.h"
#include "testing/db_fixture/db_fixture.h"

namespace lumora::records::instant_games_runtime_repo {
namespace {

namespace boltdb = core::boltdb;
namespace fs = std::filesystem;

class RuntimeRepoTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.Path().empty()); }
  // Close results are ignored, since a test may have closed `db_` itself or never opened the
  // process-wide database.
  void TearDown() override {
    (void)db_.Close();
    (void)boltdb::Close();
  }
  // An `Error` tests true when it holds a failure, so ASSERT_FALSE stands for success here and
  // below.
  void Open(boltdb::Db& db) { ASSERT_FALSE(boltdb::InitDatabase(db, dir_.DbPath())); }
  void Store(boltdb::Db& db, const std::string& bytes) {
    ASSERT_FALSE(db_fixture::PutRaw(db, kBucket, kKey, bytes));
  }
  std::string Stored(boltdb::Db& db) {
    Result<std::string> got = db_fixture::GetRaw(db, kBucket, kKey);
    EXPECT_TRUE(got) << got.error().message();
    return got ? *got : std::string();
  }

  // Declared before `db_` and so destroyed after it: the directory outlasts the database object.
  db_fixture::TempDir dir_{"lumora-runtime-repo"};
  boltdb::Db db_;
};

TEST_F(RuntimeRepoTest, FreshDatabaseNeedsAnUpdate) {
  Open(db_);
  std::unique_ptr<Runtime> r = Load(db_);
  EXPECT_EQ(r->Status(), RuntimeRecord::NOT_INSTALLED);
  EXPECT_FALSE(r->Version().has_value());
  EXPECT_TRUE(r->NeedUpdate());
  // Finding nothing stored is not a failed load.
  EXPECT_FALSE(r->LoadError());
  RuntimeRecord p = r->Proto();
  ASSERT_TRUE(p.composer().has_stats());
  EXPECT_TRUE(p.composer().stats().has_verify());
  EXPECT_TRUE(p.composer().stats().has_download());
  EXPECT_TRUE(p.composer().stats().has_install());
  EXPECT_TRUE(p.composer().stats().has_dependency());
}

TEST_F(RuntimeRepoTest, SaveAndRestart) {
  Open(db_);
  {
    std::unique_ptr<Runtime> r = Load(db_);
    RuntimeVersion v;
    v.set_name("1.2");
    v.set_code(12);
    r->SetVersion(&v);
    r->SetStatus(RuntimeRecord::READY);
    r->Composer()->SetStatus(apis::lumpc::m::Composer::COMPLETED);
    ASSERT_FALSE(r->Save(db_));
  }
  // The first record is already gone and the file is closed, so what is read next can only come
  // from disk.
  ASSERT_FALSE(db_.Close());
  boltdb::Db again;
  Open(again);
  std::unique_ptr<Runtime> r = Load(again);
  EXPECT_EQ(r->Version()->code(), 12u);
  EXPECT_EQ(r->Status(), RuntimeRecord::READY);
  EXPECT_EQ(r->Composer()->Status(), apis::lumpc::m::Composer::COMPLETED);
  EXPECT_FALSE(r->NeedUpdate());
  (void)again.Close();
}

TEST_F(RuntimeRepoTest, UndecodableRecordIsOverwrittenAndAnUnreadOneIsNot) {
  Open(db_);
  // Each byte has its continuation bit set and a protobuf varint takes at most ten bytes, so
  // eleven of them never form a tag and decoding fails.
  const std::string junk("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", 11);
  Store(db_, junk);
  std::unique_ptr<Runtime> r = Load(db_);
  EXPECT_EQ(r->Record().ByteSizeLong(), 0u);
  RuntimeVersion v;
  v.set_code(5);
  r->SetVersion(&v);
  ASSERT_FALSE(r->Save(db_));
  EXPECT_EQ(Load(db_)->Version()->code(), 5u);
  const std::string saved = Stored(db_);

  // A database that was never opened makes the read itself fail, unlike the junk above. Saving
  // then goes to the working `db_`, where code 5 is stored, and must leave those bytes as they
  // are.
  boltdb::Db closed;
  std::unique_ptr<Runtime> failed = Load(closed);
  ASSERT_TRUE(failed->LoadError());
  EXPECT_TRUE(errors::Is(failed->Save(db_), ErrUnreadRuntimeRecord));
  EXPECT_EQ(Stored(db_), saved);
}

TEST_F(RuntimeRepoTest, GetLoadsOnceFromTheProcessDatabase) {
  ASSERT_FALSE(boltdb::InitDatabase(boltdb::Handle(), dir_.DbPath()));
  // Drops a record that an earlier `Get` in this process may have kept from another database.
  internal::ResetForTesting();
  Runtime& first = Get();
  RuntimeVersion v;
  v.set_code(3);
  first.SetVersion(&v);
  ASSERT_FALSE(Save(first));
  EXPECT_EQ(&Get(), &first);
  // Without this reset `Get` would return the object just changed and prove nothing about the
  // save.
  internal::ResetForTesting();
  EXPECT_EQ(Get().Version()->code(), 3u);
  // Keeps code 3 from reaching later users of `Get`.
  internal::ResetForTesting();
}

TEST_F(RuntimeRepoTest, Paths) {
  const core::platformpath::Paths p = core::platformpath::Current();
  Runtime r;
  EXPECT_EQ(r.BaseDir(), p.SupportDir + "/instant_games_runtime");
  EXPECT_EQ(r.DownloadDir(), p.SupportDir + "/instant_games_runtime/download");
  EXPECT_EQ(fs::path(r.DownloadVersionFile()).filename(), "0.dat");
  RuntimeVersion v;
  v.set_code(42);
  // The pending version names the file, not the installed one.
  r.SetNewVersion(&v);
  EXPECT_EQ(r.DownloadVersionFile(), p.SupportDir + "/instant_games_runtime/download/42.dat");
  EXPECT_EQ(r.RuntimeDir(), p.SupportDir + "/minigame");
  EXPECT_EQ(
      r.ExePath(),
      p.SupportDir + "/minigame/Lumora Vorariz Orave.app/Contents/MacOS/Lumora Vorariz Orave");
}

}  // namespace
}  // namespace lumora::records::instant_games_runtime_repo
