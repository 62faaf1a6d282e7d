// The console's remote-download routes: install options of a game, task
// creation and task detail through the platform's client API, and the
// receiver's status.
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "apis/clientapi/pcremotedownload/pc_remote_download.pb.h"
#include "apis/model/pc_remote_download.pb.h"
#include "console/console/internal/routes.h"
#include "console/console/internal/text.h"
#include "console/debugconsole/web.h"
#include "core/textx/textx.h"
#include "self_update/pc_remote_download/pc_remote_download.h"
#include "server_api/client_api/client_api.h"
#include "server_api/server_api/server_error.h"

namespace lumora::console {
namespace internal {
namespace {

namespace dc = debugconsole;
namespace cpb = ::apis::clientapi::pcremotedownload;
namespace mpb = ::apis::model;
namespace rd = self_update::pc_remote_download;
using ojson = nlohmann::ordered_json;

// Strict parse of the whole text: "12a", "-1", " 5" and 18446744073709551616 (one above the 64-bit
// maximum) all give no value. Zero is a valid result, so callers that need a positive number check
// for it themselves.
std::optional<std::uint64_t> ParseDecimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Folds blank, malformed, overflowing and zero values into "no value", so a handler needs one
// check and one 400 answer. Surrounding space is accepted: " 42 " gives 42.
std::optional<std::uint64_t> PositiveQuery(const hs::Request& req, std::string_view key) {
  std::optional<std::uint64_t> v =
      ParseDecimal(core::textx::TrimmedSpace(dc::QueryValue(dc::ParseQuery(req.query), key)));
  if (!v || *v == 0) return std::nullopt;
  return v;
}

// Saturates instead of overflowing. The largest input that still multiplies is 9223372036854775,
// giving 9223372036854775000; one second more returns the int64 maximum. The comparison is
// unsigned and comes before the cast, so huge inputs can't turn negative.
std::int64_t UnixMsOfSeconds(std::uint64_t seconds) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  if (seconds > static_cast<std::uint64_t>(kMax / 1000)) return kMax;
  return static_cast<std::int64_t>(seconds) * 1000;
}

// Turns a failed platform call into the console's error answer. A server error in the 400 range
// keeps its status, so 404 stays 404; a 500, or an error that isn't a server error, becomes 502.
// The text is the server's trimmed message, or the original error's when that is blank.
hs::Response APIError(const Error& err) {
  // Held in a named local so that the converted error outlives the reads through se.
  const Error converted = server_api::ToError(err);
  const server_api::ServerError* se = server_api::AsServerError(converted);
  int status = 502;
  std::string message;
  if (se != nullptr) {
    if (se->status_code() >= 400 && se->status_code() <= 499) status = se->status_code();
    message = core::textx::TrimmedSpace(se->msg());
  }
  if (message.empty()) message = err.message();
  return JSONError(status, 1, message);
}

ojson DriveView(const mpb::PcRemoteDownloadInstallDrive& d) {
  ojson j;
  j["key"] = d.key();
  j["name"] = d.name();
  j["space_info"] = d.space_info();
  j["is_default"] = d.is_default();
  j["is_disabled"] = d.is_disabled();
  if (!d.disable_reason().empty()) j["disable_reason"] = d.disable_reason();
  return j;
}

ojson DeviceView(const mpb::PcRemoteDownloadInstallDevice& d) {
  ojson j;
  j["id"] = d.id();
  j["name"] = d.name();
  // Set before the loop so that a device without drives shows [] instead of lacking the key.
  j["drives"] = ojson::array();
  for (const auto& drive : d.drives()) j["drives"].push_back(DriveView(drive));
  j["is_disabled"] = d.is_disabled();
  if (!d.disable_reason().empty()) j["disable_reason"] = d.disable_reason();
  if (!d.message().empty()) j["message"] = d.message();
  // Zero means no task and leaves the key out. The ID is written as text because readers that hold
  // JSON numbers as doubles lose exactness above 2^53.
  if (d.task_id() != 0) j["task_id"] = std::to_string(d.task_id());
  return j;
}

}  // namespace

// Ignores case and surrounding space, so " Steam " gives 1. The numbers are cast to the platform's
// enum by the handlers and turned back by RemoteDownloadTypeName, so the two functions must change
// together.
std::optional<int> RemoteDownloadTypeFromString(std::string_view text) {
  std::string t = core::textx::TrimmedSpace(text);
  // The unsigned char cast is required: std::tolower is undefined for the negative values that
  // non-ASCII bytes can have as char.
  for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (t == "steam") return 1;
  if (t == "epic") return 2;
  if (t == "pc") return 3;
  return std::nullopt;
}

// Takes a plain int so that a number outside the list still gets a name. That name, "unknown",
// isn't accepted by RemoteDownloadTypeFromString.
std::string RemoteDownloadTypeName(int type) {
  switch (type) {
    case 1: return "steam";
    case 2: return "epic";
    case 3: return "pc";
    default: return "unknown";
  }
}

// A status number outside this list shows as "unknown" and doesn't fail the whole task view.
std::string RemoteDownloadStatusName(int status) {
  switch (status) {
    case 1: return "pending";
    case 2: return "processing";
    case 3: return "downloading";
    case 4: return "failed";
    case 5: return "installed";
    case 6: return "pre_downloaded";
    default: return "unknown";
  }
}

// Takes the JSON text of a value, as ServerTask gets it from dump(), so both 42 and "42" in quotes
// give 42. Zero is returned as a success; the caller refuses it.
Result<std::uint64_t> ParseRemoteDownloadUint64(std::string_view raw) {
  std::string text = core::textx::TrimmedSpace(raw);
  // The length check keeps a lone quote, which is both front and back, from passing as a quoted
  // string.
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    // Parsing as JSON resolves escapes inside the quotes. With exceptions turned off, bad text
    // comes back as a discarded value, tested next.
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_string()) return Fail(errors::New("invalid integer"));
    text = core::textx::TrimmedSpace(j.get<std::string>());
  }
  if (text.empty()) return Fail(errors::New("empty integer"));
  // Digits only, so other JSON values fail here: 42.0, -1, true and {} are all invalid integers.
  std::optional<std::uint64_t> v = ParseDecimal(text);
  if (!v) return Fail(errors::New("invalid integer: " + text));
  return *v;
}

