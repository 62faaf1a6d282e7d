// The debugging proxy, against a real tinyproxy. This binary starts the
// process-wide transport once (StartTransport), so it is a test program of its
// own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fstream>

#include "core/tasks/state.h"
#include "core/tasks/tasks.h"
#include "server_api/server_api/client.h"
#include "server_api/server_api/test_support.h"
#include "testing/subprocess/subprocess.h"

namespace lumora::server_api {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// A TCP socket bound to a free loopback port and not listening: connections
// to the port are refused until listen() is called on it, and nobody else can
// take the port meanwhile.
struct BoundSocket {
  int fd = -1;
  int port = 0;
};

BoundSocket BindLoopback() {
  BoundSocket b;
  b.fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  if (b.fd < 0 || ::bind(b.fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      ::getsockname(b.fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return b;
  }
  b.port = ntohs(a.sin_port);
  return b;
}

// A port that was free a moment ago, for a tinyproxy to listen on: the port
// has to be released for that outside program to bind it.
int FreePort() {
  BoundSocket b = BindLoopback();
  if (b.fd >= 0) ::close(b.fd);
  return b.port;
}

bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  ::close(fd);
  return ok;
}

constexpr const char* kTinyproxy = "/usr/bin/tinyproxy";

// A tinyproxy of its own on a loopback port, with its own configuration.
class TinyProxy {
 public:
  TinyProxy(const subprocess::TempDir& dir, int port) : dir_(dir), port_(port) {
    std::ofstream conf(dir_ / "tinyproxy.conf");
    conf << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 30\nLogFile \"" << (dir_ / "proxy.log")
         << "\"\nLogLevel Connect\nMaxClients 20\nAllow 127.0.0.1\nViaProxyName \"tinyproxy\"\n";
  }
  bool Start() {
    child_.emplace(subprocess::Child::Start({kTinyproxy, "-d", "-c", dir_ / "tinyproxy.conf"}, {},
                                            dir_.path(), "tinyproxy"));
    return child_->Started() && test::Eventually([&] { return Accepts(port_); });
  }
  void Stop() {
    child_->Signal(SIGTERM);
    child_->Wait(10s);
    child_.reset();
  }
  std::string Log() const { return subprocess::ReadFile(dir_ / "proxy.log"); }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  const subprocess::TempDir& dir_;
  int port_;
  std::optional<subprocess::Child> child_;
};

std::string ViaOf(server_stand_in::ServerStandIn& server, const HTTPClient& client,
                  const std::string& path) {
  server.ClearRequests();
  Result<http::Request> req = http::NewRequest({}, "GET", server.BaseURL() + path);
  Result<http::Response> resp = client.Do(*req);
  EXPECT_TRUE(resp) << (resp ? "" : resp.error().message());
  if (!resp) return "<failed>";
  (void)http::ReadAll(resp->body.get());
  (void)resp->body->Close();
  std::vector<server_stand_in::RecordedRequest> got = server.Requests();
  return got.empty() ? "<none>" : got[0].Header("Via");
}

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kTinyproxy, X_OK) != 0) GTEST_SKIP() << "tinyproxy is not installed";
    ASSERT_TRUE(plain_);
    plain_->Reply("GET", "/via", {200, "{}"});
  }
  subprocess::TempDir dir_;
  std::unique_ptr<server_stand_in::ServerStandIn> plain_ =
      server_stand_in::ServerStandIn::Start({false, {}});
};

TEST_F(ProxyTest, LumoraProxyCarriesTrafficWhileUpAndTheClientFallsBackWhenItStops) {
  test::StandInPlatform tls;
  ASSERT_TRUE(tls.ok());
  tls.server().Reply("GET", "/secure", {200, "{}"});
  // The watcher starts once per process, on the address of the first run: a
  // repeated run listens on that same port again.
  static const int port = FreePort();
  TinyProxy proxy(dir_, port);
  ASSERT_TRUE(proxy.Start());

  buildinfo::testing::ScopedBuildInfo devel(test::BuildWith("cn", "lumpc", "devel"));
  test::ScopedEnv env("LUMORA_PROXY", "  " + proxy.URL() + " ");
  StartTransport();
  ASSERT_TRUE(test::Eventually([&] { return Client()->proxy() == proxy.URL(); }));

  EXPECT_THAT(ViaOf(*plain_, *Client(), "/via"), HasSubstr("tinyproxy"));
  // HTTPS goes through the proxy's tunnel, verified against the test CA.
  Result<http::Request> secure = http::NewRequest({}, "GET", tls.server().BaseURL() + "/secure");
  Result<http::Response> resp = Client()->Do(*secure);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  (void)resp->body->Close();
  EXPECT_THAT(proxy.Log(), HasSubstr("CONNECT 127.0.0.1:" + std::to_string(tls.server().Port())));

  // The proxy stops: the next client is direct.
  proxy.Stop();
  ASSERT_TRUE(test::Eventually([&] { return Client()->proxy().empty(); }));
  EXPECT_EQ(ViaOf(*plain_, *Client(), "/via"), "");

  // And back once it listens again.
  ASSERT_TRUE(proxy.Start());
  ASSERT_TRUE(test::Eventually([&] { return !Client()->proxy().empty(); }));
  EXPECT_THAT(ViaOf(*plain_, *Client(), "/via"), HasSubstr("tinyproxy"));
  proxy.Stop();
}

