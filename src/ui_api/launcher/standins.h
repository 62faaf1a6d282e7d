// What the Launcher service answers for a part that `Deps` leaves unset.
// Start-up passes telemetry's own operations, the local games' icon look-up
// and the game SDK's open compliance sessions (src/app/start.cc,
// InstallLauncherService), so in the back end none of these is used; they
// serve tests and any caller that builds the service without those parts.
//
// - StandInTelemetry: telemetry in its no-op mode, with the checks that need no
//   state of telemetry's own. Raw APM events are not uploaded (the events with
//   no field are given back as not accepted). An A/B batch is checked (at most
//   100 events, "AB log batch exceeds 100 events"; non-empty "uid",
//   "experiment_label", "policy_code" and "extra", "AB log missing <key>";
//   "policy_base" "true" or "false", "invalid AB policy_base"; a positive
//   decimal "time", "invalid AB time"; "extra" a JSON object, "invalid AB
//   extra") and then not uploaded. Heartbeat resolution gives its input back
//   (the ledger is off on this platform). Tracking events: no tracking context
//   is known here, so an event naming one is "invalid tracking event
//   ownership" and one without a context that carries a sequence or a time is
//   "incomplete tracking event ownership"; the others are dropped.
//   BeginHeartbeat fails with code 6 "heartbeat ledger requires Windows CN"
//   (as on this platform for good); BeginTrackingContext checks the owner id
//   (1 to 128 bytes, "invalid tracking owner") and SealTrackingContext the
//   context id (a UUID, "invalid tracking context"), and both then fail with
//   "tracking contexts are not available": no context is ever made or sealed.
// - StandInPrepareLocalFileIcon (used only where no look-up is passed in Deps;
//   start-up passes the local games' own, gamemgr::PrepareLocalFileIcon): the trimmed path (at most 2048 bytes, not a
//   link such as "smb://...") cleaned and made absolute when it names an
//   existing non-directory file with a picture extension (.png .jpg .jpeg .ico
//   .bmp .gif .webp, any case); "" otherwise (no executable's icon is looked up).
// - StandInComplianceOpenClientIds: no compliance session is known, so the
//   list is empty (the back end passes lumsdk::compliance's
//   GetComplianceOpenClientIds).
//
// Stateless; any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ui_api/launcher/telemetry.h"

namespace lumora::ui_api::launcher {

std::shared_ptr<Telemetry> StandInTelemetry();
std::string StandInPrepareLocalFileIcon(std::string_view source_path);
std::vector<std::string> StandInComplianceOpenClientIds();

}  // namespace lumora::ui_api::launcher
