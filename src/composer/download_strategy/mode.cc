/*
 * Splits mode texts into a kind and a parameter map, and reads checked numbers out of that map.
 * ParseModeString accepts any kind and any value and does not expand presets. A caller therefore
 * looks the text up in PresetMode first, tests the kind with IsValid, and reads each number
 * through a reader that reports bad values as absent, so that the caller can choose the default.
 */
#include "composer/download_strategy/mode.h"

#include <charconv>

#include "core/textx/textx.h"

namespace lumora::composer::download_strategy {
namespace {

template <class T>
std::optional<T> ParseWhole(std::string_view text) {
  // std::from_chars takes no leading plus sign, so it is removed for signed types: "+5" reads as 5
  // there but is invalid for an unsigned type.
  if (!text.empty() && text.front() == '+' && std::is_signed_v<T>) text.remove_prefix(1);
  T v{};
  const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
  // The number must fill the whole text: "12x", " 12" and a value too large for T all give
  // nothing.
  if (text.empty() || ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

bool IsValid(std::string_view kind) {
  return kind == kBandwidth || kind == kFixed || kind == kLimited;
}

ParsedMode ParseModeString(std::string_view text) {
  ParsedMode out;
  const std::size_t colon = text.find(':');
  out.kind = std::string(text.substr(0, colon));
  if (colon == std::string_view::npos) return out;
  std::string_view rest = text.substr(colon + 1);
  // For "a=1,,b,c=x=y" this stores a as "1" and c as "x=y": the empty item and the bare b are
  // skipped, and an item splits at its first "=".
  for (;;) {
    const std::size_t comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    const std::size_t eq = item.find('=');
    if (eq != std::string_view::npos) {
      out.params.insert_or_assign(std::string(core::textx::TrimSpace(item.substr(0, eq))),
                                  std::string(core::textx::TrimSpace(item.substr(eq + 1))));
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

const std::map<std::string, std::string, std::less<>>& PresetMode() {
  // Never freed, so references to the table and views of its texts hold until the process ends.
  static const auto* presets = new std::map<std::string, std::string, std::less<>>{
      {"game", "bandwidth:idle_pct=30,min_bw_limit_bps=1048576"},
      {"smart", "bandwidth:idle_pct=5,wifi_idle_pct=10"},
      {"fullspeed", "bandwidth:idle_pct=0"},
  };
  return *presets;
}

std::optional<std::int64_t> ParseIntParam(const Params& params, std::string_view key,
                                          std::int64_t low, std::int64_t high) {
  const auto it = params.find(key);
  if (it == params.end()) return std::nullopt;
  const std::optional<std::int64_t> v = ParseWhole<std::int64_t>(it->second);
  // Both bounds are allowed, and a value outside them is not clamped: with 0 and 100, "101" counts
  // as absent.
  if (!v || *v < low || *v > high) return std::nullopt;
  return v;
}

std::optional<std::int64_t> ParsePositiveIntParam(const Params& params, std::string_view key) {
  const auto it = params.find(key);
  if (it == params.end()) return std::nullopt;
  const std::optional<std::int64_t> v = ParseWhole<std::int64_t>(it->second);
  if (!v || *v <= 0) return std::nullopt;
  return v;
}

std::uint64_t ParseRateLimitBPS(const Params& params) {
  const auto it = params.find("rate_limit_bps");
  if (it == params.end()) return 0;
  return ParseWhole<std::uint64_t>(it->second).value_or(0);
}

std::string ParamsText(const Params& params) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : params) {
    if (!first) out += ' ';
    first = false;
    out += k;
    out += ':';
    out += v;
  }
  out += ']';
  return out;
}

}  // namespace lumora::composer::download_strategy
