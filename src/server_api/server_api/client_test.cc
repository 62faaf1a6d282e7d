#include "server_api/server_api/client.h"
#include "core/netx/loopback.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/buildinfo/buildinfo.h"
#include "server_api/server_api/mock.h"
#include "server_api/server_api/test_support.h"

namespace lumora::server_api {
namespace {

using server_stand_in::Answer;
using server_stand_in::RecordedRequest;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// GoogleTest builds a new fixture for each test, so replies and recorded requests held by
// platform_ do not carry over to the next one. SetUp stops a test at once when the platform did
// not start.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(platform_.ok()); }

  http::Request Get(const std::string& path) {
    Result<http::Request> r = http::NewRequest({}, "GET", server().BaseURL() + path);
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  }
  server_stand_in::ServerStandIn& server() { return platform_.server(); }

  // Sends and reads the whole body.
  Result<std::string> Fetch(http::Request req, int* status = nullptr) {
    // The client is looked up anew for each call. On a transport error the function returns before
    // it writes status, so the caller's variable keeps its old value; an HTTP error such as 404 is
    // an ordinary answer here.
    Result<http::Response> resp = Client()->Do(std::move(req));
    if (!resp) return Fail(resp.error());
    if (status) *status = resp->status;
    Result<std::string> body = http::ReadAll(resp->body.get());
    (void)resp->body->Close();
    return body;
  }

