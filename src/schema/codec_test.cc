/*
 * Checks the codec against records of the sample and annotation schemas: exact JSON text, JSON
 * reading and its refusals, form fields, binary round trips, log text, enum lookups, HTTP bindings
 * and first use from several threads. Many tests are tables whose rows hold a setter or an input
 * text with the expected result, and the loop below builds a fresh record for each row so that no
 * row depends on another. Json and FromJson serve where success is expected, while tests of
 * failures call the codec directly to see its Error or Result. An Error converts to true when
 * something failed, so EXPECT_TRUE(DecodeJson(...)) expects a refusal and EXPECT_FALSE expects
 * success.
 */
#include "schema/codec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "apis/enum.pb.h"
#include "apis/http.pb.h"
#include "codec_sample.pb.h"
#include "schema/codec_json.h"
#include "schema/testing/json.h"

namespace lumora::schema {
namespace {

using lumora::schematest::BizCode;
using lumora::schematest::Collections;
using lumora::schematest::Color;
using lumora::schematest::Credentials;
using lumora::schematest::FormRequest;
using lumora::schematest::Nested;
using lumora::schematest::RecordV1;
using lumora::schematest::RecordV2;
using lumora::schematest::Scalars;
using lumora::schematest::Tagged;
using lumora::schematest::Untouched;
using ::testing::HasSubstr;
using ::testing::Not;

using testing::FromJson;
using testing::Json;

// The expected text pins the whole record, so adding, moving or renaming a field of Scalars
// changes it. Plain text is "" while unset, but the optional maybe and the oneof members name and
// id are null, since those can tell unset from empty. An enum at 0 still prints its name, as
// "server_error" does for kind.
TEST(JsonWrite, EveryFieldInDeclarationOrderWithEmptyValues) {
  EXPECT_EQ(Json(Scalars()),
            R"({"i32":0,"i64":0,"u32":0,"u64":0,"s64":0,"f64":0,"dbl":0,"flt":0,"flag":false,)"
            R"("text":"","data":"","color":"color_unspecified","code":0,"child":null,)"
            R"("maybe":null,"kind":"server_error","name":null,"id":null})");
}

TEST(JsonWrite, Values) {
  struct Case {
    const char* name;
    std::function<void(Scalars&)> set;
    // A fragment that includes the key and the comma after the value, so a longer number that
    // merely starts with the same digits does not match. The oneof row ends in } instead because
    // id is the last field.
    std::string expected_part;
  };
  // 9007199254740993 is 2^53 + 1, which a double would round to ...992, so the row fails if a
  // 64-bit integer ever passes through one. The float 0.1f must print as 0.1 and not as its
  // widened double value 0.10000000149011612. The bytes row gives the length 3 explicitly because
  // the data holds a NUL; ff 00 01 splits into the 6-bit groups 63, 48, 0, 1, which are "/wAB".
  const Case cases[] = {
      {"int64 min", [](Scalars& s) { s.set_i64(std::numeric_limits<int64_t>::min()); },
       R"("i64":-9223372036854775808,)"},
      {"uint64 max stays a plain number",
       [](Scalars& s) { s.set_u64(std::numeric_limits<uint64_t>::max()); },
       R"("u64":18446744073709551615,)"},
      {"above 2^53 exact", [](Scalars& s) { s.set_f64(9007199254740993ULL); },
       R"("f64":9007199254740993,)"},
      {"sint64", [](Scalars& s) { s.set_s64(-7); }, R"("s64":-7,)"},
      {"double", [](Scalars& s) { s.set_dbl(0.1); }, R"("dbl":0.1,)"},
      {"double exponent", [](Scalars& s) { s.set_dbl(1e21); }, R"("dbl":1e+21,)"},
      {"float shortest", [](Scalars& s) { s.set_flt(0.1f); }, R"("flt":0.1,)"},
      {"bool", [](Scalars& s) { s.set_flag(true); }, R"("flag":true,)"},
      {"text escaped", [](Scalars& s) { s.set_text("a\"b\\c\n\x01"); },
       R"("text":"a\"b\\c\n\u0001",)"},
      {"bytes base64", [](Scalars& s) { s.set_data(std::string("\xff\x00\x01", 3)); },
       R"("data":"/wAB",)"},
      {"enum by name", [](Scalars& s) { s.set_color(lumora::schematest::RED); },
       R"("color":"red",)"},
      {"enum json_string option", [](Scalars& s) { s.set_color(lumora::schematest::DARK_BLUE); },
       R"("color":"dark.blue",)"},
      {"enum json_string option of the error package",
       [](Scalars& s) { s.set_kind(lumora::schematest::CAPTCHA_NEEDS); },
       R"("kind":"captcha.needs",)"},
      {"enum by number", [](Scalars& s) { s.set_code(lumora::schematest::DENIED); },
       R"("code":403,)"},
      {"enum by number without a name", [](Scalars& s) { s.set_code(static_cast<BizCode>(7)); },
       R"("code":7,)"},
      {"present empty child", [](Scalars& s) { s.mutable_child(); },
       R"("child":{"a":"","b":0,"key":""},)"},
      {"optional set to 0", [](Scalars& s) { s.set_maybe(0); }, R"("maybe":0,)"},
      {"oneof member", [](Scalars& s) { s.set_id(0); }, R"("name":null,"id":0})"},
  };
  for (const Case& c : cases) {
    Scalars s;
    c.set(s);
    EXPECT_THAT(Json(s), HasSubstr(c.expected_part)) << c.name;
  }
}

TEST(JsonWrite, NotFiniteNumbersFail) {
  for (double v : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    Scalars s;
    s.set_dbl(v);
    EXPECT_FALSE(EncodeJson(s).has_value()) << v;
    // A second record, so that this failure can come only from the float field and not from the
    // double set above.
    Scalars f;
    f.set_flt(static_cast<float>(v));
    EXPECT_FALSE(EncodeJson(f).has_value()) << v;
  }
}

TEST(JsonWrite, EnumNumberWithoutNameFailsTheWholeRecord) {
  struct Case {
    int number;
    const char* error;
  };
  // The casts store numbers the enum does not declare. A negative one keeps its sign in the error
  // text.
  for (const Case& c : {Case{5, "invalid value 5"}, Case{-3, "invalid value -3"}}) {
    apis::HttpRule rule;
    rule.set_get("/x");
    rule.set_auth(static_cast<apis::HttpRule::AuthMethod>(c.number));
    Result<std::string> out = EncodeJson(rule);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().message(), c.error);
  }
  // Inside a list or a map the same.
  Collections lists;
  lists.add_colors(lumora::schematest::RED);
  // The first element has a valid name, so the failure comes after part of the list could already
  // have been written; the caller must still get only the error.
  lists.add_colors(static_cast<Color>(9));
  ASSERT_FALSE(EncodeJson(lists).has_value());
  EXPECT_EQ(EncodeJson(lists).error().message(), "invalid value 9");
  Collections maps;
  (*maps.mutable_by_id())[1] = static_cast<Color>(12);
  ASSERT_FALSE(EncodeJson(maps).has_value());
  EXPECT_EQ(EncodeJson(maps).error().message(), "invalid value 12");
}

// The option records are ordinary messages to the codec. The post member prints null rather than
// "" because it can be unset, while content_type, a plain text field, prints "".
TEST(JsonWrite, AnnotationRecords) {
  apis::HttpRule rule;
  rule.set_get("/v1/games");
  rule.set_auth(apis::HttpRule::USER);
  rule.set_pagination(apis::HttpRule::PAGE_URL);
  EXPECT_EQ(Json(rule), R"({"get":"/v1/games","post":null,"auth":"user","pagination":"page_url"})");

  apis::HttpResponse response;
  response.set_status_code(302);
  response.set_body("hi");
  response.set_redirect_uri("/next");
  EXPECT_EQ(Json(response),
            R"({"status_code":302,"body":"aGk=","content_type":"","redirect_uri":"/next"})");

  apis::EnumOptions options;
  // The marshaler option concerns enums that carry it. The Marshaler enum itself is written by
  // name, hence "value" and not a number.
  options.mutable_json()->set_marshaler(apis::EnumOptions_Json::VALUE);
  EXPECT_EQ(Json(options), R"({"json":{"marshaler":"value"}})");
  // 1 has no name in this enum, and the error of the nested record must reach the caller with its
  // text unchanged.
  options.mutable_json()->set_marshaler(static_cast<apis::EnumOptions_Json::Marshaler>(1));
  EXPECT_EQ(EncodeJson(options).error().message(), "invalid value 1");
}

// Covers renamed keys, quoted numbers and omitempty. In the empty row revision is missing
// altogether, while plain_revision, quoted but without omitempty, is written as "0".
TEST(JsonWrite, FieldOptions) {
  struct Case {
    const char* name;
    std::function<void(Tagged&)> set;
    std::string expected;
  };
  // The common tail of the first two rows, a std::string so that + can join it to a literal. The
  // last row spells its tail out because omit_text appears between rule and child there.
  const std::string kRest = R"("renamedKey":"","rule":"","child":null})";
  const Case cases[] = {
      {"empty", [](Tagged&) {},
       R"({"plain_revision":"0","signed_quoted":"0","maybe":null,)" + kRest},
      {"quoted numbers",
       [](Tagged& t) {
         t.set_revision(18446744073709551615ULL);
         t.set_plain_revision(7);
         t.set_signed_quoted(-12);
       },
       R"({"revision":"18446744073709551615","plain_revision":"7","signed_quoted":"-12",)"
       R"("maybe":null,)" +
           kRest},
      {"omitempty record, map and optional present",
       [](Tagged& t) {
         t.mutable_omit_child()->set_b(1);
         (*t.mutable_omit_map())["k"] = "v";
         // An optional set to 0 does not count as empty, so omitempty keeps it and the text shows
         // "omit_maybe":0.
         t.set_omit_maybe(0);
         t.set_maybe(0);
         t.set_omit_text("x");
       },
       R"({"plain_revision":"0","signed_quoted":"0","omit_child":{"a":"","b":1,"key":""},)"
       R"("omit_map":{"k":"v"},"omit_maybe":0,"maybe":0,"renamedKey":"","rule":"",)"
       R"("omit_text":"x","child":null})"},
  };
  for (const Case& c : cases) {
    Tagged t;
    c.set(t);
    EXPECT_EQ(Json(t), c.expected) << c.name;
  }
}

// Only listed and counts carry the empty-list option, so they alone print [] and {} in a record
// without elements; the other lists and maps print null.
TEST(JsonWrite, ListsAndMaps) {
  EXPECT_EQ(Json(Collections()),
            R"({"numbers":null,"words":null,"colors":null,"items":null,"labels":null,)"
            R"("by_id":null,"listed":[],"counts":{},"ratios":null})");

  Collections c;
  c.add_numbers(-1);
  c.add_numbers(9007199254740993);
  c.add_words("x");
  c.add_colors(lumora::schematest::DARK_BLUE);
  c.add_items()->set_a("i");
  (*c.mutable_labels())["b"] = "2";
  (*c.mutable_labels())["a"] = "1";
  (*c.mutable_labels())["B"] = "3";
  (*c.mutable_by_id())[10] = lumora::schematest::RED;
  (*c.mutable_by_id())[9] = lumora::schematest::COLOR_UNSPECIFIED;
  (*c.mutable_by_id())[-1] = lumora::schematest::RED;
  c.add_listed("l");
  (*c.mutable_counts())["n"] = 1;
  c.add_ratios(0.5);
  // ECMAScript form has no padding in the exponent: 1e-7, where printf would give 1e-07.
  c.add_ratios(1e-7);
  // Map keys in byte order of their text: "-1" < "10" < "9", "B" < "a".
  EXPECT_EQ(Json(c), R"({"numbers":[-1,9007199254740993],"words":["x"],"colors":["dark.blue"],)"
                     R"("items":[{"a":"i","b":0,"key":""}],"labels":{"B":"3","a":"1","b":"2"},)"
                     R"("by_id":{"-1":"red","10":"red","9":"color_unspecified"},"listed":["l"],)"
                     R"("counts":{"n":1},"ratios":[0.5,1e-7]})");
  // Writing, reading and writing again must give the same text, which also covers map keys going
  // from integers to text and back.
  EXPECT_EQ(Json(FromJson<Collections>(Json(c))), Json(c));
}

TEST(JsonWrite, ListsAnAnswerLeavesUnset) {
  // A short form of an answer names its marked lists unset: null while empty,
  // the elements once there are any; the other lists keep their own rule.
  const google::protobuf::Descriptor* d = Collections::descriptor();
  // The inner braces fill unset_lists, the first member of JsonOptions; empty_lists keeps its
  // default false.
  lumora::schema::JsonOptions unset{{d->FindFieldByName("listed"), d->FindFieldByName("counts")}};
  Collections c;
  auto text = lumora::schema::EncodeJson(c, unset);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"({"numbers":null,"words":null,"colors":null,"items":null,"labels":null,)"
                   R"("by_id":null,"listed":null,"counts":null,"ratios":null})");
  // Naming a list only changes how it prints while empty. With one element listed prints ["l"],
  // while counts, still empty, stays null under the same options.
  c.add_listed("l");
  text = lumora::schema::EncodeJson(c, unset);
  ASSERT_TRUE(text.has_value());
  EXPECT_THAT(*text, HasSubstr(R"("listed":["l"],"counts":null,)"));

