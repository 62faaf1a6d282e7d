// The pass-through proxy in front of a real UI server on a Unix socket, with
// the HTTPS stand-in of the platform and a real account store.
#include "ui_api/proxy/proxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "core/api_errors/codes.h"
#include "core/buildinfo/buildinfo.h"
#include "core/ipc/ipc.h"
#include "core/netx/listener.h"
#include "core/timex/timex.h"
#include "server_api/server_api/identity.h"
#include "server_api/server_api/test_support.h"
#include "testing/uds_http/uds_http.h"

namespace lumora::ui_api::proxy {
namespace {

namespace repo = settings::account_repo;
namespace http = server_api::http;
namespace test = server_api::test;
using server_api::ObservedOperation;
using server_api::ReferenceFromContext;
namespace ipc = core::ipc;
using server_stand_in::Answer;
using server_stand_in::Envelope;
using server_stand_in::ErrorEnvelope;
using server_stand_in::RecordedRequest;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Headers = std::vector<std::pair<std::string, std::string>>;
using namespace std::chrono_literals;

using lumora::uds_http::Reply;

// Builds the exact refusal body the tests compare with, line feed included: Coded(5, "x") gives
// {"code":5,"error_message":"x"} and a newline. The text goes in unescaped, so use it for messages
// without quotes, backslashes, "<", ">" or "&"; the escaping test further down spells its body out
// by hand.
std::string Coded(int code, const std::string& text) {
  return "{\"code\":" + std::to_string(code) + ",\"error_message\":\"" + text + "\"}\n";
}

// alice (42, active) and bob (43) signed in; the stand-in is the platform's
// server host; the UI server runs AccountExpectation(Proxy(router)).
class ProxyTest : public ::testing::Test {
 protected:
  // The steps depend on each other: the platform must be up before its URL can be configured as
  // the server host, and the socket directory must be set before the listener and the socket path
  // are derived from the bare name "proxy_test". The serving thread comes last, once everything
  // its handlers read is in place.
  void SetUp() override {
    ASSERT_TRUE(platform_.ok());
    ASSERT_TRUE(buildinfo::SupportsMultiAccount());
    // The offset is set through a free function and so is not tied to this fixture; starting from
    // zero keeps a value left by an earlier test out of the signatures' timestamps.
    core::timex::SetServerTimeOffset(0ns);
    // The stream test switches to bob through `fake_.Func()`, which therefore has to know his
    // token.
    fake_.Accept(repo::testing::Token("bob"), 43);
    ASSERT_EQ(store_->ActiveUserID(), 42u);

    const std::string base = server().BaseURL();
    host_ = base.substr(std::string("https://").size());
    hosts_ = std::make_unique<testing::ScopedHosts>(
        Hosts{[base] { return base; }, [] { return std::string("https://pcsdk.example.test"); },
              [] { return std::string("https://release.example.test"); },
              [] { return std::string("https://report.example.test"); }});

    ipc::SetSocketDir(data_.Dir().string());
    auto listener = ipc::Listen("proxy_test");
    ASSERT_TRUE(listener.has_value());
    sock_ = ipc::SocketPath("proxy_test");
    // Stands for the UI API's router and reports what reached it: the user id of the reference
    // bound to the context (0 for none) and the expectation header, which reads empty once
    // AccountExpectation has removed it.
    http_server::Handler router = [](const http_server::Request& req) {
      std::optional<repo::Reference> ref = ReferenceFromContext(req.ctx);
      return http_server::Response{
          200,
          {},
          "routed ref=" + std::to_string(ref ? ref->UserID() : 0) +
              " expected=" + req.Header("X-LUMPC-EXPECTED-ACCOUNT-USER-ID")};
    };
    // AccountExpectation is the outer handler, so a bad or stale expectation is refused before
    // Proxy looks at the request.
    ui_ = std::make_unique<http_server::Server>(AccountExpectation(Proxy(router)));
    // The closure owns the listener and hands it on with a move, which is why the lambda is
    // mutable.
    serving_ = std::thread([this, l = netx::FromIPC(std::move(*listener))]() mutable {
      (void)ui_->Serve(std::move(l));
    });
  }