  test::StandInPlatform platform_;
};

TEST_F(ClientTest, UserAgentCarriesTheProductToken) {
  server().Reply("GET", "/ua", {200, "{}"});
  const std::string token = "LumPC-Main/" + buildinfo::Get().version;
  ASSERT_TRUE(Fetch(Get("/ua")));
  http::Request own = Get("/ua");
  own.header.Set("User-Agent", "Game/1.0");
  ASSERT_TRUE(Fetch(own));
  EXPECT_EQ(own.header.Get("User-Agent"), "Game/1.0");  // the caller's request is untouched
  std::vector<RecordedRequest> got = server().RequestsTo("/ua");
  ASSERT_EQ(got.size(), 2u);
  // Comparing the whole list, not just one value, also shows that the header is sent exactly once.
  EXPECT_EQ(got[0].HeaderValues("User-Agent"), std::vector<std::string>{token});
  EXPECT_EQ(got[1].Header("User-Agent"), "Game/1.0 " + token);
}

TEST_F(ClientTest, TraceparentIsKeptWhenValidAndReplacedOtherwise) {
  server().Reply("GET", "/trace", {200, "{}"});
  const std::string valid = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";
  // A version above 00 may carry further fields after the flags, so the "-extra" tail is accepted
  // here. Version 00 must end after the flags, which is why valid + "0" is refused below.
  const std::string v01 = "01-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01-extra";
  // The refused cases differ from the valid value in one point each: sent twice, upper-case hex,
  // the forbidden version ff, one character too many, an all-zero trace id, an all-zero span id
  // and no header at all.
  struct Case {
    std::vector<std::string> values;
    bool kept;
  } cases[] = {
      {{valid}, true},
      {{v01}, true},
      {{valid, valid}, false},
      {{"00-4BF92F3577B34DA6A3CE929D0E0E4736-00f067aa0ba902b7-01"}, false},
      {{"ff-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"}, false},
      {{valid + "0"}, false},
      {{"00-00000000000000000000000000000000-00f067aa0ba902b7-01"}, false},
      {{"00-4bf92f3577b34da6a3ce929d0e0e4736-0000000000000000-01"}, false},
      {{}, false},
  };
  for (const Case& c : cases) {
    // Without this, Requests().at(0) would still be the request of the first case.
    server().ClearRequests();
    http::Request req = Get("/trace");
    for (const std::string& v : c.values) req.header.Add("traceparent", v);
    // tracestate belongs to the traceparent it came with, so it must survive with a kept value and
    // vanish with a replaced one.
    req.header.Set("tracestate", "vendor=1");
    ASSERT_TRUE(Fetch(req));
    RecordedRequest got = server().Requests().at(0);
    std::vector<std::string> sent = got.HeaderValues("traceparent");
    // One value must go out even for the case that sets the header twice and the case that sets
    // none.
    ASSERT_EQ(sent.size(), 1u) << ::testing::PrintToString(c.values);
    if (c.kept) {
      EXPECT_EQ(sent[0], c.values[0]);
      EXPECT_EQ(got.Header("tracestate"), "vendor=1");
    } else {
      EXPECT_TRUE(test::FreshTraceparentForm(sent[0])) << sent[0];
      EXPECT_TRUE(got.HeaderValues("tracestate").empty());
    }
  }
}

TEST_F(ClientTest, FailedAnswersAreLoggedOnceWithARedactedExcerpt) {
  // Taken before the first request, so the log look-up below covers everything this test sends.
  auto since = std::chrono::system_clock::now();
  server().Reply("GET", "/ok", {200, "{\"token\":\"fine\"}"});
  // A failure with an empty body must still give a record.
  server().Reply("GET", "/missing", {404, ""});
  server().Reply("GET", "/boom",
                 {500,
                  "{\"error\":\"boom\",\"access_token\":\"tok-SECRET\",\"uid\":\"u1\","
                  "\"data\":{\"UserId\":\"user-SECRET\",\"note\":\"see https://x.example/a\"}}"});
  // 10000 characters are far above the 2048 that the excerpt may hold.
  server().Reply("GET", "/big", {500, std::string(10000, 'x'), "text/plain"});
  server().Reply("GET", "/image", {500, "\x89PNG\r\n\x1a\n....", "image/png"});

  ASSERT_TRUE(Fetch(Get("/ok")));
  int status = 0;
  ASSERT_TRUE(Fetch(Get("/missing"), &status));
  EXPECT_EQ(status, 404);

  // Read to the end, then closed: one record only.
  Result<http::Response> boom = Client()->Do(Get("/boom"));
  ASSERT_TRUE(boom);
  ASSERT_TRUE(http::ReadAll(boom->body.get()));
  (void)boom->body->Close();
  ASSERT_TRUE(Fetch(Get("/big")));
  ASSERT_TRUE(Fetch(Get("/image")));

  std::vector<logging::Log> records =
      test::RecordsSince(since, "server_api.HTTP", "request failed");
  auto for_path = [&](const std::string& path) {
    std::vector<logging::Log> out;
    for (const auto& r : records) {
      if (test::TextField(r, "path") == path) out.push_back(r);
    }
    return out;
  };
  EXPECT_TRUE(for_path("/ok").empty());
  ASSERT_EQ(for_path("/missing").size(), 1u);
  EXPECT_EQ(test::TextField(for_path("/missing")[0], "status_code"), "404");

  std::vector<logging::Log> b = for_path("/boom");
  ASSERT_EQ(b.size(), 1u);
  std::string content = test::TextField(b[0], "response_content");
  // The members come back in name order, not in the order sent. "data" is kept as an object
  // because its own name is harmless; only "UserId" inside it is masked, and the link in "note" is
  // replaced within its sentence.
  EXPECT_EQ(content,
            "{\"access_token\":\"[redacted]\",\"data\":{\"UserId\":\"[redacted]\","
            "\"note\":\"see [url]\"},\"error\":\"boom\",\"uid\":\"[redacted]\"}");
  EXPECT_THAT(content, Not(HasSubstr("SECRET")));
  // "read" shows that reaching the end of the body wrote the record, so the later Close had
  // nothing to add.
  EXPECT_EQ(test::TextField(b[0], "operation"), "read");
  EXPECT_EQ(test::TextField(b[0], "response_content_truncated"), "false");
  EXPECT_EQ(test::TextField(b[0], "trace_id").size(), 32u);

  std::vector<logging::Log> big = for_path("/big");
  ASSERT_EQ(big.size(), 1u);
  EXPECT_EQ(test::TextField(big[0], "response_content_truncated"), "true");
  // The text is plain ASCII, so the cut falls exactly on the limit; with multi-byte characters the
  // excerpt could be a few bytes shorter.
  EXPECT_EQ(test::TextField(big[0], "response_content").size(), 2048u);

  std::vector<logging::Log> image = for_path("/image");
  ASSERT_EQ(image.size(), 1u);
  EXPECT_EQ(test::TextField(image[0], "response_content_omitted"), "non-text response");
}

TEST_F(ClientTest, ClosingAFailureBodyEarlyLogsItOnce) {
  auto since = std::chrono::system_clock::now();
  server().Reply("GET", "/early", {503, "{\"password\":\"hunter2\"}"});
  Result<http::Response> resp = Client()->Do(Get("/early"));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 503);
  (void)resp->body->Close();
  (void)resp->body->Close();
  // Closing twice still gives one record. Nothing was read before the close, so the record names
  // "close" as its operation and marks the content as truncated.
  std::vector<logging::Log> r = test::RecordsSince(since, "server_api.HTTP", "request failed");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(test::TextField(r[0], "operation"), "close");
  EXPECT_EQ(test::TextField(r[0], "response_content_truncated"), "true");
}

