#include "console/console/console.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "composer/download_strategy/download_strategy.h"
#include "composer/metrics/metrics.h"
#include "console/composer_console/composer_console.h"
#include "console/console/internal/routes.h"
#include "console/console/testing/serving.h"
#include "console/debugconsole/debugconsole.h"
#include "console/debugconsole/internal/process.h"
#include "console/debugconsole/web.h"
#include "core/buildinfo/buildinfo.h"
#include "core/ipc/ipc.h"
#include "core/logging/logging.h"
#include "core/netx/listener.h"
#include "core/scopex/scope_exit.h"
#include "core/tasks/state.h"
#include "core/tasks/tasks.h"
#include "core/urlscheme/urlscheme.h"
#include "self_update/self_update/self_update.h"
#include "self_update/self_update/service.h"
#include "settings/settings/settings.h"
#include "testing/gate/gate.h"
#include "testing/other_user/other_user.h"
#include "testing/subprocess/subprocess.h"
#include "testing/ui_push_conn/ui_push_conn.h"
#include "ui_api/lumpc_http/lumpc_http.h"
#include "ui_api/ws/hub.h"

namespace lumora::console {
namespace {

namespace dc = debugconsole;
namespace hs = ui_api::http_server;
using nlohmann::json;
using namespace std::chrono_literals;

using testing::Serving;

dc::Metadata Meta() {
  return dc::Metadata{"regular", "", "", "1.2.3", "abc", "cn", "https://api.example", false, 42};
}

// Gives each test a live server and an instance of its own. Requests go through the socket and the
// whole chain of checks, so a status can come from the access check, the runtime guard or the
// route, in that order.
class ConsoleServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("HOME");
    // Copied into a string before setenv, which may invalidate the pointer that getenv returned.
    old_home_ = old ? old : "";
    ::setenv("HOME", home_.path().c_str(), 1);
    dc::testing::ResetSwitches(true);
    // Port 0 lets the system choose a free port. The listener is opened before the instance, since
    // the instance is made from the address actually bound.
    auto l = core::netx::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(l.has_value());
    auto inst = dc::New((*l)->Addr(), Meta());
    ASSERT_TRUE(inst.has_value()) << inst.error().message();
    instance_ = *inst;
    serving_ = std::make_unique<Serving>(New(instance_), std::move(*l));
  }
  void TearDown() override {
    // The server goes first, so that no request is being answered while the instance closes.
    serving_.reset();
    instance_->Close();
    ::setenv("HOME", old_home_.c_str(), 1);
    dc::testing::ResetSwitches(false);
  }

  // A request with the token and runtime headers unless `headers` names them.
  dc::FetchResponse Call(const std::string& method, const std::string& target,
                         std::vector<std::string> headers = {}, std::string body = "",
                         bool token = true, bool runtime = true) {
    // The flags alone decide whether the two headers are added; `headers` is not searched for
    // them. A test that supplies its own token or runtime value therefore passes false for that
    // flag, or the request carries both.
    dc::FetchRequest req;
    req.method = method;
    req.url = "http://" + serving_->addr() + target;
    if (token) headers.push_back(std::string(dc::kTokenHeader) + ": " + dc::RunToken());
    if (runtime)
      headers.push_back(std::string(dc::kRuntimeHeader) + ": " + instance_->runtime_id());
    // Every method but GET and HEAD gets the JSON type, even with an empty body, because the
    // access check answers 415 without it. Tests of other body types build their own FetchRequest.
    if (method != "GET" && method != "HEAD") headers.push_back("Content-Type: application/json");
    req.headers = std::move(headers);
    req.body = std::move(body);
    req.timeout = 20s;
    req.max_body = 4u << 20;
    auto resp = dc::Fetch(Context(), req);
    EXPECT_TRUE(resp.has_value()) << resp.error().message();
    // A failed fetch is recorded above and yields an empty answer, so the calling test goes on to
    // its own checks instead of reading a missing value.
    return resp ? *resp : dc::FetchResponse{};
  }
  // Compares names without regard to case, as HTTP does, and returns the first match. An absent
  // header and an empty one both read as "".
  static std::string Header(const dc::FetchResponse& r, const std::string& name) {
    for (const auto& [k, v] : r.headers) {
      if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    }
    return {};
  }

  // Declared first and so destroyed last: the folder outlives the server and the instance that use
  // it as HOME.
  subprocess::TempDir home_;
  std::string old_home_;
  std::shared_ptr<dc::Instance> instance_;
  std::unique_ptr<Serving> serving_;
};

TEST_F(ConsoleServerTest, IdentityNeedsNoHeadersAndOtherRoutesNeedTheRuntime) {
  auto id = Call("GET", "/api/console/identity", {}, "", false, false);
  EXPECT_EQ(id.status, 200);
  EXPECT_EQ(id.body, dc::IdentityJSON(instance_->record()) + "\n");
  // The identity is readable without the token, so its body must not contain it.
  EXPECT_EQ(id.body.find(dc::RunToken()), std::string::npos);
  EXPECT_EQ(Header(id, "Cache-Control"), "no-store");
  EXPECT_EQ(Header(id, "Content-Type"), "application/json");

  // The runtime guard lets a request that names no runtime pass; the 428 comes from the route
  // behind it. A wrong runtime, tested next, is stopped by the guard itself with 409 before any
  // route is looked up.
  auto no_runtime = Call("GET", "/api/console/instances", {}, "", true, false);
  EXPECT_EQ(no_runtime.status, 428);
  EXPECT_EQ(no_runtime.body,
            "{\"code\":1,\"error_message\":\"Select this Console runtime before making a "
            "request\"}\n");

  auto wrong = Call("GET", "/api/console/instances",
                    {std::string(dc::kRuntimeHeader) + ": 0123456789abcdef0123456789abcdef"}, "",
                    true, false);
  EXPECT_EQ(wrong.status, 409);
  EXPECT_EQ(wrong.body, "{\"error\":\"INSTANCE_EXITED\",\"ok\":false}\n");
  EXPECT_EQ(Header(wrong, "X-Lumora-Console-Error"), "INSTANCE_EXITED");
  EXPECT_EQ(Header(wrong, "Cache-Control"), "no-store");

  EXPECT_EQ(Call("POST", "/api/console/instances", {}, "{}").status, 404);
  auto agent = Call("GET", "/api/console/agent/status");
  EXPECT_EQ(agent.status, 200);
  EXPECT_EQ(agent.body, "{\"supported\":false}\n");
  // The agent routes refuse a missing runtime with the same status but in their own error form,
  // {"error","ok"}, instead of {"code","error_message"}.
  auto mismatch = Call("GET", "/api/console/agent/status", {}, "", true, false);
  EXPECT_EQ(mismatch.status, 428);
  EXPECT_EQ(mismatch.body, "{\"error\":\"INSTANCE_MISMATCH\",\"ok\":false}\n");
  // The runtime matches here, so the request gets past that comparison and is refused for its
  // session header, still before routing: /api/composer would otherwise answer 200.
  auto session = Call("GET", "/api/composer", {"X-Lumora-Agent-Session: s"});
  EXPECT_EQ(session.status, 409);
  EXPECT_EQ(session.body, "{\"error\":\"AGENT_UNSUPPORTED\",\"ok\":false}\n");
}

// The server sets no limit on reading a request or on waiting for one: a
// request whose header comes in two parts, 6 s apart (longer than the
// server's default header limit for connections of other processes), is
// answered.
TEST_F(ConsoleServerTest, AConnectionHasNoTimeLimitForItsRequest) {
  // A raw socket is used because the request has to be sent in two pieces with a pause between
  // them.
  const std::string addr = serving_->addr();
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  // Closes the socket on every way out, including the early return of a failing ASSERT.
  core::scopex::ScopeExit close_fd{[fd] { ::close(fd); }};
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // Bounds each read to 60 s, so that a server which stays silent fails the test instead of
  // hanging it.
  timeval limit{60, 0};
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
  const std::string first = "GET /api/console/identity HTTP/1.1\r\n";
  // The identity path needs no token header, and "Connection: close" makes the server end the
  // connection after its answer, which is what ends the read loop below.
  const std::string rest = "Host: " + addr + "\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::write(fd, first.data(), first.size()), static_cast<ssize_t>(first.size()));
  std::this_thread::sleep_for(6s);
  ASSERT_EQ(::write(fd, rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
  std::string answer;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) answer.append(buf, static_cast<std::size_t>(n));
  // The second expectation looks for this instance's runtime id, so a bare 200 without the
  // identity in its body is not enough.
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_NE(answer.find(instance_->runtime_id()), std::string::npos) << answer;
}

TEST_F(ConsoleServerTest, InstancesListsTheLiveRegisteredConsoles) {
  // The fixture makes an instance but does not register it; only after this call can the list hold
  // its one entry.
  ASSERT_EQ(instance_->Register(), nullptr);
  auto list = Call("GET", "/api/console/instances");
  ASSERT_EQ(list.status, 200) << list.body;
  json j = json::parse(list.body);
  ASSERT_EQ(j["instances"].size(), 1u);
  EXPECT_EQ(j["instances"][0]["runtime_id"], instance_->runtime_id());
  EXPECT_EQ(j["instances"][0]["url"], dc::PageURL(instance_->record()));
  // The entries are checked to have no member named token.
  EXPECT_FALSE(j["instances"][0].contains("token"));
}

TEST_F(ConsoleServerTest, EveryRouteButIdentityNeedsTheToken) {
  // Each path is tried without a token and then with a wrong one of 32 characters. The runtime
  // header is sent both times, so the 403 can only come from the token check.
  for (const char* path : {"/api/console/instances", "/api/composer", "/console-coordination.js",
                           "/api/heartbeat-observations", "/api/console/agent/x"}) {
    auto r = Call("GET", path, {}, "", false);
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_EQ(r.body, "{\"code\":1,\"error_message\":\"Console access token required\"}\n");
    auto wrong =
        Call("GET", path, {std::string(dc::kTokenHeader) + ": " + std::string(32, 'a')}, "", false);
    EXPECT_EQ(wrong.status, 403) << path;
  }
  auto strategy = Call("POST", "/api/composer/strategy", {}, R"({"mode":"fixed"})", false);
  EXPECT_EQ(strategy.status, 403);
  // The token may come in the query, as in the printed page address.
  EXPECT_EQ(Call("GET", "/api/composer?token=" + dc::RunToken(), {}, "", false).status, 200);
  // A page load without it goes to the recovery entry.
  auto page = Call("GET", "/?runtime=" + instance_->runtime_id(), {}, "", false, false);
  // A page load is redirected instead of refused. The recovery address keeps the runtime the old
  // address named, so that this runtime can be preferred; the bare "/" below has nothing to carry
  // over.
  EXPECT_EQ(page.status, 303);
  EXPECT_EQ(Header(page, "Location"), "http://127.0.0.1:17107/?runtime=" + instance_->runtime_id());
  auto bare = Call("GET", "/", {}, "", false, false);
  EXPECT_EQ(bare.status, 303);
  EXPECT_EQ(Header(bare, "Location"), "http://127.0.0.1:17107/");
}

TEST_F(ConsoleServerTest, HostOriginAndBodyTypeAreChecked) {
  // The identity path is exempt from the token but not from the host check, which runs first. The
  // second host, sent with a valid token and runtime, shows that a port does not change the
  // verdict.
  auto host = Call("GET", "/api/console/identity", {"Host: evil.example"}, "", false, false);
  EXPECT_EQ(host.status, 403);
  EXPECT_EQ(host.body, "{\"code\":1,\"error_message\":\"Console requires a loopback host\"}\n");
  EXPECT_EQ(Call("GET", "/api/composer", {"Host: evil.example:80"}).status, 403);
  auto origin = Call("GET", "/api/composer", {"Origin: http://evil.example"});
  EXPECT_EQ(origin.status, 403);
  EXPECT_EQ(origin.body, "{\"code\":1,\"error_message\":\"Console requires a loopback origin\"}\n");
  // The console's own origin is accepted, yet the answer still carries no cross-origin header.
  auto own = Call("GET", "/api/composer", {"Origin: http://" + serving_->addr()});
  EXPECT_EQ(own.status, 200);
  EXPECT_EQ(Header(own, "Access-Control-Allow-Origin"), "");

  // Built by hand because Call would add the JSON content type. The token and runtime are valid,
  // so only the body type is left to refuse.
  dc::FetchRequest form;
  form.method = "POST";
  form.url = "http://" + serving_->addr() + "/api/console/scheme";
  form.headers = {std::string(dc::kTokenHeader) + ": " + dc::RunToken(),
                  std::string(dc::kRuntimeHeader) + ": " + instance_->runtime_id(),
                  "Content-Type: application/x-www-form-urlencoded"};
  form.body = "uri=lumora%3A%2F%2Fx";
  auto r = dc::Fetch(Context(), form);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 415);
  // Replaces the last entry, which has to stay the content type for this line to work.
  form.headers.back() = "Content-Type: text/plain";
  EXPECT_EQ(dc::Fetch(Context(), form)->status, 415);
}

