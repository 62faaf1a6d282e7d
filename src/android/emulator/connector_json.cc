#include "android/emulator/internal/connector_json.h"

#include <fmt/format.h>

#include <chrono>
#include <charconv>

namespace lumora::android::emulator::internal {
namespace {

// Reading a record from "data": a present key of the wrong type is a
// decoding error (as a typed JSON decoder would report it).
struct Reader {
  const Json& j;
  std::string cmd;

  Error Type(std::string_view key, std::string_view want) const {
    return errors::New(fmt::format("connector command {}: \"{}\" is not {}", cmd, key, want));
  }
  Error Str(std::string_view key, std::string& out) const {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return nullptr;
    if (!it->is_string()) return Type(key, "a string");
    out = it->get<std::string>();
    return nullptr;
  }
  Error Int(std::string_view key, std::int64_t& out) const {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return nullptr;
    if (!it->is_number_integer()) return Type(key, "an integer");
    out = it->get<std::int64_t>();
    return nullptr;
  }
  Error Obj(std::string_view key, Json& out) const {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return nullptr;
    if (!it->is_object()) return Type(key, "an object");
    out = *it;
    return nullptr;
  }
  Error Arr(std::string_view key, Json& out) const {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return nullptr;
    if (!it->is_array()) return Type(key, "an array");
    out = *it;
    return nullptr;
  }
};

Result<ConnectorCommandData> DecodeData(const std::string& cmd, const Json* data) {
  static const Json kNull;
  const Json& d = data ? *data : kNull;
  const bool known = cmd == "activity_started" || cmd == "activity_launch" ||
                     cmd == "activity_set_result" || cmd == "activity_show_dialog" ||
                     cmd == "activity_show_message" || cmd == "service_aidl_call" ||
                     cmd == "service_aidl_reply" || cmd == "log" ||
                     cmd == "dialog_custom_button_click";
  if (!known) {
    if (!d.is_null() && !d.is_object()) {
      return tl::unexpected(errors::New(fmt::format("connector command {}: data is not an object", cmd)));
    }
    return UnknownData{d.is_object() && !d.empty() ? d : Json()};
  }
  if (!data) {
    return tl::unexpected(errors::New(fmt::format("connector command {}: missing data", cmd)));
  }
  if (!d.is_null() && !d.is_object()) {
    return tl::unexpected(errors::New(fmt::format("connector command {}: data is not an object", cmd)));
  }
  static const Json kEmpty = Json::object();
  Reader r{d.is_null() ? kEmpty : d, cmd};
  if (cmd == "activity_started") {
    ActivityStarted a;
    RETURN_IF_ERROR(r.Str("activity_id", a.activity_id));
    RETURN_IF_ERROR(r.Str("source", a.source));
    Json intent = Json::object();
    RETURN_IF_ERROR(r.Obj("intent", intent));
    Reader ri{intent, cmd + ".intent"};
    RETURN_IF_ERROR(ri.Str("action", a.intent.action));
    RETURN_IF_ERROR(ri.Str("data", a.intent.data));
    RETURN_IF_ERROR(ri.Str("package_name", a.intent.package_name));
    RETURN_IF_ERROR(ri.Str("package_sign", a.intent.package_sign));
    RETURN_IF_ERROR(ri.Obj("extras", a.intent.extras));
    return a;
  }
  if (cmd == "activity_launch") {
    ActivityLaunch a;
    RETURN_IF_ERROR(r.Str("activity_id", a.activity_id));
    RETURN_IF_ERROR(r.Str("action", a.action));
    RETURN_IF_ERROR(r.Obj("extras", a.extras));
    RETURN_IF_ERROR(r.Int("flags", a.flags));
    return a;
  }
  if (cmd == "activity_set_result") {
    ActivitySetResult a;
    RETURN_IF_ERROR(r.Str("activity_id", a.activity_id));
    RETURN_IF_ERROR(r.Int("result_code", a.result_code));
    RETURN_IF_ERROR(r.Obj("result_data", a.result_data));
    return a;
  }
  if (cmd == "service_aidl_call") {
    ServiceAidlCall a;
    RETURN_IF_ERROR(r.Str("service_id", a.service_id));
    RETURN_IF_ERROR(r.Str("call_id", a.call_id));
    RETURN_IF_ERROR(r.Str("method", a.method));
    RETURN_IF_ERROR(r.Arr("params", a.params));
    return a;
  }
  if (cmd == "service_aidl_reply") {
    ServiceAidlReply a;
    RETURN_IF_ERROR(r.Str("service_id", a.service_id));
    RETURN_IF_ERROR(r.Str("call_id", a.call_id));
    RETURN_IF_ERROR(r.Str("method", a.method));
    RETURN_IF_ERROR(r.Obj("result", a.result));
    std::string err;
    if (auto it = r.j.find("error"); it != r.j.end() && !it->is_null()) {
      RETURN_IF_ERROR(r.Str("error", err));
      a.error = err;
    }
    return a;
  }
  if (cmd == "log") {
    LogRecord a;
    RETURN_IF_ERROR(r.Str("level", a.level));
    RETURN_IF_ERROR(r.Str("name", a.name));
    RETURN_IF_ERROR(r.Str("message", a.message));
    RETURN_IF_ERROR(r.Obj("fields", a.fields));
    return a;
  }
  if (cmd == "dialog_custom_button_click") {
    DialogCustomButtonClick a;
    RETURN_IF_ERROR(r.Str("id", a.id));
    return a;
  }
  if (cmd == "activity_show_dialog") {
    ShowDialog a;
    RETURN_IF_ERROR(r.Str("activity_id", a.activity_id));
    RETURN_IF_ERROR(r.Str("title", a.title));
    RETURN_IF_ERROR(r.Str("message", a.message));
    return a;
  }
  ShowMessage a;  // activity_show_message
  RETURN_IF_ERROR(r.Str("activity_id", a.activity_id));
  RETURN_IF_ERROR(r.Str("message", a.message));
  RETURN_IF_ERROR(r.Str("icon", a.icon));
  RETURN_IF_ERROR(r.Int("delay_finish_ms", a.delay_finish_ms));
  return a;
}

Json ButtonJson(const DialogButton& b) {
  Json j = {{"text", b.text}};
  if (!b.action.empty()) j["action"] = b.action;
  return j;
}

ConnectorOutgoingCommand Make(std::string cmd, const Json& data) {
  return ConnectorOutgoingCommand{std::move(cmd), NowMillis(),
                                  data.dump(-1, ' ', false, Json::error_handler_t::replace)};
}

}  // namespace

std::int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Result<std::vector<ConnectorIncomingCommand>> DecodeConnectorCommands(std::string_view text) {
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded()) return tl::unexpected(errors::New("connector commands are not JSON"));
  if (!j.is_array()) return tl::unexpected(errors::New("connector commands are not an array"));
  std::vector<ConnectorIncomingCommand> out;
  out.reserve(j.size());
  for (const Json& m : j) {
    if (!m.is_object()) return tl::unexpected(errors::New("connector command is not an object"));
    ConnectorIncomingCommand c;
    Reader r{m, "message"};
    RETURN_IF_ERROR(r.Str("cmd", c.Cmd));
    RETURN_IF_ERROR(r.Int("timestamp", c.Timestamp));
    auto it = m.find("data");
    ASSIGN_OR_RETURN(c.Data, DecodeData(c.Cmd, it == m.end() ? nullptr : &*it));
    out.push_back(std::move(c));
  }
  return out;
}