TEST_F(ClientTest, RedirectsAreFollowedUnlessTheContextSaysOtherwise) {
  server_stand_in::Answer moved{302, ""};
  moved.headers = {{"Location", server().BaseURL() + "/to"}};
  server().Reply("GET", "/from", moved);
  server().Reply("GET", "/to", {200, "arrived"});
  int status = 0;
  EXPECT_EQ(Fetch(Get("/from"), &status).value_or(""), "arrived");
  EXPECT_EQ(status, 200);
  http::Request stay = Get("/from");
  stay.ctx = WithoutRedirects(stay.ctx);
  // The status left over from the first fetch is 200, so the 302 checked next must come from this
  // one.
  EXPECT_TRUE(Fetch(stay, &status));
  EXPECT_EQ(status, 302);
  EXPECT_EQ(server().RequestsTo("/from").size(), 2u);
  // /from was asked twice but /to only once, which proves that the second request stopped at the
  // redirect.
  EXPECT_EQ(server().RequestsTo("/to").size(), 1u);
}

TEST_F(ClientTest, ConnectionsAreReused) {
  server().Reply("GET", "/again", {200, "{}"});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Fetch(Get("/again")));
  std::vector<RecordedRequest> got = server().RequestsTo("/again");
  ASSERT_EQ(got.size(), 3u);
  // Fetch reads each body to its end before the next request starts, so the connection is free
  // again and one is enough for all three.
  EXPECT_EQ(got[0].connection, got[2].connection);
  EXPECT_EQ(server().Connections(), 1);
}

TEST_F(ClientTest, TheContextEndsTheExchangeAndTheBodyRead) {
  Answer slow{200, "{}"};
  // The server waits 5 s, the context ends after 200 ms and the test allows 3 s. An exchange that
  // ignored its context would miss the limit, while a slow machine still has room.
  slow.delay = 5000ms;
  server().Reply("GET", "/slow", slow);
  auto [ctx, cancel] = context::WithTimeout(Context(), 200ms);
  http::Request req = Get("/slow");
  req.ctx = ctx;
  auto start = std::chrono::steady_clock::now();
  Result<http::Response> resp = Client()->Do(req);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(errors::Is(resp.error(), context::ErrDeadlineExceeded));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

  // A stream that stalls after its first chunk: cancelling ends the read.
  Answer stream{200, ""};
  stream.chunks = {"first", "second"};
  stream.chunk_interval = 5000ms;
  server().Reply("GET", "/stream", stream);
  auto [sctx, cancel_stream] = context::WithCancel(Context());
  // A structured binding cannot be captured by a lambda in C++17, so the cancel function gets a
  // variable of its own.
  context::CancelFunc scancel = cancel_stream;
  http::Request sreq = Get("/stream");
  sreq.ctx = sctx;
  Result<http::Response> sresp = Client()->Do(sreq);
  ASSERT_TRUE(sresp);
  char buf[64];
  // The second chunk follows only 5 s later, so this read can return the first one alone.
  Result<std::size_t> n = sresp->body->Read(buf, sizeof(buf));
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "first");
  std::thread canceller([&] {
    // The pause gives the main thread time to block in Read, so that the cancellation meets a read
    // under way.
    std::this_thread::sleep_for(100ms);
    scancel();
  });
  start = std::chrono::steady_clock::now();
  Result<std::size_t> more = sresp->body->Read(buf, sizeof(buf));
  // The thread is joined before the checks. Destroying a thread that is still joinable ends the
  // process, so no assertion that returns early may stand between its start and this line.
  canceller.join();
  EXPECT_FALSE(more);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  (void)sresp->body->Close();
}

TEST_F(ClientTest, TransportErrorsNameTheURLWithoutItsQuery) {
  // A port that nothing listens on.
  auto closed = server_stand_in::ServerStandIn::Start({false, {}});
  ASSERT_TRUE(closed);
  std::string url = closed->BaseURL() + "/x?secret=1";
  closed->Stop();
  Result<http::Request> req = http::NewRequest({}, "POST", url);
  ASSERT_TRUE(req);
  Result<http::Response> resp = Client()->Do(*req);
  ASSERT_FALSE(resp);
  EXPECT_THAT(resp.error().message(), HasSubstr("Post \"" + url.substr(0, url.find('?')) + "\""));
  EXPECT_THAT(resp.error().message(), Not(HasSubstr("secret")));
}

