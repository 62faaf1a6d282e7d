// Module-private: the JSON forms of the launch-health records.
//
// Written forms keep the field order of the records, with "pending",
// "recentFailures", "persistenceError" and "previousGpuMode" left out when
// empty. Parsing follows the stored record's rules: unknown keys are ignored,
// missing or null ones stay at their zero value, and a value of another type
// (a fraction or a number out of range for an integer, too) is an error.
#pragma once

#include <string>
#include <string_view>

#include "core/errors/error.h"
#include "core/launchhealth/launchhealth.h"

namespace lumora::core::launchhealth::internal {

std::string StateJson(const State& state);
std::string SnapshotJson(const Snapshot& snapshot);

Result<State> ParseState(std::string_view text);
// The three host-given fields only; the parser's own message for bad JSON.
Result<Config> ParseConfig(std::string_view text);

}  // namespace lumora::core::launchhealth::internal
