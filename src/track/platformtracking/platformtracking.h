// The install-status report of the Steam client and the Epic Games Launcher:
// one performance event "gamePlatformClientsInstallStatus" (arguments
// "steam_install_status" and "epic_install_status", each "installed",
// "not_installed" or "unknown"; options "event_trigger_ts" = now in Unix ms
// and "user_id" when there is one) shortly after start-up and again when a
// change is seen, at most once every 60 s and only when the pair differs from
// the last one reported.
//
// `RequestClientInstallStatusRefresh` (the last step of start-up) reads both
// clients on a background task and reports them; a request while a reading
// runs causes exactly one more. `ObserveSteamClientStatus` and
// `ObserveEpicClientStatus` (the store handlers, after each successful read
// of a client's status text: "running", "installed" and "not_running" count
// as installed, "not_installed" as not installed, anything else as unknown)
// note a change and, once a refresh has been requested, ask for another
// reading; a reading that an observation overtook is dropped. A change that
// comes sooner than 60 s after the last report waits on a timer (at most one)
// for the rest of the 60 s; if the pair returns to the reported one meanwhile,
// nothing more is reported. The timer is one of the clock's (the core's timer
// service, no thread); `Stop` (the telemetry's stop) cancels it and arms no
// more.
//
// The readers of the two clients' status texts are replaceable
// (`SetClientStatusReaders`); without one (the store integrations offer none
// on this platform yet) a client reads as "unknown".
//
// Threads: any; the two mutexes are never held together, nor during an
// upload or a reading.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/errors/error.h"

namespace lumora::core::clock {
class Clock;
}

namespace lumora::track::platformtracking {

void RequestClientInstallStatusRefresh();
void ObserveSteamClientStatus(std::string_view status);
void ObserveEpicClientStatus(std::string_view status);

// Cancels the pending timer; no timer is armed afterwards.
void Stop();

// How many refresh requests were made.
std::uint64_t RefreshRequests();

// The status text of a store client ("running", "not_installed", ...).
using StatusReader = std::function<Result<std::string>()>;
// Null: the client reads as "unknown".
void SetClientStatusReaders(StatusReader steam, StatusReader epic);

namespace internal {
// The clock of the spacing and the timer, the user id and the upload; null
// restores each default. Tests only.
void SetClock(core::clock::Clock* clock);
void SetUserID(std::function<std::string()> fn);
using UploadFn = std::function<void(const std::string& steam, const std::string& epic,
                                    const std::string& trigger_ts, const std::string& user_id)>;
void SetUpload(UploadFn fn);
// No reading and no timer report runs.
bool RefreshIdle();
// Forgets every status, report, request and the stop. Tests only.
void Reset();
}  // namespace internal

}  // namespace lumora::track::platformtracking