  // Closing comes before joining, because the thread sits in Serve until the server is closed.
  // Both checks are needed: GoogleTest runs TearDown even when an ASSERT in SetUp returned early,
  // and then there may be no server or no thread.
  void TearDown() override {
    if (ui_) (void)ui_->Close();
    if (serving_.joinable()) serving_.join();
  }

  server_stand_in::ServerStandIn& server() { return platform_.server(); }
  // Reads the store at every call, so the value after an account switch is the new revision; keep
  // a copy if the old one is needed.
  std::string Revision() const { return std::to_string(store_->ActiveRevision()); }

  Reply Call(const std::string& method, const std::string& target, Headers headers,
             const std::string& body = "") {
    return lumora::uds_http::Call(sock_, method, target, body, headers);
  }

  // Appends `more` as it is, without merging equal names. The "two users" case relies on this to
  // send the same header twice.
  Headers Proxied(std::string kind, Headers more = {}) {
    Headers h = {{"Host", host_}, {"X-LUMPC-PROXY", std::move(kind)}};
    h.insert(h.end(), more.begin(), more.end());
    return h;
  }

  // Declaration order matters here: `store_` and `data_` point into `accounts_` and must stay
  // below it. Members are destroyed in reverse order, so the server and its thread go before the
  // accounts and the platform they use.
  test::StandInPlatform platform_;
  test::TwoAccounts accounts_;
  repo::Store* store_ = &accounts_.store();
  repo::testing::TempData& data_ = accounts_.data();
  repo::testing::FakePlatform fake_;  // for switches
  std::unique_ptr<testing::ScopedHosts> hosts_;
  std::string host_, sock_;
  std::unique_ptr<http_server::Server> ui_;
  std::thread serving_;
};

TEST_F(ProxyTest, ForwardsSignedAndAuthorisedForTheActiveOrTheNamedAccount) {
  Answer answer{200, Envelope(R"({"ok":true})")};
  // The upstream revision 999 is a decoy that must be replaced by the store's own revision, while
  // X-Upstream shows that ordinary headers are copied. Content-Encoding must be dropped, since the
  // body is handed over already decoded.
  answer.headers = {
      {"X-LUMPC-ACCOUNT-REVISION", "999"}, {"X-Upstream", "yes"}, {"Content-Encoding", "identity"}};
  // Chunked upstream framing must not leak into the local reply.
  answer.body.clear();
  answer.chunks = {Envelope(R"({"ok":true})")};
  server().Reply("POST", "/sample/v1/submit", answer);

  // The upper-case kind shows that case is ignored, and the app=1 query has to survive beside the
  // parameters the proxy adds. No account is named, so the call runs as alice, the active one.
  auto r = Call("POST", "/sample/v1/submit?app=1",
                Proxied("LUMORA", {{"Content-Type", "application/x-www-form-urlencoded"},
                                   {"User-Agent", "LumoraUI/3"},
                                   {"Accept-Encoding", "gzip"},
                                   {"X-LUMPC-SENSITIVE-BODY", "1"}}),
                "name=x");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, Envelope(R"({"ok":true})"));
  EXPECT_EQ(r.headers["x-lumpc-account-revision"], Revision());
  EXPECT_EQ(r.headers["x-upstream"], "yes");
  EXPECT_EQ(r.headers.count("transfer-encoding"), 0u) << r.raw;
  EXPECT_EQ(r.headers.count("content-encoding"), 0u) << r.raw;
  // The local server frames the reply anew, so the length must be that of the body actually
  // delivered, although upstream sent chunks.
  EXPECT_EQ(r.headers["content-length"], std::to_string(r.body.size()));

  ASSERT_EQ(server().RequestCount(), 1u);
  RecordedRequest got = server().Requests()[0];
  EXPECT_EQ(
      server_stand_in::VerifyFormSignature(got, test::SignKeyText(LUMORA_TEST_SIGN_KEY_MAC_HEX)),
      "");
  EXPECT_EQ(server_stand_in::VerifyMacAuthorization(got, "kid-alice", "mac-key-secret-alice",
                                                    "hmac-sha-256"),
            "");
  EXPECT_EQ(got.Query()["app"], std::vector<std::string>{"1"});
  // Exactly one X-UA value may arrive, and its VID must be the user id of the account whose MAC
  // key authorised the call.
  EXPECT_EQ(got.Query()["X-UA"].size(), 1u);
  EXPECT_THAT(got.Query()["X-UA"][0], HasSubstr("VID=42"));
  EXPECT_EQ(got.Form()["name"], std::vector<std::string>{"x"});
  // The caller's User-Agent is kept and the client's own is added after it.
  EXPECT_THAT(got.Header("User-Agent"), StartsWith("LumoraUI/3 LumPC-Main/"));
  // These headers steer the proxy itself and are taken off before the call leaves.
  for (const char* h : {"X-LUMPC-PROXY", "X-LUMPC-SENSITIVE-BODY"}) {
    EXPECT_EQ(got.HeaderValues(h).size(), 0u) << h;
  }
  // The client negotiates compression itself; the UI's wish is dropped.
  EXPECT_NE(got.Header("Accept-Encoding"), "gzip");

