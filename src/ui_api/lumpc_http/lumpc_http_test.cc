/*
 * Tests the API server over a real Unix socket and by calling the framework server directly. The
 * socket tests use connections of the test process for permitted calls, and curl as a child
 * process for calls from outside. Framework server, push hub and debug hook are shared by all
 * tests in the process, so tests that install a handler or hook remove it again, and some
 * acknowledge the pushes they caused. The remaining tests build requests with chosen peer process
 * ids, or look at the route table, the server options and the checks on replaced implementations.
 */
#include "ui_api/lumpc_http/lumpc_http.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "apis/lumpc/m/ws/ws.pb.h"
#include "apis/lumpc/settings/settings.pb.h"
#include "core/apphooks/apphooks.h"
#include "core/ipc/conn_info.h"
#include "core/ipc/ipc.h"
#include "core/ipc/ipc_name.h"
#include "core/logging/logging.h"
#include "core/netx/listener.h"
#include "core/urlscheme/urlscheme.h"
#include "server_api/server_api/identity.h"
#include "testing/account_fixture/account_fixture.h"
#include "testing/uds_http/uds_http.h"
#include "testing/ui_push_conn/ui_push_conn.h"
#include "ui_api/ws/hub.h"

namespace lumora::ui_api::lumpc_http {
namespace {

namespace ipc = core::ipc;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using lumora::uds_http::Reply;

// One request over a fresh connection of this process.
Reply Call(const std::string& sock, const std::string& method, const std::string& target,
           const std::string& body = "", const http_server::Headers& headers = {}) {
  return lumora::uds_http::Call(sock, method, target, body, headers);
}

// `curl` from another process: "<body> <status>".
std::string Curl(const std::string& sock, const std::string& args) {
  // The -w option appends a space and the status, so an empty body with status 200 reads " 200".
  // The arguments pass through a shell and must bring their own quoting.
  const std::string cmd =
      "curl -s -w ' %{http_code}' --max-time 20 --unix-socket '" + sock + "' " + args;
  std::string out;
  // The command runs in a child process, so the server sees a peer process id that differs from
  // the test's own.
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[4096];
  // Reads until the command closes its output, because one read may return only part of it.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof(buf), p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Starts a new server on a socket in a private temporary directory for each test. The framework
// server behind it is still the shared one.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::Global().SetLevel(logging::Level::kError);
    // mkdtemp replaces the X characters in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/lumpc_http_test.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // Must come before Listen and SocketPath, so that both use the temporary directory.
    ipc::SetSocketDir(dir_);
    auto l = ipc::Listen(ipc::kLumPC_HTTP);
    ASSERT_TRUE(l.has_value());
    sock_ = ipc::SocketPath(ipc::kLumPC_HTTP);
    server_ = New();
    // Serve blocks, so it gets its own thread. The listener is already open at this point, so a
    // test can connect before the thread has reached Serve.
    serving_ = std::thread([this, listener = netx::FromIPC(std::move(*l))]() mutable {
      (void)server_->Serve(std::move(listener));
    });
  }
  void TearDown() override {
    (void)server_->Close();
    // Close has to come first: it makes Serve return, and without that the join would wait
    // forever.
    serving_.join();
    std::filesystem::remove_all(dir_);
  }

  std::string dir_, sock_;
  std::unique_ptr<http_server::Server> server_;
  std::thread serving_;
};

// The envelope carries its data as a string that is itself JSON, hence the second parse. Text that
// does not parse gives a discarded value instead of an exception, and the function then returns an
// empty string.
std::string PushedURL(const nlohmann::json& envelope) {
  const nlohmann::json data = nlohmann::json::parse(envelope.value("data", ""), nullptr, false);
  return data.is_object() ? data.value("url", "") : "";
}

// Sends links first by a direct call and then through the second-instance route, and checks which
// become pushes and which run the debug hook.
TEST_F(ServerTest, LaunchLinksArePushedToTheUserInterfaceAndTheDebugLinkRunsItsHook) {
  auto conn = std::make_shared<ui_push_conn::UIConn>(/*ack=*/false);  // keeps what it is sent
  ws::DefaultHub().AddConn(conn);
  // Atomic because the hook runs on a server thread while the test thread reads the count.
  std::atomic<int> debug_calls{0};
  apphooks::SetInternalDebug([&] {
    debug_calls++;
    return Error();
  });
  const core::urlscheme::SchemeConfig& scheme = core::urlscheme::DefaultScheme();
  std::string upper_scheme = scheme.scheme;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : upper_scheme) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string base = scheme.scheme + "://" + scheme.host;

