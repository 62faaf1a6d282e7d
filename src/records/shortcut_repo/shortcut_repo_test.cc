/*
 * Runs the shortcut records against the process database that the fixture provides. Raw and PutRaw
 * work on the stored text directly, so the tests can check the exact form and plant damaged
 * values, while Restart stands between a write and the read that must still find it. The last test
 * closes the database to see how each kind of call reports that.
 */
#include "records/shortcut_repo/shortcut_repo.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "core/boltdb/boltdb.h"
#include "testing/db_fixture/db_fixture.h"

namespace lumora::records::shortcut_repo {
namespace {

namespace boltdb = core::boltdb;

class ShortcutRepoTest : public db_fixture::ProcessDbTest {
 protected:
  ShortcutRepoTest() : ProcessDbTest("lumora-shortcut-repo", kBucket) {}

  Context ctx_;
};

TEST_F(ShortcutRepoTest, AndroidChoiceSurvivesARestartWithItsSaveTime) {
  AndroidShortcutRecord r;
  r.pending_desktop = true;
  r.updated_at = jsontime::TimePoint(std::chrono::seconds(1000));  // replaced by the save
  const auto before = std::chrono::system_clock::now();
  // A null error reads as false, so ASSERT_FALSE here means that the save succeeded.
  ASSERT_FALSE(SaveAndroid(ctx_, 77, r));
  const auto after = std::chrono::system_clock::now();
  // The stamp has to lie between the two clock readings, which the preset 1000 s after the epoch
  // cannot.
  EXPECT_GE(r.updated_at, before);
  EXPECT_LE(r.updated_at, after);
  Restart();

  std::optional<AndroidShortcutRecord> got = GetAndroid(ctx_, 77);
  ASSERT_TRUE(got.has_value());
  // Equality includes updated_at, so the time must come through Format and Parse without losing
  // precision.
  EXPECT_EQ(*got, r);
  const nlohmann::ordered_json j = nlohmann::ordered_json::parse(Raw("android_sc:77"));
  // Both sides keep their key order, so the texts agree only if the stored keys come in this order
  // too.
  EXPECT_EQ(j.dump(), nlohmann::ordered_json({{"PendingDesktop", true},
                                              {"PendingStartMenu", false},
                                              {"UpdatedAt", jsontime::Format(r.updated_at)}})
                          .dump());
  EXPECT_FALSE(GetAndroid(ctx_, 78).has_value());

  ASSERT_FALSE(DeleteAndroid(ctx_, 77));
  EXPECT_FALSE(GetAndroid(ctx_, 77).has_value());
  EXPECT_FALSE(DeleteAndroid(ctx_, 77));  // absent: no error
}

TEST_F(ShortcutRepoTest, UndecodableAndroidRecordReadsAsNone) {
  PutRaw("android_sc:5", "not json");
  EXPECT_FALSE(GetAndroid(ctx_, 5).has_value());
  // Valid JSON with a good field, but the time does not parse, and that discards the whole record.
  PutRaw("android_sc:6", R"({"PendingDesktop":true,"UpdatedAt":"yesterday"})");
  EXPECT_FALSE(GetAndroid(ctx_, 6).has_value());
  // The unknown key is skipped and the missing ones keep their defaults, so this one decodes.
  PutRaw("android_sc:7", R"({"PendingStartMenu":true,"Other":1})");
  std::optional<AndroidShortcutRecord> got = GetAndroid(ctx_, 7);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->pending_start_menu);
  EXPECT_FALSE(got->pending_desktop);
}

TEST_F(ShortcutRepoTest, CloudRecordIsRead) {
  PutRaw(
      "cloud_sc:9",
      R"({"Name":"Cloud Game","IconURL":"https://cdn.example/i.png","UpdatedAt":"2026-01-05T09:07:03.5+01:00"})");
  Restart();
  std::optional<CloudShortcutRecord> got = GetCloud(ctx_, 9);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->name, "Cloud Game");
  EXPECT_EQ(got->icon_url, "https://cdn.example/i.png");
  // 09:07:03.5 at +01:00 is 08:07:03.5 UTC: two spellings of one instant.
  EXPECT_EQ(got->updated_at, *jsontime::Parse("2026-01-05T08:07:03.5Z"));
  EXPECT_FALSE(GetCloud(ctx_, 10).has_value());
  PutRaw("cloud_sc:11", "[");
  EXPECT_FALSE(GetCloud(ctx_, 11).has_value());
}

TEST_F(ShortcutRepoTest, GameRecordsBesideThemAreUntouched) {
  // The same number as the shortcut's app id, so only the key prefix keeps the two apart.
  PutRaw("77", "game record bytes");
  AndroidShortcutRecord r;
  ASSERT_FALSE(SaveAndroid(ctx_, 77, r));
  ASSERT_FALSE(DeleteAndroid(ctx_, 77));
  EXPECT_EQ(Raw("77"), "game record bytes");
}

TEST_F(ShortcutRepoTest, ClosedDatabase) {
  // A save passes the database's error on, whereas the getters turn it into nullopt.
  ASSERT_FALSE(boltdb::Close());
  AndroidShortcutRecord r;
  EXPECT_TRUE(errors::Is(SaveAndroid(ctx_, 1, r), boltdb::ErrDatabaseNotOpen));
  EXPECT_FALSE(GetAndroid(ctx_, 1).has_value());
  EXPECT_FALSE(GetCloud(ctx_, 1).has_value());
}

}  // namespace
}  // namespace lumora::records::shortcut_repo
