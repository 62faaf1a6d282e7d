// The typed clients against the HTTPS stand-in of the platform: every method's
// verb and path, what each kind of request carries, and the answers.

#include "server_api/client_api/client_api.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "apis/clientapi/account/account.pb.h"
#include "apis/clientapi/apk/apk.pb.h"
#include "apis/clientapi/appproduct/appproduct.pb.h"
#include "apis/clientapi/config/config.pb.h"
#include "apis/clientapi/partner/partner.pb.h"
#include "apis/clientapi/pcgame/pcgame.pb.h"
#include "apis/clientapi/pcpackage/pcpackage.pb.h"
#include "apis/clientapi/pcremotedownload/pc_remote_download.pb.h"
#include "apis/clientapi/pcsave/pcsave.pb.h"
#include "apis/clientapi/pcsdk/core/core.pb.h"
#include "core/timex/timex.h"
#include "schema/service_desc.h"
#include "server_api/server_api/server_error.h"
#include "server_api/server_api/test_support.h"

namespace lumora::server_api::client_api {
namespace {

using server_stand_in::Answer;
using server_stand_in::Envelope;
using server_stand_in::ErrorEnvelope;
using server_stand_in::RecordedRequest;
using server_stand_in::ValueMap;
using namespace std::chrono_literals;

// Drops the values and keeps the names, so a test can compare the whole set of parameters: one too
// many fails as surely as one missing. The set sorts itself, so the order of names in an
// expectation does not matter.
std::set<std::string> Keys(const ValueMap& m) {
  std::set<std::string> out;
  for (const auto& [k, v] : m) out.insert(k);
  return out;
}

class ClientApiTest : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so no test talks to a platform that did
  // not start. The time offset is set through a free function rather than a member, so it is put
  // back to zero here instead of relying on what an earlier test left.
  void SetUp() override {
    ASSERT_TRUE(platform_.ok());
    core::timex::SetServerTimeOffset(0ns);
    // Answers whatever a test has not scripted with Reply: status 200 and an empty object. Tests
    // therefore script just the answers they look at, and a request sent by mistake would succeed,
    // which is why some tests also count requests.
    server().SetFallback([](const RecordedRequest&) { return Answer{200, Envelope("{}")}; });
  }
  server_stand_in::ServerStandIn& server() { return platform_.server(); }
  // Holds for one request since the last ClearRequests, so a test making several calls must clear
  // between them. The count is an EXPECT because ASSERT cannot be used in a function that returns
  // a value; the empty record then avoids indexing an empty vector.
  RecordedRequest Only() {
    std::vector<RecordedRequest> got = server().Requests();
    EXPECT_EQ(got.size(), 1u);
    return got.empty() ? RecordedRequest{} : got[0];
  }