TEST_F(ConsoleServerTest, SchemeHandOffChecksTheLink) {
  // The two messages separate the stages: a well-formed request with a foreign link is an "Invalid
  // Lumora URL", while an oversized one, like the 16400 characters below, is refused as a request
  // before its link is judged.
  auto other = Call("POST", "/api/console/scheme", {}, R"({"uri":"https://example.com/x"})");
  EXPECT_EQ(other.status, 400);
  EXPECT_EQ(other.body, "{\"code\":1,\"error_message\":\"Invalid Lumora URL\"}\n");
  auto big =
      Call("POST", "/api/console/scheme", {}, R"({"uri":")" + std::string(16400, 'a') + R"("})");
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(big.body, "{\"code\":1,\"error_message\":\"Invalid scheme request\"}\n");
  EXPECT_EQ(Call("POST", "/api/console/scheme", {}, "not json").status, 400);
  // Only the body's first value is read; null holds no link.
  EXPECT_EQ(Call("POST", "/api/console/scheme", {}, R"({"uri":"https://example.com/x"} {)").body,
            "{\"code\":1,\"error_message\":\"Invalid Lumora URL\"}\n");
  EXPECT_EQ(Call("POST", "/api/console/scheme", {}, "null").body,
            "{\"code\":1,\"error_message\":\"Invalid Lumora URL\"}\n");
}

TEST_F(ConsoleServerTest, SchemeHandOffGoesToTheUserInterfaceSocket) {
  // A fresh folder for the sockets: the hand-off dials inside it, so it finds nothing until the
  // test opens its own listener there.
  subprocess::TempDir sockets;
  core::ipc::SetSocketDir(sockets.path());
  const core::urlscheme::SchemeConfig& scheme = core::urlscheme::DefaultScheme();
  const std::string link = scheme.scheme + "://" + scheme.host + "/game?app_id=1";
  const std::string body = json{{"uri", link}}.dump();

  // Nothing listens on the socket: one try, then 502.
  auto refused = Call("POST", "/api/console/scheme", {}, body);
  // The error text is part of the contract: it tells the caller that the link was not sent a
  // second time.
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(json::parse(refused.body)["error_message"],
            "Target instance did not acknowledge the URL; request was not retried");

  // The user-interface API of this process answers; its answer is passed on.
  std::string seen_agent, seen_body;
  auto listener = core::ipc::Listen(kUISocketName);
  ASSERT_TRUE(listener.has_value());
  // The handler captures seen_agent and seen_body by reference. They are declared before the
  // server, so they outlive it, and they are read only after Call has returned.
  Serving ui(std::make_unique<hs::Server>([&](const hs::Request& req) {
               seen_agent = req.Header("User-Agent");
               seen_body = req.body;
               return hs::Response{200,
                                   {{"Content-Type", "application/json"}, {"X-Ui", "1"}},
                                   R"({"code":0,"data":{}})"};
             }),
             core::netx::FromIPC(std::move(*listener)));
  auto ok = Call("POST", "/api/console/scheme", {}, body);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"code":0,"data":{}})");
  EXPECT_EQ(Header(ok, "X-Ui"), "1");
  EXPECT_EQ(seen_agent, "Lumora-PC-Console");
  // The link reaches the user interface as the second of two arguments, behind "--", and not as a
  // bare uri member.
  EXPECT_EQ(json::parse(seen_body), json({{"args", {"--", link}}}));
}

TEST_F(ConsoleServerTest, PageCarriesTheIdentityBlockAndStaleLoadsGoToRecovery) {
  auto page = Call("GET", "/");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(Header(page, "Content-Type"), "text/html; charset=utf-8");
  // The expected block is rebuilt from the same helpers that ServePage uses, so this pins the
  // order and the exact joints: identity JSON, then the coordination script, a line break and the
  // takeover script.
  EXPECT_NE(page.body.find("<script id=\"console-instance\" type=\"application/json\" "
                           "data-recovery-url=\"" +
                           dc::RecoveryCheckURL(instance_->record()) + "\">" +
                           dc::IdentityJSON(instance_->record()) + "</script><script>" +
                           std::string(internal::CoordinationJS()) + "\n" +
                           std::string(internal::AgentTakeoverJS()) + "</script>"),
            std::string::npos);
  // The marker is replaced, not kept beside the block, and the page text does not contain the
  // token.
  EXPECT_EQ(page.body.find("<!-- React and deps -->"), std::string::npos);
  EXPECT_EQ(page.body.find(dc::RunToken()), std::string::npos);

  // The pattern "/" ends in a slash and so matches every path as a subtree; an unknown API path
  // therefore gets the page with 200, not a 404.
  auto unmatched = Call("GET", "/api/no-such-route");
  EXPECT_EQ(unmatched.status, 200);
  EXPECT_EQ(Header(unmatched, "Content-Type"), "text/html; charset=utf-8");

  const std::string stale = "0123456789abcdef0123456789abcdef";
  // The query carries a valid token, so the access check lets the request through and the runtime
  // guard sees the stale id. No runtime header is sent, as the query is read only when that header
  // is empty.
  auto reload = Call("GET", "/?runtime=" + stale + "&isolation_id=iso&token=" + dc::RunToken(), {},
                     "", false, false);
  EXPECT_EQ(reload.status, 303);
  // The stale id moves from `runtime` to `exclude_runtime`, so that recovery does not lead back to
  // it, and the token is dropped from the address.
  EXPECT_EQ(Header(reload, "Location"),
            "http://127.0.0.1:17107/?exclude_runtime=" + stale + "&isolation_id=iso");
  // Only GET and HEAD page loads are redirected; the same stale query on a POST gets the plain
  // 409.
  auto post = Call("POST", "/?runtime=" + stale, {}, "{}", true, false);
  EXPECT_EQ(post.status, 409);
  // The header wins over the query.
  EXPECT_EQ(Call("GET", "/?runtime=" + stale).status, 200);

  // With the switches off the server still runs and serves the page, but ServePage leaves the
  // marker in place and the coordination routes answer 404.
  dc::testing::ResetSwitches(false);
  auto plain = Call("GET", "/");
  EXPECT_EQ(plain.status, 200);
  EXPECT_NE(plain.body.find("<!-- React and deps -->"), std::string::npos);
  EXPECT_EQ(Call("GET", "/console-coordination.js").status, 404);
  EXPECT_EQ(Call("GET", "/api/console/identity").status, 404);
}

TEST(ConsoleModes, ValidationFollowsTheRules) {
  // The accepted texts include the edges: blanks around key and value are trimmed, a base may
  // stand without parameters, and 100 and 9223372036854775807 are the inclusive upper bounds of
  // their keys.
  for (const char* ok : {"smart", "game", "fullspeed", "fixed", "bandwidth", "fixed:concurrent=8",
                         "fixed: concurrent = 8", "limited:rate_limit_bps=1",
                         "bandwidth:idle_pct=100,max_idle_bw_bps=9223372036854775807"}) {
    EXPECT_EQ(ValidateComposerMode(ok), "") << ok;
  }
  // The limited mode is the one base that cannot stand alone, since it needs its rate. "fixed:"
  // fails differently: the colon promises parameters, and the empty item has no "=".
  EXPECT_EQ(ValidateComposerMode("limited"), "limited 模式需要正整数 rate_limit_bps（字节/秒）");
  EXPECT_EQ(ValidateComposerMode("fixed:"), "策略参数需要写成 key=value，并用逗号分隔");
  EXPECT_EQ(ValidateComposerMode("fixed:concurrent=0"), "策略参数无效或超出范围：concurrent");
  // One above the largest accepted value, 2147483647; together with 0 above it this covers both
  // ends of the range.
  EXPECT_EQ(ValidateComposerMode("fixed:concurrent=2147483648"),
            "策略参数无效或超出范围：concurrent");
  EXPECT_EQ(ValidateComposerMode("bandwidth:idle_pct=101"), "策略参数无效或超出范围：idle_pct");
  EXPECT_EQ(ValidateComposerMode("bandwidth:idle_pct=1,idle_pct=2"), "重复策略参数：idle_pct");
  // The key is valid for the fixed mode but not for bandwidth: each base has its own list of keys.
  EXPECT_EQ(ValidateComposerMode("bandwidth:concurrent=2"), "策略参数无效或超出范围：concurrent");
  EXPECT_EQ(ValidateComposerMode("fixed :concurrent=2"),
            "使用 smart、game、fullspeed，或 bandwidth / fixed / limited 模式");
  EXPECT_EQ(ValidateComposerMode("turbo"),
            "使用 smart、game、fullspeed，或 bandwidth / fixed / limited 模式");
}

