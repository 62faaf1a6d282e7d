#include "addon/src/utf8.h"

#include <gtest/gtest.h>

namespace lumora::addon::utf8 {
namespace {

TEST(Utf8Test, ReplaceInvalidReplacesEachMaximalInvalidPrefixOnce) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      // A truncated three-byte sequence is one error, the next byte is kept.
      {"\xE2\x82"
       "c",
       "\xEF\xBF\xBD"
       "c"},
      // Truncated at the end.
      {"x\xF0\x9F\x98", "x\xEF\xBF\xBD"},
      // Overlong forms and surrogates: the lead alone is the error, then each
      // continuation byte on its own.
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xE0\x80\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      // Above U+10FFFF.
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReplaceInvalid(c.in), c.want) << c.in;
}

TEST(Utf8Test, DecodeGivesCodePointsAndAppendEncodesThemBack) {
  for (const char32_t cp :
       {U'\0', U'A', U'\u00E9', U'\u4E2D', U'\uFFFD', U'\U0001F600', U'\U0010FFFF'}) {
    std::string bytes;
    Append(bytes, cp);
    const Step step = Decode(bytes);
    EXPECT_TRUE(step.valid);
    EXPECT_EQ(step.code_point, cp);
    EXPECT_EQ(step.length, bytes.size());
  }
}

}  // namespace
}  // namespace lumora::addon::utf8
