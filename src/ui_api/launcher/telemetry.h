// What the Launcher service uses of telemetry: the user interface's raw event
// uploads and its heartbeat and tracking-context operations.
//
// Implementations are called on any number of request threads at once and
// guard their own state. Records are the Launcher schema's.
#pragma once

#include <memory>
#include <vector>

#include "core/errors/error.h"

namespace apis::lumpc::launcher {
class Event;
class BeginHeartbeatRequest;
class BeginHeartbeatResponse;
class BeginTrackingContextRequest;
class BeginTrackingContextResponse;
class SealTrackingContextRequest;
class SealTrackingContextResponse;
}  // namespace apis::lumpc::launcher

namespace lumora::ui_api::launcher {

namespace pb = ::apis::lumpc::launcher;
using Events = std::vector<pb::Event>;

class Telemetry {
 public:
  virtual ~Telemetry() = default;

  // Hands the events with fields to the performance-event uploader; returns
  // those that were not accepted.
  virtual Events UploadRawAPMEvents(const Events& events) = 0;
  // What the upload route calls for performance events: an error when some
  // were refused (a full queue). By default the raw upload, whose remainder
  // is not looked at.
  virtual Error UploadAPMEvents(const Events& events);
  // Checks and uploads an A/B batch; the error says why it was refused.
  virtual Error UploadRawABEvents(const Events& events) = 0;
  // The events after the heartbeat ledger has seen them.
  virtual Events ResolveHeartbeatEvents(Events events) = 0;
  // Checks the events' tracking ownership and queues them.
  virtual Error UploadTrackingEvents(const Events& events) = 0;

  virtual Result<std::unique_ptr<pb::BeginHeartbeatResponse>> BeginHeartbeat(
      const pb::BeginHeartbeatRequest& req) = 0;
  virtual Result<std::unique_ptr<pb::BeginTrackingContextResponse>> BeginTrackingContext(
      const pb::BeginTrackingContextRequest& req) = 0;
  virtual Result<std::unique_ptr<pb::SealTrackingContextResponse>> SealTrackingContext(
      const pb::SealTrackingContextRequest& req) = 0;
};

}  // namespace lumora::ui_api::launcher
