/*
 * Tests the web-page API end to end: curl or a raw socket talks to a real server on a loopback
 * port, while a UIConn in the push hub plays the user interface. Serve sets the build and starts
 * the server, OpenURL posts a link, and the tests compare the HTTP answer with the pushes that the
 * connection received. The hub and the build info are shared by the whole process, so TearDown has
 * to take the connections out and restore the build before the next test. Most tests send the
 * default production origins, so they expect a build that keeps those.
 */
#include "ui_api/webapi_http/webapi_http.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/buildinfo/buildinfo.h"
#include "core/logging/logging.h"
#include "core/netx/listener.h"
#include "core/urlscheme/urlscheme.h"
#include "testing/ui_push_conn/ui_push_conn.h"
#include "ui_api/ws/hub.h"

namespace lumora::ui_api::webapi_http {
namespace {

using ui_push_conn::UIConn;

// A status of 0 means that curl brought back no complete HTTP answer.
struct Answer {
  int status = 0;
  std::string headers;  // the header block, lower-cased names
  std::string body;
  bool Has(const std::string& line) const { return headers.find(line) != std::string::npos; }
};

std::string Lower(std::string s) {
  // The cast to unsigned char is needed because tolower is undefined for negative char values.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// `curl` from another process over a real TCP connection.
Answer Curl(const std::string& args) {
  // The arguments pass through the shell, so callers must quote them. With -i the header block
  // comes before the body in the output, and the time limit keeps a stuck server from hanging the
  // test.
  const std::string cmd = "curl -s -i --max-time 20 " + args;
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof(buf), p)) > 0;) out.append(buf, n);
  ::pclose(p);
  Answer a;
  const std::size_t end = out.find("\r\n\r\n");
  if (out.rfind("HTTP/", 0) != 0 || end == std::string::npos) return a;
  // Takes the three characters after the first space: "HTTP/1.1 403 Forbidden" gives 403.
  a.status = std::stoi(out.substr(out.find(' ') + 1, 3));
  // Header names in lower case; values as sent.
  for (std::size_t pos = 0; pos < end;) {
    std::size_t eol = out.find("\r\n", pos);
    if (eol == std::string::npos || eol > end) eol = end;
    std::string line = out.substr(pos, eol - pos);
    const std::size_t colon = line.find(':');
    // Only the part before the first colon is lowered. The status line normally has no colon and
    // stays as it is.
    if (colon != std::string::npos) line = Lower(line.substr(0, colon)) + line.substr(colon);
    a.headers += line + "\n";
    pos = eol + 2;
  }
  a.body = out.substr(end + 4);
  return a;
}

// Copies the current build info and changes only the two fields that choose the allow-list.
buildinfo::BuildInfo Build(const char* region, const char* server) {
  buildinfo::BuildInfo info = buildinfo::Get();
  info.region = region;
  info.server = server;
  return info;
}

// Serves New() on a loopback port chosen by the system, as the build of
// (region, server).
class WebAPITest : public ::testing::Test {
 protected:
  void Serve(const char* region, const char* server) {
    // Must come before New, which picks the framework server from the build info at that moment.
    build_ = std::make_unique<buildinfo::testing::ScopedBuildInfo>(Build(region, server));
    auto l = netx::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(l.has_value());
    // Read before the listener moves into the thread. The socket is already listening, so a
    // request sent before Serve runs waits in the queue instead of being refused.
    addr_ = (*l)->Addr();
    server_ = New();
    serving_ = std::thread(
        [this, listener = std::move(*l)]() mutable { (void)server_->Serve(std::move(listener)); });
  }
  void SetUp() override { logging::Global().SetLevel(logging::Level::kError); }
  void TearDown() override {
    // Takes the connections out of the shared hub first, so that a later test does not find them
    // there.
    for (auto& c : conns_) {
      ws::DefaultHub().ClearConn(c);
      (void)c->Close();
    }
    if (server_) {
      (void)server_->Close();
      // Close comes first so that Serve returns and the join can end. A thread still joinable when
      // destroyed would terminate the process.
      serving_.join();
    }
    // The build is restored only after the server has stopped.
    build_.reset();
  }

  std::shared_ptr<UIConn> Connect(bool ack) {
    auto c = std::make_shared<UIConn>(ack);
    ws::DefaultHub().AddConn(c);
    // Kept so that TearDown can remove this same connection from the hub.
    conns_.push_back(c);
    return c;
  }

