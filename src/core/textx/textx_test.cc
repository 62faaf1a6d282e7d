#include "core/textx/textx.h"

#include <gtest/gtest.h>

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
}

TEST(TextxHex, DigitValuesOfBothCasesAndNoneForOtherBytes) {
  EXPECT_EQ(HexDigitValue('0'), 0);
  EXPECT_EQ(HexDigitValue('9'), 9);
  EXPECT_EQ(HexDigitValue('a'), 10);
  EXPECT_EQ(HexDigitValue('F'), 15);
  for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0', '\xff'}) EXPECT_EQ(HexDigitValue(c), -1) << int(c);
}

TEST(TextxEscape, PathSegmentAndQueryForms) {
  const std::string_view in = "a b/c,d;e$&+:=@~%é";
  EXPECT_EQ(PercentEscape(in), "a%20b%2Fc%2Cd%3Be%24%26%2B%3A%3D%40~%25%C3%A9");
  EXPECT_EQ(PercentEscape(in, kPathKeep), "a%20b/c,d;e$&+:=@~%25%C3%A9");
  EXPECT_EQ(PercentEscape(in, kPathSegmentKeep), "a%20b%2Fc%2Cd%3Be$&+:=@~%25%C3%A9");
  EXPECT_EQ(PercentEscape("k/e y", "/"), "k/e%20y");
  EXPECT_EQ(QueryEscape("a b~*"), "a+b~%2A");
}

}  // namespace
}  // namespace lumora::core::textx
