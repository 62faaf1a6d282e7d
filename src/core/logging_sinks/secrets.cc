/*
 * Decides from a field's key alone whether it is secret, and from its value whether there is
 * anything left to hide. The masking routine applies the same test twice, first to look for a
 * reason to copy the record and then to rewrite fields of the copy, so the input is never
 * modified.
 */
#include "core/logging_sinks/secrets.h"

#include <array>
#include <string>
#include <variant>

namespace lumora::core::logging_sinks {
namespace {

// Compared with the whole key, because as substrings these would also catch "keyboard", "author"
// or "compass".
constexpr std::array<std::string_view, 4> kExact = {"key", "auth", "pass", "pwd"};
constexpr std::array<std::string_view, 17> kContained = {
    "token",      "password",   "passwd",    "secret",      "credential", "authorization",
    "cookie",     "mac_key",    "mackey",    "api_key",     "apikey",     "private_key",
    "privatekey", "access_key", "accesskey", "session_key", "sessionkey",
};

// Needs masking: a secret key whose value tells something and is not masked
// yet.
bool NeedsMask(std::string_view key, const logging::Value& value) {
  if (std::holds_alternative<std::monostate>(value)) return false;
  if (const auto* s = std::get_if<std::string>(&value)) {
    if (s->empty() || *s == kMaskedValue) return false;
  }
  // An Error that tests false holds no error, so it counts as empty.
  if (const auto* e = std::get_if<errors::Error>(&value); e && !*e) return false;
  return IsSecretKey(key);
}

}  // namespace

bool IsSecretKey(std::string_view key) {
  std::string k(key);
  for (char& c : k) {
    // Only ASCII letters change, whatever the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '-') c = '_';
  }
  for (std::string_view e : kExact) {
    if (k == e) return true;
  }
  for (std::string_view part : kContained) {
    if (k.find(part) != std::string::npos) return true;
  }
  return false;
}

std::optional<logging::Log> MaskSecrets(const logging::Log& record) {
  bool any = false;
  for (const auto& [key, value] : record.fields) {
    if (NeedsMask(key, value)) {
      any = true;
      break;
    }
  }
  if (!any) return std::nullopt;
  logging::Log masked = record;
  for (auto& [key, value] : masked.fields) {
    if (NeedsMask(key, value)) value = logging::Value(std::string(kMaskedValue));
  }
  return masked;
}

}  // namespace lumora::core::logging_sinks