  // POST /webapi/open-url with the link and extra curl arguments.
  Answer OpenURL(const std::string& url, const std::string& extra) {
    // The JSON is put in single quotes for the shell, so a test link must not hold a single quote.
    const std::string body = nlohmann::json{{"url", url}}.dump();
    return Curl("-X POST " + extra + " --data-raw '" + body + "' http://" + addr_ +
                "/webapi/open-url");
  }

  std::string Link(const std::string& path) const {
    const auto& s = core::urlscheme::DefaultScheme();
    return s.scheme + "://" + s.host + path;
  }

  std::unique_ptr<buildinfo::testing::ScopedBuildInfo> build_;
  std::string addr_;
  std::unique_ptr<http_server::Server> server_;
  std::thread serving_;
  std::vector<std::shared_ptr<UIConn>> conns_;
};

// Bodies are compared as exact text, so member order and spacing count too.
const std::string kSuccess = R"({"code":0,"data":{"status":"lumora_open_url_success"}})";
const std::string kBadLink =
    R"({"code":5,"error_message":"invalid arguments: failed to open url"})";

TEST_F(WebAPITest, RequestsWithoutAnAllowedOriginAreRefusedAndPushNothing) {
  Serve("cn", "prod");
  auto ui = Connect(true);
  const std::string link = Link("/to?refused=1");
  // The cases are no Origin header, a trailing slash, http instead of https, a foreign site and
  // the text "null". The second and third differ from an allowed origin by a character only, so
  // they show that matching is exact.
  for (const std::string& origin :
       {std::string(), std::string("Origin: https://www.lumora.cn/"),
        std::string("Origin: http://www.lumora.cn"), std::string("Origin: https://evil.example"),
        std::string("Origin: null")}) {
    SCOPED_TRACE(origin);
    const Answer a = OpenURL(link, origin.empty() ? "" : "-H '" + origin + "'");
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(a.body, "");
    EXPECT_FALSE(a.Has("access-control-allow-origin"));
  }
  // The gate comes before every path, the health probe's too.
  EXPECT_EQ(Curl("http://" + addr_ + "/healthz").status, 403);
  // The same path with an allowed origin succeeds, so the 403 above came from the origin and not
  // from the path.
  EXPECT_EQ(Curl("-H 'Origin: https://www.lumora.cn' http://" + addr_ + "/healthz").status, 200);
  // A link that did get through would have been pushed by now.
  EXPECT_EQ(OpenURL(Link("/to?after=1"), "-H 'Origin: https://www.lumora.cn'").body, kSuccess);
  EXPECT_EQ(ui->LinkData(Link("/to?after=1")).size(), 1u);
  EXPECT_TRUE(ui->LinkData(link, 0).empty());
}

TEST_F(WebAPITest, AnAllowedPageHandsALinkToTheUserInterface) {
  for (const auto& [region, origin] :
       {std::pair<const char*, std::string>{"cn", "https://www.lumora.cn"},
        {"cn", "https://creator.lumora.cn"},
        {"global", "https://www.lumglobal.com"}}) {
    SCOPED_TRACE(origin);
    Serve(region, "prod");
    auto ui = Connect(true);
    const std::string link = Link("/to?id=" + origin.substr(8) + "&x=%20#frag");
    const Answer a = OpenURL(link, "-H 'Origin: " + origin + "' -H 'X-Lumora-WebContents-Id: 42'");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, kSuccess);
    EXPECT_TRUE(a.Has("access-control-allow-origin: " + origin + "\n")) << a.headers;
    EXPECT_TRUE(a.Has("access-control-allow-credentials: true")) << a.headers;
    EXPECT_TRUE(a.Has("vary: Origin")) << a.headers;
    std::vector<nlohmann::json> got = ui->LinkData(link);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].value("url", ""), link);
    EXPECT_EQ(got[0].value("source_web_contents_id", 0u), 42u);
    // Each pass serves another build, so the fixture is taken down by hand. Emptying conns_ and
    // server_ afterwards keeps the next TearDown from closing the same connections or joining the
    // finished thread again.
    TearDown();
    conns_.clear();
    server_.reset();
  }
}