  // Only lists and maps of the record itself can be named.
  const google::protobuf::FieldDescriptor* other_type =
      Scalars::descriptor()->FindFieldByName("text");
  ASSERT_NE(other_type, nullptr);
  // other_type is a text field of Scalars, so it is neither a list nor a field of the record being
  // encoded. A null pointer must give the same error instead of being followed. The cast gives
  // both entries one type, which the braced list of the loop needs.
  for (const google::protobuf::FieldDescriptor* wrong :
       {other_type, static_cast<const google::protobuf::FieldDescriptor*>(nullptr)}) {
    auto failed = lumora::schema::EncodeJson(c, lumora::schema::JsonOptions{{wrong}});
    ASSERT_FALSE(failed.has_value());
    EXPECT_THAT(failed.error().message(), HasSubstr("an unset list must be a list or map of it"));
  }
}

// The third text leaves the keys out entirely and must behave like null. What is written depends
// on the field's option alone, not on which of the three forms was read.
TEST(JsonRead, EmptyListsReadBack) {
  // [] and null both give an empty list; a marked field writes [] again, an
  // unmarked one null.
  for (const char* text :
       {R"({"words":[],"listed":[]})", R"({"words":null,"listed":null})", R"({})"}) {
    Collections c = FromJson<Collections>(text);
    EXPECT_THAT(Json(c), HasSubstr(R"("words":null,)")) << text;
    EXPECT_THAT(Json(c), HasSubstr(R"("listed":[],)")) << text;
  }
}

