/*
 * Exercises the repository through its public functions against the process-wide database that the
 * fixture supplies. Several tests save, call Restart and read again, so that what they compare
 * comes from the stored data. Raw and PutRaw go past the codec: one shows the exact stored text,
 * the other plants text that Save would not produce. The failure tests pair a good record with a
 * bad one and then look for the good one, to prove that a batch is written whole or not at all.
 */
#include "records/local_game_repo/local_game_repo.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/boltdb/boltdb.h"
#include "testing/db_fixture/db_fixture.h"

namespace lumora::records::local_game_repo {
namespace {

namespace boltdb = core::boltdb;

class LocalGameRepoTest : public db_fixture::ProcessDbTest {
 protected:
  // Asks for the bucket to be created up front; the tests that need it missing delete it
  // themselves.
  LocalGameRepoTest()
      : ProcessDbTest("lumora-local-game-repo", kBucket, db_fixture::Bucket::kCreate) {}

  // The updated time comes before the created time: Game("a", 100, 5) was updated at 100 and
  // created at 5. With played left at 0 the record sorts by its updated time.
  static Record Game(std::string id, std::uint64_t updated, std::uint64_t created,
                     std::uint64_t played = 0) {
    Record r;
    r.local_game_id = std::move(id);
    r.updated_time = updated;
    r.created_time = created;
    r.last_played_time = played;
    return r;
  }
  static std::vector<std::string> Ids(const std::vector<Record>& list) {
    std::vector<std::string> ids;
    for (const Record& r : list) ids.push_back(r.local_game_id);
    return ids;
  }

