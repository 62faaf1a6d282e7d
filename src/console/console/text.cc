#include "console/console/internal/text.h"

#include <algorithm>
#include <cctype>

namespace lumora::console::internal {

const hs::Headers& JSONHeaders() {
  static const hs::Headers h{{"Content-Type", "application/json"}};
  return h;
}

hs::Response MethodNotAllowed() { return JSONError(405, 1, "method not allowed"); }

std::string Trim(std::string_view s) {
  const std::size_t b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  const std::size_t e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string TrimLower(std::string_view s) { return Lower(Trim(s)); }

}  // namespace lumora::console::internal