// IDs and byte counts become decimal texts, while times become millisecond numbers. "game" and
// "result" are present even when the task has neither, so readers can go into them without a
// check; optional texts inside are left out when empty.
nlohmann::ordered_json RemoteDownloadTaskView(const mpb::PcRemoteDownloadTask& t) {
  ojson j;
  j["id"] = std::to_string(t.id());
  if (!t.device_id().empty()) j["device_id"] = t.device_id();
  if (!t.pc_name().empty()) j["pc_name"] = t.pc_name();
  j["type"] = RemoteDownloadTypeName(t.type());
  j["status"] = RemoteDownloadStatusName(t.status());
  ojson game = ojson::object();
  // Without this check an unset game would show as one with app ID "0", since protobuf getters
  // return defaults for unset messages.
  if (t.has_game()) {
    const mpb::PcRemoteDownloadTaskData& g = t.game();
    game["app_id"] = std::to_string(g.app_id());
    if (!g.target().drive_key().empty()) game["drive_key"] = g.target().drive_key();
    if (g.has_steam()) game["steam"] = ojson{{"app_id", std::to_string(g.steam().steam_app_id())}};
    if (g.has_epic()) {
      ojson epic = ojson::object();
      if (!g.epic().namespace_().empty()) epic["namespace"] = g.epic().namespace_();
      if (!g.epic().catalog_item_id().empty()) epic["catalog_item_id"] = g.epic().catalog_item_id();
      if (!g.epic().artifact_id().empty()) epic["artifact_id"] = g.epic().artifact_id();
      game["epic"] = std::move(epic);
    }
  }
  j["game"] = std::move(game);
  // An unset result reads as the protobuf default: no failure keys and both byte counts "0".
  ojson result = ojson::object();
  if (!t.result().failure_code().empty()) result["failure_code"] = t.result().failure_code();
  if (!t.result().failure_message().empty()) {
    result["failure_message"] = t.result().failure_message();
  }
  result["downloaded_bytes"] = std::to_string(t.result().downloaded_bytes());
  result["total_bytes"] = std::to_string(t.result().total_bytes());
  j["result"] = std::move(result);
  j["created_at_unix_ms"] = UnixMsOfSeconds(t.created_time());
  j["updated_at_unix_ms"] = UnixMsOfSeconds(t.edited_time());
  return j;
}

