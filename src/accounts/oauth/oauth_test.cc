// The code exchange against the local HTTPS stand-in of the token endpoint.

#include "accounts/oauth/oauth.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "server_api/server_api/client.h"
#include "testing/scoped_env/scoped_env.h"
#include "testing/server_stand_in/server_stand_in.h"

namespace lumora::accounts::oauth {
namespace {

using server_stand_in::Answer;
using server_stand_in::RecordedRequest;
using namespace std::chrono_literals;

using scoped_env::ScopedEnv;

class OAuthTest : public ::testing::Test {
 protected:
  // Relies on the member order below: `server_` is built first, so `roots_` can ask it for the
  // certificate. A server that did not start is tolerated here and reported in `SetUp`.
  OAuthTest()
      : server_(server_stand_in::ServerStandIn::Start()),
        roots_(server_ ? server_->CACertPEM() : std::string()) {}

  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    ::unsetenv("LUMSDK_TEST_MOCK_TOKEN_BY_CODE_REQUEST");
  }

  Exchanger MakeExchanger(std::chrono::nanoseconds timeout = kDefaultExchangeTimeout) {
    Deps deps;
    std::string base = server_->BaseURL();
    // Captures a copy of the address, since `base` ends with this function while the exchanger
    // keeps the callback.
    deps.api_host = [base] { return base; };
    deps.timeout = timeout;
    // `Exchanger` cannot be copied or moved; returning it as a temporary builds it directly in the
    // caller's variable.
    return Exchanger(std::move(deps));
  }

