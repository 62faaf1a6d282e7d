/*
 * Tests a repository that stores one record per owner under a key made of the owner type, a NUL
 * byte and the owner id. Keys() reads the raw keys, so a test can check what was written and not
 * only what Get returns. PutRaw and DeleteBucket bring the store into states that Save alone does
 * not produce. An Error is true on failure while a Result is true when it holds a value, so a good
 * save is checked with ASSERT_FALSE and a good read with EXPECT_TRUE.
 */
#include "records/custom_game_profile_repo/custom_game_profile_repo.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/boltdb/boltdb.h"
#include "testing/db_fixture/db_fixture.h"

namespace lumora::records::custom_game_profile_repo {
namespace {

namespace boltdb = core::boltdb;
using namespace std::string_literals;

class CustomGameProfileRepoTest : public db_fixture::ProcessDbTest {
 protected:
  CustomGameProfileRepoTest()
      : ProcessDbTest("lumora-custom-profile-repo", kBucket, db_fixture::Bucket::kCreate) {}
  // Copies the keys into owned strings, so the result outlives the read transaction.
  std::vector<std::string> Keys() {
    std::vector<std::string> keys;
    EXPECT_FALSE(boltdb::Handle().View([&](boltdb::Tx& tx) -> Error {
      ASSIGN_OR_RETURN(boltdb::Bucket b, tx.GetBucket(kBucket));
      return b.ForEach([&](std::string_view k, std::optional<std::string_view>) -> Error {
        keys.emplace_back(k);
        return nullptr;
      });
    }));
    return keys;
  }
  static Record Profile(std::string type, std::string id) {
    Record r;
    r.owner_type = std::move(type);
    r.owner_id = std::move(id);
    return r;
  }