TEST_F(ConsoleServerTest, StrategyRouteValidatesAndApplies) {
  // The mode is well-formed JSON but breaks a strategy rule, so the 400 carries the validator's
  // message; "{" below fails earlier, while the body is decoded.
  auto bad = Call("POST", "/api/composer/strategy", {}, R"({"mode":"fixed:concurrent=0"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(json::parse(bad.body)["error_message"], "策略参数无效或超出范围：concurrent");
  EXPECT_EQ(Call("POST", "/api/composer/strategy", {}, "{").status, 400);
  EXPECT_EQ(Call("GET", "/api/composer/strategy").status, 405);
  // Only the body's first value is read.
  auto second = Call("POST", "/api/composer/strategy", {},
                     R"({"mode":"fixed:concurrent=0"} {"mode":"smart"})");
  EXPECT_EQ(json::parse(second.body)["error_message"], "策略参数无效或超出范围：concurrent");

  // The blanks around the mode are trimmed before validation, and `requested` returns the trimmed
  // text. The strategy status reports only the base, "fixed", without its parameter.
  auto ok = Call("POST", "/api/composer/strategy", {}, R"({"mode":" fixed:concurrent=3 "})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  json j = json::parse(ok.body);
  EXPECT_EQ(j["requested"], "fixed:concurrent=3");
  EXPECT_EQ(j["strategy"]["mode"], "fixed");
  // Asks the engine itself, so the test does not depend on the answer alone to show that the mode
  // was applied.
  EXPECT_EQ(composer::download_strategy::Status().mode, "fixed");

  // Validation is not reached with the switches off: even the valid "smart" is refused with 403.
  dc::testing::ResetSwitches(false);
  auto off = Call("POST", "/api/composer/strategy", {}, R"({"mode":"smart"})");
  EXPECT_EQ(off.status, 403);
  EXPECT_EQ(json::parse(off.body)["error_message"], "strategy changes require LUMORA_MAIN_DEBUG");
  // The mode is process-wide, so it is set back for later tests; directly, since the route now
  // refuses changes.
  composer::download_strategy::SetMode("smart");
}

TEST_F(ConsoleServerTest, MetricsFollowTheCursor) {
  composer::metrics::Collector& m = composer::metrics::Global();
  // Two collections make sure that at least two points exist. The collector is shared by the whole
  // process and may hold more, so the expectations use the size of the list read here and not a
  // fixed count.
  m.Collect();
  m.Collect();
  const auto points = composer::metrics::DataPoints();
  ASSERT_GE(points.size(), 2u);
  const std::uint64_t newest = points.back().id;

  // No cursor means 0, which counts as a reset and returns every kept point.
  auto all = json::parse(Call("GET", "/api/composer").body);
  EXPECT_TRUE(all["reset"]);
  EXPECT_EQ(all["points"].size(), points.size());
  EXPECT_EQ(all["latest"]["id"], newest);
  EXPECT_TRUE(all["can_set_mode"]);
  EXPECT_EQ(all["presets"]["smart"], "bandwidth:idle_pct=5,wifi_idle_pct=10");
  EXPECT_TRUE(all["effective_rate_limit_bps"].is_number());
  EXPECT_TRUE(all["observed_at"].is_string());

  // Say the newest id is 9. after=9 continues with nothing new, after=8 returns just 9, and
  // after=14 lies beyond the latest id, so the server reports a reset and sends the full list.
  auto none = json::parse(Call("GET", "/api/composer?after=" + std::to_string(newest)).body);
  EXPECT_FALSE(none["reset"]);
  EXPECT_TRUE(none["points"].empty());
  auto one = json::parse(Call("GET", "/api/composer?after=" + std::to_string(newest - 1)).body);
  EXPECT_EQ(one["points"].size(), 1u);
  auto beyond = json::parse(Call("GET", "/api/composer?after=" + std::to_string(newest + 5)).body);
  EXPECT_TRUE(beyond["reset"]);
  EXPECT_EQ(beyond["points"].size(), points.size());
  // A cursor that is no number is an error and not a reset, so a client's mistake does not
  // silently fetch everything.
  auto nan = Call("GET", "/api/composer?after=x");
  EXPECT_EQ(nan.status, 400);
  EXPECT_EQ(nan.body, "{\"code\":1,\"error_message\":\"invalid metrics cursor\"}\n");
  auto post = Call("POST", "/api/composer", {}, "{}");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(Header(post, "Allow"), "GET");
}

// The status names the game SDK's loopback TCP address once the start-up has
// published it.
TEST_F(ConsoleServerTest, StatusNamesTheSDKsTCPAddress) {
  // The address is process-wide. It is cleared first for a known start and again at the end for
  // later tests.
  SetSDKTCPAddress("");
  EXPECT_EQ(json::parse(Call("GET", "/api/status").body), json({{"sdk_grpc_tcp_addr", ""}}));
  SetSDKTCPAddress("127.0.0.1:41237");
  auto r = Call("GET", "/api/status");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(json::parse(r.body), json({{"sdk_grpc_tcp_addr", "127.0.0.1:41237"}}));
  // The status is behind the token like other API routes, and it is read-only: POST gets 405.
  EXPECT_EQ(Call("GET", "/api/status", {}, "", false).status, 403);
  EXPECT_EQ(Call("POST", "/api/status", {}, "{}").status, 405);
  SetSDKTCPAddress("");
}

TEST_F(ConsoleServerTest, HeartbeatObservationsCheckTheQuery) {
  // No function is installed yet, so the route answers 503 even though the query is fine.
  EXPECT_EQ(Call("GET", "/api/heartbeat-observations").status, 503);
  // 99 is neither of the values expected below, so a call that never reaches the function cannot
  // pass by accident.
  std::uint64_t seen = 99;
  SetHeartbeatObservations([&](std::uint64_t after) -> Result<std::string> {
    seen = after;
    return std::string("{\"events\":[]}");
  });
  auto r = Call("GET", "/api/heartbeat-observations?after_sequence=7");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(seen, 7u);
  EXPECT_EQ(Header(r, "Content-Type"), "application/json; charset=utf-8");
  // A key with an empty value is accepted and means 0, as the next line confirms.
  EXPECT_EQ(Call("GET", "/api/heartbeat-observations?after_sequence=").status, 200);
  EXPECT_EQ(seen, 0u);
  auto extra = Call("GET", "/api/heartbeat-observations?after_sequence=1&x=2");
  EXPECT_EQ(extra.status, 400);
  EXPECT_EQ(extra.body, "invalid query\n");
  // Repeating the allowed key makes two query items, and the route takes at most one.
  EXPECT_EQ(Call("GET", "/api/heartbeat-observations?after_sequence=1&after_sequence=2").status,
            400);
  // The minus sign fails the digits-only parse, so -1 is refused instead of turning into a huge
  // unsigned number.
  auto nan = Call("GET", "/api/heartbeat-observations?after_sequence=-1");
  EXPECT_EQ(nan.body, "invalid sequence\n");
  EXPECT_EQ(Call("POST", "/api/heartbeat-observations", {}, "{}").body, "GET required\n");
  // Must be removed before the test ends: the installed function refers to the local variable
  // `seen`.
  SetHeartbeatObservations(nullptr);
}

TEST(ConsoleMethods, ListsEveryMountedRouteGetsFirst) {
  const std::vector<MethodView>& list = ListLumpcHTTPMethodsForConsole();
  const auto routes = ui_api::lumpc_http::Routes();
  ASSERT_FALSE(list.empty());
  // Equal sizes together with the search below show that nothing is missing; the strict ordering
  // check after it also rules out duplicates.
  EXPECT_EQ(list.size(), routes.size());
  for (const auto& r : routes) {
    bool found = false;
    for (const MethodView& m : list) found = found || (m.path == r.path && m.method == r.verb);
    EXPECT_TRUE(found) << r.path;
  }
  // Each entry must sort strictly before the next by method and then path. "GET" < "POST" as text
  // puts the GETs first, and an equal neighbour fails as well.
  for (std::size_t i = 1; i < list.size(); ++i) {
    EXPECT_TRUE(list[i - 1].method < list[i].method ||
                (list[i - 1].method == list[i].method && list[i - 1].path < list[i].path))
        << list[i].path;
  }
  const MethodView* second = nullptr;
  for (const MethodView& m : list) {
    if (m.path == "/launcher/handle-second-instance") second = &m;
    // The templates exclude each other: GET methods describe a query, other verbs a body.
    if (m.method == "GET") {
      EXPECT_TRUE(m.suggest_body.empty()) << m.path;
    } else {
      EXPECT_TRUE(m.suggest_query.empty()) << m.path;
    }
  }
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->request_type, "*launcher.HandleSecondInstanceRequest");
  EXPECT_EQ(json::parse(second->suggest_body), json::parse(R"({"args": []})"));
  // Looks for the line break and the two blanks of indentation, since the template is shown to a
  // person; the comparison above ignores layout.
  EXPECT_NE(second->suggest_body.find("\n  \"args\""), std::string::npos);
  json j = json::parse(MethodsJSON(list));
  EXPECT_EQ(j.size(), list.size());

  auto find = [&](const std::string& path) -> const MethodView* {
    for (const MethodView& m : list) {
      if (m.path == path) return &m;
    }
    return nullptr;
  };
  // A request without fields gets neither template.
  const MethodView* get = find("/epic-gamemgr/list");
  ASSERT_NE(get, nullptr);
  EXPECT_EQ(get->method, "GET");
  EXPECT_EQ(get->request_type, "*epic_gamemgr.ListRequest");
  EXPECT_TRUE(get->suggest_query.empty());
  EXPECT_TRUE(get->suggest_body.empty());
  // In the JSON an empty template is left out entirely, not sent as "".
  const json entry = json::parse(MethodsJSON({*get}))[0];
  EXPECT_FALSE(entry.contains("suggest_query"));
  EXPECT_FALSE(entry.contains("suggest_body"));
  // Enumerations show their values, "unknown" ones last.
  const MethodView* compose = find("/gamemgr/compose");
  ASSERT_NE(compose, nullptr);
  const json body = json::parse(compose->suggest_body);
  EXPECT_EQ(body["app_id"], 0);
  EXPECT_EQ(body["install_disk"], "");
  EXPECT_EQ(body["create_desktop_shortcut"], false);
  // An enumeration is shown as its value names joined by "/" in one string, so at least one slash
  // is expected.
  const std::string types = body["game_type"];
  EXPECT_NE(types.find('/'), std::string::npos) << types;
  const std::size_t unknown = types.find("unknown");
  if (unknown != std::string::npos) {
    // No slash after "unknown" means that it is the last name in the list.
    EXPECT_EQ(types.find('/', unknown), std::string::npos) << types;
  }
  // Prints the templates for someone reading the test output; nothing is checked here or in the
  // loop below.
  std::cerr << "compose template: " << compose->suggest_body << "\n";
  for (const MethodView& m : list) {
    if (m.method == "GET" && !m.suggest_query.empty()) {
      std::cerr << m.path << " query template: " << m.suggest_query << "\n";
    }
  }
}

// The install engine's own console.
hs::Response EngineCall(const std::string& method, const std::string& path,
                        hs::Headers headers = {}, std::string body = "") {
  // Calls the engine console's handler directly, without a socket, so the request has no peer; the
  // redirect test below depends on that. The default Host is appended after the caller's headers,
  // so a Host given by a test stands before it.
  hs::Request req;
  req.method = method;
  req.path = path;
  req.target = path;
  req.headers = std::move(headers);
  req.headers.emplace_back("Host", "127.0.0.1:5000");
  req.body = std::move(body);
  return composer_console::Handle(req);
}

// Compares names exactly, unlike the fixture's Header: these headers come straight from the
// handler and have not passed through a client.
std::string HeaderOf(const hs::Response& r, const std::string& name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return {};
}

TEST(ConsoleEngine, RoutesAndAccess) {
  dc::testing::ResetSwitches(true);
  // Unlike the main console, this one answers a loopback origin with cross-origin headers,
  // repeating that origin. A foreign origin gets 403, and a request without one gets no such
  // header.
  auto options = EngineCall("OPTIONS", "/api/metrics", {{"Origin", "http://localhost:3000"}});
  EXPECT_EQ(options.status, 200);
  EXPECT_EQ(options.body, "");
  EXPECT_EQ(HeaderOf(options, "Access-Control-Allow-Origin"), "http://localhost:3000");
  EXPECT_EQ(HeaderOf(options, "Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
  EXPECT_EQ(EngineCall("GET", "/api/metrics", {{"Origin", "http://evil.example"}}).status, 403);
  EXPECT_EQ(EngineCall("GET", "/api/metrics", {{"Host", "evil.example"}}).status, 403);
  EXPECT_EQ(HeaderOf(EngineCall("GET", "/api/metrics"), "Access-Control-Allow-Origin"), "");
  EXPECT_TRUE(json::parse(EngineCall("GET", "/api/metrics").body).is_array());
  EXPECT_TRUE(json::parse(EngineCall("GET", "/api/status").body).contains("strategyStatus"));

  EXPECT_EQ(EngineCall("GET", "/api/strategy-mode").status, 405);
  EXPECT_EQ(EngineCall("GET", "/api/strategy-mode").body, "");
  const std::string token = std::string(dc::kTokenHeader);
  // The body and its type are valid, so the missing token is what gives the 403.
  auto no_token = EngineCall("POST", "/api/strategy-mode", {{"Content-Type", "application/json"}},
                             R"({"mode":"fixed:concurrent=4"})");
  EXPECT_EQ(no_token.status, 403);
  auto not_json = EngineCall("POST", "/api/strategy-mode",
                             {{token, dc::RunToken()}, {"Content-Type", "application/json"}}, "x");
  EXPECT_EQ(not_json.status, 400);
  EXPECT_EQ(not_json.body, "{\"error\":\"Invalid request body\"}\n");
  auto fixed = EngineCall("POST", "/api/strategy-mode",
                          {{token, dc::RunToken()}, {"Content-Type", "application/json"}},
                          R"({"mode":"fixed:concurrent=4"})");
  EXPECT_EQ(fixed.status, 200);
  EXPECT_EQ(fixed.body, "{\"effectiveMode\":\"fixed\",\"mode\":\"fixed:concurrent=4\"}\n");
  // This console does not refuse an unknown mode as the main console's route does: it answers with
  // the mode that really takes effect, bandwidth.
  auto fallback = EngineCall("POST", "/api/strategy-mode",
                             {{token, dc::RunToken()}, {"Content-Type", "application/json"}},
                             R"({"mode":"turbo"})");
  EXPECT_EQ(json::parse(fallback.body)["effectiveMode"], "bandwidth");

  // The address of the main console decides what "/" does. Empty, the engine's own page is served;
  // set, "/" alone redirects there with 307, while "/other" still gets a page. Switching the
  // console off brings the page back even with an address set.
  composer_console::SetMainConsoleURL("");
  auto page = EngineCall("GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(HeaderOf(page, "Content-Type"), "text/html; charset=utf-8");
  composer_console::SetMainConsoleURL("http://127.0.0.1:17108/?runtime=r#composer");
  auto redirect = EngineCall("GET", "/");
  EXPECT_EQ(redirect.status, 307);
  EXPECT_EQ(HeaderOf(redirect, "Location"), "http://127.0.0.1:17108/?runtime=r#composer");
  EXPECT_EQ(EngineCall("GET", "/other").status, 200);
  dc::testing::ResetSwitches(false);
  EXPECT_EQ(EngineCall("GET", "/").status, 200);
  // Address and mode are both process-wide and are put back for the tests that follow.
  composer_console::SetMainConsoleURL("");
  composer::download_strategy::SetMode("smart");
}

// The console token in the engine console's redirect goes only to this OS
// user's connections; another local user, or a request without a peer, is
// sent to the page without it.
TEST(ConsoleEngine, TheRedirectCarriesTheTokenOnlyForThisUser) {
  dc::testing::ResetSwitches(true);
  composer_console::SetMainConsoleURL("http://127.0.0.1:17108/?runtime=r&token=T0K3N#composer");
  // EngineCall has no peer, so the token is cut from the address while the rest of the query and
  // the fragment stay.
  EXPECT_EQ(HeaderOf(EngineCall("GET", "/"), "Location"),
            "http://127.0.0.1:17108/?runtime=r#composer");
  composer_console::SetMainConsoleURL("http://127.0.0.1:17108/?token=T0K3N#composer");
  // When the token is the only query key, the question mark goes with it.
  EXPECT_EQ(HeaderOf(EngineCall("GET", "/"), "Location"), "http://127.0.0.1:17108/#composer");
  composer_console::SetMainConsoleURL("http://127.0.0.1:17108/?runtime=r&token=T0K3N#composer");

  hs::Options o;
  // A real server is needed from here on: only a socket connection has a peer whose user can be
  // determined.
  Serving server(std::make_unique<hs::Server>(composer_console::Handle, o));
  subprocess::TempDir dir;
  // Fetches "/" with curl in a separate process, as this user or as another one, and returns the
  // Location value. Ten is the length of "Location: ". Without that header the whole output is
  // returned, so that a failure shows what came instead.
  auto location = [&](bool other) {
    std::vector<std::string> argv = {
        "/usr/bin/curl", "-s", "-i", "-m", "20", "http://" + server.addr() + "/"};
    if (other) argv = other_user::As(argv);
    subprocess::Child c = subprocess::Child::Start(argv, {}, dir.path(), "curl");
    (void)c.Wait(60s);
    const std::string out = c.Out();
    const std::size_t at = out.find("Location: ");
    return at == std::string::npos ? out : out.substr(at + 10, out.find('\r', at) - at - 10);
  };
  EXPECT_EQ(location(false), "http://127.0.0.1:17108/?runtime=r&token=T0K3N#composer");
  // Run inside a lambda of its own, so that an early return from the macro leaves only the lambda
  // and the resets below still happen.
  [&] {
    LUMORA_NEED_OTHER_USER("/usr/bin/curl");
    EXPECT_EQ(location(true), "http://127.0.0.1:17108/?runtime=r#composer");
  }();
  composer_console::SetMainConsoleURL("");
  dc::testing::ResetSwitches(false);
}

// A child that serves a registered console until it is killed.
TEST(ConsoleRecoveryChild, Serve) {
  // Skipped in an ordinary run; it does its work only when the recovery test starts this binary
  // with the matching environment variable.
  if (!subprocess::IsChildCase("LUMORA_CONSOLE_CHILD", "serve")) GTEST_SKIP();
  dc::testing::ResetSwitches(true);
  auto l = core::netx::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.has_value());
  auto inst = dc::New((*l)->Addr(), Meta());
  ASSERT_TRUE(inst.has_value());
  Serving serving(New(*inst), std::move(*l));
  ASSERT_EQ((*inst)->Register(), nullptr);
  // The parent waits for this line and cuts the runtime id out of it. It is printed after Register
  // has succeeded, and std::endl flushes it, since the process never ends by itself.
  std::cout << "ready " << (*inst)->runtime_id() << std::endl;
  // Keeps `serving` alive until the parent kills the process.
  for (;;) std::this_thread::sleep_for(1h);
}

TEST(ConsoleRecovery, TheEntryMovesToTheOtherInstanceWhenItsHolderIsKilled) {
  // The entry's port is fixed: another run on the machine (a back end, another
  // checkout's tests) may hold it for a while; past that the test fails
  // naming it.
  const std::string held = subprocess::WaitForFreeAddress("127.0.0.1:17107", 60s);
  ASSERT_EQ(held, "") << "127.0.0.1:17107 is held by " << held;
  subprocess::TempDir home;
  // Both children get the same temporary HOME, apart from the user's own, and the variable that
  // turns the Serve case on.
  const std::vector<std::string> env{"HOME=" + home.path(), "LUMORA_CONSOLE_CHILD=serve"};
  subprocess::Child a =
      subprocess::Child::SelfTest("ConsoleRecoveryChild.Serve", env, home.path(), "a");
  ASSERT_TRUE(a.WaitForOutput("ready ", 60s)) << a.Err();
  subprocess::Child b =
      subprocess::Child::SelfTest("ConsoleRecoveryChild.Serve", env, home.path(), "b");
  ASSERT_TRUE(b.WaitForOutput("ready ", 60s)) << b.Err();
  // Takes the 32 characters of the runtime id behind "ready ", which is six characters long.
  auto runtime_of = [](const subprocess::Child& c) {
    const std::string out = c.Out();
    const std::size_t at = out.find("ready ");
    return out.substr(at + 6, 32);
  };
  const std::string ra = runtime_of(a), rb = runtime_of(b);

  auto recovery = [](std::vector<std::string> headers = {}) {
    dc::FetchRequest req;
    req.url = "http://127.0.0.1:17107/api/console/recovery";
    req.headers = std::move(headers);
    req.timeout = 10s;
    return dc::Fetch(Context(), req);
  };
  // Both are live and one of them holds the entry.
  int holder = 0;
  // Either child may have won the fixed port, so ownership is polled for both process ids and the
  // winner is kept in `holder`.
  ASSERT_TRUE(subprocess::WaitUntil(
      [&] {
        if (dc::internal::OwnsListener(Context(), a.pid(), "127.0.0.1:17107")) holder = a.pid();
        if (dc::internal::OwnsListener(Context(), b.pid(), "127.0.0.1:17107")) holder = b.pid();
        return holder != 0;
      },
      60s))
      << "127.0.0.1:17107 is held by " << subprocess::HolderOf("127.0.0.1:17107");
  // An origin on another loopback port is accepted, because a console page runs on its own port
  // and not on that of the entry. A foreign origin, next, is refused in plain text.
  auto first = recovery({"Origin: http://127.0.0.1:17108"});
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->status, 200) << first->body;
  auto foreign = recovery({"Origin: http://evil.example"});
  ASSERT_TRUE(foreign.has_value());
  EXPECT_EQ(foreign->status, 403);
  EXPECT_EQ(foreign->body, "Console recovery requires a loopback origin\n");

  // From here on the roles are fixed by who held the port, so the test holds for either outcome of
  // the race.
  subprocess::Child& gone = holder == a.pid() ? a : b;
  subprocess::Child& other = holder == a.pid() ? b : a;
  const std::string other_runtime = holder == a.pid() ? rb : ra;
  const auto killed_at = std::chrono::steady_clock::now();
  // SIGKILL gives the process no chance to close or hand over anything, so the other child has to
  // notice the loss by itself.
  gone.Signal(SIGKILL);
  (void)gone.Wait(30s);
  std::string body;
  // Owning the port is not enough: the entry must also answer 200 and name the survivor's runtime.
  // The last good body is kept for the failure message.
  ASSERT_TRUE(subprocess::WaitUntil(
      [&] {
        if (!dc::internal::OwnsListener(Context(), other.pid(), "127.0.0.1:17107")) return false;
        auto r = recovery();
        if (r && r->status == 200) body = r->body;
        return r && r->status == 200 && body.find(other_runtime) != std::string::npos;
      },
      60s))
      << body;
  const auto moved_in = std::chrono::steady_clock::now() - killed_at;
  std::cerr << "recovery entry moved in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(moved_in).count() << " ms\n";
  // About a second on an idle machine; the bound is loose for loaded ones.
  EXPECT_LT(moved_in, 15s);
  // The children loop for ever, so the survivor must be killed too.
  other.Signal(SIGKILL);
  (void)other.Wait(30s);
}

// A stand-in of the user-interface API on this process's UI socket that keeps
// the last request it got.
class UISocketStandIn {
 public:
  // Opens the socket in a temporary folder and serves it. Without an `answer` function each
  // request gets a fixed 200 with the header X-Ui, by which tests recognise that the answer was
  // passed on.
  explicit UISocketStandIn(std::function<hs::Response(const hs::Request&)> answer = nullptr)
      : answer_(std::move(answer)) {
    core::ipc::SetSocketDir(sockets_.path());
    auto listener = core::ipc::Listen(kUISocketName);
    EXPECT_TRUE(listener.has_value());
    serving_ = std::make_unique<Serving>(
        std::make_unique<hs::Server>([this](const hs::Request& req) {
          {
            // Requests are handled on the server's threads while the test reads last(). The lock
            // covers only the copy, and answer_ runs after it is released.
            std::lock_guard<std::mutex> lock(mu_);
            last_ = req;
          }
          if (answer_) return answer_(req);
          return hs::Response{200,
                              {{"Content-Type", "application/json"}, {"X-Ui", "1"}},
                              R"({"code":0,"data":{}})"};
        }),
        core::netx::FromIPC(std::move(*listener)));
  }
  // Returns a copy, so the caller can inspect it while further requests arrive.
  hs::Request last() {
    std::lock_guard<std::mutex> lock(mu_);
    return last_;
  }

 private:
  subprocess::TempDir sockets_;
  std::function<hs::Response(const hs::Request&)> answer_;
  std::mutex mu_;
  hs::Request last_;
  // Declared last and so destroyed first: the server stops before the mutex, the stored request
  // and the answer function that its handler uses.
  std::unique_ptr<Serving> serving_;
};

TEST_F(ConsoleServerTest, PassThroughForwardsToTheUserInterfaceWithoutConsoleHeaders) {
  UISocketStandIn ui;
  auto r = Call("GET", "/lumpc_http/gamemgr/list?x=1", {"X-Custom: kept"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"code":0,"data":{}})");
  EXPECT_EQ(Header(r, "X-Ui"), "1");
  hs::Request seen = ui.last();
  EXPECT_EQ(seen.method, "GET");
  // The prefix /lumpc_http is cut off, while the rest of the path and the query go on unchanged.
  EXPECT_EQ(seen.target, "/gamemgr/list?x=1");
  EXPECT_EQ(seen.Header("Host"), "ipc");
  EXPECT_EQ(seen.Header("User-Agent"), "Lumora-PC-Console");
  EXPECT_EQ(seen.Header("Content-Type"), "application/json");
  EXPECT_EQ(seen.Header("X-Custom"), "kept");
  // Headers meant for the console alone must not travel on. Names are compared without regard to
  // case, and the token is searched for in every value, so it would be found under another name
  // too.
  for (const auto& [name, value] : seen.headers) {
    EXPECT_NE(strcasecmp(name.c_str(), "X-LUMPC-PROXY"), 0);
    EXPECT_NE(strcasecmp(name.c_str(), dc::kRuntimeHeader.data()), 0);
    EXPECT_NE(strcasecmp(name.c_str(), dc::kTokenHeader.data()), 0);
    EXPECT_NE(strcasecmp(name.c_str(), "X-Lumora-Agent-Session"), 0);
    EXPECT_EQ(value.find(dc::RunToken()), std::string::npos) << name;
  }

  // A token given in the query stays at the console.
  auto q =
      Call("GET", "/lumpc_http/gamemgr/list?x=1&token=" + dc::RunToken() + "&y=2", {}, "", false);
  EXPECT_EQ(q.status, 200);
  // The token is cut out of the middle of the query; x and y keep their order and are still joined
  // by a single "&".
  EXPECT_EQ(ui.last().target, "/gamemgr/list?x=1&y=2");

  // A JSON body goes as it is, with the console's content type.
  auto post = Call("POST", "/lumpc_http/gamemgr/get", {}, R"({"app_id":"7"})");
  EXPECT_EQ(post.status, 200);
  seen = ui.last();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.path, "/gamemgr/get");
  EXPECT_EQ(seen.body, R"({"app_id":"7"})");
  EXPECT_EQ(seen.Header("Content-Type"), "application/json");
}

TEST_F(ConsoleServerTest, PassThroughChoosesThePlatformTargets) {
  // Replaces the settings lookup, so that the two platform hosts are known. One uses https and the
  // other http; the scheme must not show up in the forwarded Host.
  internal::SetSettingForTest([](settings::Key key) -> std::string {
    if (key == settings::Key::SERVER_HOST) return "https://api.example.test";
    if (key == settings::Key::RELEASE_PLATFORM_HOST) return "http://pub.example.test";
    return {};
  });
  UISocketStandIn ui;
  // The request dialog sends forms to the platform targets.
  dc::FetchRequest form;
  form.method = "POST";
  form.url = "http://" + serving_->addr() + "/lumpc_http/v1/user/info?a=b";
  // The position of the proxy header, index 2, matters: the steps below overwrite that entry to
  // choose another target.
  form.headers = {std::string(dc::kTokenHeader) + ": " + dc::RunToken(),
                  std::string(dc::kRuntimeHeader) + ": " + instance_->runtime_id(),
                  "X-LUMPC-CONSOLE-PROXY: SERVER",
                  "Content-Type: application/x-www-form-urlencoded"};
  form.body = "k=v&n=1";
  auto r = dc::Fetch(Context(), form);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  hs::Request seen = ui.last();
  EXPECT_EQ(seen.target, "/v1/user/info?a=b");
  // The request still goes to the user-interface socket. The Host header names the platform, and
  // X-LUMPC-PROXY tells the receiver which one: SERVER becomes "LUMORA" here and PUB becomes "pub"
  // below.
  EXPECT_EQ(seen.Header("Host"), "api.example.test");
  EXPECT_EQ(seen.Header("X-LUMPC-PROXY"), "LUMORA");
  EXPECT_EQ(seen.Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(seen.body, "k=v&n=1");
  // The console's own choice header is used up and not forwarded.
  EXPECT_EQ(seen.Header("X-LUMPC-CONSOLE-PROXY"), "");

  form.headers[2] = "X-LUMPC-CONSOLE-PROXY: PUB";
  r = dc::Fetch(Context(), form);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  seen = ui.last();
  EXPECT_EQ(seen.Header("Host"), "pub.example.test");
  EXPECT_EQ(seen.Header("X-LUMPC-PROXY"), "pub");

  // Forms go only to the platform targets; the rest of the console takes JSON.
  form.headers[2] = "X-LUMPC-CONSOLE-PROXY: MAIN";
  // Both conditions for a form are tested singly: MAIN is no platform target even under
  // /lumpc_http/, and SERVER does not help a path outside it.
  EXPECT_EQ(dc::Fetch(Context(), form)->status, 415);
  form.headers[2] = "X-LUMPC-CONSOLE-PROXY: SERVER";
  form.url = "http://" + serving_->addr() + "/api/console/scheme";
  EXPECT_EQ(dc::Fetch(Context(), form)->status, 415);
  // Gives the lookup back to the real settings.
  internal::SetSettingForTest(nullptr);
}

TEST_F(ConsoleServerTest, PassThroughLowerCaseProxyIsRefusedByTheUserInterfaceProxy) {
  // The real user-interface API serves the socket.
  subprocess::TempDir sockets;
  core::ipc::SetSocketDir(sockets.path());
  auto listener = core::ipc::Listen(kUISocketName);
  ASSERT_TRUE(listener.has_value());
  Serving ui(ui_api::lumpc_http::New(), core::netx::FromIPC(std::move(*listener)));
  // The console matches "SERVER" exactly, so the lower-case name is not mapped to a target. The
  // refusal comes from the interface, and the console passes on its 400 and text.
  auto r = Call("GET", "/lumpc_http/v1/x", {"X-LUMPC-CONSOLE-PROXY: server"});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "invalid proxy\n");
}

TEST_F(ConsoleServerTest, PassThroughKeepsErrorAnswersAndReportsTransportFailures) {
  {
    UISocketStandIn ui([](const hs::Request&) {
      return hs::Response{500,
                          {{"Content-Type", "application/json"}},
                          R"({"code":13,"error_message":"boom","data":null})"};
    });
    // An error of the interface is an answer like any other: status, body and type arrive
    // unchanged, not wrapped in the console's own error form.
    auto r = Call("GET", "/lumpc_http/gamemgr/list");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, R"({"code":13,"error_message":"boom","data":null})");
    EXPECT_EQ(Header(r, "Content-Type"), "application/json");
  }
  // Nothing listens on the socket any more.
  auto down = Call("GET", "/lumpc_http/gamemgr/list");
  // A transport failure is the console's own error, hence 502 with code 1. Only the presence of a
  // message is checked, as its text depends on the system.
  EXPECT_EQ(down.status, 502);
  EXPECT_EQ(json::parse(down.body)["code"], 1);
  EXPECT_FALSE(json::parse(down.body)["error_message"].get<std::string>().empty());
}

