// Telemetry as start-up and the orderly stop reach it (the track service
// grows here; so far it wires the log-service clients).
//
// `Init` configures and starts the track, performance (APM) and A/B-test
// log-service clients (sls.h) from the settings, the log-service credentials
// and the layout's three pending files; `Shutdown` stops the three side by
// side (each cancels its request in flight; events not yet sent go to its
// pending file and are sent first at the next start). `UploadAPMEvent` queues
// a performance event ("action" = the name, "action_args" = the fields as
// JSON) on the APM client and returns at once; it does nothing for an empty
// name. `RecentAPMEvents` gives the last 100 performance events offered. The
// clients exist from first use, so events offered before `Init` wait in their
// queues. Any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace lumora::track {

namespace sls {
class Client;
}

// The three process-wide clients (queues of 100 000 events each).
sls::Client& TrackClient();
sls::Client& APMClient();
sls::Client& ABClient();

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