  // Directly, as start-up does: the link written out again (scheme in lower case).
  Result<core::urlscheme::URL> link =
      core::urlscheme::ParseURL(upper_scheme + "://" + scheme.host + "/to?a=1&b=%20#top");
  ASSERT_TRUE(link) << link.error().message();
  HandleCustomURLSchemeOpen(Context(), *link);
  std::vector<nlohmann::json> pushes = conn->Of("custom_url_scheme_open");
  ASSERT_EQ(pushes.size(), 1u);
  // Only the scheme has changed, back to lower case; the query, the escaped space and the fragment
  // come out as they went in.
  EXPECT_EQ(PushedURL(pushes[0]), base + "/to?a=1&b=%20#top");
  // The default is 0, so this holds both for a missing field and for one that is zero.
  EXPECT_EQ(nlohmann::json::parse(pushes[0].value("data", ""), nullptr, false)
                .value("source_web_contents_id", 0),
            0);

  // Handed over by a second start, from another process.
  auto hand_over = [&](const std::string& url) {
    // Builds the arguments of a second start: program, separator, link. The JSON stands in single
    // quotes for the shell, so a link given here must not contain one.
    return Curl(sock_, "-X POST -d '{\"args\":[\"/app\",\"--\",\"" + url +
                           "\"]}' http://x/launcher/handle-second-instance");
  };
  const std::string ok = R"({"code":0,"data":{}} 200)";
  EXPECT_EQ(hand_over(base + "/internal-debug"), ok);
  EXPECT_EQ(debug_calls.load(), 1);
  // The query is not looked at; only that exact path is the debug link.
  EXPECT_EQ(hand_over(base + "/internal-debug?x=1"), ok);
  EXPECT_EQ(debug_calls.load(), 2);
  EXPECT_EQ(hand_over(base + "/internal-debug/"), ok);
  EXPECT_EQ(hand_over(base + "/INTERNAL-DEBUG"), ok);
  // The trailing slash and the upper-case path did not run the hook, so the count stays at 2.
  EXPECT_EQ(debug_calls.load(), 2);
  pushes = conn->Of("custom_url_scheme_open", 3);
  // One push from the direct call and two from the paths that only resemble the debug link. The
  // two real debug links left none.
  ASSERT_EQ(pushes.size(), 3u);
  EXPECT_EQ(PushedURL(pushes[1]), base + "/internal-debug/");
  EXPECT_EQ(PushedURL(pushes[2]), base + "/INTERNAL-DEBUG");
  // Every hand-over carried a valid link, so none fell back to asking for the window.
  EXPECT_TRUE(conn->Of("restore_window", 0).empty());

  // The hook refers to the local counter, so it must be removed before this function returns.
  apphooks::SetInternalDebug(nullptr);
  // This connection does not acknowledge by itself. The hub is shared, so the pushes are
  // acknowledged by hand to keep them from a later test's connection.
  for (const auto& p : conn->Of("custom_url_scheme_open")) {
    ws::DefaultHub().OnAck(p.value("message_id", ""));
  }
  ws::DefaultHub().ClearConn(conn);
  (void)conn->Close();
}

