// The small answers and text helpers the console's route units share.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "console/console/internal/routes.h"

namespace lumora::console::internal {

// Content-Type "application/json".
const hs::Headers& JSONHeaders();
// 405 with the JSON error form, code 1, "method not allowed".
hs::Response MethodNotAllowed();
// Lower-cased in ASCII.
std::string Lower(std::string s);
// Without the white space at either end (textx::TrimSpace), then Lower.
std::string TrimLower(std::string_view s);
// A request body's first JSON value; nothing after it is read. None when the
// body does not begin with one (the empty body too), with the decoder's text
// in `error` when given.
std::optional<nlohmann::json> FirstJSONValue(std::string_view body, std::string* error = nullptr);

}  // namespace lumora::console::internal
