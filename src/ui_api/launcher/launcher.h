// The Launcher service of the user-interface API (apis.lumpc.launcher.Launcher,
// routes "/launcher/..."): the small host-level operations of the user
// interface. Every handler is a thin adapter over one operation of another
// part of the back end, reached through `Deps`:
//
//   Shutdown                  answers its empty record first, then asks for the
//                             orderly stop (the Shutdown hook, cause "api
//                             shutdown") on a task of its own. The stop waits
//                             for this server's requests in flight, so the
//                             answer is written before the server closes and
//                             the process ends.
//   MD5                       the digest of `data` as 32 lower-case hex digits
//                             and as padded standard Base64.
//   HandleSecondInstance      lumpc_http::HandleSecondInstance.
//   UploadEvents              by sink: "apm" to the APM upload, "ab" to the
//                             A/B upload (their errors, such as a full queue,
//                             fail the call), anything else through
//                             the heartbeat resolution to the tracking upload.
//   BeginHeartbeat, BeginTrackingContext, SealTrackingContext
//                             telemetry's operation, its answer or error as is.
//   OpenFolder                opens an existing folder with the system opener
//                             (see `CheckFolder`); "empty path" for an empty one.
//   LocalImage                platform/localimage Read.
//   PrepareLocalFileIcon      the local games' icon look-up; never fails.
//   ListDrives                platform/disks ListDrives.
//   SystemInfo                platform/systeminfo Get.
//   BringWindowToFront        always "window: not supported on this platform".
//   ComplianceOpenClientIds   the game SDK service's list; never fails.
//   RemoteConfig              the remote configuration's user-interface snapshot.
//   ProcessMemory             always {"items": []} on this platform.
//
// Opening a folder hands the system opener a path it would also launch
// applications, installers and links with, so only an existing absolute
// directory that is not an application bundle goes to it (`CheckFolder`); a
// path that does not exist is refused instead of being passed on.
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
  // Hands a checked folder to the system opener without waiting; unset means
  // OpenWithSystemOpener.
  std::function<Error(const std::string& folder)> open_folder;
};

std::shared_ptr<http_service::Service> NewService(Deps deps);

// SetServiceImpl of the user-interface server with NewService(deps).
Error Install(Deps deps);

// The MD5 digest of `data`: 32 lower-case hex digits, and 24 characters of
// padded standard Base64.
std::string MD5Hex(std::string_view data);
std::string MD5Base64(std::string_view data);

// The folder that OpenFolder may hand to the system opener: `path` must be
// absolute (so neither a link such as "https://..." or "file://..." nor an
// option such as "-a"), name an existing directory once every symbolic link is
// resolved, and not be an application or other bundle (a name ending in
// ".app", any case, or a directory holding "Contents/Info.plist"). Returns the
// resolved path. Errors: ErrEmptyPath; "invalid arguments: folder path is not
// absolute", "...: not a folder", "...: folder is an application" (code 5); a
// missing path is the system's error (a PathError, ENOENT).
Result<std::string> CheckFolder(std::string_view path);

// Starts the system opener (platform/bundle's, by its absolute path) with
// `folder` as its only argument and does not wait for it; the error of
// starting it.
Error OpenWithSystemOpener(const std::string& folder);

namespace internal {
// A stop task that the Shutdown route started is still running (tests wait
// for it to end before the next stop).
bool ShutdownTaskRunning();
}  // namespace internal

}  // namespace lumora::ui_api::launcher
