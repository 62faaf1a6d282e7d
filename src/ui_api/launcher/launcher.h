// The Launcher service of the user-interface API (apis.lumpc.launcher.Launcher,
// routes "/launcher/..."): the small host-level operations of the user
// interface. Every handler is a thin adapter over one operation of another
// part of the back end, reached through `Deps`:
//
//   Shutdown                  runs the orderly stop (the Shutdown hook, cause
//                             "api shutdown") on the request's own thread and
//                             answers its empty record once the hook has
//                             returned; the process may end before the answer
//                             is written.
//   MD5                       the digest of `data` as 32 lower-case hex digits
//                             and as padded standard Base64.
//   HandleSecondInstance      lumpc_http::HandleSecondInstance.
//   UploadEvents              by sink: "apm" to the APM upload, "ab" to the
//                             A/B upload (their errors, such as a full queue,
//                             fail the call), anything else through
//                             the heartbeat resolution to the tracking upload.
//   BeginHeartbeat, BeginTrackingContext, SealTrackingContext
//                             telemetry's operation, its answer or error as is.
//   OpenFolder                hands the path to the system's opener
//                             (execx::ShellOpenPath) without waiting;
//                             "empty path" for an empty one.
//   LocalImage                platform/localimage Read.
//   PrepareLocalFileIcon      the local games' icon look-up; never fails.
//   ListDrives                platform/disks ListDrives.
//   SystemInfo                platform/systeminfo Get.
//   BringWindowToFront        always "window: not supported on this platform".
//   ComplianceOpenClientIds   the game SDK service's list; never fails.
//   RemoteConfig              the remote configuration's user-interface snapshot.
//   ProcessMemory             always {"items": []} on this platform.
//
// Nothing else about an OpenFolder path is examined: the caller is the user
// interface in the back end's own process, and a path that does not exist is
// the opener's to report.
//
// `NewService` builds the implementation object over `Deps`; `Install` mounts
// it on the user-interface server. Handlers run on any number of request
// threads at once; the service keeps no state.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context/context.h"
#include "core/errors/error.h"
#include "ui_api/http_service/http_service.h"
#include "ui_api/launcher/telemetry.h"

namespace lumora::ui_api::launcher {

// "window: not supported on this platform" (code 1).
inline const Error& ErrWindowNotSupported =
    errors::Sentinel("window: not supported on this platform");
// OpenFolder with an empty path (code 1).
inline const Error& ErrEmptyPath = errors::Sentinel("empty path");
// The Shutdown hook has not been installed (start-up installs it first).
inline const Error& ErrShutdownUnavailable = errors::Sentinel("shutdown is not available");

// The user-interface part of the remote configuration.
struct RemoteConfigSnapshot {
  std::string revision;
  std::int64_t updated_time = 0;
  std::vector<std::pair<std::string, std::string>> items;  // sorted by key
};

struct Deps {
  // The telemetry operations; null means StandInTelemetry().
  std::shared_ptr<Telemetry> telemetry;
  // The remote configuration's snapshot (reload: fetch first); unset answers
  // "remote config is not available".
  std::function<Result<RemoteConfigSnapshot>(const Context& ctx, bool reload)> remote_config;
  // The icon of a picked file, or ""; unset means StandInPrepareLocalFileIcon.
  std::function<std::string(std::string_view source_path)> prepare_local_file_icon;
  // The sorted distinct client ids under compliance control; unset means
  // StandInComplianceOpenClientIds.
  std::function<std::vector<std::string>()> compliance_open_client_ids;
  // Hands a non-empty path to the system's opener without waiting; unset
  // means execx::ShellOpenPath.
  std::function<Error(const std::string& path)> open_folder;
};

std::shared_ptr<http_service::Service> NewService(Deps deps);

// SetServiceImpl of the user-interface server with NewService(deps).
Error Install(Deps deps);

// The MD5 digest of `data`: 32 lower-case hex digits, and 24 characters of
// padded standard Base64.
std::string MD5Hex(std::string_view data);
std::string MD5Base64(std::string_view data);

}  // namespace lumora::ui_api::launcher