// Calls from a child process must be refused except for the health check and the second-instance
// route. The refusal itself still has status 200, with the error in the body.
TEST_F(ServerTest, CallerCheckFromAnotherProcess) {
  EXPECT_EQ(Curl(sock_, "http://x/healthz"), " 200");
  const std::string refused = R"({"code":1,"error_message":"unauthorized client process"} 200)";
  EXPECT_EQ(Curl(sock_, "-X POST -d '{}' http://x/launcher/md5"), refused);
  EXPECT_EQ(Curl(sock_, "http://x/gamemgr/get"), refused);
  // The caller check also covers paths without a route, so an outsider cannot tell them from
  // mounted ones.
  EXPECT_EQ(Curl(sock_, "http://x/not-mounted"), refused);
  // The refusal comes before binding: an empty body is not even looked at.
  EXPECT_EQ(Curl(sock_, "-X POST http://x/settings/update"), refused);
  auto restore_pushes = [] {
    int n = 0;
    // The comparison adds 1 for each message that is a window request and 0 for the others.
    for (const auto& m : ws::RecentMessages())
      n += m->command == apis::lumpc::m::ws::RESTORE_WINDOW;
    return n;
  };
  // The hub may still list window requests from earlier tests, so only the increase is checked.
  const int before = restore_pushes();
  EXPECT_EQ(
      Curl(sock_, "-X POST -d '{\"args\":[\"/app\"]}' http://x/launcher/handle-second-instance"),
      R"({"code":0,"data":{}} 200)");
  EXPECT_EQ(restore_pushes(), before + 1);
  // Taken as delivered: no user interface of a later test gets it.
  for (const auto& m : ws::RecentMessages()) {
    if (m->command == apis::lumpc::m::ws::RESTORE_WINDOW) ws::DefaultHub().OnAck(m->id);
  }
  // Proxied requests: the status is sent because the request asks for the proxy.
  EXPECT_EQ(Curl(sock_, "-H 'X-LUMPC-PROXY: pub' http://x/anything"),
            "{\"code\":6,\"error_message\":\"unauthorized client process\"}\n 403");
  // An account header alone also sends the request to the proxy, but its refusal keeps status 200.
  // The proxy's refusals have code 6 and end in a newline, unlike the router's code 1 without one.
  EXPECT_EQ(Curl(sock_, "-H 'X-LUMPC-ACCOUNT-USER-ID: 5' http://x/anything"),
            "{\"code\":6,\"error_message\":\"unauthorized client process\"}\n 200");
  // The expectation check runs first, also for other processes.
  EXPECT_EQ(Curl(sock_,
                 "-H 'X-LUMPC-EXPECTED-ACCOUNT-USER-ID: 07' "
                 "-H 'X-LUMPC-EXPECTED-ACCOUNT-REVISION: 1' http://x/gamemgr/get"),
            "{\"code\":5,\"error_message\":\"invalid account expectation\"}\n 200");
}

// Runs requests from the test's own process through routing, binding and handlers. The cases show
// the order of the checks by which error wins.
TEST_F(ServerTest, RoutedTableInProcess) {
  // The wanted text is compared as a prefix, so that the parser's own wording after "json
  // unmarshal" does not matter.
  struct Case {
    std::string method, target, body, want;
  };
  // Makes a valid body of exactly the given size. The opening has 10 characters and the ending 3,
  // so size 20 gets 7 letters: 10 + 7 + 3. The size must be at least 13, or the unsigned
  // subtraction wraps around.
  auto body_of = [](std::size_t size) {
    std::string b = R"({"args":[")";
    b.append(size - b.size() - 3, 'a');
    return b + "\"]}";
  };
  // Binding comes before the handler, also for unknown paths: POST /nope with an empty body fails
  // to parse, while with "{}" it gets as far as "unimplemented". The last two cases sit on either
  // side of the size limit.
  const std::vector<Case> cases = {
      {"GET", "/nope", "", R"({"code":4,"error_message":"unimplemented"})"},
      {"POST", "/nope", "", R"({"code":1,"error_message":"binding: json unmarshal)"},
      {"POST", "/nope", "{}", R"({"code":4,"error_message":"unimplemented"})"},
      {"GET", "/launcher/md5", "", R"({"code":3,"error_message":"method not allowed"})"},
      {"POST", "/launcher/list-drives", "",
       R"({"code":1,"error_message":"binding: json unmarshal)"},
      {"POST", "/launcher/md5", "{}", R"({"code":1,"error_message":"method MD5 not implemented"})"},
      {"GET", "/accounts/info", "",
       R"({"code":1,"error_message":"method GetInfo not implemented"})"},
      {"POST", "/accounts/activate", R"({"unknown":1})",
       R"({"code":5,"error_message":"invalid arguments"})"},
      {"POST", "/settings/import-legacy-credential", "",
       R"({"code":5,"error_message":"invalid arguments"})"},
      {"POST", "/launcher/handle-second-instance", body_of(http_service::kMaxBodyBytes),
       R"({"code":0,"data":{}})"},
      {"POST", "/launcher/handle-second-instance", body_of(http_service::kMaxBodyBytes + 1),
       R"({"code":1,"error_message":"request body too large"})"},
  };
  for (const Case& c : cases) {
    // The body is cut to 40 characters because two of the cases carry one about as long as the
    // limit.
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body.substr(0, 40));
    Reply r = Call(sock_, c.method, c.target, c.body);
    // Each of these errors is reported in the body only; the HTTP status stays 200.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["content-type"], "application/json");
    EXPECT_THAT(r.body, StartsWith(c.want));
  }
}

