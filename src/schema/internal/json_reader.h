// The JSON reader behind DecodeJson and DecodeJsonValue. Any thread; see
// codec.h for the rules.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "core/errors/error.h"

namespace google::protobuf {
class Message;
}

namespace lumora::schema::internal {

// Nested records deeper than this are refused.
inline constexpr int kMaxJsonDepth = 100;

// Reads `value` into `record`, which the caller has cleared.
Error ReadJsonMessage(const nlohmann::json& value, google::protobuf::Message* record);
Error ReadJsonMessage(const nlohmann::ordered_json& value, google::protobuf::Message* record);

}  // namespace lumora::schema::internal
