/*
 * Checks the bucket helpers against a real database in a temporary directory, and the JSON helpers
 * on plain text without a database. The database tests begin with no "kvrecord_test" bucket, so
 * they see the missing-bucket behaviour first and then fill the bucket. The codec and field tests
 * drive DecodeObject with small fill callbacks built on Read, and compare only the start of most
 * failure texts, because the rest is the JSON library's own wording.
 */
#include "records/kvrecord/kvrecord.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/boltdb/boltdb.h"
#include "testing/db_fixture/db_fixture.h"

namespace lumora::records::kvrecord {
namespace {

namespace boltdb = core::boltdb;

class KvRecordTest : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running against a database that did not open.
  void SetUp() override {
    ASSERT_FALSE(dir_.Path().empty());
    ASSERT_FALSE(boltdb::InitDatabase(db_, dir_.DbPath()));
  }
  void TearDown() override { (void)db_.Close(); }

  // Declared before db_, so it is destroyed after it and the directory outlives the database
  // object.
  db_fixture::TempDir dir_{"lumora-kvrecord"};
  boltdb::Db db_;
};

// The same missing bucket is an error for Get but an empty success for ForEachValue.
TEST_F(KvRecordTest, MissingBucketHasNoValues) {
  Result<std::string> got = Get(db_, "kvrecord_test", "a");
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), boltdb::ErrNotFound));
  int calls = 0;
  EXPECT_FALSE(ForEachValue(db_, "kvrecord_test", [&](std::string_view) -> Error {
    ++calls;
    return nullptr;
  }));
  EXPECT_EQ(calls, 0);
}

TEST_F(KvRecordTest, ValuesInKeyOrderWithoutNestedBuckets) {
  ASSERT_FALSE(db_.Update([](boltdb::Tx& tx) -> Error {
    ASSIGN_OR_RETURN(boltdb::Bucket b, tx.CreateBucketIfNotExists("kvrecord_test"));
    // Written as "b" then "a", so the expected {"1", "2"} can only come from key order, not from
    // write order. The nested bucket "n" holds a "9" that must not show up.
    RETURN_IF_ERROR(b.Put("b", "2"));
    RETURN_IF_ERROR(b.Put("a", "1"));
    ASSIGN_OR_RETURN(boltdb::Bucket nested, b.CreateBucketIfNotExists("n"));
    return nested.Put("x", "9");
  }));
  Result<std::string> got = Get(db_, "kvrecord_test", "a");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "1");
  Result<std::string> absent = Get(db_, "kvrecord_test", "c");
  ASSERT_FALSE(absent);
  EXPECT_TRUE(errors::Is(absent.error(), boltdb::ErrNotFound));

  std::vector<std::string> values;
  EXPECT_FALSE(ForEachValue(db_, "kvrecord_test", [&](std::string_view v) -> Error {
    values.emplace_back(v);
    return nullptr;
  }));
  EXPECT_EQ(values, (std::vector<std::string>{"1", "2"}));

  // Two values are stored, yet the callback runs once: its error ends the walk and comes back to
  // the caller.
  const Error stop = errors::New("stop");
  int calls = 0;
  Error err = ForEachValue(db_, "kvrecord_test", [&](std::string_view) -> Error {
    ++calls;
    return stop;
  });
  EXPECT_EQ(err.message(), "stop");
  EXPECT_EQ(calls, 1);
}

TEST_F(KvRecordTest, DecodeAllStopsAtTheFirstBadValue) {
  // Decodes a value to its length, so "x" gives 1 and "yyy" gives 3; only the text "bad" fails.
  auto decode = [](std::string_view v) -> Result<int> {
    if (v == "bad") return Fail(errors::New("bad value"));
    return static_cast<int>(v.size());
  };
  Result<std::vector<int>> none = DecodeAll<int>(db_, "kvrecord_test", decode);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  ASSERT_FALSE(db_.Update([](boltdb::Tx& tx) -> Error {
    ASSIGN_OR_RETURN(boltdb::Bucket b, tx.CreateBucketIfNotExists("kvrecord_test"));
    RETURN_IF_ERROR(b.Put("a", "x"));
    return b.Put("b", "yyy");
  }));
  Result<std::vector<int>> sizes = DecodeAll<int>(db_, "kvrecord_test", decode);
  ASSERT_TRUE(sizes);
  EXPECT_EQ(*sizes, (std::vector<int>{1, 3}));
  ASSERT_FALSE(db_.Update([](boltdb::Tx& tx) -> Error {
    ASSIGN_OR_RETURN(boltdb::Bucket b, tx.GetBucket("kvrecord_test"));
    // Key "c" sorts after the two good values, so they are already decoded when this one fails.
    // The result must be the error alone, not the partial list.
    return b.Put("c", "bad");
  }));
  Result<std::vector<int>> failed = DecodeAll<int>(db_, "kvrecord_test", decode);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "bad value");
}