TEST_F(WebAPITest, ALinkThatIsNotThisClientsIsRefusedWithCodeFive) {
  Serve("cn", "prod");
  auto ui = Connect(true);
  const auto& s = core::urlscheme::DefaultScheme();
  // In order: a web scheme, another client scheme, a foreign host, user info before the host, a
  // broken escape and an empty link.
  for (const std::string& bad :
       {std::string("https://" + s.host + "/to?bad=1"), "lumglobal://" + s.host + "/to?bad=2",
        s.scheme + "://other.example/to?bad=3", s.scheme + "://user@" + s.host + "/to?bad=4",
        std::string("%zz"), std::string()}) {
    SCOPED_TRACE(bad);
    const Answer a = OpenURL(bad, "-H 'Origin: https://www.lumora.cn'");
    // The failure is told in the reply envelope, so the HTTP status stays 200.
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, kBadLink);
  }
  // Another verb, and a body that is not JSON, are the framework's answers.
  Answer a = Curl("-X POST -H 'Origin: https://www.lumora.cn' --data-raw 'nope' http://" + addr_ +
                  "/webapi/open-url");
  // Only the start is compared, because the rest is the JSON parser's own wording.
  EXPECT_EQ(a.body.rfind(R"({"code":1,"error_message":"binding: json unmarshal)", 0), 0u) << a.body;
  // Without -X or a body curl sends GET, which this route does not take. The inner quotes keep the
  // shell from treating "?" as a pattern.
  a = Curl("-H 'Origin: https://www.lumora.cn' 'http://" + addr_ + "/webapi/open-url?url=x'");
  EXPECT_EQ(a.body, R"({"code":3,"error_message":"method not allowed"})");
  // Nothing of the refused links was pushed.
  EXPECT_EQ(OpenURL(Link("/to?good=1"), "-H 'Origin: https://www.lumora.cn'").body, kSuccess);
  // The empty text matches any link, so a count of one means that only the good link was pushed.
  ASSERT_EQ(ui->LinkData("").size(), 1u);
}

TEST_F(WebAPITest, StagingEchoesAnyOriginWithCredentials) {
  for (const char* region : {"cn", "global"}) {
    SCOPED_TRACE(region);
    Serve(region, "staging");
    auto ui = Connect(true);
    // Even the wildcard does not let in a request that has no Origin header.
    const Answer refused = OpenURL(Link("/to?staging=0"), "");
    EXPECT_EQ(refused.status, 403);
    const Answer a = OpenURL(Link("/to?staging=1"), "-H 'Origin: https://anything.example'");
    EXPECT_EQ(a.body, kSuccess);
    EXPECT_TRUE(a.Has("access-control-allow-origin: https://anything.example\n")) << a.headers;
    EXPECT_FALSE(a.Has("access-control-allow-origin: *")) << a.headers;
    EXPECT_TRUE(a.Has("access-control-allow-credentials: true\n")) << a.headers;
    // A preflight as a browser sends it, asking for private network access and a content-type
    // header. It is answered without pushing anything.
    const Answer pre = Curl(
        "-X OPTIONS -H 'Origin: https://anything.example' "
        "-H 'Access-Control-Request-Private-Network: true' "
        "-H 'Access-Control-Request-Headers: content-type' http://" +
        addr_ + "/webapi/open-url");
    EXPECT_EQ(pre.status, 204);
    EXPECT_EQ(pre.body, "");
    EXPECT_TRUE(pre.Has("access-control-allow-private-network: true")) << pre.headers;
    EXPECT_TRUE(pre.Has("access-control-allow-headers: content-type")) << pre.headers;
    EXPECT_TRUE(pre.Has("access-control-allow-credentials: true\n")) << pre.headers;
    // The text fits both staging=0 and staging=1, so one result shows that the refused request
    // pushed nothing.
    EXPECT_EQ(ui->LinkData(Link("/to?staging=")).size(), 1u);
    TearDown();
    conns_.clear();
    server_.reset();
  }
}

