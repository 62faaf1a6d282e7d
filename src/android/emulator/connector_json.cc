/*
 * Turns connector messages from JSON text into typed records and back. DecodeConnectorCommands
 * takes the command name and timestamp of each array element and passes its "data" to DecodeData,
 * which finds the decoder in kKnownCommands. The decoders describe their records as lists of
 * Field, and ReadFields fills the members through a Reader. A null Error means success, and the
 * first real one travels up and discards the whole array. In the other direction the MakeCommand
 * overloads build a JSON object, leave out most optional fields that are unset, and let Make add
 * the time and serialize it.
 */
#include "android/emulator/internal/connector_json.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <initializer_list>
#include <string_view>

namespace lumora::android::emulator::internal {
namespace {

// Reading a record from "data": a present key of the wrong type is a
// decoding error (as a typed JSON decoder would report it).
struct Reader {
  // Held by reference, so the object must outlive the Reader.
  const Json& j;
  // Used only in error texts: "message" for the outer object, the command name for its data, and a
  // path such as "activity_started.intent" for a nested object.
  std::string cmd;

  Error Type(std::string_view key, std::string_view want) const {
    return errors::New(fmt::format("connector command {}: \"{}\" is not {}", cmd, key, want));
  }
  // An absent or null key is no error and leaves `out` as it was, so the caller's default stands.
  // Int, Obj and Arr keep the same rule.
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
    // Also true for unsigned numbers, but not for a number written with a fraction: 3 passes and
    // 3.0 is rejected.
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

// One field of a record: its key, the JSON type it must have and the member
// it fills (one of the three pointers, as the type says).
enum class Kind { kString, kInteger, kObject, kArray };
template <typename T>
struct Field {
  std::string_view key;
  Kind kind;
  std::string T::*str = nullptr;
  std::int64_t T::*num = nullptr;
  // Serves both kObject and kArray; only the type check differs.
  Json T::*json = nullptr;
};
template <typename T>
constexpr Field<T> Str(std::string_view key, std::string T::*m) {
  return {key, Kind::kString, m, nullptr, nullptr};
}
template <typename T>
constexpr Field<T> Int(std::string_view key, std::int64_t T::*m) {
  return {key, Kind::kInteger, nullptr, m, nullptr};
}
template <typename T>
constexpr Field<T> Obj(std::string_view key, Json T::*m) {
  return {key, Kind::kObject, nullptr, nullptr, m};
}
template <typename T>
constexpr Field<T> Arr(std::string_view key, Json T::*m) {
  return {key, Kind::kArray, nullptr, nullptr, m};
}

// Reads `fields` in their order into `out`; the first field of the wrong type
// is the error.
template <typename T>
Error ReadFields(const Reader& r, std::initializer_list<Field<T>> fields, T& out) {
  // On an error the fields before the bad one are already filled, so callers must drop `out`, as
  // the decoders here do.
  for (const Field<T>& f : fields) {
    switch (f.kind) {
      case Kind::kString: RETURN_IF_ERROR(r.Str(f.key, out.*f.str)); break;
      case Kind::kInteger: RETURN_IF_ERROR(r.Int(f.key, out.*f.num)); break;
      case Kind::kObject: RETURN_IF_ERROR(r.Obj(f.key, out.*f.json)); break;
      case Kind::kArray: RETURN_IF_ERROR(r.Arr(f.key, out.*f.json)); break;
    }
  }
  return nullptr;
}

// A record made of `fields` alone.
template <typename T>
Result<ConnectorCommandData> Decode(const Reader& r, std::initializer_list<Field<T>> fields) {
  // Keys the message leaves out keep the defaults that T gives its members.
  T a;
  RETURN_IF_ERROR(ReadFields(r, fields, a));
  return a;
}

Result<ConnectorCommandData> DecodeActivityStarted(const Reader& r) {
  ActivityStarted a;
  RETURN_IF_ERROR(ReadFields<ActivityStarted>(
      r,
      {Str("activity_id", &ActivityStarted::activity_id), Str("source", &ActivityStarted::source)},
      a));
  // Starts as an empty object, so a missing or null "intent" leaves the members of a.intent at
  // their defaults.
  Json intent = Json::object();
  RETURN_IF_ERROR(r.Obj("intent", intent));
  // The longer name shows where a nested field failed: an action of 3 reports connector command
  // activity_started.intent: "action" is not a string.
  RETURN_IF_ERROR(ReadFields<ConnectorIntent>(
      Reader{intent, r.cmd + ".intent"},
      {Str("action", &ConnectorIntent::action), Str("data", &ConnectorIntent::data),
       Str("package_name", &ConnectorIntent::package_name),
       Str("package_sign", &ConnectorIntent::package_sign),
       Obj("extras", &ConnectorIntent::extras)},
      a.intent));
  return a;
}

// Has its own function because `error` is optional and Field can only point at a plain string,
// integer or Json member.
Result<ConnectorCommandData> DecodeServiceAidlReply(const Reader& r) {
  using T = ServiceAidlReply;
  T a;
  RETURN_IF_ERROR(ReadFields<T>(r,
                                {Str("service_id", &T::service_id), Str("call_id", &T::call_id),
                                 Str("method", &T::method), Obj("result", &T::result)},
                                a));
  std::string err;
  // Absent and null leave a.error unset, while an empty string sets it. MakeCommand then writes
  // the key again, so the difference survives a round trip.
  if (auto it = r.j.find("error"); it != r.j.end() && !it->is_null()) {
    RETURN_IF_ERROR(r.Str("error", err));
    a.error = err;
  }
  return a;
}

// The data of every known command.
using Decoder = Result<ConnectorCommandData> (*)(const Reader&);
// The lambdas in the table capture nothing, which is what lets them convert to this plain function
// pointer. An entry that captured would not compile.
struct KnownCommand {
  std::string_view cmd;
  Decoder decode;
};
const KnownCommand kKnownCommands[] = {
    {"activity_started", DecodeActivityStarted},
    {"activity_launch",
     [](const Reader& r) {
       using T = ActivityLaunch;
       return Decode<T>(r, {Str("activity_id", &T::activity_id), Str("action", &T::action),
                            Obj("extras", &T::extras), Int("flags", &T::flags)});
     }},
    {"activity_set_result",
     [](const Reader& r) {
       using T = ActivitySetResult;
       return Decode<T>(r,
                        {Str("activity_id", &T::activity_id), Int("result_code", &T::result_code),
                         Obj("result_data", &T::result_data)});
     }},
    {"activity_show_dialog",
     [](const Reader& r) {
       using T = ShowDialog;
       // Takes only these three keys; the buttons and the two flags that MakeCommand can write
       // keep their defaults.
       return Decode<T>(r, {Str("activity_id", &T::activity_id), Str("title", &T::title),
                            Str("message", &T::message)});
     }},
    {"activity_show_message",
     [](const Reader& r) {
       using T = ShowMessage;
       return Decode<T>(r, {Str("activity_id", &T::activity_id), Str("message", &T::message),
                            Str("icon", &T::icon), Int("delay_finish_ms", &T::delay_finish_ms)});
     }},
    {"service_aidl_call",
     [](const Reader& r) {
       using T = ServiceAidlCall;
       return Decode<T>(r, {Str("service_id", &T::service_id), Str("call_id", &T::call_id),
                            Str("method", &T::method), Arr("params", &T::params)});
     }},
    {"service_aidl_reply", DecodeServiceAidlReply},
    {"log",
     [](const Reader& r) {
       using T = LogRecord;
       return Decode<T>(r, {Str("level", &T::level), Str("name", &T::name),
                            Str("message", &T::message), Obj("fields", &T::fields)});
     }},
    {"dialog_custom_button_click",
     [](const Reader& r) {
       using T = DialogCustomButtonClick;
       return Decode<T>(r, {Str("id", &T::id)});
     }},
};

// A null pointer means the key is absent, which differs from a JSON null. For a known command
// absence is an error and null gives a record of defaults; for an unknown one both give
// UnknownData without content. An array or a scalar is an error either way.
Result<ConnectorCommandData> DecodeData(const std::string& cmd, const Json* data) {
  // Never destroyed: tasks may still use it while the process exits.
  static const Json& kNull = *new Json();
  const Json& d = data ? *data : kNull;
  const KnownCommand* known = nullptr;
  for (const KnownCommand& k : kKnownCommands) {
    if (k.cmd == cmd) known = &k;
  }
  if (!known) {
    if (!d.is_null() && !d.is_object()) {
      return tl::unexpected(
          errors::New(fmt::format("connector command {}: data is not an object", cmd)));
    }
    // An empty object becomes null, so receivers see a single form of "no data".
    return UnknownData{d.is_object() && !d.empty() ? d : Json()};
  }
  if (!data) {
    return tl::unexpected(errors::New(fmt::format("connector command {}: missing data", cmd)));
  }
  if (!d.is_null() && !d.is_object()) {
    return tl::unexpected(
        errors::New(fmt::format("connector command {}: data is not an object", cmd)));
  }
  static const Json& kEmpty = *new Json(Json::object());
  // Both arms are lvalues of the same type, so the Reader refers to the original object and
  // nothing is copied.
  return known->decode(Reader{d.is_null() ? kEmpty : d, cmd});
}

Json ButtonJson(const DialogButton& b) {
  Json j = {{"text", b.text}};
  if (!b.action.empty()) j["action"] = b.action;
  return j;
}

// The data is kept as compact text. The replace handler puts U+FFFD in place of invalid UTF-8,
// where the default handler would throw.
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
  // Without exceptions a syntax error gives a discarded value, which the next line tests.
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded()) return tl::unexpected(errors::New("connector commands are not JSON"));
  if (!j.is_array()) return tl::unexpected(errors::New("connector commands are not an array"));
  std::vector<ConnectorIncomingCommand> out;
  out.reserve(j.size());
  for (const Json& m : j) {
    if (!m.is_object()) return tl::unexpected(errors::New("connector command is not an object"));
    ConnectorIncomingCommand c;
    Reader r{m, "message"};
    // A message without "cmd" keeps an empty name, which matches no table entry: {} decodes to
    // UnknownData.
    RETURN_IF_ERROR(r.Str("cmd", c.Cmd));
    RETURN_IF_ERROR(r.Int("timestamp", c.Timestamp));
    auto it = m.find("data");
    // Only an absent key becomes a null pointer; a JSON null is passed on as a value.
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

// The flags are written only when true and the texts only when not empty, so a plain dialog
// carries little more than its activity id.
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
  // Tests whether the optional is set, not its value: an explicit false is still sent.
  if (r.show_return_to_game_button) d["show_return_to_game_button"] = *r.show_return_to_game_button;
  return Make("activity_show_message", d);
}

ConnectorOutgoingCommand MakeCommand(const ServiceAidlReply& r) {
  Json d = {{"service_id", r.service_id}, {"call_id", r.call_id}};
  if (!r.method.empty()) d["method"] = r.method;
  if (r.result.is_object() && !r.result.empty()) d["result"] = r.result;
  // Written whenever it is set, even if the text is empty.
  if (r.error) d["error"] = *r.error;
  return Make("service_aidl_reply", d);
}

// Neither the name nor the shape of the data is checked; the caller answers for both.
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
  // Must come before the signed test, which also accepts unsigned values: 18446744073709551615
  // read as signed would come out as -1.
  if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  if (v.is_number_float()) {
    // Fixed notation needs up to 309 digits before the point for the largest double and about 324
    // places after it for the smallest, so 400 characters hold either.
    char buf[400];
    // Without a precision this gives the shortest digits that read back as the same double: 1.5
    // stays "1.5", and 1e21 is written out in full without an exponent.
    auto [end, ec] =
        std::to_chars(buf, buf + sizeof buf, v.get<double>(), std::chars_format::fixed);
    if (ec == std::errc()) return std::string(buf, end);
    return fmt::format("{:f}", v.get<double>());
  }
  // Null, objects and arrays give the same empty text as a missing key.
  return {};
}

}  // namespace lumora::android::emulator::internal
