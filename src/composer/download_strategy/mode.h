// Download modes: the texts that choose the download strategy.
//
// A mode string is a kind, optionally followed by ":" and a comma-separated
// list of key=value parameters: "bandwidth:idle_pct=5,wifi_idle_pct=10". The
// kind is the text before the first ":" (untrimmed); items without "=" are
// ignored; keys and values are trimmed of surrounding white space; a later
// key replaces an earlier one. Valid kinds are exactly "bandwidth", "fixed"
// and "limited". Preset names stand for mode strings (PresetMode).
//
// The parameter readers report a parameter as absent when it is missing, is
// not a base-10 integer, or lies outside its range.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace lumora::composer::download_strategy {

inline constexpr std::string_view kBandwidth = "bandwidth";
inline constexpr std::string_view kFixed = "fixed";
inline constexpr std::string_view kLimited = "limited";

using Params = std::map<std::string, std::string, std::less<>>;

struct ParsedMode {
  std::string kind;
  Params params;
};

bool IsValid(std::string_view kind);
ParsedMode ParseModeString(std::string_view text);

// "game"      -> "bandwidth:idle_pct=30,min_bw_limit_bps=1048576"
// "smart"     -> "bandwidth:idle_pct=5,wifi_idle_pct=10"
// "fullspeed" -> "bandwidth:idle_pct=0"
const std::map<std::string, std::string, std::less<>>& PresetMode();

std::optional<std::int64_t> ParseIntParam(const Params& params, std::string_view key,
                                          std::int64_t low, std::int64_t high);
std::optional<std::int64_t> ParsePositiveIntParam(const Params& params, std::string_view key);
// "rate_limit_bps" as an unsigned integer; 0 when missing, invalid or 0.
std::uint64_t ParseRateLimitBPS(const Params& params);

// "map[k1:v1 k2:v2]" in key order, "map[]" when empty (for log lines).
std::string ParamsText(const Params& params);

}  // namespace lumora::composer::download_strategy
