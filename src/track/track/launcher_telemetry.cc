/*
 * Adapts the Launcher protobuf messages to the track service's functions. Incoming events are
 * copied into RawEvents and handed to the intake for their kind; what the track side answers goes
 * back as protobuf events, a response message or an error. The adapter keeps no state between
 * calls: queues, rings and tracking contexts sit behind the track functions, and LauncherTelemetry
 * hands out one shared instance.
 */
#include "track/track/launcher_telemetry.h"

#include "apis/lumpc/launcher/launcher.pb.h"
#include "track/sls/sls.h"
#include "track/track/contexts.h"
#include "track/track/track.h"

namespace lumora::track {
namespace {

namespace launcher = ui_api::launcher;
namespace pb = ::apis::lumpc::launcher;

// The context id, sequence and time are copied for the tracking path; the raw APM and A/B intakes
// read just the field map.
RawEvent FromProto(const pb::Event& e) {
  RawEvent r;
  r.fields.insert(e.fields().begin(), e.fields().end());
  r.tracking_context_id = e.tracking_context_id();
  r.tracking_sequence = e.tracking_sequence();
  r.occurred_at_ms = e.occurred_at_ms();
  return r;
}

RawEvents FromProto(const launcher::Events& events) {
  RawEvents out;
  out.reserve(events.size());
  for (const pb::Event& e : events) out.push_back(FromProto(e));
  return out;
}

class TrackTelemetry final : public launcher::Telemetry {
 public:
  // Returns the events the queue refused, rebuilt from their fields alone, so context id, sequence
  // and time are not carried back.
  launcher::Events UploadRawAPMEvents(const launcher::Events& events) override {
    launcher::Events left;
    // The track:: qualifier is needed: the bare name would find this member function first.
    for (const EventPtr& e : track::UploadRawAPMEvents(FromProto(events))) {
      pb::Event p;
      p.mutable_fields()->insert(e->fields.begin(), e->fields.end());
      left.push_back(std::move(p));
    }
    return left;
  }

  Error UploadAPMEvents(const launcher::Events& events) override {
    if (!track::UploadRawAPMEvents(FromProto(events)).empty()) {
      return errors::New("APM queue full: event not accepted");
    }
    return nullptr;
  }

  // Fails in two ways: an oversized or invalid batch returns its own error before anything is
  // queued, while a refusal by the queue is reported afterwards.
  Error UploadRawABEvents(const launcher::Events& events) override {
    std::vector<EventPtr> refused;
    RETURN_IF_ERROR(track::UploadRawABEvents(FromProto(events), &refused));
    if (!refused.empty()) return errors::New("AB queue full: event not accepted");
    return nullptr;
  }

  // Gives the events back unchanged; UploadTrackingEvents does the resolving itself, on the
  // converted events.
  launcher::Events ResolveHeartbeatEvents(launcher::Events events) override { return events; }

  Error UploadTrackingEvents(const launcher::Events& events) override {
    return track::UploadTrackingEvents(track::ResolveHeartbeatEvents(FromProto(events)));
  }

  Result<std::unique_ptr<pb::BeginHeartbeatResponse>> BeginHeartbeat(
      const pb::BeginHeartbeatRequest&) override {
    return Fail(track::BeginHeartbeat());
  }

  Result<std::unique_ptr<pb::BeginTrackingContextResponse>> BeginTrackingContext(
      const pb::BeginTrackingContextRequest& req) override {
    ASSIGN_OR_RETURN(std::string id,
                     track::BeginTrackingContext({req.owner_id(), req.expected_user_id(),
                                                  req.expected_account_revision()}));
    auto out = std::make_unique<pb::BeginTrackingContextResponse>();
    out->set_context_id(std::move(id));
    return out;
  }

  Result<std::unique_ptr<pb::SealTrackingContextResponse>> SealTrackingContext(
      const pb::SealTrackingContextRequest& req) override {
    RETURN_IF_ERROR(track::SealTrackingContext(req.context_id(), req.last_sequence()));
    return std::make_unique<pb::SealTrackingContextResponse>();
  }
};

}  // namespace

// Each call copies the same shared_ptr, so callers share one adapter.
std::shared_ptr<launcher::Telemetry> LauncherTelemetry() {
  // Never destroyed: tasks may still use it while the process exits.
  static const auto* t =
      new std::shared_ptr<launcher::Telemetry>(std::make_shared<TrackTelemetry>());
  return *t;
}

}  // namespace lumora::track
