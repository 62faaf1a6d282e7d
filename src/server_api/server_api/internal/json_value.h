// Module-private: a JSON value that keeps each number's literal text, for the
// places that must compare or re-write numbers exactly as they were sent
// (mock conditions and answers, redacted failure excerpts).
//
// `ParseJSON` accepts exactly one JSON value followed by nothing but white
// space; objects keep the last of repeated member names and list members by
// name; nesting deeper than 512 levels fails. `WriteJSON` writes compact JSON
// with object members in name order. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/error.h"
#include "core/textx/textx.h"

namespace lumora::server_api::internal {

struct JSONValue {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  std::string text;  // the number's literal, or the string's value
  std::vector<JSONValue> elements;
  std::map<std::string, JSONValue> members;
};

Result<JSONValue> ParseJSON(std::string_view text);
std::string WriteJSON(const JSONValue& value);

// Appends a code point as UTF-8.
using core::textx::AppendUTF8;

// True when two number literals have the same exact rational value ("1",
// "1.0" and "1e0" do).
bool SameNumber(std::string_view a, std::string_view b);

}  // namespace lumora::server_api::internal
