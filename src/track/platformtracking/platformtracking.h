// Placeholder: the telemetry subsystem replaces it (keeping this interface).
//
// The client-install-status report of telemetry as start-up reaches it.
//
// `RequestClientInstallStatusRefresh` starts a refresh of the report on a
// background task, or, when one is already running, marks that another is
// wanted; it returns at once. The placeholder only counts the requests. Any
// thread.
#pragma once

#include <cstdint>

namespace lumora::track::platformtracking {

void RequestClientInstallStatusRefresh();
std::uint64_t RefreshRequests();

}  // namespace lumora::track::platformtracking
