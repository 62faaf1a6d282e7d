// The status record of the install engine's download strategy: what mode it
// runs, with which parameters, how wide and how fast it lets the engine
// download. The metrics record part of it in every data point; the debug
// console shows it whole.
//
// ToJSON writes the lower camel case keys "mode", "modeParams",
// "maxConcurrent", "currConcurrent", "expectedAction", "rateLimitBPS" and
// "systemMaxRateBPS" (numbers as JSON numbers). Pure; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace lumora::composer::strategy_status {

struct StrategyStatus {
  std::string mode;                       // "bandwidth", "fixed" or "limited"
  std::string mode_params;                // the strategy's parameters as text
  std::int32_t max_concurrent = 0;        // maximum of the download pool
  std::int32_t curr_concurrent = 0;       // downloads running in it now
  std::string expected_action;            // what the strategy is doing, for people
  std::uint64_t rate_limit_bps = 0;       // limit in force, 0 when none
  std::uint64_t system_max_rate_bps = 0;  // measured capacity (bandwidth kind only)

  friend bool operator==(const StrategyStatus&, const StrategyStatus&) = default;
};

std::string ToJSON(const StrategyStatus& status);

}  // namespace lumora::composer::strategy_status