TEST_F(KvRecordTest, WritesMakeTheBucketUnlessItMustExist) {
  // This has to run before PutAll, which creates the bucket and so makes the later kExisting write
  // succeed.
  EXPECT_TRUE(errors::Is(Put(db_, "kvrecord_test", "a", "1", BucketMode::kExisting),
                         boltdb::ErrBucketNotFound));
  ASSERT_FALSE(PutAll(db_, "kvrecord_test", {{"b", "2"}, {"a", "1"}}));
  ASSERT_FALSE(Put(db_, "kvrecord_test", "c", "3", BucketMode::kExisting));
  ASSERT_FALSE(Delete(db_, "kvrecord_test", "b"));
  // This bucket was never made and holds no such key; Delete creates it and reports no error.
  ASSERT_FALSE(Delete(db_, "kvrecord_other", "b"));
  std::vector<std::string> values;
  EXPECT_FALSE(ForEachValue(db_, "kvrecord_test", [&](std::string_view v) -> Error {
    values.emplace_back(v);
    return nullptr;
  }));
  EXPECT_EQ(values, (std::vector<std::string>{"1", "3"}));

  // Refuses the stored "3", so Find reaches nullopt in two ways below: key "b" was deleted, while
  // key "c" exists but does not decode.
  auto decode = [](std::string_view v) -> Result<int> {
    if (v == "3") return Fail(errors::New("bad value"));
    return static_cast<int>(v.size());
  };
  EXPECT_EQ(Find<int>(db_, "kvrecord_test", "a", decode), std::optional<int>(1));
  EXPECT_EQ(Find<int>(db_, "kvrecord_test", "b", decode), std::nullopt);
  EXPECT_EQ(Find<int>(db_, "kvrecord_test", "c", decode), std::nullopt);
}

TEST(KvRecordCodecTest, FailureTextsNameTheRecord) {
  struct Rec {
    int n = 0;
  };
  auto fill = [](const nlohmann::ordered_json& j, Rec& r) -> Error {
    Read(j, "n", &r.n);
    if (r.n < 0) return errors::New("negative");
    return nullptr;
  };
  Result<Rec> ok = DecodeObject<Rec>(R"({"n":4})", "test record", fill);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->n, 4);
  struct Case {
    const char* text;
    const char* prefix;
  };
  // The four cases fail at different stages: "[1]" parses but is no object, "{" does not parse,
  // "x" is the wrong type for an int, and -1 fits an int but is refused by fill. Errors that fill
  // returns get no "decode" prefix, only exceptions do, hence the bare "negative".
  for (const Case& c :
       {Case{"[1]", "decode test record: not a JSON object"}, Case{"{", "decode test record: "},
        Case{R"({"n":"x"})", "decode test record: "}, Case{R"({"n":-1})", "negative"}}) {
    Result<Rec> bad = DecodeObject<Rec>(c.text, "test record", fill);
    ASSERT_FALSE(bad) << c.text;
    // A search from the end limited to position 0 can match only at the start, so 0 means the
    // message begins with the prefix.
    EXPECT_EQ(bad.error().message().rfind(c.prefix, 0), 0u) << bad.error().message();
  }
  nlohmann::ordered_json j;
  // The byte 0xff never occurs in valid UTF-8, so dumping the object throws and Encode turns that
  // into an error.
  j["s"] = std::string("\xff");
  Result<std::string> enc = Encode(j, "test record");
  ASSERT_FALSE(enc);
  EXPECT_EQ(enc.error().message().rfind("encode test record: ", 0), 0u);
  j["s"] = "fine";
  EXPECT_EQ(Encode(j, "test record").value(), R"({"s":"fine"})");
}

TEST(KvRecordReadTest, MissingAndNullKeepTheZeroValue) {
  const auto j = nlohmann::ordered_json::parse(R"({"n":3,"s":null})");
  // The 7 and the "keep" show that Read does not touch its target for a missing key or a null;
  // zero values remain only because records start out with them.
  int n = 0, missing = 7;
  std::string s = "keep";
  Read(j, "n", &n);
  Read(j, "s", &s);
  Read(j, "m", &missing);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(s, "keep");
  EXPECT_EQ(missing, 7);
}

// A record read back from the database may hold anything: each field takes
// only a value of its own type, and a number only when it fits exactly;
// anything else fails the decode (the record reads as undecodable), never the
// caller.
TEST(KvRecordReadTest, EachFieldTakesOnlyAValueThatFitsIt) {
  struct Rec {
    std::int64_t when = 0;
    std::uint32_t count = 0;
    bool flag = false;
    std::string name;
  };
  auto fill = [](const nlohmann::ordered_json& j, Rec& r) -> Error {
    Read(j, "when", &r.when);
    Read(j, "count", &r.count);
    Read(j, "flag", &r.flag);
    Read(j, "name", &r.name);
    return nullptr;
  };
  struct Case {
    std::string text;
    bool decodes;
  };
  // The numbers sit on the limits: 4294967295 is the largest 32-bit unsigned value and 4294967296
  // is one too many, while 18446744073709551615 fits 64 unsigned bits but not the signed "when".
  // The number 1 is refused for "flag" because booleans skip the integer branch and the library
  // does not convert numbers to bool. The last case is a name of 10 << 20 = 10485760 characters,
  // which must still decode.
  const std::vector<Case> cases = {
      {R"({"when":-5,"count":4294967295,"flag":true,"name":"x"})", true},
      {R"({"when":null,"count":null,"flag":null,"name":null})", true},
      {"{}", true},
      {R"({"name":"x")", false},  // truncated
      {R"({"name":7})", false},
      {R"({"flag":"true"})", false},
      {R"({"flag":1})", false},
      {R"({"when":"5"})", false},
      {R"({"when":1.5})", false},
      {R"({"when":18446744073709551615})", false},
      {R"({"count":-1})", false},
      {R"({"count":4294967296})", false},
      {R"({"count":[]})", false},
      {R"({"name":")" + std::string(10 << 20, 'n') + R"("})", true},
  };
  for (const Case& c : cases) {
    // Cut to 60 characters so that the huge last case does not flood the output.
    SCOPED_TRACE(c.text.substr(0, 60));
    Result<Rec> got = DecodeObject<Rec>(c.text, "test record", fill);
    EXPECT_EQ(got.has_value(), c.decodes);
    if (!got) {
      EXPECT_EQ(got.error().message().rfind("decode test record: ", 0), 0u)
          << got.error().message();
    }
  }
}

}  // namespace
}  // namespace lumora::records::kvrecord