TEST(JsonRead, Values) {
  Scalars s = FromJson<Scalars>(
      R"({"i32":-2147483648,"i64":-9223372036854775808,"u32":4294967295,)"
      R"("u64":18446744073709551615,"s64":9007199254740993,"f64":9007199254740993,)"
      R"("dbl":1,"flt":0.25,"flag":true,"text":"h\u00e9\ud83d\ude00","data":"aGk=",)"
      R"("color":"dark.blue","code":403,"child":{"a":"x"},"maybe":0,"kind":"captcha.needs",)"
      R"("id":5})");
  EXPECT_EQ(s.i32(), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(s.i64(), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(s.u32(), std::numeric_limits<uint32_t>::max());
  EXPECT_EQ(s.u64(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(s.s64(), 9007199254740993);
  EXPECT_EQ(s.f64(), 9007199254740993ULL);
  EXPECT_EQ(s.dbl(), 1.0);
  EXPECT_EQ(s.flt(), 0.25f);
  EXPECT_TRUE(s.flag());
  EXPECT_EQ(s.text(), "h\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(s.data(), "hi");
  EXPECT_EQ(s.color(), lumora::schematest::DARK_BLUE);
  EXPECT_EQ(s.code(), lumora::schematest::DENIED);
  EXPECT_EQ(s.child().a(), "x");
  EXPECT_EQ(s.kind(), lumora::schematest::CAPTCHA_NEEDS);
  // The text held "maybe":0, and an explicit 0 must set the optional rather than leave it unset.
  EXPECT_TRUE(s.has_maybe());
  EXPECT_EQ(s.choice_case(), Scalars::kId);
  EXPECT_EQ(s.id(), 5);

  // plain_revision is missing here, which is no error even though a value for it would have to be
  // quoted.
  Tagged t = FromJson<Tagged>(
      R"({"revision":"18446744073709551615","signed_quoted":"-5","renamedKey":"r"})");
  EXPECT_EQ(t.revision(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(t.signed_quoted(), -5);
  EXPECT_EQ(t.renamed(), "r");
}

TEST(JsonRead, KeysNullsAndUnknownKeys) {
  Scalars s = FromJson<Scalars>(R"({"I64":5,"TEXT":"t","unknown":{"deep":[1,2]},"maybe":null,)"
                                R"("child":null,"name":null})");
  EXPECT_EQ(s.i64(), 5);
  EXPECT_EQ(s.text(), "t");
  EXPECT_FALSE(s.has_maybe());
  EXPECT_FALSE(s.has_child());
  // A null for a oneof member must not select that member, so the choice stays unset.
  EXPECT_EQ(s.choice_case(), Scalars::CHOICE_NOT_SET);
  // The unknown key is gone when the record is written again.
  EXPECT_THAT(Json(s), Not(HasSubstr("unknown")));
  // The whole text null reads as an empty record.
  EXPECT_EQ(Json(FromJson<Scalars>("null")), Json(Scalars()));
}

// Enum names are matched exactly although keys ignore ASCII case: "USER" gives 0 where "user"
// gives 1. Unknown text is accepted as 0, but a value of the wrong JSON type is an error.
TEST(JsonRead, Enums) {
  struct Case {
    const char* json;
    bool ok;
    int auth;
  };
  const Case cases[] = {
      {R"({"auth":"user"})", true, 1},    {R"({"auth":"USER"})", true, 0},
      {R"({"auth":"nobody"})", true, 0},  {R"({"auth":null})", true, 0},
      {R"({"auth":1})", false, 0},        {R"({"auth":true})", false, 0},
      {R"({"auth":["user"]})", false, 0},
  };
  for (const Case& c : cases) {
    apis::HttpRule rule;
    // Starts from a value other than 0, so the rows that expect 0 also show that decoding clears
    // the old content first.
    rule.set_auth(apis::HttpRule::USER);
    Error err = DecodeJson(c.json, &rule);
    EXPECT_EQ(!err, c.ok) << c.json << ": " << err.message();
    // After an error the content of the record is unspecified, so it is compared only on success.
    if (c.ok) {
      EXPECT_EQ(rule.auth(), c.auth) << c.json;
    }
  }
  // An enum written by number takes numbers in range only.
  EXPECT_EQ(FromJson<Scalars>(R"({"code":403})").code(), lumora::schematest::DENIED);
  EXPECT_EQ(FromJson<Scalars>(R"({"code":-7})").code(), -7);
  // One record can serve all three failing calls because each decoding clears it first.
  Scalars s;
  EXPECT_TRUE(DecodeJson(R"({"code":"denied"})", &s));
  // 2147483648 is 2^31, one above the largest 32-bit signed number.
  EXPECT_TRUE(DecodeJson(R"({"code":2147483648})", &s));
  EXPECT_TRUE(DecodeJson(R"({"code":1.5})", &s));
}

TEST(JsonRead, WrongValuesFail) {
  // Integer rows go one step past a range (2^64, 2^63, -2^63 - 1, 2^31) or use a form that is
  // refused even for a whole value, such as 1.0 and 1e3. "aGk" is "hi" without its padding, 1e300
  // fits a double but not a float, and the last two rows hold a lone surrogate and a byte that is
  // not UTF-8.
  const char* cases[] = {
      R"({"u64":18446744073709551616})",  // above 2^64-1
      R"({"i64":9223372036854775808})",
      R"({"i64":-9223372036854775809})",
      R"({"i32":2147483648})",
      R"({"u32":-1})",
      R"({"u64":-1})",
      R"({"i64":1.5})",
      R"({"i64":1e3})",
      R"({"i64":1.0})",
      R"({"i64":"5"})",  // a string where a number is required
      R"({"flag":1})",
      R"({"text":5})",
      R"({"data":"!!!!"})",
      R"({"data":"aGk"})",
      R"({"dbl":"1"})",
      R"({"flt":1e300})",
      R"({"child":5})",
      R"({"child":[]})",
      R"({"maybe":"1"})",
      "[]",
      "5",
      "{",
      R"({"text":"\ud800"})",
      "{\"text\":\"\xff\"}",
  };
  for (const char* text : cases) {
    Scalars s;
    EXPECT_TRUE(DecodeJson(text, &s)) << text;
  }
  // Quoted numbers are digits only: no plus sign, space, fraction or empty text, and a minus only
  // once and only for signed fields. 18446744073709551616 is 2^64, one too many for uint64.
  const char* tagged_cases[] = {
      R"({"plain_revision":5})",  // a bare number where a quoted one is required
      R"({"plain_revision":"-1"})",  R"({"plain_revision":"+1"})",
      R"({"plain_revision":""})",    R"({"plain_revision":" 1"})",
      R"({"plain_revision":"1.0"})", R"({"plain_revision":"18446744073709551616"})",
      R"({"signed_quoted":"--1"})",
  };
  for (const char* text : tagged_cases) {
    Tagged t;
    EXPECT_TRUE(DecodeJson(text, &t)) << text;
  }
  // Covers the wrong kind of container, a single bad element that fails the whole list, a map key
  // that is not a number, and a number where the map's enum is read by name.
  const char* collection_cases[] = {
      R"({"numbers":{}})",        R"({"numbers":[1,"2"]})", R"({"labels":[]})",
      R"({"by_id":{"x":"red"}})", R"({"by_id":{"1":1}})",   R"({"items":[1]})",
  };
  for (const char* text : collection_cases) {
    Collections c;
    EXPECT_TRUE(DecodeJson(text, &c)) << text;
  }
}

TEST(JsonRead, ListsAndMaps) {
  Collections c = FromJson<Collections>(
      R"({"numbers":[1,null,3],"colors":["red","RED",null],"items":[null,{"b":2}],)"
      R"("by_id":{"-5":"red","18":null},"labels":{"k":"v"}})");
  // A null element keeps its place as the empty value of its type, so [1,null,3] has three
  // elements and later indexes do not shift.
  EXPECT_THAT(c.numbers(), ::testing::ElementsAre(1, 0, 3));
  EXPECT_THAT(c.colors(), ::testing::ElementsAre(lumora::schematest::RED, 0, 0));
  ASSERT_EQ(c.items_size(), 2);
  EXPECT_EQ(c.items(1).b(), 2);
  EXPECT_EQ(c.by_id().at(-5), lumora::schematest::RED);
  // The null value still creates the entry for key 18, holding the enum's 0.
  EXPECT_EQ(c.by_id().at(18), lumora::schematest::COLOR_UNSPECIFIED);
  EXPECT_EQ(c.labels().at("k"), "v");
}

TEST(JsonRead, NestingLimit) {
  // Builds depth objects inside each other around a null: nested(2) is {"next":{"next":null}}.
  auto nested = [](int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += R"({"next":)";
    text += "null";
    for (int i = 0; i < depth; ++i) text += "}";
    return text;
  };
  Nested n;
  // 90 levels must pass and 150 must fail; the exact limit between them is left open here.
  EXPECT_FALSE(DecodeJson(nested(90), &n));
  EXPECT_TRUE(DecodeJson(nested(150), &n));
  // Input this deep must come back as an error and not use up the stack.
  EXPECT_TRUE(DecodeJson(std::string(100000, '[') + std::string(100000, ']'), &n));
}

TEST(JsonValue, EmbeddedRecords) {
  const auto envelope = nlohmann::json::parse(R"({"code":0,"data":{"u64":18446744073709551615}})");
  Scalars s;
  ASSERT_FALSE(DecodeJsonValue(envelope["data"], &s));
  EXPECT_EQ(s.u64(), std::numeric_limits<uint64_t>::max());

  Result<nlohmann::ordered_json> value = EncodeJsonValue(s);
  ASSERT_TRUE(value.has_value());
  // An ordered_json keeps insertion order, so code is printed before data and the record's keys
  // stay in the record's order.
  nlohmann::ordered_json reply = {{"code", 0}, {"data", *value}};
  // The first 50 characters end after two digits of u64. That is enough to tell an integer from a
  // double, which would print as 1.8446744073709552e+19 and so differ at the second digit.
  EXPECT_EQ(reply.dump().substr(0, 50), R"({"code":0,"data":{"i32":0,"i64":0,"u32":0,"u64":18)");
}

TEST(Form, Fields) {
  struct Case {
    const char* name;
    std::function<void(FormRequest&)> set;
    // In the order FormFields returns them. The comparison covers order and count, so a field that
    // should have been left out fails the row. Upper case sorts first in byte order, hence
    // "Hashes" before "app_id".
    std::vector<FormField> expected;
  };
  // enabled appears in each row because its default option is "true": leaving it out would not say
  // false. Form text differs from JSON in places: 1e21 is written out in digits and revision has
  // no quotes. A nested record follows the JSON rules, so filter shows its empty fields, while the
  // squashed one follows the form rules and drops its empty key. A list holding just "" joins to
  // empty text and is left out.
  const Case cases[] = {
      {"empty: only the bool with default true", [](FormRequest&) {}, {{"enabled", "false"}}},
      {"bools",
       [](FormRequest& r) {
         r.set_enabled(true);
         r.set_verbose(true);
       },
       {{"enabled", "true"}, {"verbose", "true"}}},
      {"form name overrides the key, keys ascending",
       [](FormRequest& r) {
         r.add_hashes("h1");
         r.add_hashes("h2");
         r.set_app_id(18446744073709551615ULL);
       },
       {{"Hashes", "h1,h2"}, {"app_id", "18446744073709551615"}, {"enabled", "false"}}},
      {"repeated numbers joined",
       [](FormRequest& r) {
         for (int i : {1, 2, 3}) r.add_ids(i);
       },
       {{"enabled", "false"}, {"ids", "1,2,3"}}},
      {"list whose text is empty is left out",
       [](FormRequest& r) { r.add_hashes(""); },
       {{"enabled", "false"}}},
      {"enum as number",
       [](FormRequest& r) { r.set_color(lumora::schematest::DARK_BLUE); },
       {{"color", "2"}, {"enabled", "false"}}},
      {"double plain decimal",
       [](FormRequest& r) { r.set_ratio(1e21); },
       {{"enabled", "false"}, {"ratio", "1000000000000000000000"}}},
      {"small double plain decimal",
       [](FormRequest& r) { r.set_ratio(1.5e-7); },
       {{"enabled", "false"}, {"ratio", "0.00000015"}}},
      {"nested record and map as JSON",
       [](FormRequest& r) {
         r.mutable_filter()->set_a("x");
         (*r.mutable_labels())["z"] = "1";
         (*r.mutable_labels())["a"] = "2";
       },
       {{"enabled", "false"},
        {"filter", R"({"a":"x","b":0,"key":""})"},
        {"labels", R"({"a":"2","z":"1"})"}}},
      {"squashed record gives its own fields",
       [](FormRequest& r) {
         r.mutable_squashed()->set_a("q");
         r.mutable_squashed()->set_b(2);
       },
       {{"a", "q"}, {"b", "2"}, {"enabled", "false"}}},
      {"optional set to 0 is sent",
       [](FormRequest& r) { r.set_page(0); },
       {{"enabled", "false"}, {"page", "0"}}},
      {"bytes as base64, quoted-in-JSON numbers plain",
       [](FormRequest& r) {
         r.set_blob("hi");
         r.set_revision(5);
       },
       {{"blob", "aGk="}, {"enabled", "false"}, {"revision", "5"}}},
  };
  for (const Case& c : cases) {
    FormRequest r;
    c.set(r);
    Result<std::vector<FormField>> fields = FormFields(r);
    ASSERT_TRUE(fields.has_value()) << c.name;
    EXPECT_EQ(*fields, c.expected) << c.name;
  }
}

TEST(Form, EncodedQuery) {
  FormRequest r;
  r.set_query("a b&c=d/é");
  for (int i : {1, 2, 3}) r.add_ids(i);
  r.add_hashes("x");
  r.set_color(lumora::schematest::RED);
  Result<std::string> form = EncodeForm(r);
  ASSERT_TRUE(form.has_value());
  // The commas that join ids are escaped too (%2C), a space becomes +, and é becomes its two UTF-8
  // bytes %C3%A9.
  EXPECT_EQ(*form, "Hashes=x&color=1&enabled=false&ids=1%2C2%2C3&query=a+b%26c%3Dd%2F%C3%A9");

  FormRequest bad;
  bad.set_ratio(std::nan(""));
  EXPECT_FALSE(EncodeForm(bad).has_value());
}

// RecordV1 stands for a reader that knows only name. It must pass on what RecordV2 added, even
// after changing the field it does know.
TEST(Binary, UnknownFieldsSurviveARoundTrip) {
  RecordV2 v2;
  v2.set_name("old");
  v2.set_added(-42);
  v2.add_tags("a");
  v2.add_tags("b");
  v2.mutable_extra()->set_a("deep");

  RecordV1 v1;
  ASSERT_FALSE(DecodeBinary(EncodeBinary(v2), &v1));
  EXPECT_EQ(v1.name(), "old");
  v1.set_name("new");
  // JSON has no place for them; the log text names their numbers only.
  EXPECT_EQ(Json(v1), R"({"name":"new"})");
  // Two tags were set, but they share one field number, so the list has three numbers for added,
  // tags and extra.
  EXPECT_EQ(LogText(v1), R"(name: "new" unknown_fields: [2, 3, 4])");

  RecordV2 back;
  ASSERT_FALSE(DecodeBinary(EncodeBinary(v1), &back));
  EXPECT_EQ(back.name(), "new");
  EXPECT_EQ(back.added(), -42);
  EXPECT_THAT(back.tags(), ::testing::ElementsAre("a", "b"));
  EXPECT_EQ(back.extra().a(), "deep");
}

TEST(Binary, InvalidDataFails) {
  Scalars s;
  s.set_i64(5);
  // 0a announces field 1 with a length, 05 promises five bytes and only two follow. The literal is
  // split because "\x05ab" would be read as one long hex escape.
  EXPECT_TRUE(DecodeBinary(std::string("\x0a\x05"
                                       "ab",
                                       4),
                           &s));  // truncated
  // The 5 set above is gone although decoding failed: the old content is not kept on an error.
  EXPECT_EQ(s.i64(), 0);
  // 52 is field 10 with a length (10 * 8 + 2), 01 the length and ff the single byte.
  EXPECT_TRUE(DecodeBinary(std::string("\x52\x01\xff", 3), &s));  // string that is not UTF-8
}

// Masking applies at any depth shown here: in the record, in a nested record and in a list of
// records. A marked list gives one <redacted> for all of its elements, so its size does not show
// either.
TEST(LogText, MasksSecrets) {
  Credentials c;
  c.set_user("ann");
  c.set_access_token("tok-SECRET-1");
  c.set_content_key(std::string(32, '\x7f'));
  c.add_refresh_tokens("SECRET-2");
  c.mutable_inner()->set_a("visible");
  c.mutable_inner()->set_key("SECRET-3");
  c.add_inners()->set_key("SECRET-4");
  const std::string text = LogText(c);
  EXPECT_EQ(text, R"(user: "ann" access_token: <redacted> content_key: <redacted> )"
                  R"(refresh_tokens: <redacted> inner { a: "visible" key: <redacted> } )"
                  R"(inners [{ key: <redacted> }])");
  // Holds whatever the layout of the line, should the exact text above be changed. The content key
  // has no such marker in it, so only the exact comparison covers that field.
  EXPECT_THAT(text, Not(HasSubstr("SECRET")));
  EXPECT_EQ(LogText(Credentials()), "");
}

// "user" is the JSON name and "USER" the value name of the same number, and only the first is
// found by EnumFromJsonName. A number without a name is an error for the JSON name but plain
// digits from EnumValueName.
TEST(Enums, Lookups) {
  const auto* auth = apis::HttpRule::AuthMethod_descriptor();
  EXPECT_EQ(EnumJsonName(*auth, 1).value(), "user");
  EXPECT_EQ(EnumJsonName(*auth, 5).error().message(), "invalid value 5");
  EXPECT_EQ(EnumFromJsonName(*auth, "user"), 1);
  EXPECT_EQ(EnumFromJsonName(*auth, "USER"), 0);
  EXPECT_EQ(EnumValueName(*auth, 1), "USER");
  EXPECT_EQ(EnumValueName(*auth, 5), "5");
  EXPECT_FALSE(EnumWrittenByNumber(*auth));
  EXPECT_TRUE(EnumWrittenByNumber(*lumora::schematest::BizCode_descriptor()));
}

TEST(Http, MethodBindings) {
  const auto* service =
      lumora::schematest::Scalars::descriptor()->file()->FindServiceByName("SampleService");
  ASSERT_NE(service, nullptr);
  // The parentheses around HttpBinding{...} are needed: the macro would otherwise split its
  // arguments at the commas inside the braces.
  EXPECT_EQ(HttpBindingOf(*service->FindMethodByName("Fetch")),
            (HttpBinding{"Fetch", "GET", "/v1/fetch"}));
  EXPECT_EQ(HttpBindingOf(*service->FindMethodByName("Store")),
            (HttpBinding{"Store", "POST", "/v1/store"}));
  EXPECT_EQ(HttpBindingOf(*service->FindMethodByName("Bare")), std::nullopt);
}

// The codec builds its tables for a type on first use. Untouched appears in no other test here, so
// the threads below are the first in this file to use it and may meet while the tables are built.
TEST(Concurrency, FirstUseFromManyThreads) {
  Untouched record;
  record.set_color(lumora::schematest::DARK_BLUE);
  (*record.mutable_children())["a"].mutable_inner()->set_b(1);
  // Written out by hand: producing it with Json(record) would build the tables before the threads
  // start.
  const std::string expected =
      R"({"color":"dark.blue","inner":null,"children":{"a":{"color":"color_unspecified",)"
      R"("inner":{"a":"","b":1,"key":""},"children":null}}})";
  // Sized before the threads start, so each thread writes its own element without a lock and the
  // vector never reallocates.
  std::vector<std::string> results(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < results.size(); ++i) {
    // i is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] {
      Untouched copy;
      // A failed decoding leaves the result empty and a failed encoding gives "<error>"; neither
      // equals the expected text, so both show up in the check after the join.
      if (!DecodeJson(expected, &copy)) results[i] = EncodeJson(copy).value_or("<error>");
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& result : results) EXPECT_EQ(result, expected);
  // Encoded only after the threads have finished, for the same reason; it confirms that the
  // hand-written text matches a record built through setters.
  EXPECT_EQ(Json(record), expected);
}

}  // namespace
}  // namespace lumora::schema