  // The named account, with its credential generation.
  const std::string bob_id = store_->ReferenceForUser(43).CredentialID();
  // Empties the record so that the count of 1 below covers both calls that follow: the refused
  // "pcsdk" call must add nothing and bob's call exactly one.
  server().ClearRequests();
  r = Call("POST", "/sample/v1/submit", Proxied("pcsdk"), "");
  EXPECT_EQ(r.body, "invalid proxy host\n");  // the SDK host is another one
  r = Call("POST", "/sample/v1/submit",
           Proxied("lumora", {{"X-LUMPC-ACCOUNT-USER-ID", "43"},
                              {"X-LUMPC-ACCOUNT-CREDENTIAL-ID", bob_id},
                              {"Content-Type", "application/x-www-form-urlencoded"}}),
           "a=b");
  EXPECT_EQ(r.status, 200);
  ASSERT_EQ(server().RequestCount(), 1u);
  got = server().Requests()[0];
  // Alice is still the active account, so bob's key in the authorisation proves that the named
  // account was used.
  EXPECT_EQ(
      server_stand_in::VerifyMacAuthorization(got, "kid-bob", "mac-key-secret-bob", "hmac-sha-256"),
      "");
  EXPECT_EQ(got.HeaderValues("X-LUMPC-ACCOUNT-USER-ID").size(), 0u);
  EXPECT_EQ(got.HeaderValues("X-LUMPC-ACCOUNT-CREDENTIAL-ID").size(), 0u);
}

TEST_F(ProxyTest, RefusesBadHeadersHostsAndCallersBeforeAnythingLeaves) {
  const std::string bob_id = store_->ReferenceForUser(43).CredentialID();
  // Well formed but not bob's generation, so it passes the format check and fails the comparison
  // with the store: 409, where a malformed value gets 400.
  std::string other_id(64, 'a');
  std::string upper = bob_id;
  // Only the lower-case spelling of a generation is accepted. The case needs at least one letter
  // in bob's id, as digits alone would come out unchanged. The cast to unsigned char is required
  // because std::toupper is undefined for negative values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string name;
    Headers headers;
    int status;
    std::string body;
  };
  const std::string bad_account = Coded(5, "invalid request account");
  // Account refusals carry the JSON of `Coded`, while a bad kind or host gets plain text with a
  // line feed. Cases vary one thing at a time: "stale expectation" sends the current revision with
  // user 43, so the user id alone causes the 409, and "no kind" gets the same body as its
  // neighbours but status 200, as it lacks X-LUMPC-PROXY.
  const std::vector<Case> cases = {
      {"leading zero", Proxied("lumora", {{"X-LUMPC-ACCOUNT-USER-ID", "043"}}), 400, bad_account},
      {"two users",
       Proxied("lumora", {{"X-LUMPC-ACCOUNT-USER-ID", "43"}, {"X-LUMPC-ACCOUNT-USER-ID", "43"}}),
       400, bad_account},
      {"signed-out view without launcher revision",
       Proxied("lumora", {{"X-LUMPC-ACCOUNT-USER-ID", "0"}}), 400, bad_account},
      {"pub without launcher revision", Proxied("pub", {{"X-LUMPC-ACCOUNT-USER-ID", "43"}}), 400,
       bad_account},
      {"no kind: coded body, status 200",
       {{"Host", host_}, {"X-LUMPC-ACCOUNT-USER-ID", "43"}},
       200,
       bad_account},
      {"upper-case generation",
       Proxied("lumora",
               {{"X-LUMPC-ACCOUNT-USER-ID", "43"}, {"X-LUMPC-ACCOUNT-CREDENTIAL-ID", upper}}),
       400, Coded(5, "invalid credential generation")},
      {"stale generation",
       Proxied("lumora",
               {{"X-LUMPC-ACCOUNT-USER-ID", "43"}, {"X-LUMPC-ACCOUNT-CREDENTIAL-ID", other_id}}),
       409, Coded(6, "account credential changed")},
      {"unknown account", Proxied("lumora", {{"X-LUMPC-ACCOUNT-USER-ID", "99"}}), 401,
       Coded(2, "account requires login")},
      {"launcher revision 0",
       Proxied("lumora",
               {{"X-LUMPC-ACCOUNT-USER-ID", "43"}, {"X-LUMPC-LAUNCHER-ACCOUNT-REVISION", "0"}}),
       400, Coded(5, "invalid launcher account revision")},
      {"expectation and account",
       Proxied("lumora",
               {{"X-LUMPC-ACCOUNT-USER-ID", "43"}, {"X-LUMPC-EXPECTED-ACCOUNT-REVISION", "1"}}),
       400, Coded(5, "request account and active account expectation cannot be combined")},
      {"malformed expectation",
       Proxied("lumora", {{"X-LUMPC-EXPECTED-ACCOUNT-USER-ID", "42"},
                          {"X-LUMPC-EXPECTED-ACCOUNT-REVISION", "0"}}),
       400, Coded(5, "invalid account expectation")},
      {"stale expectation",
       Proxied("lumora", {{"X-LUMPC-EXPECTED-ACCOUNT-USER-ID", "43"},
                          {"X-LUMPC-EXPECTED-ACCOUNT-REVISION", Revision()}}),
       409, Coded(6, "account changed; retry the request")},
      {"unknown kind", Proxied("foo"), 400, "invalid proxy\n"},
      {"foreign host",
       {{"Host", "collector.example.net"}, {"X-LUMPC-PROXY", "lumora"}},
       400,
       "invalid proxy host\n"},
      {"same host name, other port",
       {{"Host", "127.0.0.1:1"}, {"X-LUMPC-PROXY", "lumora"}},
       400,
       "invalid proxy host\n"},
      {"report to another host", Proxied("report"), 400, "invalid report host\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Call("GET", "/sample/v1/lookup", c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    // Refusals carry the active revision too, the plain-text ones included, so a caller can notice
    // a switch from a failed call.
    EXPECT_EQ(r.headers["x-lumpc-account-revision"], Revision());
  }
  // Checked after the whole table: no case may have reached the platform, not even one whose
  // refusal looked right to the caller.
  EXPECT_EQ(server().RequestCount(), 0u);

  // A met expectation binds the active account for the routed call.
  auto r = Call("GET", "/x",
                {{"X-LUMPC-EXPECTED-ACCOUNT-USER-ID", "42"},
                 {"X-LUMPC-EXPECTED-ACCOUNT-REVISION", Revision()}});
  // Nothing follows "expected=" because the header was removed once it had matched; 42 is the
  // reference bound in its place.
  EXPECT_EQ(r.body, "routed ref=42 expected=");
  EXPECT_EQ(Call("GET", "/x", {}).body, "routed ref=0 expected=");

  // Another process on the same socket.
  const std::string cmd = "curl -s -w ' %{http_code}' --max-time 20 --unix-socket '" + sock_ +
                          "' -H 'X-LUMPC-PROXY: lumora' -H 'Host: " + host_ +
                          "' http://x/sample/v1/lookup";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[4096];
  // Appends by count, since fread does not end the buffer with a zero byte; a count of 0 means end
  // of output or an error and ends the loop.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof(buf), p)) > 0;) out.append(buf, n);
  ::pclose(p);
  EXPECT_EQ(out, Coded(6, "unauthorized client process") + " 403");
  EXPECT_EQ(server().RequestCount(), 0u);
}

TEST_F(ProxyTest, ClockErrorIsSentOnceMoreAndTheSecondAnswerPassesThrough) {
  // The two answers differ only in their text, so "still" in the reply proves that the second one
  // was passed on. The count of 2 shows that the proxy repeats the call once and does not go on
  // trying.
  server().ReplySequence("POST", "/sample/v1/submit",
                         {{400, ErrorEnvelope("invalid_time", "skew")},
                          {400, ErrorEnvelope("invalid_time", "still")}});
  auto r = Call("POST", "/sample/v1/submit", Proxied("lumora"), "");
  EXPECT_EQ(r.status, 400);
  EXPECT_THAT(r.body, HasSubstr("still"));
  EXPECT_EQ(server().RequestCount(), 2u);
}

TEST_F(ProxyTest, StreamEndsCleanlyAtAnAccountSwitchWithTheNewRevisionInItsTrailer) {
  Answer answer{200, "", "text/event-stream"};
  // Far more chunks than the switch needs: the stream must end before the last.
  constexpr int kChunks = 60;
  for (int i = 1; i <= kChunks; ++i) {
    // One chunk is one complete event: the empty line ends it.
    answer.chunks.push_back("data: " + std::to_string(i) + "\n\n");
  }
  // Sixty chunks at this pace take about 18 seconds, which leaves ample time for the switch made
  // after the first event to cut the stream.
  answer.chunk_interval = 300ms;
  server().Reply("GET", "/sample/v1/events", answer);

  bool switched = false;
  // Naming the current revision as the launcher's ties the stream to it, and the event-stream type
  // comes second in Accept to show that later entries count. The callback sees the raw bytes
  // received so far and may run many times, so `switched` limits the activation to one.
  Reply r = lumora::uds_http::Call(
      sock_, "GET", "/sample/v1/events", "",
      Proxied("lumora", {{"Accept", "text/html, text/event-stream"},
                         {"X-LUMPC-ACCOUNT-USER-ID", "42"},
                         {"X-LUMPC-LAUNCHER-ACCOUNT-REVISION", Revision()}}),
      [&](const std::string& raw) {
        if (!switched && raw.find("data: 1") != std::string::npos) {
          switched = true;
          // Moves the active revision on while the stream is open; the proxy notices at its next
          // write, so an event already under way may still arrive.
          EXPECT_TRUE(store_->Activate(Context(), 43, fake_.Func(), nullptr));
        }
      });
  const std::string& raw = r.raw;
  ASSERT_TRUE(switched) << raw;
  const std::string head = raw.substr(0, raw.find("\r\n\r\n"));
  EXPECT_THAT(head, StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(head, HasSubstr("Trailer: X-LUMPC-STREAM-ACCOUNT-REVISION"));
  EXPECT_THAT(head, HasSubstr("Transfer-Encoding: chunked"));
  // The last event must be missing, otherwise the stream simply ran to its end and the switch was
  // not tested.
  EXPECT_THAT(raw, Not(HasSubstr("data: " + std::to_string(kChunks) + "\n")));
  // "0" is the closing chunk of chunked encoding, followed by the trailer and an empty line, so
  // the caller sees a complete reply and not a broken connection. Revision() is read after the
  // switch and gives bob's revision.
  EXPECT_THAT(raw, EndsWith("0\r\nX-LUMPC-STREAM-ACCOUNT-REVISION: " + Revision() + "\r\n\r\n"));
}

TEST_F(ProxyTest, DomainMappingsInADevelopmentBuild) {
  // The mapping switch is honoured in development builds only; region and product stay as they are
  // so that nothing else changes.
  buildinfo::testing::ScopedBuildInfo devel(
      test::BuildWith(buildinfo::Get().region, buildinfo::Get().product, "devel"));
  struct Case {
    std::string mappings, host, path;
    std::string want;  // "scheme://host|Host header", or the error's text
  };
  // ProxyTarget works out a destination without connecting, so nothing needs to listen here.
  const std::string target = "https://127.0.0.1:9";
  const std::vector<Case> cases = {
      {"", "api.test", "/a", "https://api.test|"},
      {R"({"api.test":")" + target + R"("})", "API.TEST:443", "/a", target + "|"},
      {R"({" Api.Test ":")" + target + R"("})", "api.test", "/a", target + "|"},
      {R"({"api.test":{"target":")" + target + R"(","host":"api.test","paths":["/p/*"]}})",
       "api.test", "/p", target + "|api.test"},
      {R"({"api.test":{"target":")" + target + R"(","host":"api.test","paths":["/p/*"]}})",
       "api.test", "/p/q", target + "|api.test"},
      {R"({"api.test":{"target":")" + target + R"(","paths":["/p/*"]}})", "api.test", "/pq",
       "https://api.test|"},
      {R"({"api.test":{"target":")" + target + R"(","paths":["/x","p/*"]}})", "api.test", "/x",
       "must start with /"},
      {R"({"api.test":{"target":")" + target + R"(","paths":["/a*b"]}})", "api.test", "/x",
       "only supports a trailing /*"},
      {R"({"api.test":"https://127.0.0.1:9/path"})", "api.test", "/a",
       "must contain only scheme and host"},
      {R"({"api.test":"ftp://127.0.0.1:9"})", "api.test", "/a", "must use http or https"},
      {R"({"api.test":{"target":")" + target + R"(","host":"a/b"}})", "api.test", "/a",
       "must contain only a valid host"},
      {"{nope", "api.test", "/a", "parse LUMORA_PROXY_DOMAIN_MAPPINGS: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mappings + " " + c.host + c.path);
    // Setting the variable anew for each case works because the switch is read at every call and
    // not cached.
    test::ScopedEnv env("LUMORA_PROXY_DOMAIN_MAPPINGS", c.mappings);
    Result<Destination> d = ProxyTarget(c.host, c.path);
    if (d) {
      // An error case that wrongly succeeds fails here as well, since its `want` is a message and
      // not a destination.
      EXPECT_EQ(d->scheme + "://" + d->host + "|" + d->host_header, c.want);
    } else {
      EXPECT_THAT(d.error().message(), HasSubstr(c.want));
    }
  }

  // A configured host written in another case and with its default port,
  // sent to the stand-in through a mapping.
  hosts_.reset();
  // The empty members read as "", so "lumora" is the one kind with a configured host.
  testing::ScopedHosts hosts(
      Hosts{[] { return std::string("https://api.lumora.test"); }, {}, {}, {}});
  test::ScopedEnv env("LUMORA_PROXY_DOMAIN_MAPPINGS",
                      R"({"api.lumora.test":")" + server().BaseURL() + R"("})");
  server().Reply("GET", "/sample/v1/lookup", {200, Envelope("{}")});
  // The Host value has to pass two comparisons, with the configured host and with the mapping's
  // key, and differs from both in case and port.
  auto r = Call("GET", "/sample/v1/lookup",
                {{"Host", "API.LUMORA.TEST:443"}, {"X-LUMPC-PROXY", "lumora"}});
  EXPECT_EQ(r.status, 200);
  ASSERT_EQ(server().RequestCount(), 1u);
  EXPECT_EQ(server().Requests()[0].Header("Host"), host_);
}

TEST_F(ProxyTest, WebViewCallsOfALiveSessionAreBoundToAnSdkOperation) {
  // Guards `made`: the factory runs on the server's request tasks while the test thread clears and
  // reads the list.
  std::mutex mu;
  std::vector<std::string> made;  // "session op function flow"
  SetSdkSessionLookup([](const std::string& id) -> std::optional<SdkSession> {
    if (id != "s-1") return std::nullopt;
    SdkSession s;
    s.session_id = id;
    s.account_user_id = 42;
    return s;
  });
  // Records the call and returns no operation, so the 200 expected below also shows that a null
  // result does not stop the forward.
  SetSdkOperationFactory([&](const SdkSession& s, const std::string& op, const std::string& fn,
                             const std::string& flow) -> std::shared_ptr<const ObservedOperation> {
    std::lock_guard lock(mu);
    made.push_back(s.session_id + " " + op + " " + fn + " " + flow);
    return nullptr;
  });
  server().Reply("GET", "/sample/v1/lookup", {200, Envelope("{}")});
  struct Case {
    std::string session, op, flow, user;
    bool bound;
  };
  // Operation ids may hold letters, digits, ".", ":", "_" and "-", up to 160 characters: 160 is
  // bound, 161 is not. An empty flow id is fine but an empty operation id is not, and a flow id of
  // 161 characters prevents the binding.
  const std::vector<Case> cases = {
      {"s-1", "op.1:a_b-C", "flow-1", "42", true},
      {"s-1", std::string(160, 'a'), "", "42", true},
      {"s-1", std::string(161, 'a'), "", "42", false},
      {"s-1", "a/b", "", "42", false},
      {"s-1", "", "", "42", false},
      {"s-1", "op", std::string(161, 'f'), "42", false},
      {"s-1", "op", "", "43", false},  // the session belongs to another account
      {"s-2", "op", "", "42", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op + " " + c.flow + " " + c.user);
    {
      // The lock ends with this block, before the call is made. Holding it across Call would block
      // the factory on the server's side, and the reply would not come.
      std::lock_guard lock(mu);
      made.clear();
    }
    server().ClearRequests();
    auto r = Call("GET", "/sample/v1/lookup",
                  Proxied("lumora", {{"X-LUMPC-ACCOUNT-USER-ID", c.user},
                                     {"X-LUMPC-SDK-SESSION-ID", c.session},
                                     {"X-LUMPC-SDK-OPERATION-ID", c.op},
                                     {"X-LUMPC-SDK-FLOW-ID", c.flow}}));
    EXPECT_EQ(r.status, 200) << r.body;
    std::lock_guard lock(mu);
    if (c.bound) {
      // The function name is the fixed "WebViewHTTP". An empty flow id leaves a trailing space, as
      // in "s-1 op WebViewHTTP ".
      EXPECT_EQ(made, std::vector<std::string>{"s-1 " + c.op + " WebViewHTTP " + c.flow});
    } else {
      EXPECT_TRUE(made.empty());
    }
    // A call that is not bound is still forwarded, exactly once.
    ASSERT_EQ(server().RequestCount(), 1u);
    const RecordedRequest got = server().Requests()[0];
    for (const auto& [name, value] : got.headers) {
      // Compares the first seven characters without regard to case, so the session, operation and
      // flow headers are caught along with the rest of the X-LUMPC family.
      EXPECT_FALSE(http::EqualFold(name.substr(0, 7), "X-LUMPC")) << name << ": " << value;
    }
  }
  // The look-ups are process-wide and the factory refers to `mu` and `made`, locals of this test,
  // so both are removed before those go out of scope.
  SetSdkSessionLookup(nullptr);
  SetSdkOperationFactory(nullptr);
}

// The account store of alice (42, active) and bob (43).
class ExpectationErrorTest : public ::testing::Test {
 protected:
  test::StandInPlatform platform_;
  test::TwoAccounts accounts_;
};

TEST_F(ExpectationErrorTest, ExpectationErrorsAnswer200WithoutTheProxyHeader) {
  http_server::Request plain;
  http_server::Response out;
  // The request has no headers, so the 409 passed in is replaced by 200 and the code in the body
  // alone tells of the conflict.
  WriteExpectationError(out, plain, 409, api_errors::kCodeForbidden, "account <changed> & more");
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body,
            "{\"code\":6,\"error_message\":\"account \\u003cchanged\\u003e \\u0026 more\"}\n");
  // Stays false when the header is missing as well as when its value is wrong.
  bool revision = false;
  for (const auto& [k, v] : out.headers) {
    if (k == "X-LUMPC-ACCOUNT-REVISION")
      revision = v == std::to_string(accounts_.store().ActiveRevision());
  }
  EXPECT_TRUE(revision);
  http_server::Request proxied;
  // The lower-case name shows that the proxy header is found whatever its case; with it the given
  // 409 is kept.
  proxied.headers = {{"x-lumpc-proxy", "lumora"}};
  http_server::Response out2;
  WriteExpectationError(out2, proxied, 409, api_errors::kCodeForbidden, "x");
  EXPECT_EQ(out2.status, 409);
}

TEST(AcceptsEventStreamTest, ReadsEveryEntryOfEveryValue) {
  struct Case {
    Headers headers;
    bool want;
  };
  // Type names ignore case and parameters such as ";q=0.5" are disregarded. The malformed "bad
  // type" is skipped without ending the search, and a second Accept header is read like the first.
  const std::vector<Case> cases = {
      {{}, false},
      {{{"Accept", "text/html"}}, false},
      {{{"accept", "text/html, TEXT/Event-Stream;q=0.5"}}, true},
      {{{"Accept", "bad type, text/event-stream"}}, true},
      {{{"Accept", "text/plain"}, {"Accept", "text/event-stream"}}, true},
  };
  for (const Case& c : cases) {
    http_server::Request req;
    req.headers = c.headers;
    EXPECT_EQ(AcceptsEventStream(req), c.want);
  }
}

}  // namespace
}  // namespace lumora::ui_api::proxy
