#include "core/textx/textx.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace lumora::core::textx {
namespace {

TEST(TextxTrim, EachSetTrimsOnlyItsOwnBytes) {
  struct Case {
    std::string_view in, space, blanks, right;
  };
  const Case cases[] = {
      {" \t a b \r\n", "a b", "a b", " \t a b"},
      {"\v\fx\f\v", "x", "\v\fx\f\v", "\v\fx"},
      {"", "", "", ""},
      {" \n\t ", "", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.space) << c.in;
    EXPECT_EQ(TrimmedSpace(c.in), std::string(c.space)) << c.in;
    EXPECT_EQ(TrimmedBlanks(c.in), std::string(c.blanks)) << c.in;
    EXPECT_EQ(TrimRightSpace(c.in), c.right) << c.in;
  }
  EXPECT_EQ(TrimAny("\t x y \n", " \t"), "x y \n");
  EXPECT_EQ(TrimRightAny("a b\n \n", "\n "), "a b");
  EXPECT_EQ(TrimLeftAny(" \t\na b \t", " \t"), "\na b \t");
}

TEST(TextxTrim, UnicodeSpaceAtBothEndsOfValidUTF8Only) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {" \t\v\fa b\r\n", "a b"},
      // U+00A0, U+3000 and U+2028 before, U+0085, U+200A and U+205F after.
      {"\xC2\xA0\xE3\x80\x80\xE2\x80\xA8x\xC2\x85\xE2\x80\x8A\xE2\x81\x9F", "x"},
      // U+200B is no space; a lone continuation byte and an overlong U+0020 stay.
      {"\xE2\x80\x8Bx ", "\xE2\x80\x8Bx"},
      {"\xA0x\xC0\xA0", "\xA0x\xC0\xA0"},
      // A broken sequence ends the trim of its end.
      {" \xE2\x80 x", "\xE2\x80 x"},
      {"\xE1\x9A\x80", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(TrimUnicodeSpace(c.in), c.out) << c.in;
}

TEST(TextxBase64, StandardPaddedAndStrictWhenRead) {
  struct Case {
    std::string_view data, text;
  };
  const Case cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xFB\xFF", "+/8="},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base64Encode(c.data), c.text) << c.data;
    EXPECT_EQ(Base64Decode(c.text), std::string(c.data)) << c.text;
  }
  for (std::string_view bad : {"Zg", "Zg=", "Z===", "Zg==Zg==", "Zm9v!A==", "-_8=", "Zm 9"}) {
    EXPECT_EQ(Base64Decode(bad), std::nullopt) << bad;
  }
}

TEST(TextxHex, DigitValuesOfBothCasesAndNoneForOtherBytes) {
  EXPECT_EQ(HexDigitValue('0'), 0);
  EXPECT_EQ(HexDigitValue('9'), 9);
  EXPECT_EQ(HexDigitValue('a'), 10);
  EXPECT_EQ(HexDigitValue('F'), 15);
  for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0', '\xff'})
    EXPECT_EQ(HexDigitValue(c), -1) << int(c);
}

TEST(TextxEscape, PathSegmentAndQueryForms) {
  const std::string_view in = "a b/c,d;e$&+:=@~%é";
  EXPECT_EQ(PercentEscape(in), "a%20b%2Fc%2Cd%3Be%24%26%2B%3A%3D%40~%25%C3%A9");
  EXPECT_EQ(PercentEscape(in, kPathKeep), "a%20b/c,d;e$&+:=@~%25%C3%A9");
  EXPECT_EQ(PercentEscape(in, kPathSegmentKeep), "a%20b%2Fc%2Cd%3Be$&+:=@~%25%C3%A9");
  EXPECT_EQ(PercentEscape("k/e y", "/"), "k/e%20y");
  EXPECT_EQ(QueryEscape("a b~*"), "a+b~%2A");
}

// The rules of the decoders that use PercentDecode: query and form values
// (plus is a space, a malformed escape fails), URL paths and file URLs (plus
// stays), and the debug console's lenient form reading (plus is a space, a
// malformed escape stays as written).
TEST(TextxDecode, EachCallersRuleOnOneTable) {
  constexpr std::optional<std::string_view> kFails;
  struct Case {
    std::string_view in;
    std::optional<std::string_view> query, path, lenient;
    std::size_t bad_at = 0;  // where the strict rules find a malformed escape
  };
  using namespace std::string_view_literals;
  const Case cases[] = {
      {"", "", "", ""},
      {"a~b.c", "a~b.c", "a~b.c", "a~b.c"},
      {"a+b", "a b", "a+b", "a b"},
      {"%2B+%20", "+  ", "++ ", "+  "},
      {"%41%4a%4A%c3%A9", "AJJ\xC3\xA9", "AJJ\xC3\xA9", "AJJ\xC3\xA9"},
      {"x%00y", "x\0y"sv, "x\0y"sv, "x\0y"sv},
      {"%", kFails, kFails, "%"},
      {"ab%4", kFails, kFails, "ab%4", 2},
      {"%zz%41", kFails, kFails, "%zzA"},
      {"%%41", kFails, kFails, "%A"},
      {"%+1", kFails, kFails, "% 1"},
      {"a%g1+%41", kFails, kFails, "a%g1 A", 1},
      {"100%", kFails, kFails, "100%", 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PercentDecode(c.in, Plus::kSpace), c.query) << c.in;
    EXPECT_EQ(PercentDecode(c.in, Plus::kKept), c.path) << c.in;
    EXPECT_EQ(PercentDecode(c.in, Plus::kSpace, BadEscape::kKept), c.lenient) << c.in;
    std::size_t at = 99;
    EXPECT_EQ(PercentDecode(c.in, Plus::kKept, BadEscape::kFail, &at).has_value(),
              c.path.has_value())
        << c.in;
    EXPECT_EQ(at, c.path ? 99 : c.bad_at) << c.in;
  }
}

TEST(TextxCase, AsciiLettersOnly) {
  EXPECT_EQ(AsciiLower("MiXed-09_\xC3\x89z"), "mixed-09_\xC3\x89z");
  EXPECT_EQ(AsciiUpper("MiXed-09_\xC3\xA9z@[`{"), "MIXED-09_\xC3\xA9Z@[`{");
}

}  // namespace
}  // namespace lumora::core::textx
