/*
 * Checks the parser against a table of texts, from plain digits and both sides of the 64-bit limit
 * to signs, spaces, prefixes and separators.
 */
#include "android/emulator/version_code.h"

#include <gtest/gtest.h>

#include <string>

namespace lumora::android::emulator {
namespace {

TEST(ParseUint64SafeTest, DecimalDigitsOnly) {
  struct Case {
    const char* text;
    std::uint64_t want;
  };
  const Case cases[] = {
      {"", 0},
      {"   ", 0},
      {"0", 0},
      {"000", 0},
      {"007", 7},
      {"10203", 10203},
      {"18446744073709551615", 18446744073709551615ull},
      {"018446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", 0},
      {"99999999999999999999999", 0},
      {" 1", 0},
      {"1 ", 0},
      {"+1", 0},
      {"-1", 0},
      {"0x1", 0},
      {"0X1F", 0},
      {"1_0", 0},
      {"1,000", 0},
      {"1a", 0},
      {"1.0", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseUint64Safe(c.text), c.want) << '"' << c.text << '"';
  // The explicit length keeps the NUL byte in the text. A table entry would end at it and read as
  // a valid 1.
  EXPECT_EQ(ParseUint64Safe(std::string("1\0", 2)), 0u);
}

}  // namespace
}  // namespace lumora::android::emulator
