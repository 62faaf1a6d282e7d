/*
 * Pins the exact bytes that each quoting style produces. One table drives the style checks: a row
 * holds an input and its expected text in every style, so a change to one form shows up beside the
 * others. The shorter tests cover what the table leaves out: the default style, appending to a
 * string that already has content, long runs, and the rewriting of JSON that is already encoded.
 */
#include "core/jsonquote/jsonquote.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace lumora::core::jsonquote {
namespace {

// Rows are filled by position, so the order of the fields matters. A new style needs a column here
// and a matching check in the loop below.
struct Case {
  std::string_view name;
  // The view carries its length, so an input may contain a NUL byte. Such a row needs the sv
  // suffix, because a view built from a bare literal stops at the first NUL.
  std::string_view in;
  // Each invalid byte yields a U+FFFD of its own: the two bytes of a truncated sequence give two,
  // the three of a surrogate give three.
  std::string_view plain;
  std::string_view minimal;
  std::string_view log_safe;
  std::string_view html_safe;
  std::string_view debug;
};

using namespace std::string_view_literals;

// One row per kind of input; each column is the exact text of one form.
const Case kCases[] = {
    {"empty", "", R"("")", R"("")", R"("")", R"("")", R"("")"},
    {"ascii", "abc 123", R"("abc 123")", R"("abc 123")", R"("abc 123")", R"("abc 123")",
     R"("abc 123")"},
    {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")", R"("a\"b\\c")", R"("a\"b\\c")",
     R"("a\"b\\c")", R"("a\"b\\c")"},
    {"slash stays", "a/b", R"("a/b")", R"("a/b")", R"("a/b")", R"("a/b")", R"("a/b")"},
    {"newline return tab", "\n\r\t", R"("\n\r\t")", R"("\n\r\t")", R"("\n\r\t")", R"("\n\r\t")",
     R"("\n\r\t")"},
    {"backspace form feed", "\b\f", R"("\b\f")", R"("\u0008\u000c")", R"("\x08\x0c")",
     R"("\u0008\u000c")", R"("\u{8}\u{c}")"},
    {"nul and unit separator", "\0\x1f"sv, R"("\u0000\u001f")", R"("\u0000\u001f")",
     R"("\x00\x1f")", R"("\u0000\u001f")", R"("\u{0}\u{1f}")"},
    {"delete", "\x7f", "\"\x7f\"", "\"\x7f\"", R"("\x7f")", "\"\x7f\"", R"("\u{7f}")"},
    {"html characters", "<a>&", R"("<a>&")", R"("<a>&")", R"("<a>&")", R"("\u003ca\u003e\u0026")",
     R"("<a>&")"},
    {"two-byte letter", "\xc3\xa9", "\"\xc3\xa9\"", "\"\xc3\xa9\"", "\"\xc3\xa9\"", "\"\xc3\xa9\"",
     "\"\xc3\xa9\""},
    {"c1 control", "\xc2\x85", "\"\xc2\x85\"", "\"\xc2\x85\"", "\"\xc2\x85\"", "\"\xc2\x85\"",
     R"("\u{85}")"},
    {"cjk", "\xe4\xb8\xad", "\"\xe4\xb8\xad\"", "\"\xe4\xb8\xad\"", "\"\xe4\xb8\xad\"",
     "\"\xe4\xb8\xad\"", "\"\xe4\xb8\xad\""},
    {"emoji", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\"", "\"\xf0\x9f\x98\x80\"",
     "\"\xf0\x9f\x98\x80\"", "\"\xf0\x9f\x98\x80\"", "\"\xf0\x9f\x98\x80\""},
    {"line separators", "\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")",
     "\"\xe2\x80\xa8\xe2\x80\xa9\"", "\"\xe2\x80\xa8\xe2\x80\xa9\"", R"("\u2028\u2029")",
     R"("\u{2028}\u{2029}")"},
    {"byte order mark", "\xef\xbb\xbf", "\"\xef\xbb\xbf\"", "\"\xef\xbb\xbf\"", "\"\xef\xbb\xbf\"",
     "\"\xef\xbb\xbf\"", R"("\u{feff}")"},
    {"private use plane", "\xf3\xb0\x80\x80", "\"\xf3\xb0\x80\x80\"", "\"\xf3\xb0\x80\x80\"",
     "\"\xf3\xb0\x80\x80\"", "\"\xf3\xb0\x80\x80\"", R"("\u{f0000}")"},
    {"lone continuation byte", "a\x80z", "\"a\xef\xbf\xbdz\"", "\"a\x80z\"", "\"a\x80z\"",
     R"("a\ufffdz")", R"("a\x80z")"},
    {"truncated sequence", "\xe4\xb8", "\"\xef\xbf\xbd\xef\xbf\xbd\"", "\"\xe4\xb8\"",
     "\"\xe4\xb8\"", R"("\ufffd\ufffd")", R"("\xe4\xb8")"},
    {"overlong slash", "\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\"", "\"\xc0\xaf\"", "\"\xc0\xaf\"",
     R"("\ufffd\ufffd")", R"("\xc0\xaf")"},
    {"surrogate", "\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"", "\"\xed\xa0\x80\"",
     "\"\xed\xa0\x80\"", R"("\ufffd\ufffd\ufffd")", R"("\xed\xa0\x80")"},
    {"above the last code point", "\xf4\x90\x80\x80",
     "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"", "\"\xf4\x90\x80\x80\"",
     "\"\xf4\x90\x80\x80\"", R"("\ufffd\ufffd\ufffd\ufffd")", R"("\xf4\x90\x80\x80")"},
    {"invalid lead then text", "\xff\"x", "\"\xef\xbf\xbd\\\"x\"", "\"\xff\\\"x\"", "\"\xff\\\"x\"",
     R"("\ufffd\"x")", R"("\xff\"x")"},
};

