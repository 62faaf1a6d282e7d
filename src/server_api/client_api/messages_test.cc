// The client API's records in their form, JSON and binary encodings: the
// names, defaults and omissions that the platform's server relies on.

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "apis/clientapi/account/account.pb.h"
#include "apis/clientapi/apk/apk.pb.h"
#include "apis/clientapi/appproduct/appproduct.pb.h"
#include "apis/clientapi/config/config.pb.h"
#include "apis/clientapi/partner/partner.pb.h"
#include "apis/clientapi/pcgame/pcgame.pb.h"
#include "apis/clientapi/pcpackage/pcpackage.pb.h"
#include "apis/clientapi/pcremotedownload/pc_remote_download.pb.h"
#include "apis/clientapi/pcsdk/core/core.pb.h"
#include "schema/codec.h"

namespace lumora::server_api::client_api {
namespace {

namespace pb = google::protobuf;
using schema::FormField;
using Fields = std::vector<FormField>;

// The error text is evaluated just when the check fails, so error() is not called on a good
// result. After a failure the empty list lets the remaining cases run.
Fields Form(const pb::Message& m) {
  Result<Fields> f = schema::FormFields(m);
  EXPECT_TRUE(f.has_value()) << f.error().message();
  return f.value_or(Fields{});
}

// The fallback text is not JSON, so a failed encoding cannot match an expectation by chance.
std::string Json(const pb::Message& m) {
  Result<std::string> j = schema::EncodeJson(m);
  EXPECT_TRUE(j.has_value()) << j.error().message();
  return j.value_or("<error>");
}

TEST(ClientApiMessages, FormFieldsOfRequests) {
  // from and limit stay unset and must not appear in the form.
  apis::clientapi::appproduct::ListByMeRequest list_by_me;
  list_by_me.set_identifier("dlc");
  apis::clientapi::apk::DetailWithUserRequest detail;
  detail.set_id(7);
  // Copied while sandbox is still untouched, so the pair shows the same request with the flag
  // unset and set. Either way sandbox is sent; auto_download appears only once it is true.
  apis::clientapi::apk::DetailWithUserRequest detail_sandbox = detail;
  detail_sandbox.set_sandbox(true);
  detail_sandbox.set_auto_download(true);
  apis::clientapi::apk::PatchesV2Request patches_v2;
  // The V2 request takes its hashes as one string under the form name "Hashes". The V3 request has
  // a real list under "hashes", which the encoder joins. The two names differ in case and are not
  // interchangeable.
  patches_v2.set_hashes("h1,h2");
  apis::clientapi::apk::PatchesV3Request patches_v3;
  patches_v3.add_hashes("a");
  patches_v3.add_hashes("b");
  patches_v3.add_app_ids(1);
  // The largest uint64. It must be written unsigned; going through a signed type would turn it
  // into -1.
  patches_v3.add_app_ids(18446744073709551615ull);
  apis::clientapi::pcgame::ProcessMappingRequest mapping;
  mapping.add_app_ids(11);
  mapping.add_app_ids(22);
  apis::clientapi::pcgame::ShortcutMetadataRequest shortcut;
  shortcut.set_app_id(5);
  // An enum goes into a form as its number: MINIAPP becomes "3".
  shortcut.set_game_type(apis::clientapi::pcgame::MINIAPP);
  apis::clientapi::pcgame::EpicAppIdsRequest epic;
  // FormFields gives the plain value, so the space stays as it is. Escaping belongs to EncodeForm,
  // checked at the end of this test.
  epic.add_epic_namespaces("ns one");
  epic.add_epic_namespaces("ns2");
  apis::clientapi::pcpackage::DetailV2Request detail_v2;
  detail_v2.set_id(99);
  apis::clientapi::pcpackage::DetailByVersionV2Request by_version;
  by_version.set_app_id(3);
  by_version.set_version("1.2.0");
  by_version.set_current_package_id(8);
  // The two init requests name the game in different ways, by app_id or by client_id. The one that
  // is not set must be missing from the form, not sent as "0" or as an empty string.
  apis::clientapi::pcsdk::core::SdkInitRequest init_by_app;
  init_by_app.set_app_id(42);
  init_by_app.set_mode("rel");
  apis::clientapi::pcsdk::core::SdkInitRequest init_by_client;
  init_by_client.set_client_id("cid");
  init_by_client.set_mode("dev");
  // A nested record becomes a single form value holding its JSON, with members in schema order:
  // id, then dvc_name.
  init_by_client.mutable_game_sess()->set_id("session-0001");
  init_by_client.mutable_game_sess()->set_dvc_name("host");
  apis::clientapi::config::TermsV3Request terms;
  // Added out of alphabetical order on purpose. Field names are sorted in the form, but the items
  // of a list keep the order in which they were added: "b.key,a.key".
  terms.add_config_keys("b.key");
  terms.add_config_keys("a.key");

  // Holds pointers to the messages above, so these must outlive the table. The fields are compared
  // as a vector, which checks their order too: current_package_id, field 3, comes before version,
  // field 2, because names are sorted and numbers do not count.
  const std::vector<std::pair<const pb::Message*, Fields>> cases = {
      // The schema's defaults 0 and 100 do not make zero values travel.
      {&list_by_me, {{"identifier", "dlc"}}},
      // sandbox defaults to true, so false is said; auto_download is not.
      {&detail, {{"id", "7"}, {"sandbox", "false"}}},
      {&detail_sandbox, {{"auto_download", "true"}, {"id", "7"}, {"sandbox", "true"}}},
      {&patches_v2, {{"Hashes", "h1,h2"}}},
      {&patches_v3, {{"app_ids", "1,18446744073709551615"}, {"hashes", "a,b"}}},
      {&mapping, {{"app_ids", "11,22"}}},
      {&shortcut, {{"app_id", "5"}, {"game_type", "3"}}},
      {&epic, {{"epic_namespaces", "ns one,ns2"}}},
      {&detail_v2, {{"id", "99"}}},
      {&by_version, {{"app_id", "3"}, {"current_package_id", "8"}, {"version", "1.2.0"}}},
      {&init_by_app, {{"app_id", "42"}, {"mode", "rel"}}},
      {&init_by_client,
       {{"client_id", "cid"},
        {"game_sess", R"({"id":"session-0001","dvc_name":"host"})"},
        {"mode", "dev"}}},
      {&terms, {{"config_keys", "b.key,a.key"}}},
      {&apis::clientapi::pcsdk::core::HealthCheckRequest::default_instance(), {}},
  };
  for (const auto& [msg, want] : cases) {
    EXPECT_EQ(Form(*msg), want) << msg->GetTypeName();
  }
  // The list is joined first and escaped afterwards, so the comma itself is encoded: 11 and 22
  // give "11,22" and then "11%2C22".
  EXPECT_EQ(schema::EncodeForm(mapping).value_or(""), "app_ids=11%2C22");
}

TEST(ClientApiMessages, JsonOfAnswersAndRecords) {
  // Empty optional records of the APK detail answer are left out.
  EXPECT_EQ(Json(apis::clientapi::apk::DetailWithUserResponse()), R"({"apk_id":0})");
  // Every config member is written even when empty.
  EXPECT_EQ(Json(apis::clientapi::config::TermsV3Response()),
            R"({"configs":null,"config_items":null})");
  // A V2 candidate always writes its provider; the other members only when set.
  apis::clientapi::pcgame::LocalGameAssociationRecommendationsV2Candidate cand;
  // Checked before anything is set, so that the empty provider is seen to be written while the
  // other six members are left out.
  EXPECT_EQ(Json(cand), R"({"provider":""})");
  cand.set_provider("steam");
  cand.set_provider_game_id("570");
  EXPECT_EQ(Json(cand), R"({"provider":"steam","provider_game_id":"570"})");
  // The game type travels as its number, also outside the named values.
  apis::clientapi::pcgame::ShortcutMetadataRequest shortcut;
  shortcut.set_game_type(apis::clientapi::pcgame::MINIAPP);
  // JSON writes the unset app_id as 0, where the form encoding of the same request would leave it
  // out. The two encodings have separate rules for zero values.
  EXPECT_EQ(Json(shortcut), R"({"app_id":0,"game_type":3})");
  apis::clientapi::pcgame::ShortcutMetadataRequest odd;
  // The decoder returns an Error, which is false on success, hence ASSERT_FALSE. The number 9 has
  // no name in the enum and must still be accepted, so that a new game type from the server does
  // not make a whole answer unreadable.
  ASSERT_FALSE(schema::DecodeJson(R"({"game_type":9})", &odd));
  EXPECT_EQ(odd.game_type(), 9);
  EXPECT_EQ(Json(odd), R"({"app_id":0,"game_type":9})");
  apis::clientapi::pcgame::ShortcutMetadataRequest back;
  // A round trip through the binary encoding. back starts out blank, so the 9 can only have come
  // from the encoded bytes.
  ASSERT_FALSE(schema::DecodeBinary(schema::EncodeBinary(odd), &back));
  EXPECT_EQ(back.game_type(), 9);
  // A number without a name is given back as its decimal text instead of an error or an empty
  // name.
  EXPECT_EQ(
      schema::EnumValueName(*apis::clientapi::pcgame::ShortcutMetadataGameType_descriptor(), 9),
      "9");
  // "title" is written before "devices" although its number is higher.
  apis::clientapi::pcremotedownload::ListInstallOptionsResponse options;
  options.set_title("t");
  // An empty list is written as null, not as []. The member order is fixed separately from the
  // field numbers, so renumbering or sorting by number would change this text.
  EXPECT_EQ(Json(options), R"({"title":"t","devices":null})");
  EXPECT_EQ(apis::clientapi::pcremotedownload::ListInstallOptionsResponse::descriptor()
                ->FindFieldByName("devices")
                ->number(),
            1);
}

TEST(ClientApiMessages, DecodingServerAnswers) {
  apis::clientapi::account::IdcardCertifyDataResponse cert;
  // The answer leaves out certified, which must then read as false and not fail the decoding.
  ASSERT_FALSE(schema::DecodeJson(R"({"certify_url":"https://x/c"})", &cert));
  EXPECT_FALSE(cert.certified());
  EXPECT_EQ(cert.certify_url(), "https://x/c");

  apis::clientapi::pcpackage::DetailV2Response detail;
  // Null, an unknown member alone and an empty object all have to come out as no package. The
  // message is reused between rounds, which hides nothing as long as no round sets a package; the
  // full answer is therefore decoded after the loop.
  for (const char* data : {R"({"pc_package":null})", R"({"unknown":1})", "{}"}) {
    ASSERT_FALSE(schema::DecodeJson(data, &detail)) << data;
    EXPECT_FALSE(detail.has_pc_package()) << data;
  }
  // Unknown members are passed over whatever their shape, here a list under "x", while the known
  // record beside them is still read.
  ASSERT_FALSE(schema::DecodeJson(
      R"({"pc_package":{"id":5,"version":"2.0","install_param":{"app_id":9}},"x":[1]})", &detail));
  // Stops the test here if the record is missing; the getters below would otherwise return
  // defaults and report a misleading mismatch.
  ASSERT_TRUE(detail.has_pc_package());
  EXPECT_EQ(detail.pc_package().version(), "2.0");
  EXPECT_EQ(detail.pc_package().install_param().app_id(), 9u);
}

TEST(ClientApiMessages, ServicesCarryTheirHttpBindings) {
  struct Want {
    // Points to a descriptor in protobuf's generated pool, which lives as long as the program, so
    // nothing here owns or frees it.
    const pb::ServiceDescriptor* service;
    // In the order in which the service declares its methods, since the loop below compares by
    // index.
    std::vector<schema::HttpBinding> methods;
  };
  // A service is reached through the file of one of its messages, as the first service there;
  // another service declared ahead of it would shift the index. Detail and Patches have bindings
  // here even though the PCPackage client refuses them without sending a request.
  const std::vector<Want> wants = {
      {apis::clientapi::pcpackage::DetailV2Request::descriptor()->file()->service(0),
       {{"DetailV2", "GET", "/pc-package/v2/detail"},
        {"DetailByVersionV2", "GET", "/pc-package/v2/detail-by-version"},
        {"DetailByAppV2", "GET", "/pc-package/v2/detail-by-app"},
        {"Detail", "GET", "/pc-package/v1/detail"},
        {"Patches", "GET", "/pc-package/v1/patches"}}},
      {apis::clientapi::config::TermsV3Request::descriptor()->file()->service(0),
       {{"TermsV2", "GET", "/config/v2/terms"}, {"TermsV3", "POST", "/config/v3/terms"}}},
      {apis::clientapi::pcsdk::core::SdkInitRequest::descriptor()->file()->service(0),
       {{"HealthCheck", "GET", "/pcsdk/core/v1/health-check"},
        {"SdkInit", "POST", "/pcsdk/core/v1/sdk-init"},
        {"SdkFini", "POST", "/pcsdk/core/v1/sdk-fini"}}},
  };
  for (const Want& w : wants) {
    // Guards the loop: with more methods than expected, methods[i] would read past the end of the
    // vector. It also reports a method that was added to a service but not to this list.
    ASSERT_EQ(w.service->method_count(), static_cast<int>(w.methods.size()));
    for (int i = 0; i < w.service->method_count(); ++i) {
      // Compares name, verb and path together, so a right path with a wrong verb fails as well.
      EXPECT_EQ(schema::HttpBindingOf(*w.service->method(i)), w.methods[i]);
    }
  }
}

// Every message of the services, field by field: name, number and type as
// the platform's server speaks them, and no field besides.
TEST(ClientApiMessages, FieldNumbersAndTypesAreTheServers) {
  // Pairs a full message name with its fields, written as name=number:type and separated by spaces
  // in declaration order. Numbers need not be consecutive: SdkInitResponse goes from 4 to 6 and
  // then to 8. Changing one breaks the binary encoding, so a mismatch here calls for a look at the
  // server's schema before the text is edited.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"apis.clientapi.apk.PredownloadRequest",
       "app_id=1:uint64 version_code=2:uint64 version_name=3:string"},
      {"apis.clientapi.apk.PredownloadResponse", "title=1:string list=2:repeated Predownload"},
      {"apis.clientapi.apk.DetailRequest",
       "id=1:uint64 sandbox=2:bool end_point=3:string apk_hash=4:string"},
      {"apis.clientapi.apk.DetailResponse",
       "apk_id=1:uint64 apk=2:Apk obbs=3:repeated Obb apk_patch=4:Patch"},
      {"apis.clientapi.apk.DetailWithUserRequest",
       "id=1:uint64 sandbox=2:bool end_point=3:string apk_hash=4:string auto_download=5:bool "
       "captcha_data=6:string lum_patch_version=7:string"},
      {"apis.clientapi.apk.DetailWithUserResponse",
       "apk_id=1:uint64 apk=2:Apk obbs=3:repeated Obb apk_patch=4:Patch "
       "emulator_install_param=5:EmulatorInstallParam"},
      {"apis.clientapi.apk.PatchesV2Request", "hashes=1:string"},
      {"apis.clientapi.apk.PatchesV2Response", "list=1:repeated Patch"},
      {"apis.clientapi.apk.PatchesV3Request", "hashes=1:repeated string app_ids=2:repeated uint64"},
      {"apis.clientapi.apk.PatchesV3Response", "list=1:repeated Patch"},
      {"apis.clientapi.appproduct.ListByMeRequest",
       "identifier=1:string from=2:uint32 limit=3:uint32"},
      {"apis.clientapi.appproduct.ListByMeResponse",
       "list=1:repeated Product total=2:uint32 prev_page=3:string next_page=4:string"},
      {"apis.clientapi.appproduct.Product",
       "id=1:uint64 type=2:string title=3:string price=4:double price_currency_code=5:string "
       "description=6:string is_bought=7:bool"},
      {"apis.clientapi.partner.CheckRequest",
       "client_id=1:string platform=2:string version=3:string package_name=4:string "
       "package_sign=5:string bundle_id=6:string"},
      {"apis.clientapi.partner.CheckResponse", "matched=1:bool"},
      {"apis.clientapi.pcgame.ProcessMappingRequest", "app_ids=1:repeated uint64"},
      {"apis.clientapi.pcgame.ProcessMappingResponse", "mappings=1:repeated ProcessMappingApp"},
      {"apis.clientapi.pcgame.ProcessMappingApp",
       "app_id=1:uint64 entries=2:repeated ProcessMappingAppEntry"},
      {"apis.clientapi.pcgame.ProcessMappingAppEntry",
       "process_name=1:string signer_name=2:string window_title=3:string"},
      {"apis.clientapi.pcgame.ShortcutMetadataRequest",
       "app_id=1:uint64 game_type=2:ShortcutMetadataGameType"},
      {"apis.clientapi.pcgame.ShortcutMetadataResponse", "shortcut=1:ShortcutMetadata"},
      {"apis.clientapi.pcgame.ShortcutMetadata", "name=1:string icon_url=2:string"},
      {"apis.clientapi.pcgame.LocalGameAssociationRecommendationsRequest",
       "provider=1:string provider_game_id=2:string game_name=3:string install_dir=4:string "
       "executable_path=5:string executable_name=6:string shortcut_name=7:string "
       "start_menu_name=8:string executable_signer=9:string limit=10:uint32"},
      {"apis.clientapi.pcgame.LocalGameAssociationRecommendationsResponse",
       "list=1:repeated ConsoleGameCard"},
      {"apis.clientapi.pcgame.BatchLocalGameAssociationRecommendationsRequest",
       "candidates=1:string"},
      {"apis.clientapi.pcgame.BatchLocalGameAssociationRecommendationsItem",
       "list=1:repeated ConsoleGameCard"},
      {"apis.clientapi.pcgame.BatchLocalGameAssociationRecommendationsResponse",
       "items=1:repeated BatchLocalGameAssociationRecommendationsItem"},
      {"apis.clientapi.pcgame.LocalGameAssociationRecommendationsV2Candidate",
       "provider=1:string provider_game_id=2:string game_name=3:string executable_path=4:string "
       "executable_name=5:string shortcut_name=6:string executable_signer=7:string"},
      {"apis.clientapi.pcgame.LocalGameAssociationRecommendationsV2Request", "candidates=1:string"},
      {"apis.clientapi.pcgame.LocalGameAssociationRecommendationsV2Item",
       "list=1:repeated ConsoleGameCard"},
      {"apis.clientapi.pcgame.LocalGameAssociationRecommendationsV2Response",
       "items=1:repeated LocalGameAssociationRecommendationsV2Item"},
      {"apis.clientapi.pcgame.EpicAppIdsRequest", "epic_namespaces=1:repeated string"},
      {"apis.clientapi.pcgame.EpicAppId", "epic_namespace=1:string app_id=2:uint64"},
      {"apis.clientapi.pcgame.EpicAppIdsResponse", "mappings=1:repeated EpicAppId"},
      {"apis.clientapi.pcgame.SteamAppIdsRequest", "steam_ids=1:repeated uint64"},
      {"apis.clientapi.pcgame.SteamAppId", "steam_id=1:uint64 app_id=2:uint64"},
      {"apis.clientapi.pcgame.SteamAppIdsResponse", "mappings=1:repeated SteamAppId"},
      {"apis.clientapi.pcpackage.DetailRequest", "id=1:uint64 current_package_id=2:uint64"},
      {"apis.clientapi.pcpackage.DetailResponse", "pc_package=1:PcPackage"},
      {"apis.clientapi.pcpackage.DetailV2Request", "id=1:uint64 current_package_id=2:uint64"},
      {"apis.clientapi.pcpackage.DetailV2Response", "pc_package=1:PcPackageV2"},
      {"apis.clientapi.pcpackage.DetailByVersionV2Request",
       "app_id=1:uint64 version=2:string current_package_id=3:uint64"},
      {"apis.clientapi.pcpackage.DetailByVersionV2Response", "pc_package=1:PcPackageV2"},
      {"apis.clientapi.pcpackage.DetailByAppV2Request", "app_id=1:uint64"},
      {"apis.clientapi.pcpackage.DetailByAppV2Response", "pc_package=1:PcPackageV2"},
      {"apis.clientapi.pcpackage.PatchesRequest", "package_id=1:repeated uint64"},
      {"apis.clientapi.pcpackage.PatchesResponse", "list=1:repeated PcPackagePatch"},
      {"apis.clientapi.pcsdk.core.SdkInitRequest",
       "client_id=1:string app_id=2:uint64 mode=3:string game_sess=4:GameSession"},
      {"apis.clientapi.pcsdk.core.GameSession", "id=1:string dvc_name=2:string"},
      // The game SDK service keeps its accepted clients until this time.
      {"apis.clientapi.pcsdk.core.SdkInitResponse",
       "client_id=1:string app_id=2:uint64 expired_at_timestamp=3:uint64 openid=4:string "
       "is_no_client=6:bool sdk_open_urls=8:SdkOpenUrls"},
      {"apis.clientapi.pcsdk.core.SdkOpenUrls", "achievement_my_list_url=1:PCSDKUrl"},
      {"apis.clientapi.pcsdk.core.PCSDKUrl", "uri=1:string"},
      {"apis.clientapi.pcsdk.core.SdkFiniRequest", "app_id=1:uint64 sess_id=2:string"},
      {"apis.clientapi.account.IdcardCertifyDataResponse",
       "certified=1:bool certify_url=2:string encrypted_data=3:string"},
      {"apis.clientapi.pcsdk.core.HealthCheckRequest", ""},
      {"apis.clientapi.pcsdk.core.HealthCheckResponse", ""},
      {"apis.clientapi.pcsdk.core.SdkFiniResponse", ""},
      {"apis.clientapi.account.IdcardCertifyDataRequest", ""},
  };
  // Writes a descriptor in the notation of the table. For PatchesV3Request it gives
  // "hashes=1:repeated string app_ids=2:repeated uint64".
  const auto fields = [](const pb::Descriptor& d) {
    std::string out;
    for (int i = 0; i < d.field_count(); ++i) {
      const pb::FieldDescriptor& f = *d.field(i);
      // Puts the space between fields and not after the last one; a message without fields gives
      // an empty text, as the table expects for HealthCheckRequest.
      if (!out.empty()) out += ' ';
      out +=
          f.name() + "=" + std::to_string(f.number()) + ":" + (f.is_repeated() ? "repeated " : "");
      // Both pointers are null for a scalar field, which then falls through to its protobuf type
      // name such as "uint64". Records and enums are given by short name without the package, so
      // the text does not tell apart two types of the same name in different packages.
      if (f.message_type() != nullptr) {
        out += f.message_type()->name();
      } else if (f.enum_type() != nullptr) {
        out += f.enum_type()->name();
      } else {
        out += f.type_name();
      }
      // Singular records always track presence, so they are excluded to avoid marking them all. A
      // scalar gets the mark when it is declared optional; no entry in the table has it, so adding
      // optional to a listed scalar field fails the test.
      if (f.has_presence() && f.message_type() == nullptr) out += " (optional)";
    }
    return out;
  };
  // One message of each file, so that the pool holds all seven.
  for (const pb::Descriptor* d :
       {apis::clientapi::apk::PredownloadRequest::descriptor(),
        apis::clientapi::appproduct::Product::descriptor(),
        apis::clientapi::partner::CheckRequest::descriptor(),
        apis::clientapi::pcgame::SteamAppId::descriptor(),
        apis::clientapi::pcpackage::PatchesRequest::descriptor(),
        apis::clientapi::pcsdk::core::PCSDKUrl::descriptor(),
        apis::clientapi::account::IdcardCertifyDataRequest::descriptor()}) {
    ASSERT_NE(d, nullptr);
  }
  // Counts the table's messages per schema file. The pool keeps one descriptor per file, so
  // messages of the same file share the pointer used as the key.
  std::map<const pb::FileDescriptor*, int> messages_per_file;
  for (const auto& [name, text] : want) {
    // The lookup goes by name at run time, so a renamed or removed message gives null and stops
    // the test with its name, where a direct use of the class would fail to compile.
    const pb::Descriptor* d = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(name);
    ASSERT_NE(d, nullptr) << name;
    EXPECT_EQ(fields(*d), text) << name;
    // A file seen for the first time starts from zero, because operator[] creates the entry.
    ++messages_per_file[d->file()];
  }
  // No message besides those.
  for (const auto& [file, count] : messages_per_file) {
    // message_type_count() covers the top-level messages of a file. If the partner file gained a
    // third message beside CheckRequest and CheckResponse, it would say 3 against a count of 2.
    // Listing a message twice in the table would upset the count as well.
    EXPECT_EQ(file->message_type_count(), count) << file->name();
  }
  // The loop above sees just the files that the table mentions. This catches a file whose entries
  // were all dropped, and a message that moved to a file of its own.
  EXPECT_EQ(messages_per_file.size(), 7u);
}

}  // namespace
}  // namespace lumora::server_api::client_api
