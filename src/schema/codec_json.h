// The JSON form of records as nlohmann-json values, for code that embeds
// records in JSON of its own (reply envelopes, the data part of the server
// API's answers). Same rules as EncodeJson/DecodeJson in codec.h.
//
// Include this header only in .cc files that use nlohmann-json anyway.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "schema/codec.h"

namespace lumora::schema {

// Reads a parsed JSON value into `record`, which is cleared first.
Error DecodeJsonValue(const nlohmann::json& value, Message* record);
Error DecodeJsonValue(const nlohmann::ordered_json& value, Message* record);

// The record as an ordered JSON value (keys in the record's order). Numbers
// keep their integer types; a float may print differently when the value is
// dumped again, so prefer EncodeJson where the text itself is sent.
Result<nlohmann::ordered_json> EncodeJsonValue(const Message& record);

}  // namespace lumora::schema
