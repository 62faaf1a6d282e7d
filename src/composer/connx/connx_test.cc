/*
 * Runs the dialer against real loopback sockets, with a table in place of DNS where a test needs a
 * host name. Listener accepts on a thread of its own, counts connections and echoes one message on
 * each, so tests can see where a dial arrived and that data passes. The connection handler is
 * shared by the process, so the test that sets it also removes it.
 */
#include "composer/connx/connx.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

namespace lumora::composer::connx {
namespace {

using namespace std::chrono_literals;

// A listening TCP socket on a loopback address; accepts and counts.
class Listener {
 public:
  // Port 0 lets the kernel choose a free port. A failed bind or listen shows in ok() rather than
  // by throwing, so a test can stop or skip.
  Listener(const char* ip, std::uint16_t port, int family = AF_INET) {
    fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(port);
      ::inet_pton(AF_INET, ip, &a->sin_addr);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(port);
      ::inet_pton(AF_INET6, ip, &a->sin6_addr);
      len = sizeof *a;
    }
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) == 0 && ::listen(fd_, 128) == 0;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    // Read back from the socket, since with port 0 the number is known only after bind.
    port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                    : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    // Started last, when the socket is already listening and the port is known.
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        // Accept fails once the destructor has shut the socket down; this is how the thread ends.
        if (c < 0) return;
        ++accepted_;
        char buf[256];
        // Connections are served one at a time: the thread stays here until the client sends
        // something or closes.
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);  // echo one message, then close
        if (n > 0) ::send(c, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~Listener() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // Must follow the shutdown, which wakes the blocked accept; joining first would wait for ever.
    thread_.join();
  }
  bool ok() const { return ok_; }
  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::uint16_t port_ = 0;
  // Atomic because the accept thread adds to it while the test reads it.
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// The resolver holds its own copy of the table, so the options may outlive the argument. The
// time-out keeps its default.
DialOptions FakeDNS(std::map<std::string, std::vector<IP>> table) {
  DialOptions o;
  o.resolver = [table](const Context&, const std::string& host) -> Result<std::vector<IP>> {
    auto it = table.find(host);
    if (it == table.end()) return Fail(errors::Newf("lookup {}: no such host", host));
    return it->second;
  };
  return o;
}

TEST(ConnxTest, SplitsAndJoinsAddresses) {
  auto a = SplitHostPort("cdn.example:443");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->first, "cdn.example");
  EXPECT_EQ(a->second, "443");
  auto b = SplitHostPort("[::1]:80");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->first, "::1");
  EXPECT_EQ(SplitHostPort("cdn.example").error().message(),
            "address cdn.example: missing port in address");
  // The last colon splits off "80" and leaves "::1", which still has colons.
  EXPECT_EQ(SplitHostPort("::1:80").error().message(),
            "address ::1:80: too many colons in address");
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("10.0.0.1", "80"), "10.0.0.1:80");
}

