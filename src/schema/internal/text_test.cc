/*
 * Checks the number, JSON string and base64 helpers against tables of inputs and exact texts. The
 * tests share no state, and each number case starts with an empty string because those functions
 * append.
 */
#include "schema/internal/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace lumora::schema::internal {
namespace {

// The table has values on both sides of the layout switches: 1e-6 is plain and 1e-7 is not,
// 123456789012345680000 is plain and 1e21 is not.
TEST(EcmaNumber, Doubles) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "0"},
      {1.0, "1"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123.456, "123.456"},
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {1.5e21, "1.5e+21"},
      {1e-6, "0.000001"},
      {1.25e-6, "0.00000125"},
      {1e-7, "1e-7"},
      {-1.5e-7, "-1.5e-7"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {9007199254740993.0, "9007199254740992"},
  };
  for (const Case& c : cases) {
    std::string out;
    ASSERT_TRUE(AppendEcmaNumber(out, c.value)) << c.text;
    EXPECT_EQ(out, c.text);
    // Reading the text back must give the same double; the literal 9007199254740993.0 is itself
    // already rounded to 9007199254740992.
    EXPECT_EQ(std::strtod(out.c_str(), nullptr), c.value) << c.text;
  }
  std::string out;
  // Picks the float overload; through double the text would be 0.10000000149011612.
  ASSERT_TRUE(AppendEcmaNumber(out, 0.1f));
  EXPECT_EQ(out, "0.1");
  for (double v : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    std::string none;
    EXPECT_FALSE(AppendEcmaNumber(none, v));
    EXPECT_EQ(none, "");
  }
}

// 1e21 and 1e-7, which take an exponent in the other form, are written out in full here.
TEST(PlainDecimal, Doubles) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {0.0, "0"},          {-0.0, "0"},  {2.5, "2.5"}, {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"}, {-3.0, "-3"},
  };
  for (const Case& c : cases) {
    std::string out;
    ASSERT_TRUE(AppendPlainDecimal(out, c.value)) << c.text;
    EXPECT_EQ(out, c.text);
  }
  std::string none;
  EXPECT_FALSE(AppendPlainDecimal(none, std::nan("")));
}

TEST(JsonString, EscapesAndRepairs) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Each byte of a broken sequence gives its own U+FFFD, so the three bytes of a surrogate give
  // three. U+2028 and U+2029 are escaped though valid, and the slash is not.
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x1f", 2), R"("\u0000\u001f")"},
      {"\xc3\xa9\xf0\x9f\x98\x80", "\"\xc3\xa9\xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"a\xff"
       "b",
       "\"a\xef\xbf\xbd"
       "b\""},                                                       // stray byte
      {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},                  // overlong
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // surrogate
      {"\xe2\x82", "\"\xef\xbf\xbd\xef\xbf\xbd\""},                  // cut short
  };
  for (const Case& c : cases) {
    const std::string quoted = JsonQuote(c.in);
    EXPECT_EQ(quoted, c.out);
    // Always valid JSON.
    EXPECT_TRUE(nlohmann::json::accept(quoted)) << quoted;
  }
}

TEST(Base64, RoundTripAndStrictness) {
  // Lengths 0 to 6 cover the padding cases: none, one and two equals signs.
  const std::vector<std::string> samples = {
      "", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\x00\xff\xfe", 3)};
  for (const std::string& data : samples) {
    const std::string text = Base64Encode(data);
    EXPECT_EQ(text.size() % 4, 0u);
    EXPECT_EQ(Base64Decode(text), data) << text;
  }
  EXPECT_EQ(Base64Encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(Base64Encode("fo"), "Zm8=");
  // In turn: missing padding, trailing newline, URL alphabet, too much padding, padding inside,
  // padding first.
  for (const char* bad : {"Zm8", "Zm9v\n", "Zm-v", "Z===", "Zm=v", "=Zm9"}) {
    EXPECT_EQ(Base64Decode(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace lumora::schema::internal
