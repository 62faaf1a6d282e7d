// The receiving end of remote downloads: tasks kept by the platform's server
// that ask one computer (by its device id) to download a game.
//
// The user interface hands over pushed commands (`HandlePushCommand`, served
// as "/remote-download/handle-push-command" of the user-interface API once
// `Install` has run). Every command is checked and reported to telemetry (the
// performance event "pcRemoteDownloadCommand") and passed to the
// remote-download worker. No worker runs on this platform, so every command is
// answered as not accepted: a task id 0 fails with ErrMissingTaskID, any other
// with ErrWorkerUnavailable. `Status` is then an empty snapshot, and tasks
// created from this client (`RecordInitiatedTask`) are not followed.
//
// Logger "service.pc_remote_download". Any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context/context.h"
#include "core/errors/error.h"

namespace apis::model {
class PcRemoteDownloadTask;
}  // namespace apis::model

namespace lumora::self_update::pc_remote_download {

inline const Error& ErrWorkerUnavailable =
    errors::Sentinel("remote download worker is unavailable");
inline const Error& ErrMissingTaskID =
    errors::Sentinel("remote download command is missing task id");

// "new_task" for 1, else "unsupported:<n>".
std::string CommandName(std::int32_t command);

// Whether the worker took the command; on this platform always one of the
// two errors above, reported before it is returned.
Result<bool> HandlePushCommand(const Context& ctx, std::uint64_t task_id,
                               std::string_view target_device_id, std::int32_t command);

struct DeviceReport {
  std::string pc_name;
  std::vector<std::string> drives, steam_drives, platforms;  // JSON of each entry
};
struct Device {
  std::string pc_name, fingerprint, reported_fingerprint;
  bool registered = false, report_required = false;
  std::int64_t snapshot_at_unix_ms = 0, last_refresh_attempt_at_unix_ms = 0;
  std::string last_refresh_error;
  std::int64_t last_sent_at_unix_ms = 0;
  bool last_sent_succeeded = false;
  std::string last_sent_error;
  DeviceReport last_sent_report;
  DeviceReport last_sent_request_device;
  std::vector<std::string> drives, steam_drives, platforms;
};
struct Poll {
  std::int64_t last_attempt_at_unix_ms = 0, last_success_at_unix_ms = 0,
               last_response_at_unix_ms = 0;
  std::string last_error;
  bool sent_device = false, last_request_was_full = false;
  std::vector<std::string> pending_task_ids;
  std::uint32_t next_poll_after_sec = 0;
};
struct Status {
  bool available = false;
  std::int64_t started_at_unix_ms = 0;
  bool authenticated = false;
  Device device;
  Poll poll;
  std::vector<std::string> tasks;   // JSON of each task
  std::vector<std::string> events;  // JSON of each event
  std::int64_t refreshed_at_unix_ms = 0;
};
Status GetStatus();
// The snapshot as the debug console shows it: keys in member order, lists of
// "device" and "poll" without entries as null, "tasks" and "events" as [].
std::string StatusJSON(const Status& status);

// Hands a task created from this client to the worker; null is ignored.
void RecordInitiatedTask(const apis::model::PcRemoteDownloadTask* task);

// Installs the "RemoteDownload" service of the user-interface API.
Error Install();

namespace testing {
// Replaces the local device id's source (the setting DEVICE_UUID); null
// restores it.
void SetLocalDeviceID(std::function<std::string()> fn);
}  // namespace testing

}  // namespace lumora::self_update::pc_remote_download
