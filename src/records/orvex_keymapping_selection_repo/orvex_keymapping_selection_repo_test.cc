/*
 * Exercises the repository against a database set up by the fixture. Some tests go through Save
 * and Get, others read or plant raw record text to pin down the stored form and the handling of
 * bad records.
 */
#include "records/orvex_keymapping_selection_repo/orvex_keymapping_selection_repo.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "core/boltdb/boltdb.h"
#include "testing/db_fixture/db_fixture.h"

namespace lumora::records::orvex_keymapping_selection_repo {
namespace {

namespace boltdb = core::boltdb;

class SelectionRepoTest : public db_fixture::ProcessDbTest {
 protected:
  SelectionRepoTest() : ProcessDbTest("lumora-keymapping-repo", kBucket) {}

  Context ctx_;
  Repo repo_;
};

TEST_F(SelectionRepoTest, SelectionSurvivesARestart) {
  const auto before = std::chrono::system_clock::now();
  // An Error tests true when it holds a failure, so ASSERT_FALSE means the save worked.
  ASSERT_FALSE(repo_.Save(ctx_, "com.example.game", Selection{"manual_scheme", "s-1"}));
  ASSERT_FALSE(repo_.Save(ctx_, "com.example.other", Selection{"auto_detect", ""}));
  Restart();
  std::optional<Selection> got = repo_.Get(ctx_, "com.example.game");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (Selection{"manual_scheme", "s-1"}));

  const nlohmann::json j =
      nlohmann::json::parse(Raw("orvex_keymapping_selection:com.example.other"));
  // Compares the exact text, to show that an empty scheme_id is left out and not written as "".
  EXPECT_EQ(j["selection"].dump(), R"({"mode":"auto_detect"})");
  auto at = jsontime::Parse(j["updated_at"].get<std::string>());
  ASSERT_TRUE(at);
  // The start time is cut to whole seconds so the check holds even if the stored text has no
  // fraction: a save at 10.7 s read back as 10 would fail against 10.6 but passes against 10.
  EXPECT_GE(*at, std::chrono::time_point_cast<std::chrono::seconds>(before));
  EXPECT_FALSE(repo_.Get(ctx_, "com.example.none").has_value());
}

TEST_F(SelectionRepoTest, EmptyPackageNameAndNoSelection) {
  EXPECT_FALSE(repo_.Get(ctx_, "").has_value());
  // The selection is valid here, so the empty name is the sole reason to fail.
  Error err = repo_.Save(ctx_, "", Selection{"none", ""});
  EXPECT_TRUE(errors::Is(err, ErrEmptyPackageName));
  EXPECT_EQ(err.message(), "package name is empty");
  err = repo_.Save(ctx_, "com.example.game", std::nullopt);
  EXPECT_EQ(err.message(), "selection is nil");
}

TEST_F(SelectionRepoTest, NullOrUndecodableRecordReadsAsNone) {
  PutRaw("orvex_keymapping_selection:a",
         R"({"selection":null,"updated_at":"2026-01-05T09:07:03Z"})");
  EXPECT_FALSE(repo_.Get(ctx_, "a").has_value());
  // Unfinished JSON, which Decode rejects and Get reports as no selection.
  PutRaw("orvex_keymapping_selection:b", "{");
  EXPECT_FALSE(repo_.Get(ctx_, "b").has_value());
  // Done last because it removes the bucket with both records; Get must then cope with a missing
  // bucket.
  ASSERT_FALSE(boltdb::Handle().Update([](boltdb::Tx& tx) { return tx.DeleteBucket(kBucket); }));
  EXPECT_FALSE(repo_.Get(ctx_, "a").has_value());
}

}  // namespace
}  // namespace lumora::records::orvex_keymapping_selection_repo