// A raw connection of this process, for requests whose body is not sent in
// full.
class RawConn {
 public:
  explicit RawConn(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Cuts a path that is too long for the address and always terminates it, so such a path makes
    // connect fail instead of overrunning the field.
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    ok_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  }
  ~RawConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  bool Send(std::string_view data) {
    // One send may take only part of the data, so the rest is offered again until nothing is left.
    while (!data.empty()) {
      // MSG_NOSIGNAL turns writing to a closed connection into an error return. Without it the
      // signal would end the test process, and the chunked test keeps sending until the server
      // closes.
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Everything until the server ends the connection; `closed` tells whether
  // it did (end of file, or a reset because part of the request was left
  // unread).
  std::string ReadToEnd(bool& closed) {
    std::string out;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
      if (n > 0) {
        out.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      // errno has a meaning only after a negative result, so the test for end of file comes first.
      closed = n == 0 || errno == ECONNRESET;
      return out;
    }
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

std::string BodyOf(const std::string& raw) {
  // The first blank line ends the headers, and adding 4 steps over its two line ends. The rest is
  // returned as received, without undoing any chunked encoding.
  const auto at = raw.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : raw.substr(at + 4);
}

// Checks that a body over the limit is answered without waiting for its end, and that a body of
// exactly the limit still reaches its handler.
TEST_F(ServerTest, OversizeBodyGetsTheEnvelopeUnreadAndTheConnectionCloses) {
  const std::string too_large = R"({"code":1,"error_message":"request body too large"})";
  const std::string head =
      "POST /launcher/handle-second-instance HTTP/1.1\r\nHost: localhost\r\n"
      "Content-Type: application/json\r\n";
  // Declared lengths above the limit: only a little of the body is sent.
  for (const std::uint64_t length :
       {std::uint64_t{http_service::kMaxBodyBytes} + 1, std::uint64_t{1} << 30}) {
    SCOPED_TRACE(length);
    RawConn c(sock_);
    ASSERT_TRUE(c.ok());
    // Only 14 bytes of the body follow the header. A server that waited for the declared length
    // would not answer, since the client sends nothing more.
    ASSERT_TRUE(
        c.Send(head + "Content-Length: " + std::to_string(length) + "\r\n\r\n{\"args\":[\"aaaa"));
    bool closed = false;
    const std::string raw = c.ReadToEnd(closed);
    EXPECT_THAT(raw, StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(raw, HasSubstr("Content-Type: application/json\r\n"));
    // An exact match also shows that no second response follows on the connection.
    EXPECT_EQ(BodyOf(raw), too_large);
    // The connection cannot be used again, because the unsent rest of the body would be read as
    // the next request.
    EXPECT_TRUE(closed);
  }
  // A chunked body is read up to the limit, then answered the same way while
  // the client is still sending.
  {
    RawConn c(sock_);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.Send(head + "Transfer-Encoding: chunked\r\n\r\n"));
    // Sending needs its own thread: the socket buffers can fill up, and the test must be reading
    // the answer meanwhile.
    std::thread sender([&c] {
      const std::string chunk(1u << 20, 'a');
      char size[32];
      // A chunk starts with its size in hexadecimal: 1048576 bytes are written as "100000". The
      // final empty chunk is never sent, so the body has no end of its own.
      std::snprintf(size, sizeof(size), "%zx\r\n", chunk.size());
      const std::string framed = size + chunk + "\r\n";
      // Stops when the server has closed the connection.
      for (int i = 0; i < 64 && c.Send(framed); ++i) {
      }
    });
    bool closed = false;
    const std::string raw = c.ReadToEnd(closed);
    // The thread uses c by reference, so it must have finished before the block ends and c is
    // destroyed.
    sender.join();
    EXPECT_THAT(raw, StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_EQ(BodyOf(raw), too_large);
    EXPECT_TRUE(closed);
  }
  // Exactly the limit is routed as usual.
  {
    std::string body = R"({"args":[")";
    // Same sum as in body_of above: the text already present and the 3 closing characters are
    // taken off the limit.
    body.append(http_service::kMaxBodyBytes - body.size() - 3, 'a');
    body += "\"]}";
    ASSERT_EQ(body.size(), http_service::kMaxBodyBytes);
    RawConn c(sock_);
    // The fatal assertions stand before the thread starts. One that returned early afterwards
    // would destroy a running thread object, which terminates the program.
    ASSERT_TRUE(c.ok());
    // The request asks for the connection to be closed, since ReadToEnd returns only when the
    // server ends it.
    std::thread sender([&c, &head, &body] {
      EXPECT_TRUE(c.Send(head + "Connection: close\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n" + body));
    });
    bool closed = false;
    const std::string raw = c.ReadToEnd(closed);
    sender.join();
    EXPECT_THAT(raw, StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_EQ(BodyOf(raw), R"({"code":0,"data":{}})");
    EXPECT_TRUE(closed);
  }
}

// Checks the two layers before the router: what they reject themselves, and what a handler still
// sees of a request they let through.
TEST_F(ServerTest, AccountExpectationAndProxyStandInFrontOfTheRouter) {
  namespace repo = settings::account_repo;
  const http_server::Headers good = {{"X-LUMPC-EXPECTED-ACCOUNT-USER-ID", "42"},
                                     {"X-LUMPC-EXPECTED-ACCOUNT-REVISION", "2"}};
  const std::string changed =
      "{\"code\":6,\"error_message\":\"account changed; retry the request\"}\n";
  repo::testing::TempData data("lumpc_http_accounts");
  // An Error converts to true when something failed, so success is asserted with ASSERT_FALSE. A
  // Result works the other way round.
  ASSERT_FALSE(data.Open());
  repo::Deps deps;
  // The store uses the database through this pointer. Locals are destroyed in reverse order, so
  // data is declared first and outlives the store.
  deps.db = &data.Db();
  repo::Store store(std::move(deps));
  repo::testing::ScopedDefault installed(store);
  // Without an active account every expectation is stale.
  Reply r = Call(sock_, "GET", "/settings/get", "", good);
  EXPECT_EQ(r.body, changed);
  EXPECT_EQ(r.status, 200);
  // Revision 0 is reported while no account is active, and the answer carries it although the
  // request was rejected.
  EXPECT_EQ(r.headers["x-lumpc-account-revision"], "0");

  repo::testing::FakePlatform platform;
  platform.Accept(repo::testing::Token("alice"), 42);
  ASSERT_FALSE(store.Init(Context(), platform.Func()));
  ASSERT_TRUE(store.ImportCredential(Context(), repo::testing::Token("alice"), platform.Func()));
  // The headers in good name user 42 and revision 2, so they match only from this point on.
  ASSERT_EQ(store.ActiveRevision(), 2u);

  // A handler that reports what it sees of the request.
  auto table = std::make_shared<http_service::MethodTable>();
  table->On<apis::lumpc::settings::GetRequest, apis::lumpc::settings::GetResponse>(
      "Get",
      [](const Context& ctx, const apis::lumpc::settings::GetRequest&)
          -> Result<std::unique_ptr<apis::lumpc::settings::GetResponse>> {
        const auto* sc = http_service::ServerContextFrom(ctx);
        auto ref = server_api::ReferenceFromContext(ctx);
        // The handler returns its findings as an error, because the message then appears in the
        // response body where the test can compare it.
        return tl::unexpected(errors::Newf("header=[{}] ref={}/{}",
                                           sc->request->Header("X-LUMPC-EXPECTED-ACCOUNT-USER-ID"),
                                           ref ? ref->UserID() : 0, ref ? ref->Revision() : 0));
      });
  ASSERT_FALSE(SetServiceImpl("apis.lumpc.settings.Settings", table));
  r = Call(sock_, "GET", "/settings/get", "", good);
  // The account header no longer reaches the handler; the checked account arrives through the
  // context instead, as user 42 at revision 2.
  EXPECT_EQ(r.body, R"({"code":1,"error_message":"header=[] ref=42/2"})");
  r = Call(sock_, "GET", "/settings/get");
  // Without the headers there is no check and no account reference, so the handler prints zeros.
  EXPECT_EQ(r.body, R"({"code":1,"error_message":"header=[] ref=0/0"})");

  struct Case {
    http_server::Headers headers;
    int status;
    std::string body;
  };
  // The active account is 42 at revision 2, so revision 3 and user 43 are both stale. Only the
  // request that asks for the proxy gets status 409; the plain one keeps 200.
  const std::vector<Case> cases = {
      {{{"X-LUMPC-EXPECTED-ACCOUNT-USER-ID", "42"}, {"X-LUMPC-EXPECTED-ACCOUNT-REVISION", "3"}},
       200,
       changed},
      {{{"X-LUMPC-PROXY", "pub"},
        {"X-LUMPC-EXPECTED-ACCOUNT-USER-ID", "43"},
        {"X-LUMPC-EXPECTED-ACCOUNT-REVISION", "2"}},
       409,
       changed},
      // Own process, proxied: the pass-through answers, the router never sees it.
      {{{"X-LUMPC-PROXY", "nonsense"}}, 400, "invalid proxy\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    r = Call(sock_, "GET", "/settings/get", "", c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    // The current revision is sent with every one of these answers, so a client can learn it from
    // a rejection.
    EXPECT_EQ(r.headers["x-lumpc-account-revision"], "2");
  }
  // The slot belongs to the shared framework server, so the handler must be taken out again; the
  // route test expects the placeholder here.
  ASSERT_FALSE(SetServiceImpl("apis.lumpc.settings.Settings", nullptr));
  EXPECT_THAT(Call(sock_, "GET", "/settings/get").body, HasSubstr("method Get not implemented"));
}

// Compares the route list with the expected services, then calls each route once to see that it
// leads to its own method.
TEST(RoutesTest, EveryRouteOfEveryServiceIsMountedAndAnswers) {
  logging::Global().SetLevel(logging::Level::kError);
  const std::vector<RouteInfo> routes = Routes();
  // The total includes the Accounts routes, so it holds only where multi-account support is on.
  ASSERT_EQ(routes.size(), 116u);
  std::vector<std::string> services;
  std::set<std::string> paths;
  for (const RouteInfo& r : routes) {
    // Only neighbouring repeats are merged, so a service whose routes were split up would show
    // twice and fail the comparison below.
    if (services.empty() || services.back() != r.service) services.push_back(r.service);
    EXPECT_TRUE(paths.insert(r.path).second) << r.path;
  }
  EXPECT_EQ(
      services,
      (std::vector<std::string>{
          "apis.lumpc.gamemgr.Gamemgr", "apis.lumpc.pcsave.PCSave",
          "apis.lumpc.epic_gamemgr.EpicGamemgr", "apis.lumpc.steam_gamemgr.SteamGamemgr",
          "apis.lumpc.custom_game_profile.CustomGameProfilemgr", "apis.lumpc.kvstore.KVStore",
          "apis.lumpc.launcher.Launcher", "apis.lumpc.selfupdate.SelfUpdate",
          "apis.lumpc.settings.Settings", "apis.lumpc.accounts.Accounts",
          "apis.lumpc.lumsdk.LumSDK", "apis.lumpc.lumsdk.relation.Relation",
          "apis.lumpc.emulator.Emulator", "apis.lumpc.instant_games_runtime.InstantGamesRuntime",
          "apis.lumpc.local_gamemgr.LocalGamemgr", "apis.lumpc.remote_download.RemoteDownload"}));
  auto find = [&](const std::string& path) {
    for (const RouteInfo& r : routes) {
      if (r.path == path) return r.verb + " " + r.method;
    }
    return std::string("none");
  };
  EXPECT_EQ(find("/gamemgr/download-size"), "GET GetDownloadSize");
  EXPECT_EQ(find("/accounts/info"), "GET GetInfo");
  EXPECT_EQ(find("/launcher/handle-second-instance"), "POST HandleSecondInstance");
  EXPECT_EQ(find("/lumsdk/relation/sync-count"), "POST SyncCount");
  EXPECT_EQ(FrameworkServer().Methods().size(), 116u);

  // Every route reaches its placeholder (own process), each with its verb.
  const Context own =
      ipc::WithConnInfo(Context(), ipc::ConnInfo{static_cast<std::uint32_t>(::getpid()), "1"});
  for (const RouteInfo& route : routes) {
    http_server::Request req;
    req.ctx = own;
    req.method = route.verb;
    req.path = route.path;
    // A POST with an empty body would fail in binding and never reach the placeholder.
    if (route.verb == "POST") req.body = "{}";
    const std::string body = FrameworkServer().Handle(req).body;
    // This route has a real handler even by default, so it answers with an empty record.
    if (route.method == "HandleSecondInstance") {
      EXPECT_EQ(body, R"({"code":0,"data":{}})");
    } else {
      EXPECT_EQ(body,
                R"({"code":1,"error_message":"method )" + route.method + R"( not implemented"})")
          << route.path;
    }
  }

  // The console's listing: the same descriptors through another registrar.
  struct Collect : http_service::ServiceRegistrar {
    std::vector<std::string> paths;
    void RegisterService(const http_service::ServiceDesc& desc,
                         std::shared_ptr<http_service::Service>) override {
      for (const auto& m : desc.methods) paths.push_back(m->path);
    }
  } collect;
  RegisterUnimplemented(&collect);
  // A null registrar is ignored, so the count below still comes from the first call alone.
  RegisterUnimplemented(nullptr);
  EXPECT_EQ(collect.paths.size(), 116u);
}

// Tries three kinds of caller on three paths: no connection data, process id 0, and the id of
// another process.
TEST(CallerCheckTest, ConnectionsWithoutAPeerProcessAreRefusedEverywhere) {
  // A TCP connection carries no peer process id; another process has another id.
  for (const Context& ctx : {Context(), ipc::WithConnInfo(Context(), ipc::ConnInfo{0, "52814"}),
                             ipc::WithConnInfo(Context(), ipc::ConnInfo{1, "9"})}) {
    for (const std::string path :
         {"/launcher/handle-second-instance", "/gamemgr/compose", "/zzz"}) {
      http_server::Request req;
      req.ctx = ctx;
      req.method = "POST";
      req.path = path;
      req.body = R"({"args":[]})";
      // True only for the caller with process id 1. Of the nine combinations, just that caller on
      // the second-instance route is let through.
      const bool pid_known =
          ipc::ConnInfoFromContext(ctx) && ipc::ConnInfoFromContext(ctx)->process_id;
      const std::string body = FrameworkServer().Handle(req).body;
      if (pid_known && path == "/launcher/handle-second-instance") {
        EXPECT_EQ(body, R"({"code":0,"data":{}})");
      } else {
        EXPECT_EQ(body, R"({"code":1,"error_message":"unauthorized client process"})") << path;
      }
    }
  }
}

TEST(ServerOptionsTest, NoTimeLimitsButThoseThatKeepOtherProcessesFromHoldingTheServer) {
  const http_server::Options o = ServerOptions();
  EXPECT_EQ(o.read_timeout, std::chrono::nanoseconds::zero());
  EXPECT_EQ(o.idle_timeout, std::chrono::nanoseconds::zero());
  // ServerOptions leaves these three at their defaults, so a default changed to zero would be
  // noticed here.
  EXPECT_GT(o.outside_header_timeout, std::chrono::nanoseconds::zero());
  EXPECT_GT(o.write_timeout, std::chrono::nanoseconds::zero());
  EXPECT_GT(o.max_connections, 0u);
}

TEST(SetServiceImplTest, RefusesUnknownServicesAndMismatchedTypes) {
  EXPECT_TRUE(SetServiceImpl("apis.lumpc.nothing.Nothing", http_service::Unimplemented()));
  auto wrong = std::make_shared<http_service::MethodTable>();
  // The method name is right but the records belong to the list call, so the name alone must not
  // be enough to be accepted.
  wrong->On<apis::lumpc::settings::ListRequest, apis::lumpc::settings::ListResponse>(
      "Get",
      [](const Context&, const apis::lumpc::settings::ListRequest&)
          -> Result<std::unique_ptr<apis::lumpc::settings::ListResponse>> {
        return std::make_unique<apis::lumpc::settings::ListResponse>();
      });
  // The refusal happens before anything is stored, so the placeholder stays in use and no clean-up
  // is needed.
  EXPECT_TRUE(SetServiceImpl("apis.lumpc.settings.Settings", wrong));
}

}  // namespace
}  // namespace lumora::ui_api::lumpc_http