TEST_F(ClientTest, DeveloperMocksAnswerInAnyBuildWhileTheSwitchIsOn) {
  server().Reply("GET", "/mocked", {200, "{\"from\":\"network\"}"});
  // A release build is set on purpose: the mock must answer because of LUMORA_MAIN_DEBUG alone,
  // not because of the build kind.
  buildinfo::testing::ScopedBuildInfo release(test::BuildWith("cn", "lumpc", "rel"));
  test::ScopedEnv debug("LUMORA_MAIN_DEBUG", "1");
  HTTPMock m;
  // The lower-case method and the path without its leading slash must still match GET /mocked.
  m.method = "get";
  m.path = "mocked";
  m.body = "{\"from\":\"mock\",\"now\":1}";
  ASSERT_TRUE(SetHTTPMock(m));
  int status = 0;
  Result<std::string> body = Fetch(Get("/mocked"), &status);
  ASSERT_TRUE(body);
  EXPECT_THAT(*body, HasSubstr("\"from\":\"mock\""));
  // The mock's "now" may not come back as the stored 1, so the body is not passed on word for
  // word.
  EXPECT_THAT(*body, Not(HasSubstr("\"now\":1}")));
  EXPECT_TRUE(server().RequestsTo("/mocked").empty());
  {
    // Without the switch the stored mock answers nothing.
    test::ScopedEnv off("LUMORA_MAIN_DEBUG", std::nullopt);
    body = Fetch(Get("/mocked"));
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, "{\"from\":\"network\"}");
  }
  // A false result means no error. The mock was stored through a free function and not in the
  // fixture, so it is removed here before other tests run.
  ASSERT_FALSE(ClearHTTPMocks());
}

TEST(TraceparentTest, FreshValuesHaveTheW3CForm) {
  Result<std::string> a = NewTraceparent(), b = NewTraceparent();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(ParseTraceparent(*a).has_value());
  EXPECT_NE(*a, *b);
  // 2 + 32 + 16 + 2 digits and three dashes make 55 characters.
  EXPECT_EQ(a->size(), 55u);
}

TEST(LoopbackTest, Hosts) {
  for (const char* h :
       {"localhost", "127.0.0.1", "127.9.9.9", "::1", "[::1]", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(core::netx::IsLoopbackHost(h)) << h;
  }
  // "::2" is the direct neighbour of the IPv6 loopback address, and an empty host must not pass as
  // local.
  for (const char* h : {"example.com", "10.0.0.1", "::2", ""})
    EXPECT_FALSE(core::netx::IsLoopbackHost(h)) << h;
}

TEST(InsecureProxyTLSTest, OnlyInDevelopmentBuildsOnLoopbackWithTheSwitch) {
  test::ScopedEnv allow("LUMORA_ALLOW_INSECURE_LOCAL_PROXY_TLS", "1");
  test::ScopedEnv strict("LUMORA_PROXY_STRICT_TLS", std::nullopt);
  {
    buildinfo::testing::ScopedBuildInfo devel(test::BuildWith("cn", "lumpc", "devel"));
    EXPECT_TRUE(ShouldAllowInsecureDevProxyTLS("http://127.0.0.1:8888"));
    EXPECT_TRUE(ShouldAllowInsecureDevProxyTLS("http://localhost:8888"));
    EXPECT_FALSE(ShouldAllowInsecureDevProxyTLS("http://proxy.example:8888"));
    // The strict switch wins over the allow switch, although build and address would permit the
    // exception.
    test::ScopedEnv strict_on("LUMORA_PROXY_STRICT_TLS", "1");
    EXPECT_FALSE(ShouldAllowInsecureDevProxyTLS("http://127.0.0.1:8888"));
  }
  // The strict switch is unset again after the block, so only the build kind differs from the
  // first accepted case.
  buildinfo::testing::ScopedBuildInfo release(test::BuildWith("cn", "lumpc", "rel"));
  EXPECT_FALSE(ShouldAllowInsecureDevProxyTLS("http://127.0.0.1:8888"));
}

}  // namespace
}  // namespace lumora::server_api
