/*
 * Checks that bad JSON comes back as an error and that a member is read only into a fitting type.
 * The tests run from the text inwards: malformed and very large input, then nesting around the
 * limit, then a matrix of member types against the four readers. Outputs start with known values,
 * so a read that should leave them alone can be told from one that writes.
 */
#include "core/jsonread/jsonread.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace lumora::core::jsonread {
namespace {

using nlohmann::json;

TEST(JsonRead, ParseNeverThrowsAndNamesTheParsersFault) {
  // Covers empty and cut-off texts, a misspelt literal, an invalid UTF-8 byte in an unclosed
  // string, and text after a complete value.
  for (const std::string text : {"", "{", "{\"a\":", "[1,", "nul", "\"\xff", "{\"a\":1}x"}) {
    Result<json> got = Parse(text);
    ASSERT_FALSE(got) << text;
    EXPECT_NE(got.error().message().find("parse_error"), std::string::npos)
        << got.error().message();
  }
  // About 10 MB in a single string at depth 1: length alone must not trip the nesting limit.
  const std::string huge = "{\"a\":\"" + std::string(10 << 20, 'x') + "\"}";
  Result<json> big = Parse(huge);
  ASSERT_TRUE(big);
  std::string out;
  // An Error converts to true when it holds a failure, so EXPECT_FALSE here means that the read
  // succeeded.
  EXPECT_FALSE(String(*big, "a", out));
  EXPECT_EQ(out.size(), std::size_t{10} << 20);
}

// Nesting beyond the limit is refused before the parser builds a value whose
// copy or text form would recurse past the stack; up to the limit, both work.
TEST(JsonRead, NestingIsBoundedBeforeAValueIsBuilt) {
  auto nested = [](int depth, char open, char close) {
    return std::string(static_cast<std::size_t>(depth), open) +
           std::string(static_cast<std::size_t>(depth), close);
  };
  Result<json> deepest = Parse(nested(kMaxDepth, '[', ']'));
  ASSERT_TRUE(deepest);
  const json copy = *deepest;
  // The compact form has one character per bracket, so 512 levels give 1024 characters.
  EXPECT_EQ(copy.dump().size(), static_cast<std::size_t>(2 * kMaxDepth));
  // Starts one level past the limit. The last text has no closing brackets, so getting the depth
  // message and not a parse error shows that the scan runs first.
  for (const std::string& text :
       {nested(kMaxDepth + 1, '[', ']'), nested(1 << 20, '[', ']'),
        "{\"a\":" + nested(200000, '[', ']') + "}", std::string(1 << 20, '{')}) {
    Result<json> got = Parse(text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "exceeded max depth of 512 nested arrays or objects");
  }
  // Brackets inside strings are text, not nesting.
  const std::string in_text = "[\"" + nested(20000, '[', '{') + "\\\"\"]";
  // The string holds 40000 opening brackets and an escaped quote; the only real level is the outer
  // array.
  EXPECT_TRUE(DepthWithin(in_text));
  EXPECT_TRUE(Parse(in_text));
}

TEST(JsonRead, EachMemberIsTakenOnlyWithItsOwnType) {
  const json doc = json::parse(R"({"s":"t","b":true,"i":-3,"u":7,"big":18446744073709551615,
                                   "f":1.5,"n":null,"o":{},"a":[]})");
  // Each flag tells whether that reader must succeed on the key. The number 7 fits both integer
  // readers, -3 only the signed one, and 18446744073709551615 only the unsigned one.
  struct Case {
    const char* key;
    bool string_ok, bool_ok, int_ok, uint_ok;
  };
  // missing: every read succeeds and leaves the value alone.
  const Case cases[] = {
      {"s", true, false, false, false},   {"b", false, true, false, false},
      {"i", false, false, true, false},   {"u", false, false, true, true},
      {"big", false, false, false, true}, {"f", false, false, false, false},
      {"n", false, false, false, false},  {"o", false, false, false, false},
      {"a", false, false, false, false},  {"missing", true, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    std::string s = "keep";
    bool b = false;
    std::int64_t i = 11;
    std::uint64_t u = 12;
    EXPECT_EQ(!String(doc, c.key, s), c.string_ok);
    EXPECT_EQ(!Bool(doc, c.key, b), c.bool_ok);
    EXPECT_EQ(!Int64(doc, c.key, i), c.int_ok);
    EXPECT_EQ(!Uint64(doc, c.key, u), c.uint_ok);
    // A missing member also counts as success, so only the untouched starting values show that
    // nothing was written.
    if (std::string(c.key) == "missing") {
      EXPECT_EQ(s, "keep");
      EXPECT_FALSE(b);
      EXPECT_EQ(i, 11);
      EXPECT_EQ(u, 12u);
    }
  }
  bool flag = false;
  Error err = Bool(doc, "n", flag);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "key \"n\": want boolean, got null");

  // Null as absent, where the caller reads it so.
  std::string s = "keep";
  EXPECT_FALSE(String(doc, "n", s, Null::kAbsent));
  EXPECT_EQ(s, "keep");
  // Not an object: no members.
  EXPECT_FALSE(String(json::array(), "s", s));
  // A JSON string as the container is no object either, so the lookup finds nothing and reports no
  // error.
  EXPECT_FALSE(String(json("text"), "s", s));
}

}  // namespace
}  // namespace lumora::core::jsonread
