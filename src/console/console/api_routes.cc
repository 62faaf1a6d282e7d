// The console's API routes for logs, the push channel to the user interface
// and the method list of the user-interface API.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "apis/lumpc/m/ws/ws.pb.h"
#include "console/console/console.h"
#include "console/console/internal/routes.h"
#include "console/console/internal/text.h"
#include "console/debugconsole/web.h"
#include "core/digest/digest.h"
#include "core/logging/logging.h"
#include "core/logging_sinks/json_log.h"
#include "core/randx/randx.h"
#include "platform/process_log/process_log.h"
#include "schema/codec.h"
#include "ui_api/ws/hub.h"

namespace lumora::console {
namespace internal {
namespace {

namespace dc = debugconsole;
namespace pb = ::apis::lumpc::m::ws;
using ojson = nlohmann::ordered_json;

// ---------------------------------------------------------------- logs

std::mutex g_sdk_logs_mu;
// Returns a reference, so the lock must be held for as long as the caller reads or assigns through
// it. The function is empty until one is set.
SDKLogsFunc& SDKLogsFn() {  // guarded by g_sdk_logs_mu
  static auto* fn = new SDKLogsFunc;
  return *fn;
}

// Turns a log record into the console's JSON form. Records of the renderer are all named
// "renderer", whatever name they carry.
ojson LogViewOf(const core::logging::Log& record, bool renderer) {
  const core::logging_sinks::JSONLog j = core::logging_sinks::ToJSONLog(record);
  LogView v;
  v.id = j.id;
  v.level = j.level;
  v.time = j.time;
  // The error text is joined to the message: "open" with the error "denied" reads "open: denied".
  v.message = j.error.empty() ? j.message : j.message + ": " + j.error;
  v.fields = j.fields;
  // The cost is shown among the fields and replaces a field of the same name.
  if (!j.cost.empty()) v.fields["cost"] = j.cost;
  v.name = renderer ? "renderer" : j.name;
  v.caller = j.caller;
  v.stack = j.stack_trace;
  return LogViewJSON(v);
}

// The source picks the log: "lumsdk", "renderer", or this process's own records for any other
// value, an empty one included. The name filter is a substring test without case, so "web" keeps
// "WebView"; an empty filter keeps everything.
hs::Response Logs(const hs::Request& req) {
  const dc::QueryItems query = dc::ParseQuery(req.query);
  const std::string source = TrimLower(dc::QueryValue(query, "source"));
  const std::string name = TrimLower(dc::QueryValue(query, "name"));
  ojson list = ojson::array();
  auto keep = [&](const std::string& entry_name) {
    return name.empty() || Lower(entry_name).find(name) != std::string::npos;
  };
  if (source == "lumsdk") {
    SDKLogsFunc fn;
    {
      std::lock_guard<std::mutex> lock(g_sdk_logs_mu);
      // Copied out so that the function runs without the lock and may take its time.
      fn = SDKLogsFn();
    }
    std::optional<std::vector<LogView>> views = fn ? fn() : ReadLumSDKFileLogs();
    // No result is answered as null, which a client can tell from [], a log with no matching
    // entries.
    if (!views) return JSONAnswer(200, "null", JSONHeaders());
    for (const LogView& v : *views) {
      if (keep(v.name)) list.push_back(LogViewJSON(v));
    }
  } else {
    const bool renderer = source == "renderer";
    const std::vector<core::logging::Log> records =
        renderer ? platform::process_log::RecentProcessLogs() : core::logging::RecentRecords();
    for (const core::logging::Log& r : records) {
      ojson v = LogViewOf(r, renderer);
      // The filter sees the name as shown, so for the renderer source it is matched against
      // "renderer".
      if (keep(v["name"].get<std::string>())) list.push_back(std::move(v));
    }
  }
  return JSONAnswer(200, list.dump(), JSONHeaders());
}

// ---------------------------------------------------------------- push channel

// A new empty payload record of a command; `supported` false for the
// commands the console does not send.
struct CommandRecord {
  // False by default, so that an empty `{}` means unsupported.
  bool supported = false;
  std::unique_ptr<google::protobuf::Message> record;  // null: no payload
};

// Both the command list and the send route ask here, so they agree on what can be sent: a new
// command needs a case of its own to appear in either. Commands without a payload are supported
// with a null record.
CommandRecord NewRecordForCommand(int command) {
  // Takes ownership of the raw pointer and stores it as the base message type, which lets one
  // lambda serve each record type.
  auto make = [](auto* r) {
    return CommandRecord{true, std::unique_ptr<google::protobuf::Message>(r)};
  };
  switch (command) {
    case pb::COMMAND_UNKNOWN: return {true, nullptr};
    case pb::ACK: return make(new pb::Message_Ack);
    case pb::CUSTOM_URL_SCHEME_OPEN: return make(new pb::Message_CUSTOM_URL_SCHEME_OPEN);
    case pb::RESTORE_WINDOW: return make(new pb::Message_RESTORE_WINDOW);
    case pb::OPEN_EPIC_PURCHASE_DEBUG_WINDOW: return {true, nullptr};
    case pb::BIND_EPIC_ACCOUNT: return make(new pb::Message_BIND_EPIC_ACCOUNT);
    case pb::OPEN_BROWSER_URL: return make(new pb::Message_OPEN_BROWSER_URL);
    case pb::SHUTDOWN: return make(new pb::Message_SHUTDOWN);
    case pb::SELF_UPDATE: return {true, nullptr};
    case pb::LUMSDK_INIT: return make(new pb::Message_LUMSDK_INIT);
    case pb::LUMSDK_AUTHORIZE: return make(new pb::Message_LUMSDK_AUTHORIZE);
    case pb::LUMSDK_RECORD: return make(new pb::Message_LumSDK_Record);
    case pb::LUMSDK_DLC_ORDER: return make(new pb::Message_LUMSDK_DLC_ORDER);
    case pb::LUMSDK_REAL_NAME_AUTH: return make(new pb::Message_LUMSDK_REAL_NAME_AUTH);
    case pb::LUMSDK_ACHIEVEMENT_UNLOCKED: return make(new pb::Message_LUMSDK_ACHIEVEMENT_UNLOCKED);
    case pb::GAME_STATUS_UPDATE: return make(new pb::Message_Game_Status_Update);
    case pb::GAME_NEED_RESTART: return make(new pb::Message_Game_Need_Restart);
    case pb::DEPENDENCY_REBOOT_REQUIRED: return make(new pb::Message_DEPENDENCY_REBOOT_REQUIRED);
    case pb::REMOTE_DOWNLOAD_NOTIFICATION:
      return make(new pb::Message_REMOTE_DOWNLOAD_NOTIFICATION);
    case pb::REMOTE_DOWNLOAD_TRIGGER: return make(new pb::Message_REMOTE_DOWNLOAD_TRIGGER);
    default: return {};
  }
}

// The command of a JSON name (exact); none for an unknown name.
std::optional<int> CommandFromJsonName(std::string_view name) {
  // Walks the enum's descriptor, so names follow the schema with no table to maintain here. A
  // value whose JSON name cannot be produced is passed over.
  const google::protobuf::EnumDescriptor* d = pb::Command_descriptor();
  for (int i = 0; i < d->value_count(); ++i) {
    const int number = d->value(i)->number();
    Result<std::string> n = schema::EnumJsonName(*d, number);
    if (n && *n == name) return number;
  }
  return std::nullopt;
}

// Cuts to whole milliseconds: 1.9999 s after the epoch gives 1999.
std::int64_t UnixMs(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

hs::Response WSCommands(const hs::Request&) {
  const google::protobuf::EnumDescriptor* d = pb::Command_descriptor();
  std::vector<int> numbers;
  for (int i = 0; i < d->value_count(); ++i) numbers.push_back(d->value(i)->number());
  // The descriptor lists values in the order of their declaration; sorting gives clients an order
  // by number.
  std::sort(numbers.begin(), numbers.end());
  ojson commands = ojson::array();
  for (int number : numbers) {
    CommandRecord cr = NewRecordForCommand(number);
    if (!cr.supported) continue;
    Result<std::string> name = schema::EnumJsonName(*d, number);
    if (!name) continue;
    ojson entry;
    entry["name"] = *name;
    // Set first so that the key is present even when there is no record or encoding fails.
    entry["payload"] = nullptr;
    if (cr.record) {
      // The record is freshly made, so its encoding serves as a template of the payload with
      // default values.
      if (Result<std::string> text = schema::EncodeJson(*cr.record)) {
        entry["payload"] = ojson::parse(*text, nullptr, false);
        // A discarded value would not print as valid JSON, so it is turned back into null.
        if (entry["payload"].is_discarded()) entry["payload"] = nullptr;
      }
    }
    commands.push_back(std::move(entry));
  }
  ojson out;
  out["commands"] = std::move(commands);
  return JSONAnswer(200, out.dump(), JSONHeaders());
}

hs::Response WSRecent(const hs::Request& req) {
  if (req.method != "GET") return MethodNotAllowed();
  ui_api::ws::Hub& hub = HubForConsole();
  const std::vector<std::shared_ptr<ui_api::ws::Message>> history = hub.RecentMessages();
  // Taken once, so that the waits of all messages are measured to the same moment.
  const auto now = std::chrono::system_clock::now();
  ojson messages = ojson::array();
  // Walks the hub's history from its end, so its last entry comes first in the answer.
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    const std::shared_ptr<ui_api::ws::Message>& m = *it;
    if (!m) continue;
    ojson e;
    e["time_unix_ms"] = UnixMs(m->created_at);
    e["message_id"] = m->id;
    // This is the enum's declared name in lower case, such as "game_status_update", and not a
    // lookup of the JSON name.
    e["command"] = Lower(pb::Command_Name(m->command));
    // Loaded once, so that the test and the reported time use the same value even if an
    // acknowledgement arrives meanwhile. Zero means not acknowledged.
    const std::int64_t acked = m->acked_at.load();
    if (acked != 0) {
      e["status"] = "ACKED";
      // Nanoseconds to milliseconds: 1500000000 becomes 1500. An acknowledged message is reported
      // as such without looking at its error.
      e["acked_at_unix_ms"] = acked / 1000000;
    } else if (Error err = m->Err()) {
      e["status"] = "FAILED";
      e["error"] = err.message();
    } else {
      e["status"] = "SENDING";
      // Both times are cut to milliseconds before subtracting: 1000.9 and 1001.1 ms give 1. A wait
      // of zero is left out.
      const std::int64_t wait = UnixMs(now) - UnixMs(m->created_at);
      if (wait != 0) e["wait_ms"] = wait;
    }
    if (m->metadata) {
      // Metadata that cannot be encoded or parsed is left out; the message itself stays in the
      // list.
      if (Result<std::string> text = schema::EncodeJson(*m->metadata)) {
        ojson j = ojson::parse(*text, nullptr, false);
        if (!j.is_discarded()) e["metadata"] = std::move(j);
      }
    }
    if (m->data) {
      if (Result<std::string> text = m->DataJson()) {
        ojson j = ojson::parse(*text, nullptr, false);
        if (!j.is_discarded()) e["payload"] = std::move(j);
      }
    }
    messages.push_back(std::move(e));
  }
  ojson out;
  out["connections"] = hub.NumConnections();
  out["messages"] = std::move(messages);
  return JSONAnswer(200, out.dump(), JSONHeaders());
}

// Checks the command, then metadata, then payload, and reaches the hub only when all of them
// decode, so a refused request sends nothing.
hs::Response WSSend(const hs::Request& req) {
  if (req.method != "POST") return MethodNotAllowed();
  std::string decode_error;
  std::optional<nlohmann::json> decoded = FirstJSONValue(req.body, &decode_error);
  if (!decoded) return JSONError(400, 1, decode_error);
  // A null body is an empty request.
  nlohmann::json body = decoded->is_null() ? nlohmann::json::object() : std::move(*decoded);
  if (!body.is_object()) return JSONError(400, 1, "request body must be a JSON object");
  std::string command_text;
  // A missing or null command leaves the text empty, which is then looked up like any other.
  if (auto it = body.find("command"); it != body.end() && !it->is_null()) {
    if (!it->is_string()) return JSONError(400, 1, "command must be a text");
    command_text = it->get<std::string>();
  }
  // The lookup is exact, so trimming and lowering happen here: " Restore_Window " is looked up as
  // "restore_window".
  const std::optional<int> command = CommandFromJsonName(TrimLower(command_text));
  if (!command) return JSONError(400, 1, "invalid command");
  CommandRecord cr = NewRecordForCommand(*command);
  if (!cr.supported) {
    return JSONError(400, 1,
                     fmt::format("unsupported command: {}",
                                 schema::EnumValueName(*pb::Command_descriptor(), *command)));
  }
  // Stays null when the request has no metadata, and the hub is then given a null pointer.
  std::unique_ptr<pb::Message_Metadata> metadata;
  if (auto it = body.find("metadata"); it != body.end() && !it->is_null()) {
    metadata = std::make_unique<pb::Message_Metadata>();
    if (Error err = schema::DecodeJson(it->dump(), metadata.get())) {
      return JSONError(400, 1, "invalid metadata: " + err.message());
    }
  }
  // A missing or null payload is no error: a command that has a record is then sent with its
  // default values.
  if (auto it = body.find("payload"); it != body.end() && !it->is_null()) {
    if (!cr.record) return JSONError(400, 1, "command has no payload");
    if (Error err = schema::DecodeJson(it->dump(), cr.record.get())) {
      return JSONError(400, 1, "invalid payload: " + err.message());
    }
  }
  // The cast gives null for other record types and for a null record, so no test of the command is
  // needed. A challenge supplied by the caller is kept along with its method.
  if (auto* auth = dynamic_cast<pb::Message_LUMSDK_AUTHORIZE*>(cr.record.get());
      auth != nullptr && auth->code_challenge().empty()) {
    auth->set_code_challenge(GenerateS256Challenge());
    auth->set_code_challenge_method("S256");
  }
  // The hub gets plain pointers; both records remain owned by this function and are freed when it
  // returns.
  Result<std::shared_ptr<ui_api::ws::Message>> sent = HubForConsole().SendWithMetadata(
      req.ctx, static_cast<ui_api::ws::Command>(*command), cr.record.get(), metadata.get());
  if (!sent) {
    core::logging::Errorf("console: ws send error: {}", sent.error().message());
    return JSONError(500, 1, sent.error().message());
  }
  return hs::Response{200, JSONHeaders(), "{\"ok\":true}\n"};
}

std::mutex g_hub_mu;
// Not owned: whoever sets it keeps the hub alive.
ui_api::ws::Hub* g_hub = nullptr;  // guarded by g_hub_mu; null: the default hub

}  // namespace

// Shared by both log paths, so their entries have the same shape. "fields" is an object even when
// empty, while the two stack keys appear only if there is a stack.
ojson LogViewJSON(const LogView& v) {
  ojson j;
  j["id"] = v.id;
  j["level"] = v.level;
  j["time"] = v.time;
  j["message"] = v.message;
  j["fields"] = ojson::object();
  for (const auto& [k, val] : v.fields) j["fields"][k] = val;
  j["name"] = v.name;
  j["caller"] = v.caller;
  if (!v.stack.empty()) {
    j["stack"] = v.stack;
    std::string text;
    for (const std::string& line : v.stack) {
      // The separator depends on text already gathered: "a", "b" become two lines, while empty
      // lines at the start add nothing.
      if (!text.empty()) text += '\n';
      text += line;
    }
    j["stack_text"] = text;
  }
  return j;
}

// Hashes 32 fresh random bytes with SHA-256 and returns the digest in URL-safe Base64. The random
// bytes do not outlive the call.
std::string GenerateS256Challenge() {
  std::uint8_t random[32];
  core::randx::SecureRandom(random);
  // The length is given explicitly because random bytes may include zero, where a view built from
  // the pointer alone would end.
  const std::string digest =
      core::digest::Sha256(std::string_view(reinterpret_cast<const char*>(random), sizeof random));
  return core::randx::Base64URL(digest);
}

// An empty function brings back reading the SDK logs from file.
void SetSDKLogsForTest(SDKLogsFunc fn) {
  std::lock_guard<std::mutex> lock(g_sdk_logs_mu);
  SDKLogsFn() = std::move(fn);
}

void SetHubForTest(ui_api::ws::Hub* hub) {
  std::lock_guard<std::mutex> lock(g_hub_mu);
  g_hub = hub;
}

// The lock covers only the choice. The reference is used after it is released, so a hub that has
// been replaced must stay alive until requests that picked it have finished.
ui_api::ws::Hub& HubForConsole() {
  std::lock_guard<std::mutex> lock(g_hub_mu);
  return g_hub ? *g_hub : ui_api::ws::DefaultHub();
}

// Adds this file's routes directly and passes the same router to the other groups, so all of them
// end up in one table.
void RegisterAPIRoutes(Router& router) {
  router.Handle("/api/logs", Logs);
  router.Handle("/api/ws/commands", WSCommands);
  router.Handle("/api/ws/recent", WSRecent);
  router.Handle("/api/ws/send", WSSend);
  router.Handle("/api/sdk-native-preflight", HandleSDKNativePreflight);
  RegisterRemoteDownloadRoutes(router);
  RegisterEmulatorRoutes(router);
  RegisterMockRoutes(router);
  RegisterStatusRoutes(router);
  RegisterGameRoutes(router);
  RegisterPlatformGames(router);
  router.Handle("/api/lumpc_http/methods", [](const hs::Request& req) -> hs::Response {
    if (req.method != "GET") return MethodNotAllowed();
    ojson out;
    // The method list is built for each request, not at registration; its text is parsed so that
    // it nests as JSON under "methods".
    out["methods"] = ojson::parse(MethodsJSON(ListLumpcHTTPMethodsForConsole()));
    return JSONAnswer(200, out.dump(), JSONHeaders());
  });
}

}  // namespace internal
}  // namespace lumora::console
