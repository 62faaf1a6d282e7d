/*
 * Feeds literal bodies through the redaction functions and compares nearly every result in full,
 * so a change of marker, member order or spacing fails a test. Whole answers go through
 * FailureContentFields and are read back with Field; the text rules, the sniffing and the
 * debug-log forms are called directly. The tests share no state and can run in any order.
 */
#include "server_api/server_api/failure_content.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server_api/server_api/test_support.h"

namespace lumora::server_api {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Wraps the fields in a log record because test::TextField looks keys up there; the tables below
// expect "<missing>" for an absent field.
std::string Field(const logging::Fields& f, const std::string& key) {
  logging::Log r;
  r.fields = f;
  return test::TextField(r, key);
}

TEST(FailureContentTest, JSONMembersWithSecretNamesAreRedacted) {
  logging::Fields f = FailureContentFields(
      R"({"error":"bad","access_token":"t1","data":{"UserId":"u1","Vid":"v","list":[{"uid":"x"}]},"n":1.50})",
      "application/json; charset=utf-8", false, false);
  // Members come back sorted by name at both levels, while 1.50 keeps its spelling instead of
  // becoming 1.5.
  EXPECT_EQ(Field(f, "response_content"),
            R"({"access_token":"[redacted]","data":{"UserId":"[redacted]","Vid":"[redacted]",)"
            R"("list":[{"uid":"[redacted]"}]},"error":"bad","n":1.50})");
  EXPECT_EQ(Field(f, "response_content_truncated"), "false");
}

TEST(FailureContentTest, JSONInsideStringsAndDeepNesting) {
  logging::Fields f = FailureContentFields(R"({"inner":"{\"password\":\"p\"}","broken":"{nope"})",
                                           "", false, false);
  // The inner document is parsed, masked and escaped again; "{nope" looks like JSON but does not
  // parse, so the whole string is masked.
  EXPECT_EQ(Field(f, "response_content"),
            R"({"broken":"[redacted]","inner":"{\"password\":\"[redacted]\"}"})");

  std::string deep = "1";
  // Nine arrays surround the 1: the outer eight survive, and the ninth, at depth 8 counted from 0,
  // becomes the marker.
  for (int i = 0; i < 9; ++i) deep = "[" + deep + "]";
  f = FailureContentFields(deep, "application/json", false, false);
  EXPECT_EQ(Field(f, "response_content"), "[[[[[[[[\"[truncated]\"]]]]]]]]");
  // Replacing deep nesting counts as a cut, even though the output is far below the byte limit.
  EXPECT_EQ(Field(f, "response_content_truncated"), "true");
}

// A quoted value is masked with its quotes and inner space, while an unquoted one ends before the
// semicolon. The trailing control character becomes a space and is then trimmed.
TEST(FailureContentTest, TextRedactionRules) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Authorization: Bearer abc.def", "Authorization: [redacted]"},
      {"see https://example.com/a?b=c now", "see [url] now"},
      {"token eyJhbGciOi.eyJzdWIi.c2lnbmF0dXJl end", "token [credential] end"},
      {"mail a.b@example.org please", "mail [email] please"},
      {"call 13812345678", "call [phone]"},
      {"password=\"x y\" user_id:42;", "password=[redacted] user_id:[redacted];"},
      {"UID=abc VID=7", "UID=[redacted] VID=[redacted]"},
      {"line1\nline2\tend\x01", "line1 line2 end"},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactFailureText(c.in), c.out) << c.in;
}

// The redact flag wins over everything else, and a complete JSON body is still omitted when marked
// truncated. In the plain text case the byte order mark and outer spaces go, and the stray 0xFF
// becomes U+FFFD.
TEST(FailureContentTest, KindsOfBodies) {
  struct Case {
    std::string body, type;
    bool redact, truncated;
    std::string content, omitted;
  } cases[] = {
      {"anything", "text/plain", true, false, "<redacted>", "<missing>"},
      {"\x89PNG\r\n\x1a\nxx", "image/png", false, false, "<missing>", "non-text response"},
      {"\x89PNG\r\n\x1a\nxx", "", false, false, "<missing>", "non-text response"},
      {R"({"a":)", "application/json", false, false, "<missing>",
       "invalid or incomplete JSON response"},
      {R"({"a":1})", "application/json", false, true, "<missing>",
       "invalid or incomplete JSON response"},
      {"not json", "application/problem+json", false, false, "<missing>",
       "invalid or incomplete JSON response"},
      {"\xEF\xBB\xBF  plain \xFF text  ", "text/plain", false, false, "plain \xEF\xBF\xBD text",
       "<missing>"},
      {"<html><head><style>p{}</style><script>var t='x<y';</script><title>T &amp; U</title></head>"
       "<body><p>Hello&nbsp;there</p><form>secret</form><template>tpl</template>"
       "<div>Bye</div></body></html>",
       "text/html", false, false, "T & U Hello\xC2\xA0there Bye", "<missing>"},
  };
  for (const Case& c : cases) {
    logging::Fields f = FailureContentFields(c.body, c.type, c.redact, c.truncated);
    EXPECT_EQ(Field(f, "response_content"), c.content) << c.body;
    EXPECT_EQ(Field(f, "response_content_omitted"), c.omitted) << c.body;
  }
}

TEST(FailureContentTest, ExcerptsAreCutOnACharacterBoundary) {
  std::string body;
  for (int i = 0; i < 1500; ++i) body += "\xC3\xA9";  // 3000 bytes of "é"
  logging::Fields f = FailureContentFields(body, "text/plain", false, false);
  std::string excerpt = Field(f, "response_content");
  // 1024 two-byte characters fill the limit of 2048 bytes exactly.
  EXPECT_EQ(excerpt.size(), 2048u);
  EXPECT_EQ(ToValidUTF8(excerpt), excerpt);
  EXPECT_EQ(Field(f, "response_content_truncated"), "true");
}

TEST(FailureContentTest, SniffingAndDebugLogForms) {
  EXPECT_EQ(DetectContentType("  <!DOCTYPE html><html>"), "text/html; charset=utf-8");
  EXPECT_EQ(DetectContentType("hello"), "text/plain; charset=utf-8");
  // The explicit length 3 keeps the NUL byte in the string; that byte makes the data binary.
  EXPECT_EQ(DetectContentType(std::string("a\0b", 3)), "application/octet-stream");
  // Values are decoded before redaction and encoded again after it, hence %5B and %5D around the
  // marker.
  EXPECT_EQ(RedactFormForLog("a=1&access_token=zz&note=see+https%3A%2F%2Fx.example"),
            "a=1&access_token=%5Bredacted%5D&note=see+%5Burl%5D");
  EXPECT_THAT(RedactBodyForLog(R"({"mac_key":"k"})", "application/json"), Not(HasSubstr("\"k\"")));
}

}  // namespace
}  // namespace lumora::server_api