TEST_F(WebAPITest, WithoutAnAcknowledgementTheSendFailsAndThePushWaitsForTheInterface) {
  Serve("cn", "prod");
  // Holds only if earlier tests took their connections out of the hub; one left behind could
  // acknowledge the push and hide the timeout.
  ASSERT_EQ(ws::NumConnections(), 0u);
  const std::string link = Link("/to?late=1");
  const Answer a =
      OpenURL(link, "-H 'Origin: https://www.lumora.cn' -H 'X-Lumora-WebContents-Id: 0'");
  EXPECT_EQ(
      a.body,
      R"({"code":1,"error_message":"failed to send custom url scheme open: context deadline exceeded"})");
  // An interface that connects afterwards still receives it.
  auto ui = Connect(true);
  std::vector<nlohmann::json> got = ui->LinkData(link);
  ASSERT_EQ(got.size(), 1u);
  // The fallback 7 differs from the expected 0, so an absent member fails the check instead of
  // passing as zero.
  EXPECT_EQ(got[0].value("source_web_contents_id", 7u), 0u);
}

TEST_F(WebAPITest, WebContentsIDsOutsideTheRangeGiveZero) {
  EXPECT_EQ(ParseWebContentsID("1"), 1u);
  EXPECT_EQ(ParseWebContentsID("4294967295"), 4294967295u);
  EXPECT_EQ(ParseWebContentsID("007"), 7u);
  // 4294967296 is one above the 32-bit limit, and the last value is too long even for 64 bits, so
  // the two fail at different checks of the parser.
  for (const char* bad :
       {"", "0", "-1", "+1", "abc", "12a", " 5", "4294967296", "99999999999999999999999"}) {
    EXPECT_EQ(ParseWebContentsID(bad), 0u) << bad;
  }
  Serve("cn", "prod");
  auto ui = Connect(true);
  const std::string link = Link("/to?wc=big");
  // A bad id does not stop the link: the request succeeds and the push carries 0.
  EXPECT_EQ(OpenURL(link,
                    "-H 'Origin: https://www.lumora.cn' -H 'X-Lumora-WebContents-Id: "
                    "4294967296'")
                .body,
            kSuccess);
  std::vector<nlohmann::json> got = ui->LinkData(link);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].value("source_web_contents_id", 7u), 0u);
}

TEST_F(WebAPITest, AllowListOfEachBuild) {
  // These are the default origins, so a build that defines its own makes this test fail.
  EXPECT_EQ(AllowedOrigins("cn", "prod"),
            (std::vector<std::string>{"https://www.lumora.cn", "https://creator.lumora.cn"}));
  EXPECT_EQ(AllowedOrigins("global", "prod"),
            (std::vector<std::string>{"https://www.lumglobal.com"}));
  EXPECT_EQ(AllowedOrigins("cn", "staging"), (std::vector<std::string>{"*"}));
  EXPECT_EQ(AllowedOrigins("global", "staging"), (std::vector<std::string>{"*"}));
  EXPECT_TRUE(AllowedOrigins("eu", "prod").empty());
  EXPECT_TRUE(AllowedOrigins("cn", "test").empty());
}

TEST_F(WebAPITest, OversizedHeadersAreRefused) {
  Serve("cn", "prod");
  // The value alone is one byte over the limit of 16384, before the header names and the other
  // headers are counted.
  const std::string big(kMaxHeaderBytes + 1, 'a');
  const Answer a = Curl("-H 'Origin: https://www.lumora.cn' -H 'X-Big: " + big + "' http://" +
                        addr_ + "/healthz");
  EXPECT_EQ(a.status, 400);
}

TEST_F(WebAPITest, ConnectionsHaveNoTimeLimits) {
  // A connection that stays silent for longer than the usual header time is
  // still served when its request comes.
  Serve("cn", "prod");
  const std::size_t colon = addr_.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(std::stoi(addr_.substr(colon + 1))));
  ASSERT_EQ(::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr), 1);
  // A plain socket is used because curl would send its request as soon as it had connected.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa), 0);
  // The connection is open but silent for these six seconds, so a header timeout shorter than that
  // would close it.
  std::this_thread::sleep_for(std::chrono::seconds(6));
  // "Connection: close" makes the server hang up after its answer, which ends the recv loop below.
  const std::string request = "GET /healthz HTTP/1.1\r\nHost: " + addr_ +
                              "\r\nOrigin: https://www.lumora.cn\r\nConnection: close\r\n\r\n";
  // MSG_NOSIGNAL makes a send on a closed connection return an error, so the test fails here
  // instead of being killed by SIGPIPE.
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  std::string answer;
  char buf[1024];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
    answer.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
}

}  // namespace
}  // namespace lumora::ui_api::webapi_http
