// Placeholder: the telemetry subsystem replaces it (keeping this interface).
//
// Telemetry as start-up and the orderly stop reach it.
//
// `Init` sets up the track, performance and A/B-test log-service clients;
// `Shutdown` stops them (events not yet sent are kept for the next run) and
// flushes the debug track log. `UploadAPMEvent` queues a performance event and
// returns at once; it does nothing for an empty name. The placeholder sends
// nothing: it keeps the last 100 performance events in memory (`RecentAPMEvents`)
// and drops them. Any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace lumora::track {

using FieldValue = std::variant<std::string, std::int64_t, std::uint64_t, double, bool>;
using Fields = std::map<std::string, FieldValue>;

void Init();
void Shutdown();
void UploadAPMEvent(std::string_view name, const Fields& fields);

struct APMEvent {
  std::string name;
  Fields fields;
};
std::vector<APMEvent> RecentAPMEvents();

}  // namespace lumora::track

