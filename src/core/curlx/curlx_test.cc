/*
 * Exercises the header parser, the owners of handles and lists, the handle count and the abort
 * through a context. The parser tests feed literal lines straight to Feed, with no transfer behind
 * them, then look at the block that remains and at the kinds returned. The owner tests use real
 * libcurl handles and compare raw pointers to follow ownership through moves. The abort tests run
 * a real transfer against a loopback listener that never answers, so the ended context is what
 * stops it. Tests that touch a handle call GlobalInit first.
 */
#include "core/curlx/curlx.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace lumora::core::curlx {
namespace {

using Line = HeaderParser::Line;
using Fields = std::vector<std::pair<std::string, std::string>>;

struct Case {
  // One transfer's header lines and what the parser must hold after the last of them. The
  // expectations cover only the block left at the end, so a field of a passed-over block must not
  // show up in fields.
  std::string_view name;
  bool follows_redirects;
  std::vector<std::string_view> lines;  // as libcurl hands them over
  int status;                           // of the block at the end
  std::string_view status_text;
  Fields fields;       // of the block at the end
  int final_end_line;  // index of the line that ended the final block, -1: none
};

// Names are expected as sent and values trimmed. A fold loses its own blanks and is joined with a
// single space, so "first", "  second" and "\tthird " give "first second third". The views point
// at string literals, which live as long as the program.
const Case kCases[] = {
    {"one block",
     false,
     {"HTTP/1.1 200 OK\r\n", "Content-Length: 5\r\n", "ETag:  \"x\" \t\r\n", "\r\n"},
     200,
     "200 OK",
     {{"Content-Length", "5"}, {"ETag", "\"x\""}},
     3},
    {"folded continuation lines join the field above",
     false,
     {"HTTP/1.1 200 OK\r\n", "X-Long: first\r\n", "  second\r\n", "\tthird \r\n", "X-Next: n\r\n",
      "\r\n"},
     200,
     "200 OK",
     {{"X-Long", "first second third"}, {"X-Next", "n"}},
     5},
    {"a fold with no field above it is dropped",
     false,
     {"HTTP/1.1 200 OK\r\n", " stray\r\n", "A: 1\r\n", "\r\n"},
     200,
     "200 OK",
     {{"A", "1"}},
     3},
    {"100-continue then 200: only the final block counts",
     false,
     {"HTTP/1.1 100 Continue\r\n", "X-Interim: yes\r\n", "\r\n", "HTTP/1.1 200 OK\r\n",
      "Content-Type: text/plain\r\n", "\r\n"},
     200,
     "200 OK",
     {{"Content-Type", "text/plain"}},
     5},
    {"301 then 200 when libcurl follows",
     true,
     {"HTTP/1.1 301 Moved Permanently\r\n", "Location: /there\r\n", "Retry-After: 9\r\n", "\r\n",
      "HTTP/1.1 200 OK\r\n", "Retry-After: 3\r\n", "\r\n"},
     200,
     "200 OK",
     {{"Retry-After", "3"}},
     6},
    {"301 without a Location is final",
     true,
     {"HTTP/1.1 301 Moved Permanently\r\n", "Server: s\r\n", "\r\n"},
     301,
     "301 Moved Permanently",
     {{"Server", "s"}},
     2},
    {"301 is final when libcurl does not follow",
     false,
     {"HTTP/1.1 301 Moved Permanently\r\n", "Location: /there\r\n", "\r\n"},
     301,
     "301 Moved Permanently",
     {{"Location", "/there"}},
     2},
    {"duplicate fields are all kept, in order",
     false,
     {"HTTP/1.1 429 Too Many Requests\r\n", "Set-Cookie: a=1\r\n", "retry-after: x\r\n",
      "SET-COOKIE: b=2\r\n", "Retry-After: 7\r\n", "\r\n"},
     429,
     "429 Too Many Requests",
     {{"Set-Cookie", "a=1"}, {"retry-after", "x"}, {"SET-COOKIE", "b=2"}, {"Retry-After", "7"}},
     5},
    {"http/2 status line without a reason", false, {"HTTP/2 204 \r\n", "\r\n"}, 204, "204 ", {}, 1},
    {"lines without a colon are ignored",
     false,
     {"HTTP/1.1 200 OK\r\n", "garbage\r\n", "B:2\r\n", "\r\n"},
     200,
     "200 OK",
     {{"B", "2"}},
     3},
    {"trailers join the final block",
     false,
     {"HTTP/1.1 200 OK\r\n", "A: 1\r\n", "\r\n", "X-Trailer: t\r\n", "\r\n"},
     200,
     "200 OK",
     {{"A", "1"}, {"X-Trailer", "t"}},
     2},
    {"line ends may be missing",
     false,
     {"HTTP/1.1 404 Not Found", "A: 1", ""},
     404,
     "404 Not Found",
     {{"A", "1"}},
     2},
};

TEST(HeaderParserTest, Blocks) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    HeaderParser p(c.follows_redirects);
    int final_end = -1;
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      // Only the final end is tracked here; the other kinds are checked in LineKinds. The index is
      // stored once, and a second kFinalEnd, say for the blank line after trailers, fails at once
      // with its line number.
      if (p.Feed(c.lines[i]) == Line::kFinalEnd) {
        EXPECT_EQ(final_end, -1) << "a second final end at line " << i;
        final_end = static_cast<int>(i);
      }
    }
    EXPECT_EQ(final_end, c.final_end_line);
    EXPECT_EQ(p.final_ended(), c.final_end_line >= 0);
    EXPECT_EQ(p.block().status, c.status);
    EXPECT_EQ(p.block().status_text, c.status_text);
    Fields got;
    for (const HeaderField& f : p.block().fields) got.emplace_back(f.name, f.value);
    // Compares names, values and order together, so a reordered, merged or recased duplicate fails
    // as well.
    EXPECT_EQ(got, c.fields);
  }
}