  Context ctx_;
};

TEST_F(LocalGameRepoTest, FullRecordSurvivesARestart) {
  Record r;
  // The blanks are deliberate: Save must trim them from both the key and the stored id, which is
  // why the expected record below differs from this one in its id alone.
  r.local_game_id = "  g1 ";
  r.provider = Provider::kSteam;
  r.provider_game_id = "570";
  r.title = "Game One";
  r.install_dir = "/Games/One";
  r.executable_path = "/Games/One/one.app";
  r.launch_args = std::vector<std::string>{"-windowed", "-fps 60"};
  r.source = "scan";
  r.sources = std::vector<std::string>{"scan", "manual"};
  r.fingerprint = "fp";
  r.created_time = 1;
  r.updated_time = 2;
  r.last_played_time = 3;
  r.launch_count = 4;
  r.spent = 5;
  r.recent_14d_spent = 6;
  r.daily_spents = {{"20260105", 60}, {"20260106", 120}};
  r.original_icon_average_color = "#112233";
  ASSERT_FALSE(Save(ctx_, {r}));
  Restart();

  Result<Record> got = Get(ctx_, "g1");
  ASSERT_TRUE(got) << got.error().message();
  Record want = r;
  want.local_game_id = "g1";
  EXPECT_EQ(*got, want);
  // The id with blanks around it finds the record saved under the bare id.
  Result<Record> blank = Get(ctx_, " g1\t");
  ASSERT_TRUE(blank);
  EXPECT_EQ(*blank, want);

  // Looks at the stored text itself, since a round trip alone would not notice a provider written
  // as a number or under another name.
  const nlohmann::json j = nlohmann::json::parse(Raw("g1"));
  EXPECT_EQ(j["provider"], "steam");
  EXPECT_EQ(j["daily_spents"][1]["day"], "20260106");
  EXPECT_EQ(j["daily_spents"][1]["spent"], 120);
}

TEST_F(LocalGameRepoTest, StoredJsonLeavesOutEmptyDailySpentsOnly) {
  ASSERT_FALSE(Save(ctx_, {Game("g", 10, 1)}));
  Restart();
  const std::string raw = Raw("g");
  // The ordered type matters here: plain nlohmann::json sorts its keys, and the comparison with
  // the stored order would mean nothing.
  const nlohmann::ordered_json j = nlohmann::ordered_json::parse(raw);
  EXPECT_FALSE(j.contains("daily_spents")) << raw;
  EXPECT_FALSE(j.contains("original_icon_average_color")) << raw;
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // These sixteen keys are always written, even when empty or zero; the two left-out ones would
  // follow at the end.
  const std::vector<std::string> want = {
      "local_game_id",   "provider",     "provider_game_id", "title",        "install_dir",
      "executable_path", "launch_args",  "source",           "sources",      "fingerprint",
      "created_time",    "updated_time", "last_played_time", "launch_count", "spent",
      "recent_14d_spent"};
  EXPECT_EQ(keys, want);
  EXPECT_TRUE(j["launch_args"].is_null());
  EXPECT_TRUE(j["sources"].is_null());
  EXPECT_EQ(j["provider"], "local_install_provider_unspecified");
}

TEST_F(LocalGameRepoTest, ListIsNewestFirstAndSurvivesARestart) {
  // Never played: updated at 100, 200 and 200, created at 5, 6 and 7.
  ASSERT_FALSE(Save(ctx_, {Game("a", 100, 5), Game("b", 200, 6), Game("c", 200, 7)}));
  // Played at 50: sorts by 50 although updated later.
  ASSERT_FALSE(Save(ctx_, {Game("d", 900, 8, 50)}));
  // Equal in every sort key: the smaller id first.
  ASSERT_FALSE(Save(ctx_, {Game("f", 300, 9), Game("e", 300, 9)}));
  Restart();
  Result<std::vector<Record>> list = List(ctx_);
  ASSERT_TRUE(list) << list.error().message();
  // Sort times are 300 for "e" and "f", 200 for "c" and "b", 100 for "a" and 50 for "d". "e" and
  // "f" also tie on the created time, so the id decides; "c" precedes "b" because it was created
  // at 7 rather than 6.
  EXPECT_EQ(Ids(*list), (std::vector<std::string>{"e", "f", "c", "b", "a", "d"}));
}

TEST_F(LocalGameRepoTest, MissingRecordsAndBucket) {
  // Three ways to reach the same error: an absent key, an id that is blank after trimming and,
  // once the bucket is deleted, a missing bucket.
  EXPECT_TRUE(errors::Is(Get(ctx_, "nope").error(), boltdb::ErrNotFound));
  EXPECT_TRUE(errors::Is(Get(ctx_, "  ").error(), boltdb::ErrNotFound));
  ASSERT_FALSE(boltdb::Handle().Update([](boltdb::Tx& tx) { return tx.DeleteBucket(kBucket); }));
  EXPECT_TRUE(errors::Is(Get(ctx_, "x").error(), boltdb::ErrNotFound));
  Result<std::vector<Record>> list = List(ctx_);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  // Save makes the bucket again.
  ASSERT_FALSE(Save(ctx_, {Game("x", 1, 1)}));
  EXPECT_TRUE(Get(ctx_, "x"));
}

TEST_F(LocalGameRepoTest, DeleteRemovesTrimmedIdsAndSkipsBlankAndAbsentOnes) {
  ASSERT_FALSE(Save(ctx_, {Game("a", 1, 1), Game("b", 1, 1), Game("c", 1, 1)}));
  // " a " is trimmed to "a", the two blank ids are skipped and "absent" matches nothing, so only
  // "b" is left.
  ASSERT_FALSE(Delete(ctx_, {" a ", "", "  ", "absent", "c"}));
  EXPECT_TRUE(errors::Is(Get(ctx_, "a").error(), boltdb::ErrNotFound));
  EXPECT_TRUE(errors::Is(Get(ctx_, "c").error(), boltdb::ErrNotFound));
  EXPECT_TRUE(Get(ctx_, "b"));
  // Without the bucket the delete makes it and succeeds.
  ASSERT_FALSE(boltdb::Handle().Update([](boltdb::Tx& tx) { return tx.DeleteBucket(kBucket); }));
  EXPECT_FALSE(Delete(ctx_, {"b"}));
  Result<std::vector<Record>> list = List(ctx_);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
}

TEST_F(LocalGameRepoTest, BlankIdFailsTheWholeBatch) {
  // The good record comes first, so its absence afterwards shows that nothing is written before
  // the whole batch has been checked.
  Error err = Save(ctx_, {Game("ok", 1, 1), Game("  ", 1, 1)});
  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::Is(err, ErrEmptyID));
  EXPECT_EQ(err.message(), "local_game_id is empty");
  EXPECT_TRUE(errors::Is(Get(ctx_, "ok").error(), boltdb::ErrNotFound));
}

TEST_F(LocalGameRepoTest, ProviderOutsideTheEnumFailsTheBatch) {
  Record bad = Game("bad", 1, 1);
  // The enum has a fixed underlying type, so holding 9 is well defined; it lies past the five
  // known names and Encode refuses it.
  bad.provider = static_cast<Provider>(9);
  EXPECT_TRUE(Save(ctx_, {Game("ok", 1, 1), bad}));
  EXPECT_TRUE(errors::Is(Get(ctx_, "ok").error(), boltdb::ErrNotFound));
}

TEST_F(LocalGameRepoTest, LaterRecordOfTheSameIdWins) {
  Record first = Game("dup", 1, 1);
  first.title = "first";
  // The leading blank is trimmed away, so both records get the key "dup" and the second write
  // replaces the first within one transaction.
  Record second = Game(" dup", 2, 1);
  second.title = "second";
  ASSERT_FALSE(Save(ctx_, {first, second}));
  EXPECT_EQ(Get(ctx_, "dup")->title, "second");
  // An empty batch is a success, not an error.
  EXPECT_FALSE(Save(ctx_, {}));
}

TEST_F(LocalGameRepoTest, DecodingRules) {
  // Holds an unknown provider, an unknown key and an empty list, and leaves out the remaining
  // fields.
  PutRaw("u", R"({"local_game_id":"u","provider":"nonsense","extra":1,"launch_args":[]})");
  Result<Record> got = Get(ctx_, "u");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->provider, Provider::kUnspecified);
  ASSERT_TRUE(got->launch_args.has_value());  // [] stays an empty list, not null
  EXPECT_TRUE(got->launch_args->empty());
  EXPECT_FALSE(got->sources.has_value());
  // Encoding again shows what a read and save does to such a record: "extra" is gone, the provider
  // name is replaced, the missing "sources" becomes null and the other missing fields appear with
  // zero values.
  EXPECT_EQ(
      *Encode(*got),
      R"({"local_game_id":"u","provider":"local_install_provider_unspecified","provider_game_id":"","title":"","install_dir":"","executable_path":"","launch_args":[],"source":"","sources":null,"fingerprint":"","created_time":0,"updated_time":0,"last_played_time":0,"launch_count":0,"spent":0,"recent_14d_spent":0})");