  Context ctx_;
};

TEST_F(CustomGameProfileRepoTest, RecordSurvivesARestartUnderTheTrimmedKey) {
  Record r = Profile(" pc ", "  42 ");
  r.created_time = 10;
  r.updated_time = 20;
  r.icon_average_color = "#010203";
  r.cover_average_color = "#0A0B0C";
  ASSERT_FALSE(Save(ctx_, r));
  Restart();
  // The literal is split because "\042" would be read as one octal escape. The s suffix covers the
  // joined literal and keeps the NUL.
  EXPECT_EQ(Keys(), std::vector<std::string>{"pc\0"s
                                             "42"});
  Result<Record> got = Get(ctx_, "pc", "42");
  ASSERT_TRUE(got) << got.error().message();
  // The stored record carries the trimmed owner as well, not only the key: "  42 " comes back as
  // "42".
  Record want = r;
  want.owner_type = "pc";
  want.owner_id = "42";
  EXPECT_EQ(*got, want);
  // Pins the encoded field names and their order.
  EXPECT_EQ(*Encode(want),
            R"({"owner_type":"pc","owner_id":"42","created_time":10,"updated_time":20,)"
            R"("icon_average_color":"#010203","cover_average_color":"#0A0B0C"})");
  // Blanks around the owner id find the same record.
  EXPECT_TRUE(Get(ctx_, " pc", "42 "));
}

TEST_F(CustomGameProfileRepoTest, ListSortsByOwnerTypeThenId) {
  ASSERT_FALSE(Save(ctx_, Profile("pc", "2")));
  ASSERT_FALSE(Save(ctx_, Profile("android", "9")));
  ASSERT_FALSE(Save(ctx_, Profile("pc", "10")));
  ASSERT_FALSE(Save(ctx_, Profile("local", "x")));
  Restart();
  Result<std::vector<Record>> list = List(ctx_);
  ASSERT_TRUE(list) << list.error().message();
  std::vector<std::string> got;
  for (const Record& r : *list) got.push_back(r.owner_type + "/" + r.owner_id);
  // Ids compare as text, so "10" comes before "2". The saves above use another order, so a list in
  // insertion order would fail.
  EXPECT_EQ(got, (std::vector<std::string>{"android/9", "local/x", "pc/10", "pc/2"}));
}

TEST_F(CustomGameProfileRepoTest, EmptyOwnerParts) {
  // An id of blanks counts as empty because it is trimmed first.
  EXPECT_TRUE(errors::Is(Save(ctx_, Profile("pc", "  ")), ErrOwnerEmpty));
  EXPECT_EQ(Save(ctx_, Profile("", "1")).message(), "custom game profile owner is empty");
  // Get reports an empty part as not found, where Save refuses it with its own error.
  EXPECT_TRUE(errors::Is(Get(ctx_, "pc", " ").error(), boltdb::ErrNotFound));
  EXPECT_TRUE(errors::Is(Get(ctx_, "pc", "absent").error(), boltdb::ErrNotFound));
  // A stored record of the same type must be present to show that an empty id does not delete it.
  ASSERT_FALSE(Save(ctx_, Profile("pc", "1")));
  EXPECT_FALSE(Delete(ctx_, "pc", ""));  // does nothing and succeeds
  EXPECT_TRUE(Get(ctx_, "pc", "1"));
  EXPECT_FALSE(Delete(ctx_, "pc", " 1 "));
  EXPECT_TRUE(errors::Is(Get(ctx_, "pc", "1").error(), boltdb::ErrNotFound));
  EXPECT_FALSE(Delete(ctx_, "pc", "1"));  // absent: no error
}

TEST_F(CustomGameProfileRepoTest, OwnerPartsWithNulCannotCollide) {
  // ("a", "b\0c") and ("a\0b", "c") would share the key "a\0b\0c".
  ASSERT_FALSE(Save(ctx_, Profile("a", "b")));
  // Without the s suffix the literal would end at its NUL and become the valid id "b".
  Error err = Save(ctx_, Profile("a", "b\0c"s));
  EXPECT_TRUE(errors::Is(err, ErrOwnerHasNul));
  EXPECT_EQ(err.message(), "custom game profile owner must not contain a NUL byte");
  EXPECT_TRUE(errors::Is(Save(ctx_, Profile("a\0b"s, "c")), ErrOwnerHasNul));
  EXPECT_TRUE(errors::Is(Get(ctx_, "a\0b"s, "c").error(), ErrOwnerHasNul));
  EXPECT_TRUE(errors::Is(Delete(ctx_, "a", "b\0"s), ErrOwnerHasNul));
  EXPECT_TRUE(errors::Is(Key("x\0"s, "y").error(), ErrOwnerHasNul));
  // Nothing was written or removed.
  EXPECT_EQ(Keys(), std::vector<std::string>{"a\0b"s});
  EXPECT_TRUE(Get(ctx_, "a", "b"));
}

TEST_F(CustomGameProfileRepoTest, MissingBucket) {
  ASSERT_FALSE(boltdb::Handle().Update([](boltdb::Tx& tx) { return tx.DeleteBucket(kBucket); }));
  EXPECT_TRUE(errors::Is(Get(ctx_, "pc", "1").error(), boltdb::ErrNotFound));
  // A missing bucket lists as empty and is no error.
  Result<std::vector<Record>> list = List(ctx_);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  EXPECT_FALSE(Delete(ctx_, "pc", "1"));
  // Save succeeds without the bucket, and the Get after it shows that the bucket exists again.
  ASSERT_FALSE(Save(ctx_, Profile("pc", "1")));
  EXPECT_TRUE(Get(ctx_, "pc", "1"));
}

TEST_F(CustomGameProfileRepoTest, UndecodableValueFailsGetAndTheWholeList) {
  ASSERT_FALSE(Save(ctx_, Profile("pc", "1")));
  PutRaw(
      "pc\0"s
      "2",
      "[oops");
  // An unknown field does not stop a record from being decoded.
  PutRaw(
      "pc\0"s
      "3",
      R"({"owner_type":"pc","owner_id":"3","unknown":true})");
  EXPECT_TRUE(Get(ctx_, "pc", "3"));
  Result<Record> bad = Get(ctx_, "pc", "2");
  ASSERT_FALSE(bad);
  EXPECT_FALSE(errors::Is(bad.error(), boltdb::ErrNotFound));
  // Keys 1 and 3 decode, yet the one bad value fails the list as a whole.
  EXPECT_FALSE(List(ctx_));
}

}  // namespace
}  // namespace lumora::records::custom_game_profile_repo
