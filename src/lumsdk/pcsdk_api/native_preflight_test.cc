// The native preflight against the stand-in as the staging SDK origin, in a
// cn staging lumpc build with alice (42, active) and bob (43) signed in.
#include "lumsdk/pcsdk_api/native_preflight.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/buildinfo/buildinfo.h"
#include "server_api/server_api/identity.h"
#include "server_api/server_api/mock.h"
#include "server_api/server_api/test_support.h"
#include "settings/settings/settings.h"

namespace lumora::lumsdk::pcsdk_api {
namespace {

namespace test = server_api::test;
using server_stand_in::Answer;
using server_stand_in::Envelope;
using server_stand_in::RecordedRequest;

// The routes are written out as literals, so a path changed in the preflight would no longer meet
// the answers registered here and the tests would fail.
constexpr const char* kUploadPath = "/cloud-save/v1/get-upload-cfg";
constexpr const char* kSavesPath = "/cloud-save/v1/get-saves";
constexpr const char* kOnlinePath = "/online-battle/v1/issue-token";

// Starts from the compiled build and replaces four fields, so the result doesn't depend on how the
// test binary was built. The default prerelease "rel" is not a development build; the mock test
// passes "devel" to be allowed to change mocks.
buildinfo::BuildInfo Build(std::string region, std::string server, std::string prerelease = "rel") {
  buildinfo::BuildInfo b = buildinfo::Compiled();
  b.product = "lumpc";
  b.region = std::move(region);
  b.server = std::move(server);
  b.prerelease = std::move(prerelease);
  return b;
}

// The provider number goes into the endpoint, bucket and ak, so provider 1 answers "oss-1" and
// "b1" and a mix-up between answers shows. The key and token texts are distinctive because tests
// search for them in the JSON and the logs.
std::string UploadAnswer(int provider) {
  nlohmann::json cfg = {{"provider", provider},   {"endpoint", "oss-" + std::to_string(provider)},
                        {"region", "sh"},         {"bucket", "b" + std::to_string(provider)},
                        {"upload_path", "/up/1"}, {"ak", "AK-SECRET-" + std::to_string(provider)},
                        {"sk", "SK-SECRET"},      {"token", "STS-TOKEN-SECRET"}};
  return Envelope(nlohmann::json{{"op_token", "OP-TOKEN"}, {"oss_cfg", cfg}}.dump());
}

// A braced list of `Save` objects passed here becomes a JSON array: nlohmann builds an object from
// a braced list just when its elements are all [string, value] pairs.
std::string SavesAnswer(const nlohmann::json& saves) {
  return Envelope(nlohmann::json{{"saves", saves}}.dump());
}

// The default cover path is a valid one, so a case that varies `save_path` can fail by that path
// alone.
nlohmann::json Save(const std::string& save_path, const std::string& cover_path = "/c.png") {
  return {{"uuid", "u"},
          {"file_id", "f"},
          {"host", "https://dl.example"},
          {"save_path", save_path},
          {"cover_path", cover_path},
          {"url_expiry_time", 600}};
}

// The envelope padded with spaces to `size` bytes.
std::string Padded(std::string body, std::size_t size) {
  // Trailing spaces are legal JSON whitespace, so the body grows to an exact size without changing
  // its meaning. `size` must not be below the envelope's length, or the resize would cut it.
  body.resize(size, ' ');
  return body;
}

class NativePreflight : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform_.ok());
    settings::Init();
    // The restore and write-back of Init run on a task of their own; a test
    // that ends first would leave it running into the process's exit, where
    // it logs through destroyed statics.
    settings::Default().WaitRestored();
    // Set after the wait, when the restore is already done. `Update` returns an error, so false
    // means it succeeded. The text must be the one given to `staging_`, since the gate compares
    // bytes.
    ASSERT_FALSE(settings::Update({{settings::Key::PCSDK_HOST, origin_}}));
  }

  server_stand_in::ServerStandIn& server() { return platform_.server(); }

  // The default client id is non-empty because the gate refuses an empty one; the gate test passes
  // "" through the second parameter.
  NativeObservation Observe(const std::string& kind, const std::string& client = "client-n") {
    return ObserveNativeDestinations(ctx_, client, kind);
  }

  // Declaration order matters: members are built top down and destroyed in reverse. The build is
  // in force before the platform starts, `origin_` reads the platform, `staging_` reads `origin_`,
  // and `ctx_` needs the account store.
  buildinfo::testing::ScopedBuildInfo build_{Build("cn", "staging")};
  test::StandInPlatform platform_;
  test::TwoAccounts accounts_;
  // Members are initialised before `SetUp` can check the platform, so a failed start gives an
  // empty origin here and is then reported by the assertion in `SetUp`.
  std::string origin_ = platform_.ok() ? platform_.server().BaseURL() : std::string();
  testing::ScopedStagingOrigin staging_{origin_};
  // The account the console binds: alice's, with her credential.
  Context ctx_ =
      server_api::ContextWithReference(Context(), accounts_.store().ReferenceForUser(42));
};

