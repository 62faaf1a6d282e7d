/*
 * Small helpers for JSON replies and for request text: fixed headers, a 405 reply, lower-casing
 * with optional trimming, and a lenient JSON reader.
 */
#include "console/console/internal/text.h"
#include "core/textx/textx.h"

#include <algorithm>
#include <cctype>
#include <sstream>

#include <nlohmann/json.hpp>

namespace lumora::console::internal {

const hs::Headers& JSONHeaders() {
  static const hs::Headers h{{"Content-Type", "application/json"}};
  return h;
}

hs::Response MethodNotAllowed() { return JSONError(405, 1, "method not allowed"); }

// The unsigned char parameter matters: tolower is undefined for negative values, which bytes above
// 127 can be as plain char.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string TrimLower(std::string_view s) { return Lower(core::textx::TrimmedSpace(s)); }

// For "[] x" this returns []. An empty body is a parse error and gives nullopt, while "null" gives
// a JSON null. `error` may be null.
std::optional<nlohmann::json> FirstJSONValue(std::string_view body, std::string* error) {
  // The stream form of the decoder stops after one value.
  std::istringstream in{std::string(body)};
  nlohmann::json value;
  try {
    in >> value;
  } catch (const nlohmann::json::exception& e) {
    if (error) *error = e.what();
    return std::nullopt;
  }
  return value;
}

}  // namespace lumora::console::internal
