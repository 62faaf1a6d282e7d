/*
 * Checks commands pushed to this computer, reports them to telemetry, and renders a status
 * snapshot as JSON. A request enters through the handler that Install registers, which unpacks it
 * for HandlePushCommand; that function calls ReportCommand before it returns an error. GetStatus
 * and StatusJSON form a separate path, one making the snapshot and the other printing it. Two
 * independent locks guard the worker pointer and the source of the local device id, and neither is
 * held while an event is sent.
 */
#include "self_update/pc_remote_download/pc_remote_download.h"
#include "core/textx/textx.h"

#include <chrono>
#include <mutex>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "apis/lumpc/remote_download/remote_download.pb.h"
#include "core/logging/logging.h"
#include "settings/settings/settings.h"
#include "track/track/track.h"
#include "ui_api/lumpc_http/lumpc_http.h"

namespace lumora::self_update::pc_remote_download {
namespace {

namespace pb = ::apis::lumpc::remote_download;
using ojson = nlohmann::ordered_json;

// The remote-download worker. None runs on this platform, so the reference
// stays empty; every operation reads it shared.
struct Worker {};
std::shared_mutex g_worker_mu;
Worker* g_running_worker = nullptr;  // guarded by g_worker_mu

std::mutex g_device_mu;
// Allocated on first use and never destroyed, so it stays usable while other statics are torn down
// at exit. The result is a reference, so the caller must hold the lock for as long as it touches
// it.
std::function<std::string()>& DeviceFn() {  // guarded by g_device_mu
  static auto* fn = new std::function<std::string()>;
  return *fn;
}

std::string LocalDeviceID() {
  std::function<std::string()> fn;
  {
    std::lock_guard<std::mutex> lock(g_device_mu);
    // Copied under the lock and called after its release, so a source that itself calls
    // SetLocalDeviceID cannot deadlock and a slow one does not block other threads.
    fn = DeviceFn();
  }
  return core::textx::TrimmedSpace(fn ? fn() : settings::Get(settings::Key::DEVICE_UUID));
}

void ReportCommand(std::uint64_t task_id, std::string_view target_device_id, std::int32_t command,
                   std::string_view result, bool worker_available) {
  // Both ids are trimmed before they are compared and reported, so a target of "  dev-1 " matches
  // a local "dev-1".
  const std::string target = core::textx::TrimmedSpace(target_device_id);
  const std::string local = LocalDeviceID();
  track::Fields f;
  f["result"] = std::string(result);
  // Sent as decimal text, which holds the full unsigned 64-bit range; a signed 64-bit field could
  // not.
  f["task_id"] = std::to_string(task_id);
  f["command"] = std::int64_t{command};
  f["command_name"] = CommandName(command);
  f["worker_available"] = worker_available;
  f["target_device_id"] = target;
  f["local_device_id"] = local;
  f["local_device_present"] = !local.empty();
  // Two empty ids are equal as strings but must not count as a match, so both have to be present.
  f["device_match"] = !local.empty() && !target.empty() && local == target;
  track::UploadAPMEvent("pcRemoteDownloadCommand", f);
}

// Each item is already JSON text and is parsed so that it nests as a value, not as a quoted
// string. Parsing runs with exceptions off, so malformed text does not throw here.
ojson NullOrList(const std::vector<std::string>& items) {
  if (items.empty()) return nullptr;
  ojson list = ojson::array();
  for (const std::string& item : items) list.push_back(ojson::parse(item, nullptr, false));
  return list;
}

ojson ReportJSON(const DeviceReport& r) {
  // An empty pc_name drops its key, while the three list keys are written even without entries, as
  // null.
  ojson j = ojson::object();
  if (!r.pc_name.empty()) j["pc_name"] = r.pc_name;
  j["drives"] = NullOrList(r.drives);
  j["steam_drives"] = NullOrList(r.steam_drives);
  j["platforms"] = NullOrList(r.platforms);
  return j;
}

// Compares with a value-initialized T, so 0 and "" count as unset. Booleans are assigned directly
// by the callers instead, because false has to appear in the output.
template <typename T>
void PutIfSet(ojson& j, const char* key, const T& value) {
  if (value != T{}) j[key] = value;
}

}  // namespace

std::string CommandName(std::int32_t command) {
  return command == 1 ? std::string("new_task") : "unsupported:" + std::to_string(command);
}

Result<bool> HandlePushCommand(const Context&, std::uint64_t task_id,
                               std::string_view target_device_id, std::int32_t command) {
  // Tested ahead of the worker, so id 0 gets its own error whether or not a worker is set.
  if (task_id == 0) {
    ReportCommand(0, target_device_id, command, "invalid_task_id", false);
    return Fail(ErrMissingTaskID);
  }
  std::shared_lock<std::shared_mutex> lock(g_worker_mu);
  if (g_running_worker == nullptr) {
    // Released before reporting, so that telemetry and the device id source run without the worker
    // lock.
    lock.unlock();
    ReportCommand(task_id, target_device_id, command, "worker_unavailable", false);
    return Fail(ErrWorkerUnavailable);
  }
  // A worker would take the command here; none runs on this platform.
  return false;
}

Status GetStatus() {
  Status s;
  {
    std::shared_lock<std::shared_mutex> lock(g_worker_mu);
    (void)g_running_worker;  // without a worker the snapshot stays empty
  }
  // The one field that leaves its default: wall-clock milliseconds since the Unix epoch.
  s.refreshed_at_unix_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  return s;
}

// ordered_json prints keys in insertion order, so the order of the assignments below is the order
// of the output; moving a line moves its key.
std::string StatusJSON(const Status& s) {
  ojson j;
  j["available"] = s.available;
  PutIfSet(j, "started_at_unix_ms", s.started_at_unix_ms);
  // A braced list holding one pair with a string first becomes an object, here
  // {"authenticated":false} for an empty snapshot.
  j["session"] = ojson{{"authenticated", s.authenticated}};
  const Device& d = s.device;
  ojson dev = ojson::object();
  PutIfSet(dev, "pc_name", d.pc_name);
  PutIfSet(dev, "fingerprint", d.fingerprint);
  PutIfSet(dev, "reported_fingerprint", d.reported_fingerprint);
  dev["registered"] = d.registered;
  dev["report_required"] = d.report_required;
  PutIfSet(dev, "snapshot_at_unix_ms", d.snapshot_at_unix_ms);
  PutIfSet(dev, "last_refresh_attempt_at_unix_ms", d.last_refresh_attempt_at_unix_ms);
  PutIfSet(dev, "last_refresh_error", d.last_refresh_error);
  PutIfSet(dev, "last_sent_at_unix_ms", d.last_sent_at_unix_ms);
  dev["last_sent_succeeded"] = d.last_sent_succeeded;
  PutIfSet(dev, "last_sent_error", d.last_sent_error);
  dev["last_sent_report"] = ReportJSON(d.last_sent_report);
  dev["last_sent_request"] = ojson{{"device", ReportJSON(d.last_sent_request_device)}};
  dev["drives"] = NullOrList(d.drives);
  dev["steam_drives"] = NullOrList(d.steam_drives);
  dev["platforms"] = NullOrList(d.platforms);
  j["device"] = std::move(dev);
  const Poll& p = s.poll;
  ojson poll = ojson::object();
  PutIfSet(poll, "last_attempt_at_unix_ms", p.last_attempt_at_unix_ms);
  PutIfSet(poll, "last_success_at_unix_ms", p.last_success_at_unix_ms);
  PutIfSet(poll, "last_response_at_unix_ms", p.last_response_at_unix_ms);
  PutIfSet(poll, "last_error", p.last_error);
  poll["sent_device"] = p.sent_device;
  poll["last_request_was_full"] = p.last_request_was_full;
  // An empty vector would convert to [], so the null is written explicitly.
  if (p.pending_task_ids.empty()) {
    poll["pending_task_ids"] = nullptr;
  } else {
    poll["pending_task_ids"] = p.pending_task_ids;
  }
  PutIfSet(poll, "next_poll_after_sec", p.next_poll_after_sec);
  j["poll"] = std::move(poll);
  // Created as an array up front, so that a snapshot without tasks prints [] and not null; the
  // events below work the same way.
  j["tasks"] = ojson::array();
  for (const std::string& t : s.tasks) j["tasks"].push_back(ojson::parse(t, nullptr, false));
  j["events"] = ojson::array();
  for (const std::string& e : s.events) j["events"].push_back(ojson::parse(e, nullptr, false));
  j["refreshed_at_unix_ms"] = s.refreshed_at_unix_ms;
  return j.dump();
}

void RecordInitiatedTask(const apis::model::PcRemoteDownloadTask* task) {
  if (task == nullptr) return;
  std::shared_lock<std::shared_mutex> lock(g_worker_mu);
  // Without a worker nothing follows the task.
}

Error Install() {
  auto table = std::make_shared<ui_api::http_service::MethodTable>();
  table->On<pb::HandlePushCommandRequest, pb::HandlePushCommandResponse>(
      "HandlePushCommand",
      [](const Context& ctx, const pb::HandlePushCommandRequest& req)
          -> Result<std::unique_ptr<pb::HandlePushCommandResponse>> {
        // An error leaves the handler here unchanged, so a response is built only when
        // HandlePushCommand returns a value.
        ASSIGN_OR_RETURN(bool accepted,
                         HandlePushCommand(ctx, req.task_id(), req.device_id(), req.command()));
        auto resp = std::make_unique<pb::HandlePushCommandResponse>();
        resp->set_accepted(accepted);
        return resp;
      });
  // The service name comes from the .proto file that declares the request: service(0) is the first
  // service in it, so declaring another one ahead of it would register this table under the wrong
  // name.
  return ui_api::lumpc_http::SetServiceImpl(
      pb::HandlePushCommandRequest::descriptor()->file()->service(0)->full_name(), table);
}

namespace testing {
void SetLocalDeviceID(std::function<std::string()> fn) {
  std::lock_guard<std::mutex> lock(g_device_mu);
  // A LocalDeviceID call that has already copied the old source still finishes with it.
  DeviceFn() = std::move(fn);
}
}  // namespace testing

}  // namespace lumora::self_update::pc_remote_download
