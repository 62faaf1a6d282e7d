// The typed client of the platform's client API: one process-wide client per
// service, whose methods each turn one request record into one call of the
// request pipeline (`server_api::CallMethod`) and give back the decoded answer
// record or an error.
//
// Each service's method table (name -> description with verb and path) is
// built once, on first use, from the HTTP rules of its schema
// (proto/apis/clientapi/...); no method has HTTP code of its own. The
// pipeline does the rest: the URL (SERVER_HOST + path), the request as query
// parameters for GET and as a signed form for POST, the client descriptor,
// the account binding that the context carries, the envelope, the server
// clock and the single resend after a clock refusal. Every method goes to the
// one API base URL with the main signing key.
//
// Results: the answer record, or an error, never both. Apart from a missing
// account credential (returned as the binding gives it) every error is a
// server API error whose method is the method's description. The caller's
// context bounds the call on top of the pipeline's own time-out.
//
// Special cases:
//   - PCPackage offers no Detail and Patches: they fail at once with
//     "method Detail not implemented" / "method Patches not implemented".
//   - Config offers TermsV3 only.
//   - PCSave's three calls keep their bodies out of the debug log;
//     UpdateMetadata sends exactly the form app_id, metadata (the files as a
//     JSON array, "[]" for none) and revision instead of the encoded record.
//
// Threads: the clients are stateless and the tables read-only after they are
// built, so any task may call any method at any time.
#pragma once

#include <string>
#include <string_view>

#include "core/context/context.h"
#include "core/errors/error.h"

namespace apis::clientapi {
namespace account {
class IdcardCertifyDataRequest;
class IdcardCertifyDataResponse;
}  // namespace account
namespace apk {
class PredownloadRequest;
class PredownloadResponse;
class DetailWithUserRequest;
class DetailWithUserResponse;
class PatchesV2Request;
class PatchesV2Response;
class PatchesV3Request;
class PatchesV3Response;
}  // namespace apk
namespace appproduct {
class ListByMeRequest;
class ListByMeResponse;
}  // namespace appproduct
namespace config {
class TermsV3Request;
class TermsV3Response;
}  // namespace config
namespace partner {
class CheckRequest;
class CheckResponse;
}  // namespace partner
namespace pcremotedownload {
class ListInstallOptionsRequest;
class ListInstallOptionsResponse;
class CreateTaskRequest;
class CreateTaskResponse;
class TaskDetailRequest;
class TaskDetailResponse;
class PollRequest;
class PollResponse;
class ReceiveTaskRequest;
class ReceiveTaskResponse;
class UpdateTaskRequest;
class UpdateTaskResponse;
}  // namespace pcremotedownload
namespace pcgame {
class ProcessMappingRequest;
class ProcessMappingResponse;
class ShortcutMetadataRequest;
class ShortcutMetadataResponse;
class LocalGameAssociationRecommendationsRequest;
class LocalGameAssociationRecommendationsResponse;
class BatchLocalGameAssociationRecommendationsRequest;
class BatchLocalGameAssociationRecommendationsResponse;
class LocalGameAssociationRecommendationsV2Request;
class LocalGameAssociationRecommendationsV2Response;
class EpicAppIdsRequest;
class EpicAppIdsResponse;
class SteamAppIdsRequest;
class SteamAppIdsResponse;
}  // namespace pcgame
namespace pcpackage {
class DetailV2Request;
class DetailV2Response;
class DetailByVersionV2Request;
class DetailByVersionV2Response;
class DetailByAppV2Request;
class DetailByAppV2Response;
class DetailRequest;
class DetailResponse;
class PatchesRequest;
class PatchesResponse;
}  // namespace pcpackage
namespace pcsave {
class GetMetadataRequest;
class GetMetadataResponse;
class GetUploadCfgRequest;
class GetUploadCfgResponse;
class UpdateMetadataRequest;
class UpdateMetadataResponse;
}  // namespace pcsave
namespace pcsdk::core {
class HealthCheckRequest;
class HealthCheckResponse;
class SdkInitRequest;
class SdkInitResponse;
class SdkFiniRequest;
class SdkFiniResponse;
}  // namespace pcsdk::core
}  // namespace apis::clientapi