// Duplicates, as the clients read them: the engine's downloader and the
// error-report client take the last value, the server API client keeps every
// value (First is the one its Get answers).
TEST(HeaderParserTest, FirstAndLastOfDuplicates) {
  HeaderParser p;
  for (std::string_view line : {"HTTP/1.1 200 OK\r\n", "ETag: one\r\n", "etag: two\r\n", "\r\n"}) {
    (void)p.Feed(line);
  }
  // Fatal on null, because the next line dereferences the same lookup.
  ASSERT_NE(p.block().First("ETAG"), nullptr);
  EXPECT_EQ(*p.block().First("ETAG"), "one");
  EXPECT_EQ(*p.block().Last("etag"), "two");
  EXPECT_EQ(p.block().Values("ETag"), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(p.block().First("Missing"), nullptr);
  EXPECT_FALSE(p.block().Has("Missing"));
}

// Walks one followed redirect and its answer through every kind. The 302 block has a Location and
// the parser follows, so its blank line is kBlockEnd; the 200 block ends with kFinalEnd, and one
// more blank line is merely kIgnored.
TEST(HeaderParserTest, LineKinds) {
  HeaderParser p(true);
  EXPECT_EQ(p.Feed("HTTP/1.1 302 Found\r\n"), Line::kStatus);
  EXPECT_EQ(p.Feed("Location: /x\r\n"), Line::kField);
  EXPECT_EQ(p.Feed(" more\r\n"), Line::kContinued);
  EXPECT_EQ(p.Feed("\r\n"), Line::kBlockEnd);
  EXPECT_EQ(p.Feed("HTTP/1.1 200 OK\r\n"), Line::kStatus);
  EXPECT_EQ(p.Feed("nothing\r\n"), Line::kIgnored);
  EXPECT_EQ(p.Feed("\r\n"), Line::kFinalEnd);
  EXPECT_EQ(p.Feed("\r\n"), Line::kIgnored);
}

TEST(EasyTest, OwnsAndMoves) {
  GlobalInit();
  Easy a;
  // Fatal, since with a null handle the pointer comparisons below would hold without proving
  // anything.
  ASSERT_TRUE(a);
  CURL* h = a.get();
  Easy b(std::move(a));
  EXPECT_FALSE(a);
  EXPECT_EQ(b.get(), h);
  // Starts with a handle of its own, so the move assignment is tried on a target that already owns
  // something.
  Easy c;
  c = std::move(b);
  EXPECT_EQ(c.get(), h);
  SList list;
  EXPECT_EQ(list.get(), nullptr);
  list.Append("A: 1");
  list.Append("B: 2");
  ASSERT_NE(list.get(), nullptr);
  EXPECT_STREQ(list.get()->data, "A: 1");
  EXPECT_STREQ(list.get()->next->data, "B: 2");
}

TEST(EasyTest, CountsTheHandlesItMakes) {
  GlobalInit();
  // The count covers the whole process and may already include handles of earlier tests, so only
  // the difference is checked.
  const std::uint64_t before = EasyHandlesCreated();
  {
    Easy a;
    Easy b;
    ASSERT_TRUE(a && b);
    Easy moved(std::move(a));  // moving makes no handle
  }
  // The scope above has destroyed its handles by now. The expected 2 therefore also shows that the
  // count does not fall on cleanup: a and b add one each, moved and adopted add none.
  Easy adopted(curl_easy_init());  // made outside Easy(): not counted
  ASSERT_TRUE(adopted);
  // Other threads of this test binary make no handles, so the count is exact.
  EXPECT_EQ(EasyHandlesCreated() - before, 2u);
}

// A loopback listener that completes connections and never answers.
class SilentListener {
 public:
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // No accept follows: the kernel completes the handshake for connections waiting in the
    // backlog, so a client connects, sends its request and then waits.
    EXPECT_EQ(listen(fd_, 8), 0);
    socklen_t len = sizeof a;
    // The port was left 0 for bind, which makes the system pick a free one; it has to be read back
    // before Url can name it.
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { close(fd_); }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The context has ended before the transfer starts, so the callback must abort it without any
// later signal.
TEST(AbortWhenDoneTest, EndedContextAbortsTheTransfer) {
  GlobalInit();
  SilentListener server;
  auto [ctx, cancel] = context::WithCancel(Context::Background());
  cancel();
  Easy easy;
  const std::string url = server.Url();
  curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy.get(), CURLOPT_PROXY, "");
  AbortWhenDone(easy.get(), &ctx);
  EXPECT_EQ(curl_easy_perform(easy.get()), CURLE_ABORTED_BY_CALLBACK);
}

TEST(AbortWhenDoneTest, CancelDuringTheTransferAbortsIt) {
  GlobalInit();
  SilentListener server;
  auto [ctx, cancel] = context::WithCancel(Context::Background());
  Easy easy;
  const std::string url = server.Url();
  curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy.get(), CURLOPT_PROXY, "");
  AbortWhenDone(easy.get(), &ctx);
  CURLcode rc = CURLE_OK;
  // The lambda uses easy, url and rc by reference, and the callback uses ctx; all of them stay
  // alive because the thread is joined before the test returns.
  std::thread transfer([&] { rc = curl_easy_perform(easy.get()); });
  // May run before or after the transfer has begun; either order must end in the same abort. The
  // join then makes the write to rc visible to the check.
  cancel();
  transfer.join();
  EXPECT_EQ(rc, CURLE_ABORTED_BY_CALLBACK);
}

}  // namespace
}  // namespace lumora::core::curlx