// The online answer registered first is complete, so a refusal in the loop can only come from the
// gate and not from a bad reply.
TEST_F(NativePreflight, OnlyTheFixedStagingOriginOfACnStagingBuildIsAsked) {
  server().Reply("POST", kOnlinePath, {200, Envelope(R"({"url":"wss://o","token":"t"})")});
  struct Case {
    const char* name;
    buildinfo::BuildInfo build;
    std::string host;  // PCSDK_HOST
    std::string client;
  };
  const Case cases[] = {
      {"a production build", Build("cn", "prod"), origin_, "client-n"},
      {"region global", Build("global", "staging"), origin_, "client-n"},
      {"another product",
       [] {
         // `Build` fixes the product to "lumpc", so the case for another product has to change the
         // field afterwards.
         auto b = Build("cn", "staging");
         b.product = "cloud-middle-layer";
         return b;
       }(),
       origin_, "client-n"},
      {"a changed origin", Build("cn", "staging"), origin_ + "/", "client-n"},
      {"no client id", Build("cn", "staging"), origin_, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Overrides the fixture's build for one round of the loop; its destructor ends the override
    // before the next case.
    buildinfo::testing::ScopedBuildInfo build(c.build);
    // In the changed-origin case the host differs by one trailing "/". It still names the same
    // server, but the comparison is of bytes, so it is refused.
    ASSERT_FALSE(settings::Update({{settings::Key::PCSDK_HOST, c.host}}));
    // The unknown kind must get the gate's code too, which shows that the gate is tested before
    // the kind.
    for (const char* kind : {"online", "no-such-kind"}) {
      NativeObservation got = Observe(kind, c.client);
      EXPECT_EQ(got.err.message(), "RND_FIXED_ORIGIN_REQUIRED");
      EXPECT_FALSE(got.record);
    }
  }
  // Five cases with two kinds each make ten refused runs, and not one request may have reached the
  // server.
  EXPECT_EQ(server().RequestCount(), 0u);

  // On the fixed origin: an unknown kind has no record either.
  ASSERT_FALSE(settings::Update({{settings::Key::PCSDK_HOST, origin_}}));
  // "cloud" is the common start of two valid kinds, so this also checks that a kind must match in
  // full.
  NativeObservation got = Observe("cloud");
  EXPECT_EQ(got.err.message(), "RND_PREFLIGHT_KIND_INVALID");
  EXPECT_FALSE(got.record);
  got = Observe("online");
  EXPECT_FALSE(got.err) << got.err.message();
  // The one request is that of the online run; the unknown kind before it sent nothing.
  EXPECT_EQ(server().RequestCount(), 1u);
}

// The mock is registered under a development build in an inner scope. After it the build is "rel"
// again while the mock stays in the table, so the run is stopped by the mock's presence and not by
// the build.
TEST_F(NativePreflight, ARegisteredHttpMockStopsTheFirstRequest) {
  {
    buildinfo::testing::ScopedBuildInfo devel(Build("cn", "staging", "devel"));
    test::ScopedEnv debug("LUMORA_MAIN_DEBUG", "1");
    server_api::HTTPMock mock;
    mock.method = "GET";
    // No preflight route has this path: a registered mock stops the run even if it would not match
    // the request.
    mock.path = "/anything";
    mock.body = "{}";
    ASSERT_TRUE(server_api::SetHTTPMock(mock));
  }
  NativeObservation got = Observe("cloud-upload");
  EXPECT_EQ(got.err.message(), "RND_REAL_FIXED_API_REQUIRED");
  ASSERT_TRUE(got.record);
  // The check for mocks comes before the request is counted, so the count stays 0 although the
  // kind was accepted and a record exists.
  EXPECT_EQ(got.record->RequestsStarted, 0);
  EXPECT_EQ(server().RequestCount(), 0u);
  // The mock table is process-wide: the next test starts without it (mocks
  // change only in a development build with the debug switch).
  buildinfo::testing::ScopedBuildInfo devel(Build("cn", "staging", "devel"));
  test::ScopedEnv debug("LUMORA_MAIN_DEBUG", "1");
  EXPECT_FALSE(server_api::ClearHTTPMocks());
}

// The handler echoes the provider asked for, so the three answers differ and the record's order
// can be checked against the order of requests.
TEST_F(NativePreflight, ThreeCompleteUploadAnswersKeepOnlyThePublicFields) {
  server().Handle("GET", kUploadPath, [](const RecordedRequest& r) {
    return Answer{200, UploadAnswer(std::stoi(r.Query()["supported_providers"].at(0)))};
  });
  NativeObservation got = Observe("cloud-upload");
  ASSERT_FALSE(got.err) << got.err.message();
  ASSERT_TRUE(got.record);
  EXPECT_EQ(got.record->RequestsStarted, 3);
  ASSERT_EQ(got.record->Uploads.size(), 3u);
  // Comparing element i with provider i checks the order 0, 1, 2 as well as the five kept fields.
  for (std::uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(got.record->Uploads[i], (NativeUploadDestination{i, "oss-" + std::to_string(i), "sh",
                                                               "b" + std::to_string(i), "/up/1"}));
  }
  const std::string json = EncodeNativeDestinations(*got.record);
  const nlohmann::json parsed = nlohmann::json::parse(json);
  EXPECT_EQ(parsed["requests_started"], 3);
  EXPECT_FALSE(parsed.contains("downloads"));
  EXPECT_FALSE(parsed.contains("wss_url"));
  for (const auto& u : parsed["uploads"]) {
    EXPECT_FALSE(u.contains("ak"));
    EXPECT_FALSE(u.contains("sk"));
    EXPECT_FALSE(u.contains("token"));
  }
  // Searches the raw text, so a secret stored under an unexpected key or inside another value is
  // found too. "AK-SECRET" is the common start of the three ak values.
  for (const char* secret : {"AK-SECRET", "SK-SECRET", "STS-TOKEN-SECRET", "OP-TOKEN"}) {
    EXPECT_EQ(json.find(secret), std::string::npos) << secret;
  }

  // Each request: the query of its provider with the account's X-UA, the
  // account's authorisation and the header signature; no body.
  std::vector<RecordedRequest> sent = server().RequestsTo(kUploadPath);
  ASSERT_EQ(sent.size(), 3u);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    server_stand_in::ValueMap q = sent[i].Query();
    EXPECT_EQ(q["client_id"], std::vector<std::string>{"client-n"});
    EXPECT_EQ(q["supported_providers"], std::vector<std::string>{std::to_string(i)});
    EXPECT_EQ(q["save_size"], std::vector<std::string>{"1"});
    EXPECT_EQ(q["X-UA"].at(0), test::StandInPlatform::XUAFor("42"));
    EXPECT_EQ(sent[i].Header("Content-Type"), "application/json");
    EXPECT_EQ(sent[i].body, "");
    // An empty result means the authorisation was accepted. Checking with alice's key id and key
    // shows that the request was signed for the account bound to `ctx_`.
    EXPECT_EQ(server_stand_in::VerifyMacAuthorization(sent[i], "kid-alice", "mac-key-secret-alice",
                                                      "hmac-sha-256"),
              "");
    EXPECT_FALSE(sent[i].Header("x-lum-sign").empty());
  }
}

// No record of the log ring, at any level, carries a temporary key or token,
// whether the answer was accepted or refused.
TEST_F(NativePreflight, NoLogCarriesTheTemporaryKeysOrTheToken) {
  // The log ring may hold records from before this test, so the loop below skips those older than
  // this moment.
  const auto since = std::chrono::system_clock::now();
  server().Handle("GET", kUploadPath, [](const RecordedRequest& r) {
    return Answer{200, UploadAnswer(std::stoi(r.Query()["supported_providers"].at(0)))};
  });
  ASSERT_FALSE(Observe("cloud-upload").err);
  // The refused answer still carries a complete config with its keys, so the error path is tested
  // with something it could leak.
  server().Reply("GET", kUploadPath, {500, UploadAnswer(0)});
  EXPECT_EQ(Observe("cloud-upload").err.message(), "RND_PREFLIGHT_HTTP_REJECTED");
  server().Reply("POST", kOnlinePath,
                 {403, Envelope(R"({"url":"wss://o","token":"STS-TOKEN-SECRET"})")});
  EXPECT_EQ(Observe("online").err.message(), "RND_PREFLIGHT_HTTP_REJECTED");
  for (const logging::Log& r : logging::RecentRecords()) {
    if (r.time < since) continue;
    std::string all = r.message;
    // Appends each field as " key=value" to the message, so one search covers both the text and
    // the fields of a record.
    for (const auto& [key, value] : r.fields) all += " " + key + "=" + test::TextField(r, key);
    for (const char* secret : {"AK-SECRET", "SK-SECRET", "STS-TOKEN-SECRET"}) {
      EXPECT_EQ(all.find(secret), std::string::npos) << r.name << ": " << all;
    }
  }
}

// In each case provider 0 is answered well and the second answer is bad in one way. The first case
// is complete in itself but names provider 0 where provider 1 was asked for.
TEST_F(NativePreflight, AnIncompleteUploadAnswerKeepsTheEarlierProviders) {
  const std::vector<std::pair<const char*, std::string>> second = {
      {"another provider", UploadAnswer(0)},
      {"no op token", Envelope(R"({"oss_cfg":{"provider":1,"ak":"a","sk":"s","token":"t"}})")},
      {"no config", Envelope(R"({"op_token":"o"})")},
      {"no temporary token",
       Envelope(R"({"op_token":"o","oss_cfg":{"provider":1,"ak":"a","sk":"s"}})")},
  };
  for (const auto& [name, answer] : second) {
    SCOPED_TRACE(name);
    server().ReplySequence("GET", kUploadPath, {{200, UploadAnswer(0)}, {200, answer}});
    NativeObservation got = Observe("cloud-upload");
    EXPECT_EQ(got.err.message(), "RND_UPLOAD_CONFIG_INCOMPLETE");
    ASSERT_TRUE(got.record);
    // The failed request counts as started, and provider 2 is not asked after it: a third request
    // would make this 3.
    EXPECT_EQ(got.record->RequestsStarted, 2);
    ASSERT_EQ(got.record->Uploads.size(), 1u);
    EXPECT_EQ(got.record->Uploads[0].Provider, 0u);
  }
}

// "/elsewhere" answers both POST and GET with a complete config, because clients often turn a
// redirected POST into a GET. Following the redirect by either method would therefore show as a
// success and a second request.
TEST_F(NativePreflight, ARedirectIsRejectedAndNotFollowed) {
  Answer moved{302, ""};
  moved.headers = {{"Location", origin_ + "/elsewhere"}};
  server().Reply("POST", kOnlinePath, moved);
  server().Reply("POST", "/elsewhere", {200, Envelope(R"({"url":"wss://o","token":"t"})")});
  server().Reply("GET", "/elsewhere", {200, Envelope(R"({"url":"wss://o","token":"t"})")});
  NativeObservation got = Observe("online");
  EXPECT_EQ(got.err.message(), "RND_PREFLIGHT_HTTP_REJECTED");
  ASSERT_TRUE(got.record);
  EXPECT_EQ(got.record->RequestsStarted, 1);
  EXPECT_EQ(got.record->WSSURL, "");
  EXPECT_EQ(server().RequestCount(), 1u);
  EXPECT_TRUE(server().RequestsTo("/elsewhere").empty());
  EXPECT_EQ(server().Requests().at(0).body, "{}");

  // The body is complete and well formed, so the refusal rests on the status 500 alone.
  server().Reply("POST", kOnlinePath, {500, Envelope(R"({"url":"wss://o","token":"t"})")});
  EXPECT_EQ(Observe("online").err.message(), "RND_PREFLIGHT_HTTP_REJECTED");
}

// Tests both sides of the limit: 65,536 bytes are accepted and 65,537 are refused, though the
// extra byte is only a space after the JSON. The limit therefore applies to the bytes received,
// not to the parsed value.
TEST_F(NativePreflight, AnswersOfUpTo65536BytesAreRead) {
  const std::string envelope = Envelope(R"({"url":"wss://battle.example/ws","token":"t"})");
  server().Reply("POST", kOnlinePath, {200, Padded(envelope, 65536)});
  NativeObservation got = Observe("online");
  ASSERT_FALSE(got.err) << got.err.message();
  EXPECT_EQ(got.record->WSSURL, "wss://battle.example/ws");
  EXPECT_EQ(EncodeNativeDestinations(*got.record),
            R"({"requests_started":1,"wss_url":"wss://battle.example/ws"})");

  server().Reply("POST", kOnlinePath, {200, Padded(envelope, 65537)});
  got = Observe("online");
  EXPECT_EQ(got.err.message(), "RND_PREFLIGHT_RESPONSE_UNREADABLE");
  // An unreadable body comes after the request was sent, so it still counts as started.
  EXPECT_EQ(got.record->RequestsStarted, 1);
}

TEST_F(NativePreflight, EnvelopesAndOnlineAnswers) {
  struct Case {
    const char* name;
    std::string body;
    std::string code;  // "" for success
  };
  // Null data and absent data differ: null is taken as an empty answer and fails for want of a url
  // and token, while a missing "data" key makes the envelope itself invalid. A url of the wrong
  // type also counts as invalid, not as incomplete.
  const Case cases[] = {
      {"complete", Envelope(R"({"url":"wss://o","token":"t"})"), ""},
      {"no token", Envelope(R"({"url":"wss://o"})"), "RND_WSS_CONFIG_INCOMPLETE"},
      {"data null", R"({"success":true,"data":null})", "RND_WSS_CONFIG_INCOMPLETE"},
      {"no data", R"({"success":true})", "RND_PREFLIGHT_SERVICE_REJECTED_OR_INVALID"},
      {"no success", R"({"success":false,"data":{"url":"wss://o","token":"t"}})",
       "RND_PREFLIGHT_SERVICE_REJECTED_OR_INVALID"},
      {"not json", "<html>oops</html>", "RND_PREFLIGHT_SERVICE_REJECTED_OR_INVALID"},
      {"a number for the url", Envelope(R"({"url":5,"token":"t"})"),
       "RND_PREFLIGHT_SERVICE_REJECTED_OR_INVALID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server().Reply("POST", kOnlinePath, {200, c.body});
    NativeObservation got = Observe("online");
    EXPECT_EQ(got.err ? got.err.message() : std::string(), c.code);
    ASSERT_TRUE(got.record);
    // On failure the url is not kept even where the answer had one, as in the "no token" case.
    EXPECT_EQ(got.record->WSSURL, c.code.empty() ? "wss://o" : "");
  }

  // No usable credential for the bound account: nothing is sent.
  server().ClearRequests();
  // Only bob is signed out here, and the context names him. The error shows that the run doesn't
  // fall back to alice, who is still signed in.
  ASSERT_TRUE(accounts_.store().LogoutWithUsage(43, {}, {}));
  NativeObservation got =
      ObserveNativeDestinations(server_api::ContextWithUserID(Context(), 43), "client-n", "online");
  EXPECT_EQ(got.err.message(), "RND_PREFLIGHT_CREDENTIAL_UNAVAILABLE");
  EXPECT_EQ(got.record->RequestsStarted, 0);
  // Nobody signed in: no authorisation can be set, nothing is sent.
  ASSERT_TRUE(accounts_.store().LogoutWithUsage(42, {}, {}));
  // With no account bound and none active, the failure comes at the authorisation step and has a
  // different code from that of a bound account without a credential.
  got = ObserveNativeDestinations(Context(), "client-n", "online");
  EXPECT_EQ(got.err.message(), "RND_PREFLIGHT_REAL_CREDENTIAL_REQUIRED");
  EXPECT_EQ(got.record->RequestsStarted, 0);
  // The recorded requests were cleared before these two runs, so the zero covers both of them.
  EXPECT_EQ(server().RequestCount(), 0u);
}

// The budget is tested at 200 and 201 saves. In the accepted list "/s/7?sig=x" becomes "/s/7", and
// the empty cover path stays empty without an error.
TEST_F(NativePreflight, SavesAreKeptWithinTheBudgetWithPlainPaths) {
  nlohmann::json saves = nlohmann::json::array();
  for (int i = 0; i < 200; ++i) saves.push_back(Save("/s/" + std::to_string(i) + "?sig=x", ""));
  server().Reply("GET", kSavesPath, {200, SavesAnswer(saves)});
  NativeObservation got = Observe("cloud-metadata");
  ASSERT_FALSE(got.err) << got.err.message();
  ASSERT_EQ(got.record->Downloads.size(), 200u);
  EXPECT_EQ(got.record->Downloads[7],
            (NativeDownloadDestination{"u", "f", "https://dl.example", "/s/7", "", 600}));
  EXPECT_EQ(server().Requests().at(0).Query()["client_id"], std::vector<std::string>{"client-n"});

  saves.push_back(Save("/s/200"));
  server().Reply("GET", kSavesPath, {200, SavesAnswer(saves)});
  got = Observe("cloud-metadata");
  EXPECT_EQ(got.err.message(), "RND_CLOUD_METADATA_BUDGET_EXCEEDED");
  // With 201 saves none is kept, not even the first 200, because the number is checked before any
  // save is copied.
  EXPECT_TRUE(got.record->Downloads.empty());

  // The first bad path stops the run with the saves before it.
  server().Reply("GET", kSavesPath,
                 {200, SavesAnswer({Save("/a%20b"), Save("https://cdn.example/x"), Save("/c")})});
  got = Observe("cloud-metadata");
  EXPECT_EQ(got.err.message(), "RND_CLOUD_DOWNLOAD_PATH_INVALID");
  // Of three saves only the first is kept: the second path is a full URL and ends the run, so the
  // valid "/c" after it is not reached.
  ASSERT_EQ(got.record->Downloads.size(), 1u);
  EXPECT_EQ(got.record->Downloads[0].SavePath, "/a b");

  server().Reply("GET", kSavesPath, {200, R"({"success":true,"data":null})"});
  got = Observe("cloud-metadata");
  // Null data here means an account without saves and is a success, unlike null data for the
  // online kind.
  EXPECT_FALSE(got.err);
  EXPECT_TRUE(got.record->Downloads.empty());
  EXPECT_EQ(EncodeNativeDestinations(*got.record), R"({"requests_started":1})");
}

TEST(NativeUnsignedPath, PlainAbsolutePathsOnly) {
  // `std::nullopt` marks a refused text. "/a%2Fb" decodes to "/a/b", whose own escaping has no
  // %2F, so the forms differ; "%7e" decodes to "~", which needs no escape. "c:/x" reads as a
  // scheme, and "?q=1" has an empty path although "" alone is accepted.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"", ""},
      {"/saves/1.bin", "/saves/1.bin"},
      {"/a%20b/c", "/a b/c"},
      {"/x?sig=1&e=2", "/x"},
      {"/a:b@c,d;e=f+g$h&i", "/a:b@c,d;e=f+g$h&i"},
      {"/a%2Fb", std::nullopt},  // an escaped slash inside a segment
      {"/a%7e", std::nullopt},   // not the standard escaping
      {"/a b", std::nullopt},
      {"/a%zz", std::nullopt},
      {"/a%2", std::nullopt},
      {"relative/path", std::nullopt},
      {"https://cdn.example/x", std::nullopt},
      {"//cdn.example/x", std::nullopt},
      {"//user@cdn.example/x", std::nullopt},
      {"/x#frag", std::nullopt},
      {"c:/x", std::nullopt},
      {"?q=1", std::nullopt},
      {"/a\nb", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    Result<std::string> got = NativeUnsignedPath(text);
    if (!want) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "RND_CLOUD_DOWNLOAD_PATH_INVALID");
      // A refused text has no value, so the loop must go on before `*got` is read.
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, *want);
  }
}

}  // namespace
}  // namespace lumora::lumsdk::pcsdk_api