namespace {

// Checks method, type and app ID in that order before the platform is called, so a bad query costs
// no remote request and the first problem decides the message.
hs::Response InstallOptions(const hs::Request& req) {
  if (req.method != "GET") return JSONError(405, 1, "method not allowed");
  const std::optional<int> type =
      RemoteDownloadTypeFromString(dc::QueryValue(dc::ParseQuery(req.query), "type"));
  if (!type) return JSONError(400, 1, "type must be pc, steam or epic");
  const std::optional<std::uint64_t> app_id = PositiveQuery(req, "app_id");
  if (!app_id) return JSONError(400, 1, "app_id must be a positive integer");
  cpb::ListInstallOptionsRequest call;
  // The cast only sees 1, 2 or 3, the values the type parser can return.
  call.set_type(static_cast<mpb::PcRemoteDownloadType>(*type));
  call.set_app_id(*app_id);
  Result<cpb::ListInstallOptionsResponse> resp =
      server_api::client_api::PcRemoteDownload().ListInstallOptions(req.ctx, call);
  if (!resp) return APIError(resp.error());
  ojson out;
  out["ok"] = true;
  out["title"] = resp->title();
  out["devices"] = ojson::array();
  for (const auto& d : resp->devices()) out["devices"].push_back(DeviceView(d));
  return JSONAnswer(200, out.dump(), JSONHeaders());
}

// Fetches one task from the platform and shows it in full through RemoteDownloadTaskView, unlike
// the creation route, which answers with three fields.
hs::Response TaskDetail(const hs::Request& req) {
  if (req.method != "GET") return JSONError(405, 1, "method not allowed");
  const std::optional<std::uint64_t> id = PositiveQuery(req, "id");
  if (!id) return JSONError(400, 1, "id must be a positive integer");
  cpb::TaskDetailRequest call;
  call.set_id(*id);
  Result<cpb::TaskDetailResponse> resp =
      server_api::client_api::PcRemoteDownload().TaskDetail(req.ctx, call);
  if (!resp) return APIError(resp.error());
  // A successful call without a task counts as a bad upstream answer. Reading the unset message
  // would otherwise show a task with ID "0".
  if (!resp->has_task()) return JSONError(502, 1, "server returned empty remote download task");
  ojson out;
  out["ok"] = true;
  out["task"] = RemoteDownloadTaskView(resp->task());
  out["next_poll_after_sec"] = resp->next_poll_after_sec();
  return JSONAnswer(200, out.dump(), JSONHeaders());
}

// Validates the whole body, creates the task on the platform, records it locally, then answers.
// Recording comes only after a successful answer that holds a task, so a refused or failed
// creation leaves no local record.
hs::Response ServerTask(const hs::Request& req) {
  if (req.method != "POST") return JSONError(405, 1, "method not allowed");
  // Exactly one JSON object with only the four keys; texts where texts go.
  nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
  // The parser refuses text after the first value, and the object check turns away arrays and bare
  // values.
  if (req.body_too_large || body.is_discarded() || !body.is_object()) {
    return JSONError(400, 1, "invalid json body");
  }
  std::string type_text, device_id, drive_key, app_id_raw;
  for (const auto& [key, value] : body.items()) {
    if (key == "app_id") {
      // Keeps the JSON form so that the parser below can accept a number or a quoted one. A null
      // leaves the text empty and ends in the same 400 as a missing key.
      if (!value.is_null()) app_id_raw = value.dump();
      continue;
    }
    // Picks the target text by key. An unlisted key finds none and is refused, as is a number or
    // object where text belongs. A null passes but leaves the target empty, so a null "drive_key"
    // gets the "drive_key is required" answer.
    std::string* out = key == "type"        ? &type_text
                       : key == "device_id" ? &device_id
                       : key == "drive_key" ? &drive_key
                                            : nullptr;
    if (out == nullptr || !(value.is_string() || value.is_null())) {
      return JSONError(400, 1, "invalid json body");
    }
    if (value.is_string()) *out = value.get<std::string>();
  }
  const std::optional<int> type = RemoteDownloadTypeFromString(type_text);
  if (!type) return JSONError(400, 1, "type must be pc, steam or epic");
  Result<std::uint64_t> app_id = ParseRemoteDownloadUint64(app_id_raw);
  if (!app_id || *app_id == 0) return JSONError(400, 1, "app_id must be a positive integer");
  // Trimmed before the empty test, so a value of spaces counts as missing, and the trimmed form is
  // what gets sent.
  drive_key = core::textx::TrimmedSpace(drive_key);
  if (drive_key.empty()) return JSONError(400, 1, "drive_key is required");
  device_id = core::textx::TrimmedSpace(device_id);
  if (device_id.empty()) return JSONError(400, 1, "device_id is required");

  cpb::CreateTaskRequest call;
  call.set_device_id(device_id);
  call.set_type(static_cast<mpb::PcRemoteDownloadType>(*type));
  call.set_app_id(*app_id);
  call.mutable_target()->set_drive_key(drive_key);
  Result<cpb::CreateTaskResponse> resp =
      server_api::client_api::PcRemoteDownload().CreateTask(req.ctx, call);
  if (!resp) return APIError(resp.error());
  if (!resp->has_task()) return JSONError(502, 1, "server returned empty remote download task");
  // Builds the fuller task record that RecordInitiatedTask takes. ID, device, status and app ID
  // come from the platform's answer; the type comes from the checked request. Other fields, such
  // as the drive key, stay unset.
  mpb::PcRemoteDownloadTask record;
  record.set_id(resp->task().id());
  record.set_device_id(resp->task().device_id());
  record.set_status(resp->task().status());
  record.set_type(static_cast<mpb::PcRemoteDownloadType>(*type));
  record.mutable_game()->set_app_id(resp->task().app_id());
  rd::RecordInitiatedTask(&record);
  ojson out;
  out["ok"] = true;
  // Tells the page whether the platform answered with a task that already existed; such a task is
  // recorded above just like a new one.
  out["reused_existing"] = resp->reused_existing();
  out["task"] = ojson{{"id", std::to_string(resp->task().id())},
                      {"type", RemoteDownloadTypeName(*type)},
                      {"status", RemoteDownloadStatusName(resp->task().status())}};
  return JSONAnswer(200, out.dump(), JSONHeaders());
}

}  // namespace

// Routes are registered by path alone, so each handler refuses the wrong method itself.
void RegisterRemoteDownloadRoutes(Router& router) {
  router.Handle("/api/remote-download/install-options", InstallOptions);
  router.Handle("/api/remote-download/server-task-detail", TaskDetail);
  router.Handle("/api/remote-download/server-task", ServerTask);
  // Answers from the receiver in this process, without a platform call or any query values.
  router.Handle("/api/remote-download/status", [](const hs::Request& req) -> hs::Response {
    if (req.method != "GET") return JSONError(405, 1, "method not allowed");
    return JSONAnswer(200, rd::StatusJSON(rd::GetStatus()), JSONHeaders());
  });
}

}  // namespace internal
}  // namespace lumora::console
