// Module-private: conversions between `Values` and nlohmann JSON.
//
// Objects are `nlohmann::ordered_json`, so a value keeps the member order of
// the old file; tables are written in key order.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>

#include "core/legacyconfig/legacyconfig.h"

namespace lumora::core::legacyconfig::internal {

using Json = nlohmann::ordered_json;

// `text` parsed as JSON, or nullopt when it is not valid JSON.
std::optional<Json> ParseJson(std::string_view text);

// The members of an object as compact raw texts (the last of duplicate keys
// wins).
Values MembersOf(const Json& object);

// An object of the raw values, in key order. Every raw text must be valid JSON
// (it always is when it came from `MembersOf`).
Json ToObject(const Values& values);

}  // namespace lumora::core::legacyconfig::internal
