// The connector's payload records on nlohmann-json, for this module's own
// sources: decoding of the guest's messages, builders of the back end's, and
// `ExtractMapString`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "android/emulator/connector_command.h"
#include "core/errors/error.h"

namespace lumora::android::emulator::internal {

using Json = nlohmann::json;

struct ConnectorIntent {
  std::string action;
  std::string data;
  std::string package_name;
  std::string package_sign;
  Json extras = Json::object();
};

struct ActivityStarted {
  std::string activity_id;
  ConnectorIntent intent;
  std::string source;
};

struct ActivityLaunch {
  std::string activity_id;
  std::string action;
  Json extras = Json::object();
  std::int64_t flags = 0;
};

struct ActivitySetResult {
  std::string activity_id;
  std::int64_t result_code = 0;
  Json result_data;  // null: absent
};

struct ServiceAidlCall {
  std::string service_id;
  std::string call_id;
  std::string method;
  Json params = Json::array();
};

struct ServiceAidlReply {
  std::string service_id;
  std::string call_id;
  std::string method;
  Json result;                       // null: absent
  std::optional<std::string> error;  // present whenever set
};

struct LogRecord {
  std::string level;
  std::string name;
  std::string message;
  Json fields = Json::object();
};

struct DialogCustomButtonClick {
  std::string id;
};

struct DialogButton {
  std::string text;
  std::string action;
};

struct ShowDialog {
  std::string activity_id;
  std::string title;
  std::string message;
  bool cancelable = false;
  std::optional<DialogButton> primary_button;
  std::optional<DialogButton> secondary_button;
  bool hide_activity_elements = false;
};

struct ShowMessage {
  std::string activity_id;
  std::string message;
  std::string icon;
  std::int64_t delay_finish_ms = 0;
  std::optional<bool> show_return_to_game_button;
};

// Any other command: its "data" as a generic object (null when absent or
// empty).
struct UnknownData {
  Json data;
};

using ConnectorCommandData =
    std::variant<ActivityStarted, ActivityLaunch, ActivitySetResult, ServiceAidlCall,
                 ServiceAidlReply, LogRecord, DialogCustomButtonClick, ShowDialog, ShowMessage,
                 UnknownData>;

struct ConnectorIncomingCommand {
  std::string Cmd;
  std::int64_t Timestamp = 0;
  ConnectorCommandData Data;
};

// Decodes a JSON array of messages. A command of the table without "data",
// or whose data does not fit its record, rejects the whole array; "data":
// null gives an empty record; an unknown command keeps its "data" object.
Result<std::vector<ConnectorIncomingCommand>> DecodeConnectorCommands(std::string_view text);

// The outgoing message of a payload record, stamped now.
ConnectorOutgoingCommand MakeCommand(const ActivitySetResult& r);
ConnectorOutgoingCommand MakeCommand(const ShowDialog& r);
ConnectorOutgoingCommand MakeCommand(const ShowMessage& r);
ConnectorOutgoingCommand MakeCommand(const ServiceAidlReply& r);
// Any command with the given payload object (tests and benchmarks).
ConnectorOutgoingCommand MakeRawCommand(std::string cmd, const Json& data);

// One key of a decoded object as text: a string unchanged; a number in plain
// decimal (no exponent); a boolean "true"/"false"; empty for a missing key,
// an object, an array or null.
std::string ExtractMapString(const Json& map, std::string_view key);

// Unix milliseconds now.
std::int64_t NowMillis();

}  // namespace lumora::android::emulator::internal