TEST_F(ProxyTest, LoopbackGoesDirectUnlessTheProxyIsExactly127001) {
  TinyProxy proxy(dir_, FreePort());
  ASSERT_TRUE(proxy.Start());
  std::string port = proxy.URL().substr(proxy.URL().rfind(':'));
  auto by_name = NewHTTPClientWithProxy("http://localhost" + port);
  EXPECT_EQ(ViaOf(*plain_, *by_name, "/via"), "");
  auto by_address = NewHTTPClientWithProxy("http://127.0.0.1" + port);
  EXPECT_THAT(ViaOf(*plain_, *by_address, "/via"), HasSubstr("tinyproxy"));
  proxy.Stop();
}

TEST(ProxyWatcherTest, PublishesOnlyWhenReachabilityChanges) {
  const BoundSocket bound = BindLoopback();
  ASSERT_GT(bound.port, 0);
  const int fd = bound.fd;
  const int port = bound.port;
  std::atomic<int> published{0};
  std::atomic<bool> last_proxied{false};
  auto [ctx, cancel] = context::WithCancel(Context());
  tasks::State done;
  tasks::Go("watcher-test", [&, ctx = ctx] {
    AutoDetectProxy(
        ctx, "http://127.0.0.1:" + std::to_string(port),
        [&](std::shared_ptr<const HTTPClient> c) {
          last_proxied = !c->proxy().empty();
          ++published;
        },
        20ms);
    done.Close();
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(published.load(), 0);  // unreachable from the start: stays direct

  ASSERT_EQ(::listen(fd, 64), 0);
  ASSERT_TRUE(test::Eventually([&] { return published.load() == 1; }));
  EXPECT_TRUE(last_proxied.load());
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(published.load(), 1);  // the state holds: no new client

  ::close(fd);
  ASSERT_TRUE(test::Eventually([&] { return published.load() == 2; }));
  EXPECT_FALSE(last_proxied.load());
  cancel();
  EXPECT_TRUE(done.Done().WaitFor(10s));

  auto since = std::chrono::system_clock::now();
  AutoDetectProxy(Context(), "http://[bad",
                  [&](std::shared_ptr<const HTTPClient>) { ++published; });
  EXPECT_EQ(published.load(), 2);
  EXPECT_EQ(test::RecordsSince(since, "server_api", "parse proxy addr failed").size(), 1u);
}

// Runs in a child process started by the test below: a release build uses
// LUMORA_PROXY when it is set, and watches nothing without it.
TEST(ProxyChild, ReleaseBuildFollowsTheVariable) {
  const char* want = std::getenv("LUMORA_TEST_PROXY_CHILD");
  if (want == nullptr) GTEST_SKIP() << "child only";
  buildinfo::testing::ScopedBuildInfo release(test::BuildWith("cn", "lumpc", "rel"));
  StartTransport();
  if (std::string(want) == "direct") {
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(Client()->proxy(), "");
  } else {
    EXPECT_TRUE(test::Eventually([&] { return Client()->proxy() == want; }));
  }
}

TEST(ProxyReleaseTest, LumoraProxyIsUsedInAReleaseBuild) {
  const BoundSocket bound = BindLoopback();
  ASSERT_GT(bound.port, 0);
  const int fd = bound.fd;
  ASSERT_EQ(::listen(fd, 64), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(bound.port);
  for (const auto& [want, vars] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {url, {"LUMORA_TEST_PROXY_CHILD=" + url, "LUMORA_PROXY=" + url}},
           {"direct", {"LUMORA_TEST_PROXY_CHILD=direct"}}}) {
    subprocess::TempDir dir;
    subprocess::Child child =
        subprocess::Child::SelfTest("ProxyChild.ReleaseBuildFollowsTheVariable", vars, dir.path());
    ASSERT_TRUE(child.Started());
    std::optional<int> status = child.Wait(60s);
    ASSERT_TRUE(status) << want;
    EXPECT_EQ(*status, 0) << want << "\n" << child.Out();
    EXPECT_THAT(child.Out(), HasSubstr("[  PASSED  ] 1 test")) << want;
  }
  ::close(fd);
}

}  // namespace
}  // namespace lumora::server_api
