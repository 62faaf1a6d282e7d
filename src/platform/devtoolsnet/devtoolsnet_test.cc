#include "platform/devtoolsnet/devtoolsnet.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/cdp_stand_in/cdp_stand_in.h"

namespace lumora::platform::devtoolsnet {
namespace {

using namespace std::chrono_literals;

// A port that accepts connections (through the backlog) and never answers.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    // The zeroed address asked for port 0, which lets the kernel choose, so the real number has to
    // be read back after the bind.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(DevToolsNet, GetAnswersStatusAndBody) {
  testing::CDPStandIn stand_in;
  ASSERT_GT(stand_in.port(), 0);
  stand_in.SetUserAgent("UA-Test");
  auto res = Get(Context::Background(), stand_in.port(), "/json/version", 2s, 1 << 20);
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(res->status, 200);
  EXPECT_NE(res->body.find("UA-Test"), std::string::npos);
  // An HTTP error status is still an answer: the call succeeds and the caller must look at
  // `status`.
  auto missing = Get(Context::Background(), stand_in.port(), "/nothing", 2s, 1 << 20);
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status, 404);
}

TEST(DevToolsNet, BodyOverTheLimitFails) {
  testing::CDPStandIn stand_in;
  // 4096 blanks plus "[]" make 4098 bytes against the 1024 allowed below.
  stand_in.SetTargetsJSON(std::string(4096, ' ') + "[]");
  auto res = Get(Context::Background(), stand_in.port(), "/json/list", 2s, 1024);
  ASSERT_FALSE(res.has_value());
  EXPECT_NE(res.error().message().find("body limit exceeded"), std::string::npos);
}

TEST(DevToolsNet, SilentEndpointTimesOut) {
  SilentListener silent;
  // The kernel completes the TCP connection without an accept, so the 200 ms run out waiting for a
  // response, not while connecting.
  auto res = Get(Context::Background(), silent.port(), "/json/version", 200ms, 1024);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().message(), "GET \"http://127.0.0.1:" + std::to_string(silent.port()) +
                                       "/json/version\": i/o timeout");
}

TEST(DevToolsNet, ContextDeadlineWrapsTheContextError) {
  SilentListener silent;
  // The context ends after 100 ms, far ahead of the 10 s request limit, so it is the context that
  // must stop the call.
  auto [ctx, cancel] = context::WithTimeout(Context::Background(), 100ms);
  auto res = Get(ctx, silent.port(), "/json/version", 10s, 1024);
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(errors::Is(res.error(), context::ErrDeadlineExceeded)) << res.error().message();
  cancel();
}

TEST(DevToolsNet, ClosedPortFails) {
  auto port = PickFreePort();
  ASSERT_TRUE(port.has_value());
  auto res = Get(Context::Background(), *port, "/json/version", 2s, 1024);
  ASSERT_FALSE(res.has_value());
  EXPECT_NE(res.error().message().find("refused"), std::string::npos) << res.error().message();
}

TEST(DevToolsNet, WebSocketRoundTrip) {
  testing::CDPStandIn stand_in;
  // One request yields two messages, so the reads below also check that messages arrive singly and
  // in order.
  stand_in.SetScript([](const std::string& request) {
    return std::vector<std::string>{"{\"method\":\"event\"}", "echo:" + request};
  });
  auto ws = Dial(Context::Background(), stand_in.PageURL("p1"), 900ms, 1 << 20);
  ASSERT_TRUE(ws.has_value()) << ws.error().message();
  // A fixed point in time, not a span: the write and both reads share these 2 s.
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  ASSERT_FALSE((*ws)->WriteText(Context::Background(), "hello", deadline));
  auto first = (*ws)->ReadText(Context::Background(), deadline);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(*first, "{\"method\":\"event\"}");
  auto second = (*ws)->ReadText(Context::Background(), deadline);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, "echo:hello");
  EXPECT_FALSE((*ws)->Close());
  EXPECT_EQ(stand_in.WebSocketRequests(), std::vector<std::string>{"hello"});
}

TEST(DevToolsNet, WebSocketMessageLimitAndReadDeadline) {
  testing::CDPStandIn stand_in;
  stand_in.SetScript([](const std::string& request) {
    if (request == "big") return std::vector<std::string>{std::string(4096, 'x')};
    return std::vector<std::string>{};
  });
  {
    // The limit covers incoming messages: the 3-byte request goes out, and its 4096-byte answer
    // then fails the read against 1024.
    auto ws = Dial(Context::Background(), stand_in.PageURL("p"), 900ms, 1024);
    ASSERT_TRUE(ws.has_value());
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    ASSERT_FALSE((*ws)->WriteText(Context::Background(), "big", deadline));
    auto read = (*ws)->ReadText(Context::Background(), deadline);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message(), "websocket read: message too big");
  }
  {
    auto ws = Dial(Context::Background(), stand_in.PageURL("p"), 900ms, 1024);
    ASSERT_TRUE(ws.has_value());
    // A request other than "big" gets no messages back, so the read runs into this 200 ms
    // deadline.
    const auto deadline = std::chrono::steady_clock::now() + 200ms;
    ASSERT_FALSE((*ws)->WriteText(Context::Background(), "quiet", deadline));
    auto read = (*ws)->ReadText(Context::Background(), deadline);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message(), "websocket read: i/o timeout");
  }
}

TEST(DevToolsNet, DialRefusesOtherHosts) {
  for (const char* url : {"ws://10.0.0.1:9222/devtools/page/x", "ws://example.com/x",
                          "http://127.0.0.1:9222/x", "ws://127.0.0.1.evil:1/x"}) {
    auto ws = Dial(Context::Background(), url, 900ms, 1024);
    ASSERT_FALSE(ws.has_value()) << url;
  }
  auto ws = Dial(Context::Background(), "ws://10.0.0.1:9222/devtools/page/x", 900ms, 1024);
  EXPECT_EQ(ws.error().message(),
            "websocket dial \"ws://10.0.0.1:9222/devtools/page/x\": devtools websocket host "
            "\"10.0.0.1\" is not loopback");
}

TEST(DevToolsNet, HandshakeToSilentPortTimesOut) {
  SilentListener silent;
  auto ws = Dial(Context::Background(), "ws://127.0.0.1:" + std::to_string(silent.port()) + "/x",
                 150ms, 1024);
  ASSERT_FALSE(ws.has_value());
  EXPECT_NE(ws.error().message().find("handshake: i/o timeout"), std::string::npos)
      << ws.error().message();
}

TEST(DevToolsNet, PickFreePortGivesAUsablePort) {
  auto port = PickFreePort();
  ASSERT_TRUE(port.has_value()) << port.error().message();
  EXPECT_GE(*port, 1024);
  // Opening a server on the port shows that it was really released and can be bound again.
  testing::CDPStandIn stand_in(*port);
  EXPECT_EQ(stand_in.port(), *port);
}

}  // namespace
}  // namespace lumora::platform::devtoolsnet
