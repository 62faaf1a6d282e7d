// The telemetry operations of the Launcher service of the user interface
// (ui_api/launcher/telemetry.h) over the track service: raw APM and A/B
// uploads (events a full queue refuses fail the call with "APM queue full:
// event not accepted" / "AB queue full: event not accepted"), the tracking
// contexts and the heartbeat entry points (contexts.h). Start-up installs it
// in the Launcher service. Stateless; any thread.
#pragma once

#include <memory>

#include "ui_api/launcher/telemetry.h"

namespace lumora::track {

std::shared_ptr<ui_api::launcher::Telemetry> LauncherTelemetry();

}  // namespace lumora::track
