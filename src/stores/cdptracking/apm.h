// The performance-event (APM) upload of the DevTools operation events, with
// their nested field maps and event options.
//
// `UploadAPMEvent` hands one event to the telemetry queue and returns at
// once; an empty name sends nothing. An `EventOption` changes the event's own
// text fields ("event_trigger_ts", through `WithField`), which travel beside
// the field map ("action_args").
//
// The default upload queues a performance event of the telemetry module
// ("action_args" the field map as JSON, nested maps and lists kept nested,
// then the options). Tests replace the upload (cdptracking/testing/capture.h).
// Any thread.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "stores/cdptracking/fields.h"

namespace lumora::stores::cdptracking {

using TextFields = std::map<std::string, std::string>;
using EventOption = std::function<void(TextFields&)>;

EventOption WithField(std::string key, std::string value);

void UploadAPMEvent(std::string_view name, const Fields& fields,
                    const std::vector<EventOption>& options = {});

// The user id of the events: settings' UserID by default.
std::string UserID();

namespace internal {
using UploadFunc =
    std::function<void(std::string_view, const Fields&, const std::vector<EventOption>&)>;
using UserIDFunc = std::function<std::string()>;
// Replace the upload and the user id (null restores the default); return
// the previous ones. Tests only.
UploadFunc SetUpload(UploadFunc fn);
UserIDFunc SetUserID(UserIDFunc fn);
}  // namespace internal

}  // namespace lumora::stores::cdptracking