// An answer of any length is passed on whole, as it arrives.
TEST_F(ConsoleServerTest, PassThroughPassesOnALongAnswerWhole) {
  // 33 MiB, more than the 4 MiB that Call accepts, so the request is built by hand with a limit of
  // 40 MiB and a longer timeout.
  const std::string big(33u << 20, 'x');
  UISocketStandIn ui([&big](const hs::Request&) {
    return hs::Response{200, {{"Content-Type", "text/plain"}, {"X-Ui", "1"}}, big};
  });
  dc::FetchRequest req;
  req.url = "http://" + serving_->addr() + "/lumpc_http/gamemgr/list";
  req.headers = {std::string(dc::kTokenHeader) + ": " + dc::RunToken(),
                 std::string(dc::kRuntimeHeader) + ": " + instance_->runtime_id()};
  req.timeout = 120s;
  req.max_body = 40u << 20;
  Result<dc::FetchResponse> r = dc::Fetch(Context(), req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(Header(*r, "X-Ui"), "1");
  // Size and content are checked separately; comparing the strings directly would print both of
  // them in full on a failure.
  EXPECT_EQ(r->body.size(), big.size());
  EXPECT_EQ(r->body.find_first_not_of('x'), std::string::npos);
}

// A user-interface connection of a push hub that keeps what it is sent and
// hands the hub the frames a test gives it (made with no acknowledgements of
// its own).
using ui_push_conn::UIConn;

// Puts a hub owned by the test behind the push routes, so that connections and message history
// start empty each time.
class ConsolePushTest : public ConsoleServerTest {
 protected:
  void SetUp() override {
    ConsoleServerTest::SetUp();
    internal::SetHubForTest(&hub_);
  }
  void TearDown() override {
    // The routes hold a plain pointer to hub_, so it is withdrawn while the server still runs and
    // before the member is destroyed.
    internal::SetHubForTest(nullptr);
    ConsoleServerTest::TearDown();
  }
  ui_api::ws::Hub hub_;
};

TEST_F(ConsolePushTest, SendChecksCommandsAndPayloads) {
  // The command exists but may not be sent from the console. The message shows its name in
  // capitals, whereas "nope" below is not known at all and gets another text.
  auto refused = Call("POST", "/api/ws/send", {}, R"({"command":"account_state_changed"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(json::parse(refused.body),
            json({{"code", 1}, {"error_message", "unsupported command: ACCOUNT_STATE_CHANGED"}}));
  // self_update takes no payload, so an object is refused, while an explicit null, next, counts as
  // no payload.
  auto payload = Call("POST", "/api/ws/send", {}, R"({"command":"self_update","payload":{"a":1}})");
  EXPECT_EQ(payload.status, 400);
  EXPECT_EQ(json::parse(payload.body)["error_message"], "command has no payload");
  EXPECT_EQ(Call("POST", "/api/ws/send", {}, R"({"command":"self_update","payload":null})").body,
            "{\"ok\":true}\n");
  // Capitals and a trailing blank in the command name are tolerated.
  EXPECT_EQ(Call("POST", "/api/ws/send", {}, R"({"command":"LUMSDK_INIT "})").status, 200);
  auto unknown = Call("POST", "/api/ws/send", {}, R"({"command":"nope"})");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(json::parse(unknown.body)["error_message"], "invalid command");
  EXPECT_EQ(Call("POST", "/api/ws/send", {}, "{").status, 400);
  // Metadata has to be an object. Only the start of the message is compared, because the rest is
  // the decoder's own text.
  auto bad = Call("POST", "/api/ws/send", {}, R"({"command":"restore_window","metadata":[1]})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(
      json::parse(bad.body)["error_message"].get<std::string>().starts_with("invalid metadata: "));
  EXPECT_EQ(Call("GET", "/api/ws/send").status, 405);
}

// A body is read as its first JSON value: what follows is never read, and a
// null body is a request without members.
TEST_F(ConsolePushTest, SendReadsTheBodysFirstValueOnly) {
  // Made without automatic acknowledgements; it only records what the hub sends, which shows that
  // the first command really went out.
  auto conn = std::make_shared<UIConn>(/*ack=*/false);
  hub_.AddConn(conn);
  const auto sent =
      Call("POST", "/api/ws/send", {}, R"({"command":"restore_window"} {"command":"shutdown"} x)");
  EXPECT_EQ(sent.status, 200) << sent.body;
  EXPECT_TRUE(conn->First("restore_window").is_object());
  const auto none = Call("POST", "/api/ws/send", {}, "null");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(json::parse(none.body)["error_message"], "invalid command");
  // An empty body holds no JSON value, so it fails in decoding with another message than the null
  // above, which is a valid request that lacks a command.
  const auto empty = Call("POST", "/api/ws/send", {}, "");
  EXPECT_EQ(empty.status, 400);
  EXPECT_NE(json::parse(empty.body)["error_message"], "invalid command");
  hub_.ClearConn(conn);
}

TEST_F(ConsolePushTest, AuthorizeGetsAChallengeAndStaysOutOfTheHistory) {
  auto conn = std::make_shared<UIConn>(/*ack=*/false);
  hub_.AddConn(conn);
  ASSERT_EQ(Call("POST", "/api/ws/send", {}, R"({"command":"lumsdk_authorize"})").status, 200);
  const json push = conn->First("lumsdk_authorize");
  ASSERT_TRUE(push.is_object());
  // The push carries its data as JSON text inside a string, so it has to be parsed a second time.
  const json data = json::parse(push["data"].get<std::string>());
  // A SHA-256 digest has 32 bytes, or 256 bits; at 6 bits a character, base64 without padding
  // needs 43.
  EXPECT_EQ(data["code_challenge"].get<std::string>().size(), 43u);
  EXPECT_EQ(data["code_challenge_method"], "S256");
  const json recent = json::parse(Call("GET", "/api/ws/recent").body);
  // The authorization push was delivered but must not be listed in the history that the console
  // shows.
  for (const json& m : recent["messages"]) EXPECT_NE(m["command"], "lumsdk_authorize");

  // A challenge of the caller is kept.
  ASSERT_EQ(
      Call(
          "POST", "/api/ws/send", {},
          R"({"command":"lumsdk_authorize","payload":{"state":"own","code_challenge":"abc","code_challenge_method":"plain"}})")
          .status,
      200);
  conn->First("lumsdk_authorize");
  hub_.ClearConn(conn);
}

TEST_F(ConsolePushTest, RecentShowsSendingThenAcked) {
  // With no automatic acknowledgement the message stays in SENDING until the test answers it,
  // which makes both states observable.
  auto conn = std::make_shared<UIConn>(/*ack=*/false);
  hub_.AddConn(conn);
  ASSERT_EQ(Call("POST", "/api/ws/send", {},
                 R"({"command":"restore_window","metadata":{"lumsdk":{"client_id":"c1"}}})")
                .status,
            200);
  const json push = conn->First("restore_window");
  ASSERT_TRUE(push.is_object());
  json recent = json::parse(Call("GET", "/api/ws/recent").body);
  EXPECT_EQ(recent["connections"], 1);
  ASSERT_EQ(recent["messages"].size(), 1u);
  json m = recent["messages"][0];
  EXPECT_EQ(m["command"], "restore_window");
  EXPECT_EQ(m["status"], "SENDING");
  EXPECT_EQ(m["message_id"], push["message_id"]);
  EXPECT_EQ(m["metadata"]["lumsdk"]["client_id"], "c1");
  // The time of acknowledgement is left out until there is one, not sent as 0.
  EXPECT_FALSE(m.contains("acked_at_unix_ms"));

  // An acknowledgement is a frame that holds just the message id. Its effect is polled for below,
  // as it need not be visible in the very next request.
  conn->Give(json{{"message_id", push["message_id"]}}.dump());
  ASSERT_TRUE(subprocess::WaitUntil(
      [&] {
        recent = json::parse(Call("GET", "/api/ws/recent").body);
        return recent["messages"][0]["status"] == "ACKED";
      },
      30s));
  m = recent["messages"][0];
  EXPECT_GT(m["acked_at_unix_ms"].get<std::int64_t>(), 0);
  EXPECT_FALSE(m.contains("wait_ms"));
  hub_.ClearConn(conn);
}

TEST_F(ConsoleServerTest, CommandsListTheSendableCommandsWithEmptyPayloads) {
  const json j = json::parse(Call("GET", "/api/ws/commands").body);
  std::vector<std::string> names;
  for (const json& c : j["commands"]) names.push_back(c["name"]);
  EXPECT_EQ(names.front(), "command_unknown");
  EXPECT_EQ(names.back(), "remote_download_trigger");
  // These commands exist but are left out of the list; account_state_changed is also refused by
  // the send route.
  EXPECT_EQ(std::count(names.begin(), names.end(), "account_state_changed"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "lumsdk_open_ui"), 0);
  // The exact count, with the first and last names above, has to be updated when a sendable
  // command is added or removed.
  EXPECT_EQ(names.size(), 20u);
  for (const json& c : j["commands"]) {
    // A null payload marks a command without one; a command that takes one offers an object to
    // fill in.
    if (c["name"] == "self_update") {
      EXPECT_TRUE(c["payload"].is_null());
    }
    if (c["name"] == "lumsdk_authorize") {
      EXPECT_TRUE(c["payload"].is_object());
    }
  }
}

TEST_F(ConsoleServerTest, LogsReadTheRingTheHostOutputAndTheSDKFile) {
  // Written through the process-wide logger, so the log route can find it in memory.
  core::logging::Global().Named("api.http.server").Infow("console-log-marker");
  // The name filter ignores case and matches part of the name: API.HTTP finds api.http.server.
  // Entries of other tests may appear as well, so the marker is searched for.
  auto logs = Call("GET", "/api/logs?name=API.HTTP");
  ASSERT_EQ(logs.status, 200);
  json list = json::parse(logs.body);
  ASSERT_TRUE(list.is_array());
  bool found = false;
  for (const json& e : list) {
    EXPECT_NE(e["name"].get<std::string>().find("api.http"), std::string::npos);
    if (e["message"] == "console-log-marker") found = true;
  }
  EXPECT_TRUE(found);
  // The source is given in capitals with an encoded trailing blank and must still select the
  // renderer's output. With no such entries the loop checks nothing.
  for (const json& e : json::parse(Call("GET", "/api/logs?source=RENDERER%20").body)) {
    EXPECT_EQ(e["name"], "renderer");
  }

  subprocess::TempDir dir;
  const std::string path = dir.path() + "/lumsdk.log";
  {
    // The inner block closes the stream, so everything is on disk before the file is read. The
    // entries cover an empty name, a blank line, a field that is a number, text that is not JSON
    // and a last line without a line end.
    std::ofstream out(path);
    out << R"({"time":"t","level":"INFO","name":"","message":"m","fields":{"a":"b"},"error":"e","cost":"1s","caller":"c"})"
        << "\n\n"
        << R"({"time":"t","level":"INFO","name":"x","message":"n","fields":{"a":1}})"
        << "\n"
        << "not json\n"
        << R"({"time":"t","level":"WARN","name":"sdk","message":"s","stack_trace":["f1","f2"]})";
  }
  auto views = internal::ReadLumSDKFileLogs(path);
  ASSERT_TRUE(views.has_value());
  // Two of the entries survive: the blank line, the one with the numeric field and the one that is
  // not JSON are passed over without failing the whole read.
  ASSERT_EQ(views->size(), 2u);
  // An empty name is replaced by "lumsdk", the error is appended to the message as "m: e", and the
  // cost moves into the fields.
  EXPECT_EQ((*views)[0].name, "lumsdk");
  EXPECT_EQ((*views)[0].message, "m: e");
  EXPECT_EQ((*views)[0].fields.at("cost"), "1s");
  // "lumsdk-" has 7 characters and is followed by 64 more.
  EXPECT_EQ((*views)[0].id.size(), 7u + 64u);
  EXPECT_TRUE((*views)[0].id.starts_with("lumsdk-"));
  const json last = internal::LogViewJSON((*views)[1]);
  EXPECT_EQ(last["stack_text"], "f1\nf2");
  // A missing file gives no value, which is different from an empty list.
  EXPECT_FALSE(internal::ReadLumSDKFileLogs(dir.path() + "/missing.log").has_value());

  {
    // Writes 1500 lines to go past the limit of 1000. The newest are kept, so the result runs from
    // 500 to 1499 in file order.
    std::ofstream out(path);
    for (int i = 0; i < 1500; ++i) {
      out << json{{"time", "t"}, {"level", "INFO"}, {"name", "n"}, {"message", std::to_string(i)}}
                 .dump()
          << "\n";
    }
  }
  views = internal::ReadLumSDKFileLogs(path);
  ASSERT_EQ(views->size(), 1000u);
  EXPECT_EQ(views->front().message, "500");
  EXPECT_EQ(views->back().message, "1499");

  // Reading stops at a line longer than 1 MiB; what came before it is kept.
  {
    std::ofstream out(path);
    // The middle line is one byte over 1 MiB. Reading ends there, so "after" is lost although its
    // own line is fine.
    out << json{{"name", "a"}, {"message", "before"}}.dump() << "\n"
        << std::string((1u << 20) + 1, 'x') << "\n"
        << json{{"name", "a"}, {"message", "after"}}.dump() << "\n";
  }
  views = internal::ReadLumSDKFileLogs(path);
  ASSERT_EQ(views->size(), 1u);
  EXPECT_EQ(views->front().message, "before");
  // A last line without a line end counts; lines near the limit are whole.
  {
    std::ofstream out(path);
    out << json{{"name", "a"}, {"message", std::string(1500000, 'm')}}.dump() << "\n"
        << json{{"name", "a"}, {"message", "last"}}.dump();
  }
  views = internal::ReadLumSDKFileLogs(path);
  EXPECT_TRUE(views->empty());  // the first line (1.5 MB) ends the reading
  {
    std::ofstream out(path);
    // Two lines of about 900 KB each stay below 1 MiB (1048576 bytes) singly but not together,
    // which shows that the limit applies to each line and not to the file.
    out << json{{"name", "a"}, {"message", std::string(900000, 'm')}}.dump() << "\n"
        << json{{"name", "a"}, {"message", std::string(900000, 'n')}}.dump() << "\n"
        << json{{"name", "a"}, {"message", "last"}}.dump();
  }
  views = internal::ReadLumSDKFileLogs(path);
  ASSERT_EQ(views->size(), 3u);
  EXPECT_EQ((*views)[0].message, std::string(900000, 'm'));
  EXPECT_EQ((*views)[1].message, std::string(900000, 'n'));
  EXPECT_EQ((*views)[2].message, "last");
  {
    // Writes the 1500 short lines again, since the steps above have overwritten the file and the
    // route below is to return 1000 entries.
    std::ofstream out(path);
    for (int i = 0; i < 1500; ++i) {
      out << json{{"time", "t"}, {"level", "INFO"}, {"name", "n"}, {"message", std::to_string(i)}}
                 .dump()
          << "\n";
    }
  }

  // Points the route's lumsdk source at this file. The function refers to the local `path`, so it
  // is removed at the end of the test.
  internal::SetSDKLogsForTest([&] { return internal::ReadLumSDKFileLogs(path); });
  json sdk = json::parse(Call("GET", "/api/logs?source=lumsdk").body);
  EXPECT_EQ(sdk.size(), 1000u);
  internal::SetSDKLogsForTest([] { return std::nullopt; });
  // No readable log is answered as null, so a client can tell it from a log without entries.
  EXPECT_EQ(Call("GET", "/api/logs?source=lumsdk").body, "null\n");
  internal::SetSDKLogsForTest(nullptr);
}

TEST_F(ConsoleServerTest, NativePreflightRefusesInEveryBuildOfThisPlatform) {
  auto get = Call("GET", "/api/sdk-native-preflight?sdk_session_id=x");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(Header(get, "Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(Header(get, "Cache-Control"), "no-store");
  json j = json::parse(get.body);
  // A staging build answers with another code, so the code is compared in other builds only; the
  // members below must hold in each of them.
  if (buildinfo::Get().server != "staging") {
    EXPECT_EQ(j["code"], "RND_REAL_NATIVE_HOST_REQUIRED");
  }
  EXPECT_EQ(j["ready"], false);
  EXPECT_EQ(j["native_execution"], "NOT_RUN");
  EXPECT_EQ(j["schema_version"], 1);

  auto put = Call("PUT", "/api/sdk-native-preflight", {}, "{}");
  EXPECT_EQ(put.status, 405);
  EXPECT_EQ(json::parse(put.body)["code"], "POST_OR_GET_REQUIRED");

  const std::string body =
      R"({"sdk_session_id":"x","kind":"online","acknowledge_temporary_credentials":true,"acknowledge_rate_and_cache_effects":true})";
  // Carries the console's own loopback origin, which the access check accepts; the route then
  // refuses it by itself, although the body is complete.
  auto with_origin =
      Call("POST", "/api/sdk-native-preflight", {"Origin: http://" + serving_->addr()}, body);
  EXPECT_EQ(json::parse(with_origin.body)["code"],
            "RND_NATIVE_EXPLICIT_DIAGNOSTIC_CLIENT_REQUIRED");
  // This route reads its body strictly: an additional member is refused, and so is a second JSON
  // value after the first, which other console routes simply leave unread.
  auto extra = Call(
      "POST", "/api/sdk-native-preflight", {},
      R"({"kind":"online","acknowledge_temporary_credentials":true,"acknowledge_rate_and_cache_effects":true,"x":1})");
  EXPECT_EQ(json::parse(extra.body)["code"], "RND_NATIVE_EXPLICIT_ACK_AND_FIXED_KIND_REQUIRED");
  auto two = Call("POST", "/api/sdk-native-preflight", {}, body + " {}");
  EXPECT_EQ(json::parse(two.body)["code"], "RND_NATIVE_EXPLICIT_ACK_AND_FIXED_KIND_REQUIRED");
  auto ok = Call("POST", "/api/sdk-native-preflight", {}, body);
  if (buildinfo::Get().server != "staging") {
    EXPECT_EQ(json::parse(ok.body)["code"], "RND_REAL_NATIVE_HOST_REQUIRED");
  }
}

TEST(ConsolePreflight, TestAppsNeedTwoDistinctShortestNumbers) {
  const char* old = std::getenv("LUMORA_SDK_RND_PREFLIGHT_APPS");
  const std::string saved = old ? old : "";
  // One number, three numbers, a pair of equals, a zero, a leading zero, blanks, a sign and the
  // empty text: each breaks the rule of exactly two distinct positive numbers in their shortest
  // form.
  for (const char* bad : {"1", "1,2,3", "5,5", "0,2", "01,2", " 1,2", "1, 2", "-1,2", ""}) {
    ::setenv("LUMORA_SDK_RND_PREFLIGHT_APPS", bad, 1);
    EXPECT_FALSE(internal::NativePreflightApps().has_value()) << bad;
  }
  ::setenv("LUMORA_SDK_RND_PREFLIGHT_APPS", "12,7", 1);
  // The result is a set, so the order in the variable does not matter.
  EXPECT_EQ(internal::NativePreflightApps(), (std::set<std::uint64_t>{7, 12}));
  // An unset variable is removed again instead of being left empty; the value was copied at the
  // start because setenv may invalidate the pointer.
  if (old) {
    ::setenv("LUMORA_SDK_RND_PREFLIGHT_APPS", saved.c_str(), 1);
  } else {
    ::unsetenv("LUMORA_SDK_RND_PREFLIGHT_APPS");
  }
}

TEST(ConsoleChallenge, IsUnpaddedBase64URLOfADigest) {
  const std::string a = internal::GenerateS256Challenge();
  EXPECT_EQ(a.size(), 43u);
  // The alphabet of base64url: "-" and "_" stand where plain base64 has "+" and "/", and no "=" is
  // allowed.
  EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  // Two calls must differ, so the digest is not made from a fixed input.
  EXPECT_NE(a, internal::GenerateS256Challenge());
}

TEST_F(ConsoleServerTest, MethodListIsServed) {
  const json j = json::parse(Call("GET", "/api/lumpc_http/methods").body);
  ASSERT_TRUE(j["methods"].is_array());
  EXPECT_EQ(j["methods"].size(), ListLumpcHTTPMethodsForConsole().size());
}

TEST_F(ConsoleServerTest, RemoteDownloadStatusIsTheReceiversEmptySnapshot) {
  auto r = Call("GET", "/api/remote-download/status");
  EXPECT_EQ(r.status, 200);
  const json j = json::parse(r.body);
  // Without a receiver the route still answers 200, with empty arrays in place of missing members,
  // so the page can show the same view.
  EXPECT_EQ(j["available"], false);
  EXPECT_EQ(j["tasks"], json::array());
  EXPECT_EQ(j["events"], json::array());
  EXPECT_EQ(Call("POST", "/api/remote-download/status", {}, "{}").status, 405);
}

// An emulator engine that keeps what it is asked to do.
class FakeEngine final : public EmulatorEngine {
 public:
  Error InitEngine(const Context&) override { return Note("init"); }
  Result<int> CreatePlayer(const Context&, const std::string& name) override {
    (void)Note("create " + name);
    return 4;
  }
  // Index 9 is listed here but unknown to GetPlayerByIndex, which lets a test see how the player
  // list shows an entry that cannot be read.
  std::vector<int> PlayerIndexes() override { return {0, 9}; }
  Result<Player> GetPlayerByIndex(int index) override {
    if (index != 0) return Fail(errors::New("player not found"));
    // State 2 is running. The second app has an empty version name and version code 0, to test
    // which members the view leaves out.
    return Player{2, {{"com.a", "1.0", 3}, {"com.b", "", 0}}};
  }
  void ShowPlayer(int index) override { (void)Note("show " + std::to_string(index)); }
  void StopGame(int index) override { (void)Note("stop " + std::to_string(index)); }
  Error StartPlayer(const Context&, int index) override {
    return Note("start " + std::to_string(index));
  }
  Error PlayGame(const Context&, int index, const std::string& package) override {
    return Note("play " + std::to_string(index) + " " + package);
  }
  Error InstallGame(const Context&, int index, const std::string& apk) override {
    return Note("install " + std::to_string(index) + " " + apk);
  }
  Result<std::string> MockOnAppCallHost(const Context&, int index, const std::string& connector,
                                        const std::string& func,
                                        const std::string& params) override {
    (void)Note("call " + std::to_string(index) + " " + connector + " " + func + " " + params);
    return std::string("host-answer");
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  // Every action ends here, called from the server's threads, hence the lock. The empty Error it
  // returns means success, so the fake engine's actions do not fail.
  Error Note(std::string what) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(what));
    return Error();
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

class ConsoleEmulatorTest : public ConsoleServerTest {
 protected:
  void SetUp() override {
    ConsoleServerTest::SetUp();
    // Installed after the server is up and withdrawn before it goes down; the routes look for an
    // engine at the time of the request, not at the start.
    SetEmulatorEngine(engine_);
  }
  void TearDown() override {
    SetEmulatorEngine(nullptr);
    ConsoleServerTest::TearDown();
  }
  std::string Error(const dc::FetchResponse& r) {
    return json::parse(r.body, nullptr, false).value("error_message", "");
  }
  std::shared_ptr<FakeEngine> engine_ = std::make_shared<FakeEngine>();
};

TEST_F(ConsoleEmulatorTest, ActionsReachTheEngine) {
  EXPECT_EQ(Call("POST", "/api/emulator-init", {}, "{}").body, "{\"ok\":true}\n");
  // A blank name is replaced by the default: the call list at the end shows "create player". The 4
  // in the answer is the fixed index of the fake.
  auto created = Call("POST", "/api/emulator-op", {}, R"({"action":"create","name":" "})");
  EXPECT_EQ(json::parse(created.body), json({{"ok", true}, {"index", 4}}));
  EXPECT_EQ(Call("POST", "/api/emulator-op", {}, R"({"action":"LAUNCH_PLAYER ","index":2})").status,
            200);
  // No index is given, and the action falls on instance 0, as "show 0" in the call list shows. An
  // explicit -1, further down, counts as missing.
  EXPECT_EQ(Call("POST", "/api/emulator-op", {}, R"({"action":"show"})").status, 200);
  EXPECT_EQ(
      Call("POST", "/api/emulator-op", {}, R"({"action":"shutdown_player","index":1})").status,
      200);
  EXPECT_EQ(Call("POST", "/api/emulator-op", {},
                 R"({"action":"launch_app","index":1,"package_name":" com.a "})")
                .status,
            200);
  auto no_apk = Call("POST", "/api/emulator-op", {}, R"({"action":"install_app","index":1})");
  EXPECT_EQ(no_apk.status, 400);
  EXPECT_EQ(Error(no_apk), "missing apk_path");
  EXPECT_EQ(Call("POST", "/api/emulator-op", {},
                 R"({"action":"install_app","index":1,"apk_path":"/x.apk"})")
                .status,
            200);
  auto bad = Call("POST", "/api/emulator-op", {}, R"({"action":"dance","index":1})");
  EXPECT_EQ(Error(bad), "invalid action");
  EXPECT_EQ(Error(Call("POST", "/api/emulator-op", {}, "[")), "invalid json body");
  EXPECT_EQ(Error(Call("POST", "/api/emulator-op", {}, R"({"action":"show","index":-1})")),
            "missing index");
  // The list is compared as a whole, so it also proves that none of the refused requests reached
  // the engine, and that the package name was trimmed.
  EXPECT_EQ(engine_->calls(),
            (std::vector<std::string>{"init", "create player", "start 2", "show 0", "stop 1",
                                      "play 1 com.a", "install 1 /x.apk"}));
}

TEST_F(ConsoleEmulatorTest, TheGameIndexComesFromItsRecordAndAnAnswerWithoutOneReadsAsZero) {
  // Captured by reference and changed between requests; each Call has returned before the next
  // change, so the handler does not read it at the same time.
  std::string answer;
  UISocketStandIn ui([&](const hs::Request&) {
    return hs::Response{200, {{"Content-Type", "application/json"}}, answer};
  });
  // The negative index makes the route look the index up in the record of game 77, over the
  // user-interface socket.
  const std::string op = R"({"action":"show","index":-1,"app_id":77})";
  answer = R"({"code":0,"error_message":"","data":{"game":{"android_game":{"emulator_index":3}}}})";
  EXPECT_EQ(Call("POST", "/api/emulator-op", {}, op).status, 200);
  EXPECT_EQ(ui.last().target, "/gamemgr/get?app_id=77");
  EXPECT_EQ(ui.last().Header("User-Agent"), "Lumora-PC-Console");
  // An answer without the member, an error envelope included, acts on
  // instance 0.
  for (const std::string& a :
       {std::string(R"({"code":5,"error_message":"game not found","data":null})"),
        std::string(R"({"code":0,"error_message":"","data":{"game":{}}})")}) {
    answer = a;
    EXPECT_EQ(Call("POST", "/api/emulator-op", {}, op).status, 200) << a;
  }
  // A negative index in the record, or a body that does not decode, leaves
  // the index missing.
  for (const std::string& a :
       {std::string(R"({"code":0,"data":{"game":{"android_game":{"emulator_index":-2}}}})"),
        std::string(R"({"code":0,"data":{"game":{"android_game":{"emulator_index":"3"}}}})"),
        std::string("not json")}) {
    answer = a;
    auto r = Call("POST", "/api/emulator-op", {}, op);
    EXPECT_EQ(r.status, 400) << a;
    EXPECT_EQ(Error(r), "missing index") << a;
  }
  // Three entries for six requests: the record's index 3, then 0 for each of the two answers
  // without the member. The refused ones left no trace.
  EXPECT_EQ(engine_->calls(), (std::vector<std::string>{"show 3", "show 0", "show 0"}));
}

TEST_F(ConsoleEmulatorTest, PlayerViewsAndTheGuestCall) {
  const json players = json::parse(Call("GET", "/api/emulator-players").body)["players"];
  // Player 9 is still listed, with an empty status and code 0, because the engine could not
  // describe it; one bad entry does not fail the list.
  EXPECT_EQ(players, json::parse(R"([{"index":0,"status":"running","status_code":2},
                                     {"index":9,"status":"","status_code":0}])"));
  const json player = json::parse(Call("GET", "/api/emulator-player?index=0").body)["player"];
  // An empty version name and a version code of 0 are left out, so com.b appears with its package
  // name alone.
  EXPECT_EQ(player, json::parse(R"({"index":0,"status":"running","status_code":2,
      "installed_apps":[{"package_name":"com.a","version_name":"1.0","version_code":3},
                        {"package_name":"com.b"}]})"));
  // The two messages differ: -1 is a number but not a usable index, while a blank value counts as
  // not given.
  EXPECT_EQ(Error(Call("GET", "/api/emulator-player?index=-1")), "invalid index");
  EXPECT_EQ(Error(Call("GET", "/api/emulator-player?index=%20")), "missing index");
  // A valid index that the engine does not hold is reported as 500 with the engine's own message.
  auto missing = Call("GET", "/api/emulator-player?index=7");
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(Error(missing), "player not found");

  auto call = Call("POST", "/api/emulator-mock-call-host", {}, R"({"index":1,"func_params":"p"})");
  EXPECT_EQ(json::parse(call.body), json({{"ok", true}, {"result", "host-answer"}}));
  // Connector and function were not given in the request, so the defaults "connector.lumora" and
  // "send" appear here.
  EXPECT_EQ(engine_->calls().back(), "call 1 connector.lumora send p");
  EXPECT_EQ(Error(Call("POST", "/api/emulator-mock-call-host", {}, R"({"index":-1})")),
            "missing index");
  EXPECT_EQ(EmulatorStateName(8), "unknown(8)");

  EXPECT_EQ(Call("POST", "/api/process-group-info", {}, R"({"app_id":5})").body,
            "{\"runtime\":null}\n");
  // Only the body's first value is read; null is a request without members.
  EXPECT_EQ(Call("POST", "/api/process-group-info", {}, R"({"app_id":5} {"app_id":"x"})").body,
            "{\"runtime\":null}\n");
  EXPECT_EQ(Call("POST", "/api/process-group-info", {}, "null").body, "{\"runtime\":null}\n");
  EXPECT_EQ(Call("GET", "/api/default-install-disk").body, "{\"disk\":\"\"}\n");
}

TEST_F(ConsoleServerTest, EmulatorRoutesWithoutAnEngineAreUnavailable) {
  // The plain fixture installs no engine, so the route itself exists but answers 503.
  auto r = Call("POST", "/api/emulator-init", {}, "{}");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(json::parse(r.body)["error_message"], "emulator engine unavailable");
}

TEST_F(ConsoleServerTest, MocksAreManagedInADebugDevelopmentRun) {
  // The test sets up two conditions, a development build and the debug variable. The scoped object
  // puts the build information back by itself; the variable has to be restored by hand at the end.
  buildinfo::BuildInfo b = buildinfo::Compiled();
  b.prerelease = "devel";
  buildinfo::testing::ScopedBuildInfo devel(b);
  const char* old = std::getenv("LUMORA_MAIN_DEBUG");
  const std::string saved = old ? old : "";
  ::setenv("LUMORA_MAIN_DEBUG", "1", 1);

  auto set = Call("POST", "/api/server-api-mocks", {},
                  R"({"method":"GET","path":"/v1/x","status_code":201,"body_json":{"a":1}})");
  ASSERT_EQ(set.status, 200) << set.body;
  json j = json::parse(set.body);
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["enabled"], true);
  // The request did not mention `enabled`; a new mock is on unless told otherwise.
  EXPECT_EQ(j["mock"]["enabled"], true);
  EXPECT_EQ(j["mock"]["path"], "/v1/x");
  j = json::parse(Call("GET", "/api/server-api-mocks").body);
  ASSERT_EQ(j["mocks"].size(), 1u);
  EXPECT_EQ(j["mocks"][0]["status_code"], 201);

  // Only all=1 clears everything, as used below. "true" is not taken as that flag, so the request
  // falls through to the deletion by path and lacks one.
  auto no_path = Call("DELETE", "/api/server-api-mocks?all=true", {}, "");
  EXPECT_EQ(no_path.status, 400);
  EXPECT_EQ(json::parse(no_path.body)["error_message"], "missing path");
  auto del = Call("DELETE", "/api/server-api-mocks?path=/v1/x&method=GET", {}, "");
  EXPECT_EQ(json::parse(del.body), json({{"ok", true}, {"cleared", true}}));
  EXPECT_EQ(json::parse(Call("DELETE", "/api/server-api-mocks?all=1", {}, "").body),
            json({{"ok", true}}));
  EXPECT_EQ(Call("POST", "/api/server-api-mocks", {}, "[").status, 400);
  // Null members set nothing, and nothing after the body's first value is read.
  auto nulls = Call(
      "POST", "/api/server-api-mocks", {},
      R"({"method":"POST","path":"/v1/y","status_code":null,"body":null,"enabled":null,"query":null} trailing)");
  // The null members behave as if they were absent: the mock is still enabled, and the text after
  // the object is not read.
  ASSERT_EQ(nulls.status, 200) << nulls.body;
  j = json::parse(nulls.body);
  EXPECT_EQ(j["mock"]["path"], "/v1/y");
  EXPECT_EQ(j["mock"]["enabled"], true);
  EXPECT_EQ(Call("DELETE", "/api/server-api-mocks?all=1", {}, "").status, 200);
  EXPECT_EQ(Call("PUT", "/api/server-api-mocks", {}, "{}").status, 405);

  if (old) {
    ::setenv("LUMORA_MAIN_DEBUG", saved.c_str(), 1);
  } else {
    ::unsetenv("LUMORA_MAIN_DEBUG");
  }
}

TEST_F(ConsoleServerTest, SelfUpdatePollNeedsTheService) {
  // Removes the process's service to make sure that the route finds none, whatever ran before.
  self_update::testing::SetDefault(nullptr);
  auto r = Call("POST", "/api/self-update/poll", {}, "{}");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(json::parse(r.body)["error_message"], "self_update service not initialized");
}

// The route starts a poll of the process's service; while one is held in its
// version check, a second request starts none.
TEST_F(ConsoleServerTest, SelfUpdatePollStartsAPollOfTheRunningService) {
  // A closed gate holds the poll inside its version check for as long as the test needs it to be
  // running.
  gate::Gate check;
  check.Close();
  self_update::Hooks h;
  using Offer = std::optional<server_api::release_platform::Version>;
  // Reports that there is no newer version, so the poll ends right after the gate and nothing is
  // downloaded.
  h.check_version = [&check](const Context&, std::string_view) -> Result<Offer> {
    check.Pass();
    return Offer();
  };
  h.release_platform_id = [] { return std::string("lumora-test"); };
  // Both folders lie in the temporary HOME, away from the user's own data.
  h.app_data_dir = [this] { return home_.path() + "/app"; };
  h.temp_dir = [this] { return home_.path() + "/tmp"; };
  h.upload_apm_event = [](std::string_view, const track::Fields&) {};
  h.version_code = [] { return std::string("1"); };
  h.version_name = [] { return std::string("1.0.0"); };
  std::shared_ptr<self_update::Service> service = self_update::Service::New(h);
  self_update::testing::SetDefault(service);
  // The gate must be opened before Stop, or the held poll could not finish. It runs on every exit,
  // so a failing ASSERT does not leave a held poll or this service behind.
  core::scopex::ScopeExit cleanup{[&check, &service] {
    check.Open();
    service->Stop();
    self_update::testing::SetDefault(nullptr);
  }};

  auto r = Call("POST", "/api/self-update/poll", {}, "{}");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body),
            json({{"ok", true}, {"started", true}, {"already_running", false}}));
  // Waits until the first poll is really inside the check; without this the second request could
  // come before it and the result would depend on timing.
  ASSERT_TRUE(check.WaitArrived(1));
  r = Call("POST", "/api/self-update/poll", {}, "{}");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body),
            json({{"ok", true}, {"started", false}, {"already_running", true}}));
  // Still one arrival: the second request reported the running poll and did not queue another.
  EXPECT_EQ(check.Arrived(), 1);

  // Once that poll has ended, the next request starts one again.
  check.Open();
  // Ends the first poll before the next request, which would otherwise risk finding it still
  // running.
  service->Stop();
  r = Call("POST", "/api/self-update/poll", {}, "{}");
  EXPECT_EQ(json::parse(r.body)["started"], true) << r.body;
  // Stopping again before the count is read makes it final: two polls, one check each.
  service->Stop();
  EXPECT_EQ(check.Arrived(), 2);
  EXPECT_EQ(Call("GET", "/api/self-update/poll").status, 405);
}

}  // namespace
}  // namespace lumora::console
