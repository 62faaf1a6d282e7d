/*
 * Turns typed calls on the client classes into calls of the shared request pipeline. Each
 * forwarding method hands a service number, a method name and its request to the Call template,
 * which picks the service's method table and passes everything to CallMethod. The tables are built
 * together on the first such call, from the protobuf descriptors compiled into the program, and
 * are only read afterwards. The save client first adds settings to the context, while two package
 * methods return an error without reaching the pipeline. Method names are plain strings, so a
 * misspelt one is not caught by the compiler.
 */
#include "server_api/client_api/client_api.h"

#include <google/protobuf/descriptor.h>

#include <string>
#include <utility>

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
#include "core/logging/logging.h"
#include "schema/codec.h"
#include "schema/service_desc.h"
#include "server_api/server_api/pipeline.h"

namespace lumora::server_api::client_api {
namespace {

namespace pb = google::protobuf;

// The services in the order their tables are filled.
enum Service {
  // The values count up from 0 and serve as indexes into the vector in Table, so kAccount is 0 and
  // kConfig is 3. A new service goes before kServiceCount and needs its own case in Descriptor.
  kAccount,
  kApk,
  kAppProduct,
  kConfig,
  kPartner,
  kPcRemoteDownload,
  kPcGame,
  kPcPackage,
  kPcSave,
  kPcSdkCore,
  // Not a service: it equals the number of entries above, now 10, and bounds the loop that builds
  // the tables.
  kServiceCount,
};

// Finds a service through the file descriptor of a message from the same schema file; which
// message is used makes no difference. FindServiceByName takes the short name without the package
// and gives null when the file has no such service, which Table treats as fatal.
const pb::ServiceDescriptor* Descriptor(Service s) {
  switch (s) {
    case kAccount:
      return pb_account::IdcardCertifyDataRequest::descriptor()->file()->FindServiceByName(
          "Account");
    case kApk: return pb_apk::DetailWithUserRequest::descriptor()->file()->FindServiceByName("Apk");
    case kAppProduct:
      return pb_appproduct::ListByMeRequest::descriptor()->file()->FindServiceByName("AppProduct");
    case kConfig:
      return pb_config::TermsV3Request::descriptor()->file()->FindServiceByName("Config");
    case kPartner:
      return pb_partner::CheckRequest::descriptor()->file()->FindServiceByName("Partner");
    case kPcRemoteDownload:
      return pb_pcremotedownload::TaskDetailRequest::descriptor()->file()->FindServiceByName(
          "PcRemoteDownload");
    case kPcGame:
      return pb_pcgame::ProcessMappingRequest::descriptor()->file()->FindServiceByName("PcGame");
    case kPcPackage:
      return pb_pcpackage::DetailV2Request::descriptor()->file()->FindServiceByName("PcPackage");
    case kPcSave:
      return pb_pcsave::GetMetadataRequest::descriptor()->file()->FindServiceByName("PcSave");
    // The schema calls this service just "Core"; the package name is what sets it apart, so the
    // string differs from the enumerator.
    case kPcSdkCore:
      return pb_pcsdk_core::SdkInitRequest::descriptor()->file()->FindServiceByName("Core");
    // Listed so that the switch names every enumerator and a compiler that checks switches can
    // point out a newly added one. It falls through to the null return.
    case kServiceCount: break;
  }
  return nullptr;
}

// The ten method tables, built once from the schemas' HTTP rules. A schema
// whose rules do not read is a build fault: it ends the process at once.
const MethodTable& Table(Service s) {
  // A function-local static is initialised once, even when several threads arrive together: the
  // others wait until the tables are ready. The vector lives on the heap and is never deleted, so
  // references to its elements stay valid while the process exits.
  static const std::vector<MethodTable>* tables = [] {
    auto* out = new std::vector<MethodTable>();
    // Tables are appended in enumerator order, which is what makes the index lookup below correct:
    // kConfig is 3 and its table is the fourth one pushed. Skipping a service here would shift all
    // later ones.
    for (int i = 0; i < kServiceCount; ++i) {
      const pb::ServiceDescriptor* service = Descriptor(static_cast<Service>(i));
      // The code after this relies on Fatalf not returning, since the next statement dereferences
      // the pointer. All services are checked on the first use of any one, so a broken schema
      // shows up whichever client is called first.
      if (!service) logging::Named("client_api").Fatalf("client API service {} is missing", i);
      Result<schema::ServiceDesc> desc = schema::DescFromProto(*service);
      if (!desc) {
        logging::Named("client_api")
            .WithError(desc.error())
            .Fatalf("client API service {} has no usable HTTP rules", service->full_name());
      }
      out->push_back(MethodTableOf(*desc));
    }
    return out;
  }();
  // There is no range check, so `s` must be a real service and not kServiceCount.
  return (*tables)[s];
}

// Resp is named by the caller and Req is deduced. Nothing here ties either type to `name`, so each
// method below must pair the records with the method name as its schema does.
template <class Resp, class Req>
Result<Resp> Call(Service s, std::string_view name, const Context& ctx, const Req& req) {
  Resp resp;
  // On an error the local answer is dropped with whatever was decoded into it, so callers get
  // either a full result or the error.
  if (Error err = CallMethod(Table(s), name, ctx, &req, &resp)) return Fail(err);
  return resp;
}

}  // namespace

Result<pb_account::IdcardCertifyDataResponse> AccountClient::IdcardCertifyData(
    const Context& ctx, const pb_account::IdcardCertifyDataRequest& req) const {
  return Call<pb_account::IdcardCertifyDataResponse>(kAccount, "IdcardCertifyData", ctx, req);
}

Result<pb_apk::PredownloadResponse> ApkClient::Predownload(
    const Context& ctx, const pb_apk::PredownloadRequest& req) const {
  return Call<pb_apk::PredownloadResponse>(kApk, "Predownload", ctx, req);
}
Result<pb_apk::DetailWithUserResponse> ApkClient::Detail(
    const Context& ctx, const pb_apk::DetailWithUserRequest& req) const {
  // Only the name string separates this call from DetailWithUser. Both use the same record types,
  // so mixing up the two names would still compile.
  return Call<pb_apk::DetailWithUserResponse>(kApk, "Detail", ctx, req);
}
Result<pb_apk::PatchesV2Response> ApkClient::PatchesV2(const Context& ctx,
                                                       const pb_apk::PatchesV2Request& req) const {
  return Call<pb_apk::PatchesV2Response>(kApk, "PatchesV2", ctx, req);
}
Result<pb_apk::PatchesV3Response> ApkClient::PatchesV3(const Context& ctx,
                                                       const pb_apk::PatchesV3Request& req) const {
  // V2 and V3 have separate records, and the name must be changed along with them: the V3 types
  // with the V2 name would compile too.
  return Call<pb_apk::PatchesV3Response>(kApk, "PatchesV3", ctx, req);
}
Result<pb_apk::DetailWithUserResponse> ApkClient::DetailWithUser(
    const Context& ctx, const pb_apk::DetailWithUserRequest& req) const {
  return Call<pb_apk::DetailWithUserResponse>(kApk, "DetailWithUser", ctx, req);
}

Result<pb_appproduct::ListByMeResponse> AppProductClient::ListByMe(
    const Context& ctx, const pb_appproduct::ListByMeRequest& req) const {
  return Call<pb_appproduct::ListByMeResponse>(kAppProduct, "ListByMe", ctx, req);
}

Result<pb_config::TermsV3Response> ConfigClient::TermsV3(
    const Context& ctx, const pb_config::TermsV3Request& req) const {
  return Call<pb_config::TermsV3Response>(kConfig, "TermsV3", ctx, req);
}

Result<pb_partner::CheckResponse> PartnerClient::Check(const Context& ctx,
                                                       const pb_partner::CheckRequest& req) const {
  return Call<pb_partner::CheckResponse>(kPartner, "Check", ctx, req);
}

Result<pb_pcremotedownload::ListInstallOptionsResponse> PcRemoteDownloadClient::ListInstallOptions(
    const Context& ctx, const pb_pcremotedownload::ListInstallOptionsRequest& req) const {
  return Call<pb_pcremotedownload::ListInstallOptionsResponse>(kPcRemoteDownload,
                                                               "ListInstallOptions", ctx, req);
}
Result<pb_pcremotedownload::CreateTaskResponse> PcRemoteDownloadClient::CreateTask(
    const Context& ctx, const pb_pcremotedownload::CreateTaskRequest& req) const {
  return Call<pb_pcremotedownload::CreateTaskResponse>(kPcRemoteDownload, "CreateTask", ctx, req);
}
Result<pb_pcremotedownload::TaskDetailResponse> PcRemoteDownloadClient::TaskDetail(
    const Context& ctx, const pb_pcremotedownload::TaskDetailRequest& req) const {
  return Call<pb_pcremotedownload::TaskDetailResponse>(kPcRemoteDownload, "TaskDetail", ctx, req);
}
// Makes a single call and returns its answer. There is no loop or delay here, so repeating it is
// up to the caller.
Result<pb_pcremotedownload::PollResponse> PcRemoteDownloadClient::Poll(
    const Context& ctx, const pb_pcremotedownload::PollRequest& req) const {
  return Call<pb_pcremotedownload::PollResponse>(kPcRemoteDownload, "Poll", ctx, req);
}
Result<pb_pcremotedownload::ReceiveTaskResponse> PcRemoteDownloadClient::ReceiveTask(
    const Context& ctx, const pb_pcremotedownload::ReceiveTaskRequest& req) const {
  return Call<pb_pcremotedownload::ReceiveTaskResponse>(kPcRemoteDownload, "ReceiveTask", ctx, req);
}
Result<pb_pcremotedownload::UpdateTaskResponse> PcRemoteDownloadClient::UpdateTask(
    const Context& ctx, const pb_pcremotedownload::UpdateTaskRequest& req) const {
  return Call<pb_pcremotedownload::UpdateTaskResponse>(kPcRemoteDownload, "UpdateTask", ctx, req);
}

Result<pb_pcgame::ProcessMappingResponse> PcGameClient::ProcessMapping(
    const Context& ctx, const pb_pcgame::ProcessMappingRequest& req) const {
  return Call<pb_pcgame::ProcessMappingResponse>(kPcGame, "ProcessMapping", ctx, req);
}
Result<pb_pcgame::ShortcutMetadataResponse> PcGameClient::ShortcutMetadata(
    const Context& ctx, const pb_pcgame::ShortcutMetadataRequest& req) const {
  return Call<pb_pcgame::ShortcutMetadataResponse>(kPcGame, "ShortcutMetadata", ctx, req);
}
// The single, batch and V2 forms are three separate schema methods with their own records; none of
// them is built on another.
Result<pb_pcgame::LocalGameAssociationRecommendationsResponse>
PcGameClient::LocalGameAssociationRecommendations(
    const Context& ctx, const pb_pcgame::LocalGameAssociationRecommendationsRequest& req) const {
  return Call<pb_pcgame::LocalGameAssociationRecommendationsResponse>(
      kPcGame, "LocalGameAssociationRecommendations", ctx, req);
}
// The whole batch goes out as one call; it is not split here, however many entries the request
// holds.
Result<pb_pcgame::BatchLocalGameAssociationRecommendationsResponse>
PcGameClient::BatchLocalGameAssociationRecommendations(
    const Context& ctx,
    const pb_pcgame::BatchLocalGameAssociationRecommendationsRequest& req) const {
  return Call<pb_pcgame::BatchLocalGameAssociationRecommendationsResponse>(
      kPcGame, "BatchLocalGameAssociationRecommendations", ctx, req);
}
Result<pb_pcgame::LocalGameAssociationRecommendationsV2Response>
PcGameClient::LocalGameAssociationRecommendationsV2(
    const Context& ctx, const pb_pcgame::LocalGameAssociationRecommendationsV2Request& req) const {
  return Call<pb_pcgame::LocalGameAssociationRecommendationsV2Response>(
      kPcGame, "LocalGameAssociationRecommendationsV2", ctx, req);
}
Result<pb_pcgame::EpicAppIdsResponse> PcGameClient::EpicAppIds(
    const Context& ctx, const pb_pcgame::EpicAppIdsRequest& req) const {
  return Call<pb_pcgame::EpicAppIdsResponse>(kPcGame, "EpicAppIds", ctx, req);
}
Result<pb_pcgame::SteamAppIdsResponse> PcGameClient::SteamAppIds(
    const Context& ctx, const pb_pcgame::SteamAppIdsRequest& req) const {
  return Call<pb_pcgame::SteamAppIdsResponse>(kPcGame, "SteamAppIds", ctx, req);
}

Result<pb_pcpackage::DetailV2Response> PcPackageClient::DetailV2(
    const Context& ctx, const pb_pcpackage::DetailV2Request& req) const {
  return Call<pb_pcpackage::DetailV2Response>(kPcPackage, "DetailV2", ctx, req);
}
Result<pb_pcpackage::DetailByVersionV2Response> PcPackageClient::DetailByVersionV2(
    const Context& ctx, const pb_pcpackage::DetailByVersionV2Request& req) const {
  return Call<pb_pcpackage::DetailByVersionV2Response>(kPcPackage, "DetailByVersionV2", ctx, req);
}
Result<pb_pcpackage::DetailByAppV2Response> PcPackageClient::DetailByAppV2(
    const Context& ctx, const pb_pcpackage::DetailByAppV2Request& req) const {
  return Call<pb_pcpackage::DetailByAppV2Response>(kPcPackage, "DetailByAppV2", ctx, req);
}
// The parameters are unnamed because they are not used: the outcome is the same for any request,
// and even for a context that has already ended.
Result<pb_pcpackage::DetailResponse> PcPackageClient::Detail(
    const Context&, const pb_pcpackage::DetailRequest&) const {
  return Fail(schema::NotImplemented("Detail"));
}
Result<pb_pcpackage::PatchesResponse> PcPackageClient::Patches(
    const Context&, const pb_pcpackage::PatchesRequest&) const {
  // As with Detail, the error is made here and no method table is consulted.
  return Fail(schema::NotImplemented("Patches"));
}

Result<pb_pcsave::GetMetadataResponse> PcSaveClient::GetMetadata(
    const Context& ctx, const pb_pcsave::GetMetadataRequest& req) const {
  // The mark goes on a derived context that lasts for this call only. The caller's `ctx` is
  // unchanged, so other calls made with it are logged as before.
  return Call<pb_pcsave::GetMetadataResponse>(kPcSave, "GetMetadata", WithSensitiveBody(ctx), req);
}
Result<pb_pcsave::GetUploadCfgResponse> PcSaveClient::GetUploadCfg(
    const Context& ctx, const pb_pcsave::GetUploadCfgRequest& req) const {
  // The mark is not a property of the client, so each method whose body must stay out of the log
  // has to add it itself; a new method here needs it as well.
  return Call<pb_pcsave::GetUploadCfgResponse>(kPcSave, "GetUploadCfg", WithSensitiveBody(ctx),
                                               req);
}

Result<std::string> UpdateMetadataFilesJson(const pb_pcsave::UpdateMetadataRequest& req) {
  // Each element is the codec's JSON of the record, whose fields are all
  // written in declaration order.
  std::string out = "[";
  // Builds the array by hand around the encoded records. For two files A and B the text grows from
  // "[" to "[A", "[A,B" and finally "[A,B]"; with no files the loop is skipped.
  for (int i = 0; i < req.metadata_size(); ++i) {
    // The first record that cannot be encoded ends the function with its error, and the partial
    // text is discarded.
    ASSIGN_OR_RETURN(std::string one, schema::EncodeJson(req.metadata(i)));
    // The comma goes before each element but the first, so none trails at the end.
    if (i > 0) out += ',';
    out += one;
  }
  out += ']';
  return out;
}

Result<pb_pcsave::UpdateMetadataResponse> PcSaveClient::UpdateMetadata(
    const Context& ctx, const pb_pcsave::UpdateMetadataRequest& req) const {
  // Encoded before anything else, so a failure here returns without a call being made.
  ASSIGN_OR_RETURN(std::string files, UpdateMetadataFilesJson(req));
  http::Values form;
  // Each form field holds a list of values, here with exactly one. Numbers are sent as decimal
  // text: an app id of 42 becomes "42".
  form["app_id"] = {std::to_string(req.app_id())};
  form["revision"] = {std::to_string(req.revision())};
  // Moves the text out instead of copying a possibly long list, so `files` must not be used after
  // this line.
  form["metadata"] = {std::move(files)};
  // Both settings are stacked on one derived context: first the form to send, then the mark that
  // keeps the body out of the log.
  Context call = WithSensitiveBody(WithFormBody(ctx, form));
  // Passes `call`, not `ctx`: with `ctx` the prepared form and the mark would both be lost. The
  // record still goes along as the request argument, as in the other methods.
  return Call<pb_pcsave::UpdateMetadataResponse>(kPcSave, "UpdateMetadata", call, req);
}

Result<pb_pcsdk_core::HealthCheckResponse> PcSdkCoreClient::HealthCheck(
    const Context& ctx, const pb_pcsdk_core::HealthCheckRequest& req) const {
  return Call<pb_pcsdk_core::HealthCheckResponse>(kPcSdkCore, "HealthCheck", ctx, req);
}
Result<pb_pcsdk_core::SdkInitResponse> PcSdkCoreClient::SdkInit(
    const Context& ctx, const pb_pcsdk_core::SdkInitRequest& req) const {
  return Call<pb_pcsdk_core::SdkInitResponse>(kPcSdkCore, "SdkInit", ctx, req);
}
// The client has no fields, so nothing here links this call to an earlier SdkInit; whatever
// connects them must be in the request or the context.
Result<pb_pcsdk_core::SdkFiniResponse> PcSdkCoreClient::SdkFini(
    const Context& ctx, const pb_pcsdk_core::SdkFiniRequest& req) const {
  return Call<pb_pcsdk_core::SdkFiniResponse>(kPcSdkCore, "SdkFini", ctx, req);
}

const AccountClient& Account() {
  // Never destroyed: tasks may still use it while the process exits.
  static const AccountClient& c = *new AccountClient();
  return c;
}
// Like Account(), this and the accessors below create their client on the first call and never
// delete it, so a returned reference stays valid until the process ends.
const ApkClient& Apk() {
  // The language makes this initialisation thread-safe, and the methods are const on an object
  // without fields, so callers need no lock.
  static const ApkClient& c = *new ApkClient();
  return c;
}
const AppProductClient& AppProduct() {
  static const AppProductClient& c = *new AppProductClient();
  return c;
}
const ConfigClient& Config() {
  static const ConfigClient& c = *new ConfigClient();
  return c;
}
const PartnerClient& Partner() {
  static const PartnerClient& c = *new PartnerClient();
  return c;
}
const PcRemoteDownloadClient& PcRemoteDownload() {
  static const PcRemoteDownloadClient& c = *new PcRemoteDownloadClient();
  return c;
}
const PcGameClient& PCGame() {
  static const PcGameClient& c = *new PcGameClient();
  return c;
}
const PcPackageClient& PCPackage() {
  static const PcPackageClient& c = *new PcPackageClient();
  return c;
}
const PcSaveClient& PCSave() {
  static const PcSaveClient& c = *new PcSaveClient();
  return c;
}
const PcSdkCoreClient& PCSDKCore() {
  static const PcSdkCoreClient& c = *new PcSdkCoreClient();
  return c;
}

}  // namespace lumora::server_api::client_api
