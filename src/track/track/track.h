// The track service: the one door through which the back end reports
// telemetry. Three process-wide log-service clients (sls.h) carry the events:
// the track client (business events), the APM client (performance and health
// events) and the A/B client (A/B-test logs); each has a queue of 100 000
// events from process start, so events offered before `Init` wait and go out
// once `Init` has started the clients.
//
//   track::UploadEvent("gameLaunch", {{"app_id", std::uint64_t{7}}},
//                      {track::WithField("event_trigger_ts", "123")});
//   track::UploadAPMEvent("composerRunEnd", {{"ok", true}});
//
// Building an event: an empty name does nothing; "action" is the name,
// "action_args" the arguments as a JSON object (keys in byte order; <, > and &
// as \u003c, \u003e, \u0026; left out without arguments or when they cannot be
// written), then the options in their order (they may overwrite both).
//
// Intakes:
//   - track (`UploadEvent`, `UploadRawEvents`): each event with fields gets the
//     common fields frozen in on the caller's thread (fields.h), is recorded in
//     the track ring and, when the debug track log is on, written to it; then
//     all are offered to the track client. `UploadRawEvents` returns the events
//     the queue refused (marked discarded); `UploadEvent` drops them.
//   - APM (`UploadAPMEvent`, `UploadRawAPMEvents`): the sender's fields as
//     they are (the common fields are injected when the client sends); the
//     debug track log gets a copy with them injected. `UploadRawAPMEvents`
//     returns the events the queue refused; `UploadAPMEvent` drops them.
//   - A/B (`UploadRawABEvents`): at most 100 events ("AB log batch exceeds 100
//     events"), each shaped by `ABFields`; the first invalid one refuses the
//     whole batch. Returns the events the queue refused. Neither recorded in a
//     ring nor written to the debug track log.
// Events with an empty field map are skipped by every raw intake.
//
// `Init` (start-up, after settings, accounts and the remote configuration)
// configures and starts the clients, opens the debug track log when
// LUMORA_MAIN_DEBUG is set and starts the IPv4 lookup; `Shutdown` (the orderly
// stop) ends the common fields' wait for the remote configuration's first
// fetches (fields.h), stops the clients (unsent events go to their pending
// files) and closes the debug track log. Credentials: the track and APM clients have none in the
// global production build (web tracking), the A/B client always has them.
// When no credentials are configured at all (no sealed record: every
// development and test machine) that is logged at INFO, since it is the normal
// state there; credentials that are configured but unusable are a WARN.
//
// Any thread, before or after `Init`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/errors/error.h"

namespace lumora::track {

namespace sls {
class Client;
class Event;
}  // namespace sls

// The three process-wide clients (queues of 100 000 events each).
sls::Client& TrackClient();
sls::Client& APMClient();
sls::Client& ABClient();

// nullptr is written as JSON null.
using FieldValue =
    std::variant<std::string, std::int64_t, std::uint64_t, double, bool, std::nullptr_t>;
using Fields = std::map<std::string, FieldValue>;
using TextFields = std::map<std::string, std::string>;
using EventPtr = std::shared_ptr<sls::Event>;

// Sets entries of an event under construction.
using EventOption = std::function<void(TextFields&)>;
EventOption WithField(std::string key, std::string value);

// One ready-made event of the user interface (the Launcher schema's Event).
struct RawEvent {
  TextFields fields;
  std::string tracking_context_id;
  std::uint64_t tracking_sequence = 0;
  std::int64_t occurred_at_ms = 0;
};
using RawEvents = std::vector<RawEvent>;

void Init();
void Shutdown();

void UploadEvent(std::string_view action, const Fields& args,
                 const std::vector<EventOption>& options = {});
void UploadAPMEvent(std::string_view name, const Fields& args,
                    const std::vector<EventOption>& options = {});
// As UploadAPMEvent, with the arguments already written as a JSON object
// (nested values kept nested; "" for none). `args` is what RecentAPMEvents
// shows of the event.
void UploadAPMEventJSON(std::string_view name, const Fields& args, std::string args_json,
                        const std::vector<EventOption>& options = {});

std::vector<EventPtr> UploadRawEvents(const RawEvents& events);
std::vector<EventPtr> UploadRawAPMEvents(const RawEvents& events);
// An error refuses the whole batch; `refused` (optional) gets the events the
// queue did not take.
Error UploadRawABEvents(const RawEvents& events, std::vector<EventPtr>* refused = nullptr);

// The log-service events of the two rings (the last 1000 each), newest first.
std::vector<EventPtr> RecentTrackEvents();
std::vector<EventPtr> RecentAPMLogEvents();

// The name and typed arguments of the last 100 performance events built by
// UploadAPMEvent (for tests and the console).
struct APMEvent {
  std::string name;
  Fields fields;
};
std::vector<APMEvent> RecentAPMEvents();

namespace internal {
// Opens the debug track log on `path` as Init does under LUMORA_MAIN_DEBUG.
// Tests only.
void OpenTrackerLogForTesting(const std::string& path);
// Empties the rings of recent events and the last performance events and
// gives the three clients new, empty queues (the old clients are shut down),
// so that a test sees only its own events. Tests only.
void ClearRecentEventsForTesting();
}  // namespace internal

// The arguments as the "action_args" JSON text; "" for none.
std::string ArgsJSON(const Fields& args);
// <, > and & of a JSON text as \u003c, \u003e, \u0026.
std::string EscapeHTML(std::string_view json);

}  // namespace lumora::track