TEST(JsonQuoteTest, EachStyleWritesItsForm) {
  for (const Case& c : kCases) {
    // All rows share one loop, so without the name a failure would not tell which row it came
    // from.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Quote(c.in, Style::kPlain), c.plain);
    EXPECT_EQ(Quote(c.in, Style::kMinimal), c.minimal);
    EXPECT_EQ(Quote(c.in, Style::kLogSafe), c.log_safe);
    EXPECT_EQ(Quote(c.in, Style::kHtmlSafe), c.html_safe);
    EXPECT_EQ(Quote(c.in, Style::kDebug), c.debug);
  }
}

TEST(JsonQuoteTest, HtmlSafeJsonEscapesOnlyTheMarkupBytes) {
  EXPECT_EQ(HtmlSafeJson(R"({"a":"<b>&amp;\u00e9"})"), R"({"a":"\u003cb\u003e\u0026amp;\u00e9"})");
  EXPECT_EQ(HtmlSafeJson(""), "");
  // This input is neither valid UTF-8 nor JSON, yet must come back unchanged: the function works
  // on bytes and does not parse.
  EXPECT_EQ(HtmlSafeJson("\xff\n"), "\xff\n");
}

TEST(JsonQuoteTest, PlainIsTheDefault) { EXPECT_EQ(Quote("a\bb"), R"("a\bb")"); }

TEST(JsonQuoteTest, AppendKeepsWhatIsThere) {
  std::string out = "key:";
  Append(out, "v<", Style::kHtmlSafe);
  EXPECT_EQ(out, R"(key:"v\u003c")");
}

TEST(JsonQuoteTest, LongPlainRunsAreCopiedWhole) {
  const std::string text(10000, 'x');
  // The newline sits between two runs of 10000 bytes, so both the run before an escape and the one
  // after it are checked.
  EXPECT_EQ(Quote(text + "\n" + text, Style::kLogSafe), "\"" + text + "\\n" + text + "\"");
}

}  // namespace
}  // namespace lumora::core::jsonquote