  // Members are built in this order and destroyed in reverse, so the accounts exist only while the
  // platform does.
  test::StandInPlatform platform_;
  test::TwoAccounts accounts_;
};

// Every method of every client reaches its verb and path, with the active
// account's MAC authorisation, and gives back its decoded answer.
TEST_F(ClientApiTest, EveryMethodReachesItsVerbAndPath) {
  const Context ctx;
  struct Case {
    const char* verb;
    const char* path;
    // The call is stored, not made, while the table is built. It runs in the loop below, after the
    // requests of the previous case are cleared.
    std::function<Error()> call;
  };
  // The methods return results of different types. This reduces them to a plain Error, where a
  // default Error means success, so that one table can hold them all. The decoded answer is
  // dropped.
  auto err = [](const auto& result) { return result ? Error() : result.error(); };
  const std::vector<Case> cases = {
      {"GET", "/account/v1/idcard-certify-data",
       [&] { return err(Account().IdcardCertifyData(ctx, {})); }},
      {"GET", "/apk/v1/predownload", [&] { return err(Apk().Predownload(ctx, {})); }},
      {"POST", "/apk/v1/detail", [&] { return err(Apk().Detail(ctx, {})); }},
      {"POST", "/apk/v2/patches", [&] { return err(Apk().PatchesV2(ctx, {})); }},
      {"POST", "/apk/v3/patches", [&] { return err(Apk().PatchesV3(ctx, {})); }},
      {"POST", "/apk/v1/detail-with-user", [&] { return err(Apk().DetailWithUser(ctx, {})); }},
      {"GET", "/app-product/v1/list-by-me", [&] { return err(AppProduct().ListByMe(ctx, {})); }},
      {"POST", "/config/v3/terms", [&] { return err(Config().TermsV3(ctx, {})); }},
      {"GET", "/partner/v1/check", [&] { return err(Partner().Check(ctx, {})); }},
      {"GET", "/pc-remote-download/v1/list-install-options",
       [&] { return err(PcRemoteDownload().ListInstallOptions(ctx, {})); }},
      {"POST", "/pc-remote-download/v1/create-task",
       [&] { return err(PcRemoteDownload().CreateTask(ctx, {})); }},
      {"GET", "/pc-remote-download/v1/task-detail",
       [&] { return err(PcRemoteDownload().TaskDetail(ctx, {})); }},
      {"POST", "/pc-remote-download/v1/poll",
       [&] { return err(PcRemoteDownload().Poll(ctx, {})); }},
      {"POST", "/pc-remote-download/v1/receive-task",
       [&] { return err(PcRemoteDownload().ReceiveTask(ctx, {})); }},
      {"POST", "/pc-remote-download/v1/update-task",
       [&] { return err(PcRemoteDownload().UpdateTask(ctx, {})); }},
      {"GET", "/pc-game/v1/process-mapping", [&] { return err(PCGame().ProcessMapping(ctx, {})); }},
      {"GET", "/pc-game/v1/shortcut-metadata",
       [&] { return err(PCGame().ShortcutMetadata(ctx, {})); }},
      {"POST", "/pc-game/v1/local-game-association-recommendations",
       [&] { return err(PCGame().LocalGameAssociationRecommendations(ctx, {})); }},
      {"POST", "/pc-game/v1/batch-local-game-association-recommendations",
       [&] { return err(PCGame().BatchLocalGameAssociationRecommendations(ctx, {})); }},
      {"POST", "/pc-game/v2/local-game-association-recommendations",
       [&] { return err(PCGame().LocalGameAssociationRecommendationsV2(ctx, {})); }},
      {"POST", "/pc-game/v1/epic-app-ids", [&] { return err(PCGame().EpicAppIds(ctx, {})); }},
      {"POST", "/pc-game/v1/steam-app-ids", [&] { return err(PCGame().SteamAppIds(ctx, {})); }},
      {"GET", "/pc-package/v2/detail", [&] { return err(PCPackage().DetailV2(ctx, {})); }},
      {"GET", "/pc-package/v2/detail-by-version",
       [&] { return err(PCPackage().DetailByVersionV2(ctx, {})); }},
      {"GET", "/pc-package/v2/detail-by-app",
       [&] { return err(PCPackage().DetailByAppV2(ctx, {})); }},
      {"GET", "/pc-save/v1/get-metadata", [&] { return err(PCSave().GetMetadata(ctx, {})); }},
      {"GET", "/pc-save/v1/get-upload-cfg", [&] { return err(PCSave().GetUploadCfg(ctx, {})); }},
      {"POST", "/pc-save/v1/update-metadata",
       [&] { return err(PCSave().UpdateMetadata(ctx, {})); }},
      {"GET", "/pcsdk/core/v1/health-check", [&] { return err(PCSDKCore().HealthCheck(ctx, {})); }},
      {"POST", "/pcsdk/core/v1/sdk-init", [&] { return err(PCSDKCore().SdkInit(ctx, {})); }},
      {"POST", "/pcsdk/core/v1/sdk-fini", [&] { return err(PCSDKCore().SdkFini(ctx, {})); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Without this the second case would find two recorded requests and Only() would fail.
    server().ClearRequests();
    Error e = c.call();
    ASSERT_FALSE(e) << e.message();
    RecordedRequest got = Only();
    EXPECT_EQ(got.method, c.verb);
    EXPECT_EQ(got.path, c.path);
    // Checked for GET and POST alike: the key id and secret are those of alice, so a request
    // signed for the other account would fail here.
    EXPECT_EQ(server_stand_in::VerifyMacAuthorization(got, "kid-alice", "mac-key-secret-alice",
                                                      "hmac-sha-256"),
              "");
    // The string_view makes this compare characters; two const char pointers would compare
    // addresses.
    if (std::string_view(c.verb) == "POST") {
      // A POST carries a form signature on top of the MAC header. A GET has no form to sign, so
      // the other branch checks that its body is empty and that unset request fields added nothing
      // to the query besides X-UA.
      EXPECT_EQ(server_stand_in::VerifyFormSignature(
                    got, test::SignKeyText(LUMORA_TEST_SIGN_KEY_MAC_HEX)),
                "");
    } else {
      EXPECT_EQ(got.body, "");
      EXPECT_EQ(Keys(got.Query()), std::set<std::string>{"X-UA"});
    }
  }
}

TEST_F(ClientApiTest, PackageDetailsSendOnlyTheirFieldsAndDecodeThePackage) {
  // The scripted package has a member that the schema does not know, future_field. Decoding has to
  // pass over it, so that the server can add members without breaking older clients.
  server().Reply("GET", "/pc-package/v2/detail",
                 {200, Envelope(R"({"pc_package":{"id":77,"version":"1.4.2","size":1024,)"
                                R"("install_path":"game","launch_config":[{"name":"Play",)"
                                R"("file_path":"bin/game","launch_args":["-x"]}],)"
                                R"("install_param":{"app_id":5,"download_host":"https://cdn/"},)"
                                R"("future_field":true}})")});
  apis::clientapi::pcpackage::DetailV2Request req;
  // current_package_id is left at zero on purpose: the key check below shows that an unset field
  // stays out of the query and is not sent as "0".
  req.set_id(77);
  auto resp = PCPackage().DetailV2(Context(), req);
  ASSERT_TRUE(resp) << resp.error().message();
  RecordedRequest got = Only();
  EXPECT_EQ(got.method, "GET");
  EXPECT_EQ(got.body, "");
  // The form content type is sent even with a GET, whose body is empty.
  EXPECT_EQ(got.Header("Content-Type"), "application/x-www-form-urlencoded");
  ValueMap q = got.Query();
  EXPECT_EQ(Keys(q), (std::set<std::string>{"X-UA", "id"}));
  // A query value is a list of strings, so this also fails if id were sent twice.
  EXPECT_EQ(q["id"], std::vector<std::string>{"77"});
  // Must come before the reads below: protobuf getters on an absent record return its defaults
  // instead of failing.
  ASSERT_TRUE(resp->has_pc_package());
  EXPECT_EQ(resp->pc_package().version(), "1.4.2");
  EXPECT_EQ(resp->pc_package().launch_config(0).file_path(), "bin/game");
  EXPECT_EQ(resp->pc_package().install_param().download_host(), "https://cdn/");

  // No package in the answer: the response has none.
  server().ClearRequests();
  server().Reply("GET", "/pc-package/v2/detail-by-version",
                 {200, Envelope(R"({"pc_package":null})")});
  apis::clientapi::pcpackage::DetailByVersionV2Request by_version;
  by_version.set_app_id(5);
  by_version.set_version("1.4.2");
  by_version.set_current_package_id(76);
  // A null package is a successful answer without a record, not an error, so callers have to ask
  // has_pc_package() and cannot rely on the result alone.
  auto none = PCPackage().DetailByVersionV2(Context(), by_version);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(none->has_pc_package());
  q = Only().Query();
  EXPECT_EQ(Keys(q), (std::set<std::string>{"X-UA", "app_id", "current_package_id", "version"}));
  EXPECT_EQ(q["version"], std::vector<std::string>{"1.4.2"});
  EXPECT_EQ(q["current_package_id"], std::vector<std::string>{"76"});
}

TEST_F(ClientApiTest, FormsCarryExactlyTheirFields) {
  const std::set<std::string> kSigned = {"nonce", "sign", "time"};
  // Takes the set by value, so the signing names join a copy and the case keeps just the request's
  // own fields. For {"Hashes"} it gives {"Hashes", "nonce", "sign", "time"}.
  auto form_keys = [&](std::set<std::string> fields) {
    fields.insert(kSigned.begin(), kSigned.end());
    return fields;
  };
  struct Case {
    const char* what;
    std::function<Error()> call;
    // The full list of names the form must have, apart from the signing ones. The values below may
    // cover just some of them.
    std::set<std::string> fields;
    ValueMap values;
  };
  auto err = [](const auto& result) { return result ? Error() : result.error(); };
  apis::clientapi::apk::DetailWithUserRequest apk;
  // sandbox is not touched, yet the form must say sandbox=false: its default on the server side is
  // true, so leaving it out would mean the opposite.
  apk.set_id(9);
  apis::clientapi::apk::PatchesV2Request patches;
  patches.set_hashes("h1,h2");
  apis::clientapi::pcgame::SteamAppIdsRequest steam;
  // A list travels as one value joined with commas, "10,20", and not as a repeated name.
  steam.add_steam_ids(10);
  steam.add_steam_ids(20);
  apis::clientapi::pcsdk::core::SdkInitRequest init;
  init.set_client_id("cid");
  init.set_mode("rel");
  init.mutable_game_sess()->set_id("session-123456");
  apis::clientapi::pcsave::UpdateMetadataRequest empty_commit;
  // revision and metadata stay unset but are still expected as "0" and "[]". This request differs
  // from the others here, where zero and empty fields are left out.
  empty_commit.set_app_id(5);
  apis::clientapi::pcsave::UpdateMetadataRequest commit;
  commit.set_app_id(5);
  commit.set_revision(3);
  auto* file = commit.add_metadata();
  // The space has to survive form encoding and decoding. The numbers below are a negative one and
  // one too large for 32 bits; both must appear in the JSON as bare digits, whereas protobuf's
  // standard JSON mapping quotes 64-bit integers.
  file->set_path("save/a b.sav");
  file->set_hash("abc");
  file->set_size(12);
  file->set_modified_at(-1);
  file->set_uploaded_at(1700000000000);
  const std::vector<Case> cases = {
      {"empty request", [&] { return err(PCSDKCore().SdkFini(Context(), {})); }, {}, {}},
      {"default-true boolean",
       [&] { return err(Apk().Detail(Context(), apk)); },
       {"id", "sandbox"},
       {{"id", {"9"}}, {"sandbox", {"false"}}}},
      {"form name",
       [&] { return err(Apk().PatchesV2(Context(), patches)); },
       {"Hashes"},
       {{"Hashes", {"h1,h2"}}}},
      {"list",
       [&] { return err(PCGame().SteamAppIds(Context(), steam)); },
       {"steam_ids"},
       {{"steam_ids", {"10,20"}}}},
      {"record as JSON",
       [&] { return err(PCSDKCore().SdkInit(Context(), init)); },
       {"client_id", "game_sess", "mode"},
       {{"game_sess", {R"({"id":"session-123456","dvc_name":""})"}}}},
      {"empty commit",
       [&] { return err(PCSave().UpdateMetadata(Context(), empty_commit)); },
       {"app_id", "metadata", "revision"},
       {{"app_id", {"5"}}, {"metadata", {"[]"}}, {"revision", {"0"}}}},
      {"commit",
       [&] { return err(PCSave().UpdateMetadata(Context(), commit)); },
       {"app_id", "metadata", "revision"},
       {{"metadata",
         {R"([{"path":"save/a b.sav","hash":"abc","size":12,"modified_at":-1,)"
          R"("uploaded_at":1700000000000}])"}},
        {"revision", {"3"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server().ClearRequests();
    Error e = c.call();
    ASSERT_FALSE(e) << e.message();
    RecordedRequest got = Only();
    EXPECT_EQ(got.method, "POST");
    ValueMap form = got.Form();
    // Comes before the value checks because form[k] adds an empty entry for a missing name, which
    // would change the set of keys.
    EXPECT_EQ(Keys(form), form_keys(c.fields));
    for (const auto& [k, v] : c.values) EXPECT_EQ(form[k], v) << k;
    // The fields belong in the body; none of them may leak into the query.
    EXPECT_EQ(Keys(got.Query()), std::set<std::string>{"X-UA"});
    EXPECT_EQ(
        server_stand_in::VerifyFormSignature(got, test::SignKeyText(LUMORA_TEST_SIGN_KEY_MAC_HEX)),
        "");
  }
  // The explicit form keeps its names in sorted order.
  const std::string body = server().Requests()[0].body;
  EXPECT_LT(body.find("app_id="), body.find("metadata="));
  EXPECT_LT(body.find("metadata="), body.find("revision="));
}

TEST_F(ClientApiTest, UnofferedMethodsFailWithoutARequest) {
  auto detail = PCPackage().Detail(Context(), {});
  ASSERT_FALSE(detail);
  // The message comes from the client itself: the fallback would have answered 200 had a request
  // gone out, and the count of zero below confirms that none did.
  EXPECT_EQ(detail.error().message(), "method Detail not implemented");
  auto patches = PCPackage().Patches(Context(), {});
  ASSERT_FALSE(patches);
  EXPECT_EQ(patches.error().message(), "method Patches not implemented");
  EXPECT_EQ(server().RequestCount(), 0u);
}

TEST_F(ClientApiTest, RefusalsAreServerErrorsOfTheMethod) {
  // The HTTP status 403 and the business code 4031 are separate numbers, and the error has to keep
  // both.
  server().Reply("GET", "/pcsdk/core/v1/health-check",
                 {403, ErrorEnvelope("forbidden", "no entry", 4031)});
  auto got = PCSDKCore().HealthCheck(Context(), {});
  ASSERT_FALSE(got);
  const ServerError* se = AsServerError(got.error());
  // The pointer is null when the error is of another kind, so this has to stop the test before the
  // reads below. The same goes for the method.
  ASSERT_NE(se, nullptr);
  ASSERT_NE(se->method(), nullptr);
  EXPECT_EQ(se->method()->name, "HealthCheck");
  EXPECT_EQ(se->method()->path, "/pcsdk/core/v1/health-check");
  EXPECT_EQ(se->status_code(), 403);
  EXPECT_EQ(se->business_code(), 4031);

  // The caller's context bounds the call.
  Answer slow{200, Envelope("{}")};
  // The limits leave room for a slow machine: the context ends after 200 ms, the answer comes
  // after 3000 ms, and the call must be back within 2500 ms. A client that ignored the context
  // could not pass.
  slow.delay = 3000ms;
  server().Reply("POST", "/pc-game/v1/epic-app-ids", slow);
  auto [ctx, cancel] = context::WithTimeout(Context(), 200ms);
  const auto start = std::chrono::steady_clock::now();
  auto timed = PCGame().EpicAppIds(ctx, {});
  cancel();
  EXPECT_FALSE(timed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
}

TEST_F(ClientApiTest, CloudSaveBodiesStayOutOfTheDebugLog) {
  server().Reply("GET", "/pc-save/v1/get-upload-cfg",
                 {200, Envelope(R"({"app_id":5,"user_id":42,"ak":"AK-SECRET","sk":"SK-SECRET"})")});
  // Taken before the first call, so that the log search below leaves out records of earlier tests.
  const auto since = std::chrono::system_clock::now();
  apis::clientapi::pcsave::GetUploadCfgRequest cfg_req;
  cfg_req.set_app_id(5);
  auto cfg = PCSave().GetUploadCfg(Context(), cfg_req);
  ASSERT_TRUE(cfg) << cfg.error().message();
  // Redaction touches the log and not the answer: the caller still gets the secret key it needs.
  EXPECT_EQ(cfg->sk(), "SK-SECRET");
  apis::clientapi::pcsave::UpdateMetadataRequest commit;
  commit.set_app_id(5);
  ASSERT_TRUE(PCSave().UpdateMetadata(Context(), commit));
  ASSERT_TRUE(PCSave().GetMetadata(Context(), {}));
  // An ordinary call for comparison shows its bodies.
  ASSERT_TRUE(PCGame().SteamAppIds(Context(), {}));

  std::vector<logging::Log> entries =
      test::RecordsSince(since, "server_api", "send request for Lumora API");
  // Four calls were made, so four records are expected, in call order: three for cloud save, then
  // SteamAppIds. The count must hold before entries[3] is read.
  ASSERT_EQ(entries.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(test::TextField(entries[i], "request_body"), "<redacted>");
    EXPECT_EQ(test::TextField(entries[i], "response_body"), "<redacted>");
    // The query is hidden as well as the bodies, since a GET carries its request fields there.
    EXPECT_EQ(test::TextField(entries[i], "query"), "<redacted>");
  }
  EXPECT_NE(test::TextField(entries[3], "response_body"), "<redacted>");
}

}  // namespace
}  // namespace lumora::server_api::client_api