  PutRaw("broken", "{not json");
  EXPECT_TRUE(Get(ctx_, "broken").error());
  // A damaged record must stay distinguishable from an absent one, so its error is not
  // ErrNotFound.
  EXPECT_FALSE(errors::Is(Get(ctx_, "broken").error(), boltdb::ErrNotFound));
  // One undecodable value fails the whole list.
  EXPECT_FALSE(List(ctx_));
}

TEST_F(LocalGameRepoTest, NestedBucketsAreSkippedByList) {
  ASSERT_FALSE(Save(ctx_, {Game("x", 1, 1)}));
  ASSERT_FALSE(boltdb::Handle().Update([](boltdb::Tx& tx) -> Error {
    ASSIGN_OR_RETURN(boltdb::Bucket b, tx.GetBucket(kBucket));
    Result<boltdb::Bucket> nested = b.CreateBucket("nested");
    // A default Error means success, so the transaction goes through when the nested bucket was
    // made.
    return nested ? Error() : nested.error();
  }));
  Result<std::vector<Record>> list = List(ctx_);
  ASSERT_TRUE(list) << list.error().message();
  // The nested bucket has a key but no value, so List passes over it instead of trying to decode
  // it.
  EXPECT_EQ(Ids(*list), std::vector<std::string>{"x"});
}

}  // namespace
}  // namespace lumora::records::local_game_repo
