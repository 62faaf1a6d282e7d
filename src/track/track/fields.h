// The common fields of telemetry events and the hooks that attach them.
//
// `CommonFields` gives a new map of every common field (device, build, user,
// network: "t_log_id" a new random UUID, "event_trigger_ts" now in Unix ms,
// "UID", "gid", "DV", "MD", "CPU", "cpu_core", "memory_type", "RAM", "ROM",
// "motherboard_model", "___Network_Type___", "OS", "SV", "gpu" (a JSON array
// of the adapters' captions, only with at least one adapter), "XUA",
// "___App_Version___", "os_architecture" "arm64", "launch_session_id",
// "track_env" "native", "___IP___" (the remote configuration's "ip") and
// "ipv4" (the looked-up public address, empty until known)). No field carries
// the account's access token.
//
// Attaching:
//   - `FreezeTrackingFields`: a track event's own fields win; every common
//     field with a value, and "XUA" always, is added when missing.
//   - `InjectFields` (the APM client's send-time hook): adds the common fields
//     with a value that the map lacks.
//   - `FillDeferredNetworkFields` (the track client's send-time hook): removes
//     "XUT" and adds "___IP___" and "ipv4" when missing and known.
//   - `HasFrozenTrackingFields` (the track client's pending-file check): "XUA"
//     present, "event_trigger_ts" a positive decimal, "t_log_id" non-empty.
//
// The IPv4 lookup (`StartIPv4Fetcher`, once per process) asks GET
// <IPV4_API_HOST>/ipaddr/v1/detail?X-UA=<XUA> (5 s limit) until it gets
// {"success": true, "data": {"ip": "..."}}, waiting 1, 2, 4, ... 60, 60 s
// between failures.
//
// `ABFields` checks and shapes an A/B-test log.
//
// Threads: any. The first CommonFields of the process waits for the remote
// configuration's first fetch and the system facts. The wait for the fetch
// ends with the stop (`internal::EndRemoteConfigWaits`, called by Shutdown):
// a sender building a batch then takes the "ip" cached so far, so that the
// stop never waits for the remote configuration's first fetches.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "core/context/context.h"
#include "core/errors/error.h"

namespace lumora::remote_config {
class Store;
}  // namespace lumora::remote_config

namespace lumora::track {

using TextFields = std::map<std::string, std::string>;

TextFields CommonFields();
TextFields FreezeTrackingFields(const TextFields& fields);
void InjectFields(TextFields& fields);
void FillDeferredNetworkFields(TextFields& fields);
bool HasFrozenTrackingFields(const TextFields& fields);

void StartIPv4Fetcher();
std::string GetIPv4();

Result<TextFields> ABFields(const TextFields& fields);

namespace internal {

// Where the common fields come from; the defaults read the settings, the
// system facts, the remote configuration and the account store.
struct FieldSources {
  std::function<std::string(std::string_view key)> setting;  // "DEVICE_UUID", ...
  std::function<TextFields()> system_facts;                  // "DV", "MD", ..., "gpu" (facts only)
  std::function<std::string()> xua;                          // the X-UA text of this build's rule
  // The X-UA text of a context opened by `user_id` (0: none).
  std::function<std::string(std::uint64_t user_id)> identity_xua;
  std::function<std::string()> remote_ip;  // the remote configuration's "ip"
  std::function<std::string()> ipv4_api_host;
  std::function<std::string()> plain_xua;  // settings' XUA, for the lookup's query
};
// The current sources, defaults filled in.
FieldSources CurrentFieldSources();
// Replaces the sources (null members keep the defaults); returns the previous.
FieldSources SetFieldSources(FieldSources sources);
// The remote configuration's "ip" of `store` once its initial sequence has
// ended, or at once when `stop` has ended (the value cached so far, else the
// built-in default, else empty). The default "___IP___" source.
std::string RemoteIP(remote_config::Store& store, const Context& stop);
// Ends the waits of the default "___IP___" source for good (the stop).
void EndRemoteConfigWaits();
// The IPv4 cache, for tests: set, or cleared with the fetcher re-armed.
void SetIPv4ForTesting(std::string ip);
void ResetIPv4ForTesting();
// The waits of the lookup's retries; tests shorten them.
void SetIPv4RetryUnitForTesting(std::chrono::milliseconds unit);

}  // namespace internal
}  // namespace lumora::track