TEST(ConnxTest, SpreadsConnectionsOverTheIPv4AddressesOnly) {
  Listener first("127.0.0.1", 0);
  ASSERT_TRUE(first.ok());
  // One "host:port" has to reach all three listeners, so these bind the port the first was given,
  // on other loopback addresses.
  Listener second("127.0.0.2", first.port()), third("127.0.0.3", first.port());
  ASSERT_TRUE(second.ok() && third.ok());
  IP mapped = *IP::Parse("::ffff:127.0.0.2");
  EXPECT_EQ(mapped.size, 16);
  // ::1 is in the table to show that it is not picked: the test starts no listener there, and its
  // text would fail the prefix check below.
  const DialOptions dns = FakeDNS(
      {{"cdn.test", {IP::V4(127, 0, 0, 1), mapped, IP::V4(127, 0, 0, 3), *IP::Parse("::1")}}});
  const std::string address = "cdn.test:" + std::to_string(first.port());
  // With three equally likely addresses, the chance that 60 dials miss a given one is (2/3)^60,
  // about 3 in 100 billion.
  for (int i = 0; i < 60; ++i) {
    auto conn = DialRandomIPv4(Context::Background(), "tcp", address, dns);
    ASSERT_TRUE(conn.has_value()) << conn.error().message();
    EXPECT_EQ((*conn)->RemoteAddr().rfind("127.0.0.", 0), 0u);
  }
  const auto end = std::chrono::steady_clock::now() + 10s;
  // The kernel completes a connection before accept returns it, so the counters can lag behind the
  // dials; the wait is bounded.
  while (first.accepted() + second.accepted() + third.accepted() < 60 &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_GT(first.accepted(), 0);
  EXPECT_GT(second.accepted(), 0);  // reached through the mapped form
  EXPECT_GT(third.accepted(), 0);
}

TEST(ConnxTest, AnIPv6OnlyHostIsDialedAsGivenAndTheHandlerWrapsTheConnection) {
  Listener v6("::1", 0, AF_INET6);
  if (!v6.ok()) GTEST_SKIP() << "no IPv6 loopback";
  std::atomic<int> handled{0};
  SetConnHandler([&](ConnPtr c) {
    ++handled;
    return c;
  });
  const DialOptions dns = FakeDNS({{"v6.test", {*IP::Parse("::1")}}});
  auto conn =
      DialRandomIPv4(Context::Background(), "tcp", "v6.test:" + std::to_string(v6.port()), dns);
  // Removed before the assertions, which may leave the test early; the handler refers to a local
  // counter and must not outlive it.
  SetConnHandler(nullptr);
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  EXPECT_EQ((*conn)->RemoteAddr(), "[::1]:" + std::to_string(v6.port()));
  EXPECT_EQ(handled.load(), 1);
  // The echo shows that the connection returned through the handler still carries data both ways.
  ASSERT_TRUE((*conn)->Write("ping", 4).has_value());
  char buf[8] = {0};
  auto n = (*conn)->Read(buf, sizeof buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(buf, *n), "ping");
}

TEST(ConnxTest, FailuresComeBackUnchanged) {
  const DialOptions dns = FakeDNS({});
  auto unknown = DialRandomIPv4(Context::Background(), "tcp", "nowhere.test:80", dns);
  ASSERT_FALSE(unknown.has_value());
  // The full text is compared, so a prefix added by the dialer would fail the test.
  EXPECT_EQ(unknown.error().message(), "lookup nowhere.test: no such host");

  // A port nobody listens on.
  int port;
  {
    // The listener finds a free port and closes it at the end of the block, so the dial below is
    // refused.
    Listener l("127.0.0.1", 0);
    port = l.port();
  }
  auto refused = DialRandomIPv4(Context::Background(), "tcp", "127.0.0.1:" + std::to_string(port));
  ASSERT_FALSE(refused.has_value());
  // The errno must still be found under the text that the dialer wraps round it.
  EXPECT_EQ(errors::ErrnoOf(refused.error()), ECONNREFUSED) << refused.error().message();

  // The context ends before the dial starts. The port refuses connections too, so the test asks
  // for a failure without saying which.
  auto [ctx, cancel] = context::WithCancel(Context::Background());
  cancel();
  auto cancelled = DialRandomIPv4(ctx, "tcp", "127.0.0.1:" + std::to_string(port));
  ASSERT_FALSE(cancelled.has_value());
}

TEST(ConnxTest, ReadDeadlinePasses) {
  Listener l("127.0.0.1", 0);
  auto conn = DialRandomIPv4(Context::Background(), "tcp", "127.0.0.1:" + std::to_string(l.port()));
  ASSERT_TRUE(conn.has_value());
  // A setter returns an Error, and an empty one, which tests false, means success.
  ASSERT_FALSE((*conn)->SetReadDeadline(std::chrono::steady_clock::now() + 30ms));
  char buf[4];
  auto n = (*conn)->Read(buf, sizeof buf);  // the listener waits for us to speak first
  ASSERT_FALSE(n.has_value());
  // The error carries a "read tcp" prefix, so it is matched with Is and not by its text.
  EXPECT_TRUE(errors::Is(n.error(), ErrIOTimeout)) << n.error().message();
}

}  // namespace
}  // namespace lumora::composer::connx