ConnectorOutgoingCommand MakeCommand(const ActivitySetResult& r) {
  Json d = {{"activity_id", r.activity_id}, {"result_code", r.result_code}};
  if (r.result_data.is_object() && !r.result_data.empty()) d["result_data"] = r.result_data;
  return Make("activity_set_result", d);
}

ConnectorOutgoingCommand MakeCommand(const ShowDialog& r) {
  Json d = {{"activity_id", r.activity_id}};
  if (!r.title.empty()) d["title"] = r.title;
  if (!r.message.empty()) d["message"] = r.message;
  if (r.cancelable) d["cancelable"] = true;
  if (r.primary_button) d["primary_button"] = ButtonJson(*r.primary_button);
  if (r.secondary_button) d["secondary_button"] = ButtonJson(*r.secondary_button);
  if (r.hide_activity_elements) d["hide_activity_elements"] = true;
  return Make("activity_show_dialog", d);
}

ConnectorOutgoingCommand MakeCommand(const ShowMessage& r) {
  Json d = {{"activity_id", r.activity_id}, {"message", r.message}, {"icon", r.icon}};
  if (r.delay_finish_ms != 0) d["delay_finish_ms"] = r.delay_finish_ms;
  if (r.show_return_to_game_button) d["show_return_to_game_button"] = *r.show_return_to_game_button;
  return Make("activity_show_message", d);
}

ConnectorOutgoingCommand MakeCommand(const ServiceAidlReply& r) {
  Json d = {{"service_id", r.service_id}, {"call_id", r.call_id}};
  if (!r.method.empty()) d["method"] = r.method;
  if (r.result.is_object() && !r.result.empty()) d["result"] = r.result;
  if (r.error) d["error"] = *r.error;
  return Make("service_aidl_reply", d);
}

ConnectorOutgoingCommand MakeRawCommand(std::string cmd, const Json& data) {
  return Make(std::move(cmd), data);
}

std::string ExtractMapString(const Json& map, std::string_view key) {
  if (!map.is_object()) return {};
  auto it = map.find(key);
  if (it == map.end()) return {};
  const Json& v = *it;
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  if (v.is_number_float()) {
    char buf[400];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v.get<double>(), std::chars_format::fixed);
    if (ec == std::errc()) return std::string(buf, end);
    return fmt::format("{:f}", v.get<double>());
  }
  return {};
}

}  // namespace lumora::android::emulator::internal