namespace lumora::server_api::client_api {

namespace pb_account = ::apis::clientapi::account;
namespace pb_apk = ::apis::clientapi::apk;
namespace pb_appproduct = ::apis::clientapi::appproduct;
namespace pb_config = ::apis::clientapi::config;
namespace pb_partner = ::apis::clientapi::partner;
namespace pb_pcremotedownload = ::apis::clientapi::pcremotedownload;
namespace pb_pcgame = ::apis::clientapi::pcgame;
namespace pb_pcpackage = ::apis::clientapi::pcpackage;
namespace pb_pcsave = ::apis::clientapi::pcsave;
namespace pb_pcsdk_core = ::apis::clientapi::pcsdk::core;

// apis.clientapi.account.Account
class AccountClient {
 public:
  Result<pb_account::IdcardCertifyDataResponse> IdcardCertifyData(
      const Context& ctx, const pb_account::IdcardCertifyDataRequest& req) const;
};

// apis.clientapi.apk.Apk. Detail and DetailWithUser take the same records and
// differ in path and declared authentication only.
class ApkClient {
 public:
  Result<pb_apk::PredownloadResponse> Predownload(const Context& ctx,
                                                  const pb_apk::PredownloadRequest& req) const;
  Result<pb_apk::DetailWithUserResponse> Detail(const Context& ctx,
                                                const pb_apk::DetailWithUserRequest& req) const;
  Result<pb_apk::PatchesV2Response> PatchesV2(const Context& ctx,
                                              const pb_apk::PatchesV2Request& req) const;
  Result<pb_apk::PatchesV3Response> PatchesV3(const Context& ctx,
                                              const pb_apk::PatchesV3Request& req) const;
  Result<pb_apk::DetailWithUserResponse> DetailWithUser(
      const Context& ctx, const pb_apk::DetailWithUserRequest& req) const;
};

// apis.clientapi.appproduct.AppProduct
class AppProductClient {
 public:
  Result<pb_appproduct::ListByMeResponse> ListByMe(const Context& ctx,
                                                   const pb_appproduct::ListByMeRequest& req) const;
};

// apis.clientapi.config.Config (TermsV3 only).
class ConfigClient {
 public:
  Result<pb_config::TermsV3Response> TermsV3(const Context& ctx,
                                             const pb_config::TermsV3Request& req) const;
};

// apis.clientapi.partner.Partner
class PartnerClient {
 public:
  Result<pb_partner::CheckResponse> Check(const Context& ctx,
                                          const pb_partner::CheckRequest& req) const;
};

// apis.clientapi.pcremotedownload.PcRemoteDownload
class PcRemoteDownloadClient {
 public:
  Result<pb_pcremotedownload::ListInstallOptionsResponse> ListInstallOptions(
      const Context& ctx, const pb_pcremotedownload::ListInstallOptionsRequest& req) const;
  Result<pb_pcremotedownload::CreateTaskResponse> CreateTask(
      const Context& ctx, const pb_pcremotedownload::CreateTaskRequest& req) const;
  Result<pb_pcremotedownload::TaskDetailResponse> TaskDetail(
      const Context& ctx, const pb_pcremotedownload::TaskDetailRequest& req) const;
  Result<pb_pcremotedownload::PollResponse> Poll(const Context& ctx,
                                                 const pb_pcremotedownload::PollRequest& req) const;
  Result<pb_pcremotedownload::ReceiveTaskResponse> ReceiveTask(
      const Context& ctx, const pb_pcremotedownload::ReceiveTaskRequest& req) const;
  Result<pb_pcremotedownload::UpdateTaskResponse> UpdateTask(
      const Context& ctx, const pb_pcremotedownload::UpdateTaskRequest& req) const;
};

// apis.clientapi.pcgame.PcGame
class PcGameClient {
 public:
  Result<pb_pcgame::ProcessMappingResponse> ProcessMapping(
      const Context& ctx, const pb_pcgame::ProcessMappingRequest& req) const;
  Result<pb_pcgame::ShortcutMetadataResponse> ShortcutMetadata(
      const Context& ctx, const pb_pcgame::ShortcutMetadataRequest& req) const;
  Result<pb_pcgame::LocalGameAssociationRecommendationsResponse>
  LocalGameAssociationRecommendations(
      const Context& ctx, const pb_pcgame::LocalGameAssociationRecommendationsRequest& req) const;
  Result<pb_pcgame::BatchLocalGameAssociationRecommendationsResponse>
  BatchLocalGameAssociationRecommendations(
      const Context& ctx,
      const pb_pcgame::BatchLocalGameAssociationRecommendationsRequest& req) const;
  Result<pb_pcgame::LocalGameAssociationRecommendationsV2Response>
  LocalGameAssociationRecommendationsV2(
      const Context& ctx, const pb_pcgame::LocalGameAssociationRecommendationsV2Request& req) const;
  Result<pb_pcgame::EpicAppIdsResponse> EpicAppIds(const Context& ctx,
                                                   const pb_pcgame::EpicAppIdsRequest& req) const;
  Result<pb_pcgame::SteamAppIdsResponse> SteamAppIds(
      const Context& ctx, const pb_pcgame::SteamAppIdsRequest& req) const;
};

// apis.clientapi.pcpackage.PcPackage. The answers' pc_package may be absent:
// callers check has_pc_package().
class PcPackageClient {
 public:
  Result<pb_pcpackage::DetailV2Response> DetailV2(const Context& ctx,
                                                  const pb_pcpackage::DetailV2Request& req) const;
  Result<pb_pcpackage::DetailByVersionV2Response> DetailByVersionV2(
      const Context& ctx, const pb_pcpackage::DetailByVersionV2Request& req) const;
  Result<pb_pcpackage::DetailByAppV2Response> DetailByAppV2(
      const Context& ctx, const pb_pcpackage::DetailByAppV2Request& req) const;
  // Not offered: fail at once without a request.
  Result<pb_pcpackage::DetailResponse> Detail(const Context& ctx,
                                              const pb_pcpackage::DetailRequest& req) const;
  Result<pb_pcpackage::PatchesResponse> Patches(const Context& ctx,
                                                const pb_pcpackage::PatchesRequest& req) const;
};

// apis.clientapi.pcsave.PcSave. Bodies never reach the debug log.
class PcSaveClient {
 public:
  Result<pb_pcsave::GetMetadataResponse> GetMetadata(
      const Context& ctx, const pb_pcsave::GetMetadataRequest& req) const;
  Result<pb_pcsave::GetUploadCfgResponse> GetUploadCfg(
      const Context& ctx, const pb_pcsave::GetUploadCfgRequest& req) const;
  Result<pb_pcsave::UpdateMetadataResponse> UpdateMetadata(
      const Context& ctx, const pb_pcsave::UpdateMetadataRequest& req) const;
};

// apis.clientapi.pcsdk.core.Core
class PcSdkCoreClient {
 public:
  Result<pb_pcsdk_core::HealthCheckResponse> HealthCheck(
      const Context& ctx, const pb_pcsdk_core::HealthCheckRequest& req) const;
  Result<pb_pcsdk_core::SdkInitResponse> SdkInit(const Context& ctx,
                                                 const pb_pcsdk_core::SdkInitRequest& req) const;
  Result<pb_pcsdk_core::SdkFiniResponse> SdkFini(const Context& ctx,
                                                 const pb_pcsdk_core::SdkFiniRequest& req) const;
};

// The process-wide clients.
const AccountClient& Account();
const ApkClient& Apk();
const AppProductClient& AppProduct();
const ConfigClient& Config();
const PartnerClient& Partner();
const PcRemoteDownloadClient& PcRemoteDownload();
const PcGameClient& PCGame();
const PcPackageClient& PCPackage();
const PcSaveClient& PCSave();
const PcSdkCoreClient& PCSDKCore();

// The JSON text of the files of an UpdateMetadata call: an array of objects
// with "path", "hash", "size", "modified_at" and "uploaded_at"; "[]" for none.
Result<std::string> UpdateMetadataFilesJson(const pb_pcsave::UpdateMetadataRequest& req);

}  // namespace lumora::server_api::client_api
