// The client-install-status report of telemetry as start-up reaches it
// (placeholder until the telemetry subsystem lands; it keeps the interface
// that the real one will offer).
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
