// Small text helpers shared by the modules that read configuration-like text
// (bundle property lists, download-mode strings, remote configuration values,
// page-script templates). ASCII only; no allocation.
#pragma once

#include <string_view>

namespace lumora::core::textx {

// Space, tab, newline, carriage return, vertical tab and form feed.
constexpr bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// `s` without the white space (IsSpace) at either end.
constexpr std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace lumora::core::textx
