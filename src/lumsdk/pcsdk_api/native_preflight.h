// A developer diagnostic of the game SDK: which destinations the SDK server
// API would hand a game's native SDK for cloud saves and online battles,
// without using them. Its caller is the debug console's native preflight.
//
// `ObserveNativeDestinations(ctx, client_id, kind)`:
//   gate: a non-empty client id, a region "cn" staging build of product lumpc,
//   and setting PCSDK_HOST equal byte for byte to the staging SDK origin (the
//   cn staging default of that setting); otherwise "RND_FIXED_ORIGIN_REQUIRED"
//   and no record. Then by kind:
//   "cloud-upload"   GET /cloud-save/v1/get-upload-cfg for providers 0, 1, 2
//                    (client_id, supported_providers, save_size 1); each answer
//                    needs an op_token and an oss_cfg of that provider with its
//                    temporary keys ak, sk and token, else
//                    "RND_UPLOAD_CONFIG_INCOMPLETE"; only the five public fields
//                    are kept;
//   "cloud-metadata" GET /cloud-save/v1/get-saves (client_id); more than 200
//                    saves "RND_CLOUD_METADATA_BUDGET_EXCEEDED" before any is
//                    kept; each save's save_path and cover_path must pass
//                    `NativeUnsignedPath`;
//   "online"         POST /online-battle/v1/issue-token (client_id, body {});
//                    a url and a token are needed ("RND_WSS_CONFIG_INCOMPLETE"),
//                    only the url is kept;
//   other kinds      "RND_PREFLIGHT_KIND_INVALID" and no record.
// Once a kind is accepted the record comes back also with an error, holding
// what was gathered and the count of requests started.
//
// Each request (its own road, not SendRequest's): the origin must still be
// the staging one and no HTTP mock may be registered
// ("RND_REAL_FIXED_API_REQUIRED"); the account bound to `ctx` (else the active
// one) is captured, its X-UA and MAC authorisation set (no authorisation:
// "RND_PREFLIGHT_REAL_CREDENTIAL_REQUIRED"), the request signed, and sent
// through the process-wide client without following redirects. Only a 200
// with a body of at most 65,536 bytes holding {"success":true,"data":...}
// whose data fits the expected answer counts; the codes of the other
// failures are those of the table in the .cc.
//
// The temporary storage keys and the online token are checked for presence
// and dropped: they are never in the record, and nothing of the answers is
// logged here. Every failure is an error whose text is its code.
//
// Nothing is kept between runs. Threads: any; a run shares only the
// process-wide client and the settings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context/context.h"
#include "core/errors/error.h"

namespace lumora::lumsdk::pcsdk_api {

struct NativeUploadDestination {
  std::uint32_t Provider = 0;
  std::string Endpoint;
  std::string Region;
  std::string Bucket;
  std::string UploadPath;
  friend bool operator==(const NativeUploadDestination&, const NativeUploadDestination&) = default;
};

struct NativeDownloadDestination {
  std::string UUID;
  std::string FileID;
  std::string Host;
  std::string SavePath;
  std::string CoverPath;
  std::uint32_t URLExpiryTime = 0;
  friend bool operator==(const NativeDownloadDestination&,
                         const NativeDownloadDestination&) = default;
};

struct NativeDestinations {
  int RequestsStarted = 0;
  std::vector<NativeUploadDestination> Uploads;
  std::vector<NativeDownloadDestination> Downloads;
  std::string WSSURL;
};

struct NativeObservation {
  // Absent when the gate refused or the kind is unknown.
  std::optional<NativeDestinations> record;
  Error err;
};

NativeObservation ObserveNativeDestinations(const Context& ctx, const std::string& client_id,
                                            const std::string& kind);

// The record's JSON form: "requests_started", and "uploads", "downloads" and
// "wss_url" when not empty.
std::string EncodeNativeDestinations(const NativeDestinations& record);

// A plain absolute path: "" stays ""; otherwise a URL reference without
// scheme, host, user information or fragment whose path begins with "/" and
// is escaped exactly as its decoded form would be. Gives the decoded path
// (a query is dropped), else "RND_CLOUD_DOWNLOAD_PATH_INVALID".
Result<std::string> NativeUnsignedPath(std::string_view text);

namespace testing {
// Makes the staging SDK origin `origin` until destroyed (tests point it at a
// stand-in and set PCSDK_HOST to the same).
class ScopedStagingOrigin {
 public:
  explicit ScopedStagingOrigin(std::string origin);
  ~ScopedStagingOrigin();
  ScopedStagingOrigin(const ScopedStagingOrigin&) = delete;
  ScopedStagingOrigin& operator=(const ScopedStagingOrigin&) = delete;
};
}  // namespace testing

}  // namespace lumora::lumsdk::pcsdk_api