  std::unique_ptr<server_stand_in::ServerStandIn> server_;
  server_api::testing::ScopedTrustedRoots roots_;
};

// The adjacent raw literals join into one JSON text.
constexpr const char* kTokenJSON =
    R"({"success":true,"data":{"kid":"k1","token_type":"mac","mac_key":"secret",)"
    R"("mac_algorithm":"hmac-sha-1","scope":"public_profile"}})";

// Follows one sign-in from two challenges to the token, inspects the request as the server saw it,
// then shows that the verifier cannot be used again.
TEST_F(OAuthTest, ExchangeSendsTheFormAndConsumesTheVerifier) {
  Exchanger ex = MakeExchanger();
  server_->Reply("POST", "/oauth2/v1/token", Answer(200, kTokenJSON));
  std::string first = ex.GeneratePKCE("sess-1");
  std::string challenge = ex.GeneratePKCE("sess-1");  // replaces the first
  EXPECT_NE(first, challenge);

  // The space, slash and plus are there to test the escaping: the decoded form further down must
  // give back exactly these values.
  auto token = ex.TokenByCode(Context(), "client 7", "auth/code+1", "sess-1");
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_EQ(*token, (Token{"k1", "mac", "secret", "hmac-sha-1", "public_profile"}));
  // The members are expected in alphabetical order, not in the order of the struct.
  EXPECT_EQ(EncodeToken(*token), R"({"kid":"k1","mac_algorithm":"hmac-sha-1","mac_key":"secret",)"
                                 R"("scope":"public_profile","token_type":"mac"})");

  auto requests = server_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  const RecordedRequest& req = requests[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/oauth2/v1/token");
  EXPECT_EQ(req.Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(req.Header("Authorization"), "");
  EXPECT_NE(req.Header("User-Agent").find("LumPC-Main/"), std::string::npos);
  // The fields in their documented order.
  std::string names;
  // Reads the raw body because the parsed form is looked up by name and cannot show the order.
  // Each round cuts one pair at the next '&' and keeps the part before '='. For the last pair
  // `find` gives npos, so `substr` takes the rest and the loop ends.
  for (std::size_t start = 0; start < req.body.size();) {
    std::size_t amp = req.body.find('&', start);
    std::string pair = req.body.substr(start, amp - start);
    names += pair.substr(0, pair.find('=')) + ",";
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  EXPECT_EQ(names, "client_id,grant_type,secret_type,code,redirect_uri,code_verifier,");
  auto form = req.Form();
  EXPECT_EQ(form["client_id"], std::vector<std::string>{"client 7"});
  EXPECT_EQ(form["grant_type"], std::vector<std::string>{"authorization_code"});
  EXPECT_EQ(form["secret_type"], std::vector<std::string>{"hmac-sha-1"});
  EXPECT_EQ(form["code"], std::vector<std::string>{"auth/code+1"});
  EXPECT_EQ(form["redirect_uri"], std::vector<std::string>{"lumoauth://authorize"});
  // Exactly one verifier, though two were generated: the second replaced the first.
  ASSERT_EQ(form["code_verifier"].size(), 1u);
  const std::string& verifier = form["code_verifier"][0];
  EXPECT_EQ(verifier.size(), 48u);
  EXPECT_EQ(
      verifier.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"),
      std::string::npos);
  // Only the latest challenge belongs to the verifier that was sent.
  EXPECT_EQ(S256Challenge(verifier), challenge);

  // The verifier was used up: a second exchange fails without a request.
  auto again = ex.TokenByCode(Context(), "client 7", "auth/code+1", "sess-1");
  // The same arguments worked a moment ago, so only the missing verifier can explain this failure.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            "failed to get code_verifier: code_verifier not found for session_id: sess-1");
  // A session that never had a verifier fails with the same message as one whose verifier was
  // used.
  auto never = ex.TokenByCode(Context(), "c", "x", "never-generated");
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().message(),
            "failed to get code_verifier: code_verifier not found for session_id: "
            "never-generated");
  // Still the one request from the start, so both failures came before the network.
  EXPECT_EQ(server_->RequestCount(), 1u);
}

TEST_F(OAuthTest, ChallengeIsUnpaddedBase64URLOfSHA256) {
  // RFC 7636, appendix B.
  EXPECT_EQ(S256Challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  Exchanger ex = MakeExchanger();
  // Repeated because a wrong alphabet, with '+' or '/' instead of '-' and '_', would show up only
  // in some random digests.
  for (int i = 0; i < 50; ++i) {
    std::string c = ex.GeneratePKCE("s");
    ASSERT_EQ(c.size(), 43u);
    ASSERT_EQ(
        c.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_"),
        std::string::npos);
  }
}

// Runs a table of server answers that must each end in an exact error text: a 200 without a usable
// token, and other statuses with and without a JSON body.
TEST_F(OAuthTest, AnswersThatAreNotASignIn) {
  struct Case {
    int status;
    std::string body;
    std::string content_type;
    // The whole error message, compared exactly.
    std::string want;
  };
  const Case cases[] = {
      {200, R"({"success":false,"data":{}})", "application/json",
       R"(token request was not successful: {"success":false,"data":{}})"},
      // Success without token data is no sign-in.
      {200, R"({"success":true})", "application/json", "token response has no token data"},
      {200, R"({"success":true,"data":null})", "application/json",
       "token response has no token data"},
      {200, R"({"success":true,"data":{}})", "application/json",
       "token response has no token data"},
      {200, "<html>", "text/html", "unmarshal token response failed: invalid JSON object"},
      {200, R"({"success":true,"data":{"kid":5}})", "application/json",
       "unmarshal token response failed: kid is not a string"},
      {400, R"({"data":{"error":"invalid_grant","msg":"code expired","code":-1}})",
       "application/json", "get token by code failed: invalid_grant, code expired"},
      {502, "bad gateway", "text/plain",
       "get token by code return status code is 502, bad gateway"},
  };
  Exchanger ex = MakeExchanger();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    server_->Reply("POST", "/oauth2/v1/token", Answer(c.status, c.body, c.content_type));
    // Every round needs a fresh verifier, since the round before used its own up.
    ex.GeneratePKCE("s");
    auto token = ex.TokenByCode(Context(), "c", "code", "s");
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().message(), c.want);
    // The verifier is gone after a failed exchange as well.
    EXPECT_FALSE(ex.TokenByCode(Context(), "c", "code", "s"));
  }
  // Eight cases make sixteen calls but only eight requests, because the second call of each round
  // stops at the missing verifier.
  EXPECT_EQ(server_->RequestCount(), std::size(cases));
}

// Covers two ways of getting no answer: an endpoint that stays silent past the timeout, and one
// that cannot be connected to.
TEST_F(OAuthTest, TransportFailureAndSilentEndpoint) {
  Exchanger ex = MakeExchanger(300ms);
  Answer slow(200, kTokenJSON);
  // Far longer than the 300 ms timeout, so the call can only end early by giving up.
  slow.delay = 5s;
  server_->Reply("POST", "/oauth2/v1/token", slow);
  ex.GeneratePKCE("s");
  auto start = std::chrono::steady_clock::now();
  auto token = ex.TokenByCode(Context(), "c", "code", "s");
  ASSERT_FALSE(token);
  // `rfind` with position 0 tests for a prefix; the rest of the text comes from the transport and
  // is left open.
  EXPECT_EQ(token.error().message().rfind("get token by code failed: ", 0), 0u)
      << token.error().message();
  // Below the 5 s delay, which proves that the timeout ended the call, yet far above 300 ms to
  // allow for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);

  Deps deps;
  // Port 1 on the local host normally has no listener, so the connection is refused. The timeout
  // keeps its default here, so the error does not come from a short limit.
  deps.api_host = [] { return std::string("https://127.0.0.1:1"); };
  Exchanger closed(std::move(deps));
  closed.GeneratePKCE("s");
  auto refused = closed.TokenByCode(Context(), "c", "code", "s");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message().rfind("get token by code failed: ", 0), 0u);
}

// Goes through the three mock values, then one that is not a mock value, and tells them apart by
// the server's request count.
TEST_F(OAuthTest, DeveloperMockAnswersWithoutARequest) {
  Exchanger ex = MakeExchanger();
  {
    // Set for this block only, so that each block starts without the value of the one before.
    ScopedEnv env("LUMSDK_TEST_MOCK_TOKEN_BY_CODE_REQUEST", "success");
    // The mock replaces only the network call; a verifier is still required and used up.
    ex.GeneratePKCE("s");
    auto token = ex.TokenByCode(Context(), "c", "code", "s");
    ASSERT_TRUE(token) << token.error().message();
    EXPECT_EQ(*token, (Token{"", "mac", "", "hmac-sha-1", "public_profile"}));
  }
  {
    ScopedEnv env("LUMSDK_TEST_MOCK_TOKEN_BY_CODE_REQUEST", "fail");
    ex.GeneratePKCE("s");
    auto token = ex.TokenByCode(Context(), "c", "code", "s");
    ASSERT_FALSE(token);
    // The mocked 400 passes through the normal failure decoder, which puts `error` before `msg`.
    EXPECT_EQ(token.error().message(),
              "get token by code failed: mock_error, mock token by code failed");
  }
  {
    ScopedEnv env("LUMSDK_TEST_MOCK_TOKEN_BY_CODE_REQUEST", "error");
    ex.GeneratePKCE("s");
    auto token = ex.TokenByCode(Context(), "c", "code", "s");
    ASSERT_FALSE(token);
    // No "get token by code failed" prefix here: the mock's error is passed on as it is.
    EXPECT_EQ(token.error().message(), "lumsdk mock token by code request error");
  }
  // Three exchanges so far and no request, so all of them were answered by the mock.
  EXPECT_EQ(server_->RequestCount(), 0u);
  {
    // Another value is ignored: the request is sent.
    ScopedEnv env("LUMSDK_TEST_MOCK_TOKEN_BY_CODE_REQUEST", "maybe");
    server_->Reply("POST", "/oauth2/v1/token", Answer(200, kTokenJSON));
    ex.GeneratePKCE("s");
    EXPECT_TRUE(ex.TokenByCode(Context(), "c", "code", "s"));
    EXPECT_EQ(server_->RequestCount(), 1u);
  }
}

}  // namespace
}  // namespace lumora::accounts::oauth
