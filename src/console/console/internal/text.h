// The small answers and text helpers the console's route units share.
#pragma once

#include <string>
#include <string_view>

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

}  // namespace lumora::console::internal
