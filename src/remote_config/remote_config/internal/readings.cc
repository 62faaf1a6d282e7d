/*
 * Parses stored configuration texts into booleans, numbers and size texts, giving the caller's
 * default instead of an error. Numbers go through ParseWhole after trimming and, for the signed
 * and floating-point readings, after StripPlus. The readers then apply their own range rules: some
 * clamp the number, while ReadPositiveInt gives the default. No state is kept between calls.
 */
#include "remote_config/remote_config/internal/readings.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>

namespace lumora::remote_config::internal {
namespace {

// One leading '+' is allowed before the digits, as '-' is.
std::string_view StripPlus(std::string_view s) {
  // from_chars rejects a leading plus sign, so it is dropped here. "+5" becomes "5", while "+-5"
  // is left whole and fails to parse.
  if (s.size() > 1 && s[0] == '+' && s[1] != '-' && s[1] != '+') return s.substr(1);
  return s;
}

template <typename T>
std::optional<T> ParseWhole(std::string_view s) {
  if (s.empty()) return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // Trailing characters and overflow both count as unreadable: "12ab" gives nothing rather than
  // 12.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

std::optional<double> ParseFinite(std::string_view text) {
  std::string_view s = StripPlus(TrimSpace(text));
  // from_chars also reads "nan", "inf" and "infinity".
  std::optional<double> v = ParseWhole<double>(s);
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

std::optional<std::int64_t> ParseInt(std::string_view text) {
  return ParseWhole<std::int64_t>(StripPlus(TrimSpace(text)));
}

}  // namespace

std::string ToLowerASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool ReadBool(std::string_view text, bool fallback) {
  std::string v = ToLowerASCII(TrimSpace(text));
  if (v == "1" || v == "y" || v == "on" || v == "yes" || v == "true") return true;
  if (v == "0" || v == "n" || v == "no" || v == "off" || v == "false") return false;
  return fallback;
}

double ReadRate(std::string_view text, double fallback) {
  std::optional<double> v = ParseFinite(text);
  if (!v) return fallback;
  return std::clamp(*v, 0.0, 1.0);
}

double ReadPercent(std::string_view text, double fallback) {
  std::optional<double> v = ParseFinite(text);
  if (!v) return fallback;
  return std::clamp(*v, 0.0, 100.0);
}

std::int64_t ReadPositiveInt(std::string_view text, std::int64_t fallback) {
  std::optional<std::int64_t> v = ParseInt(text);
  // Zero is not raised to 1: "0" with a default of 5 gives 5.
  if (!v || *v < 1) return fallback;
  return *v;
}

std::int64_t ReadNonNegativeInt(std::string_view text, std::int64_t fallback) {
  std::optional<std::int64_t> v = ParseInt(text);
  if (!v) return fallback;
  return std::max<std::int64_t>(*v, 0);
}

std::uint64_t ReadNonNegativeUint64(std::string_view text, std::uint64_t fallback) {
  // StripPlus is left out on purpose of the no-sign rule, so "+5" and "-5" both give the default.
  std::optional<std::uint64_t> v = ParseWhole<std::uint64_t>(TrimSpace(text));
  return v ? *v : fallback;
}

bool IsValidHPatchzStreamCacheSize(std::string_view text) {
  std::string_view digits = text;
  // One unit letter at most is removed, so "4m" leaves "4", "4mk" fails on the m, and a bare "k"
  // leaves nothing.
  if (!digits.empty() && (digits.back() == 'k' || digits.back() == 'm' || digits.back() == 'g')) {
    digits.remove_suffix(1);
  }
  if (digits.empty()) return false;
  bool non_zero = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    if (c != '0') non_zero = true;
  }
  return non_zero;
}

std::string ReadHPatchzStreamCacheSize(std::string_view text, std::string_view fallback) {
  // Lowering comes before the check, which accepts lower-case units alone: " 8M " gives "8m".
  std::string v = ToLowerASCII(TrimSpace(text));
  if (IsValidHPatchzStreamCacheSize(v)) return v;
  return std::string(fallback);
}

std::string FormatDefault(double value) { return fmt::format("{}", value); }

}  // namespace lumora::remote_config::internal
