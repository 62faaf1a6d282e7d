/*
 * Turns a status record into JSON text, with the keys in the order they are assigned.
 */
#include "composer/strategy_status/strategy_status.h"

#include <nlohmann/json.hpp>

namespace lumora::composer::strategy_status {

std::string ToJSON(const StrategyStatus& s) {
  nlohmann::ordered_json j;
  j["mode"] = s.mode;
  j["modeParams"] = s.mode_params;
  j["maxConcurrent"] = s.max_concurrent;
  j["currConcurrent"] = s.curr_concurrent;
  j["expectedAction"] = s.expected_action;
  j["rateLimitBPS"] = s.rate_limit_bps;
  j["systemMaxRateBPS"] = s.system_max_rate_bps;
  // -1 gives one line without indentation, false leaves non-ASCII text unescaped, and replace
  // substitutes U+FFFD for invalid UTF-8, where the default handler would throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace lumora::composer::strategy_status
