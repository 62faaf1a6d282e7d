// Start-up: brings the whole back end up in a fixed order and returns once
// every listener is being served.
//
// `Start(seams)` runs once per process, on the start driver's thread:
//  1. the installed-copy redirect (ErrInstalledAppRelaunchRequested);
//  2. the socket directory of ipc becomes the layout's IPCDir (the layout must
//     be rooted: without a home directory start-up fails with the layout's
//     error before anything is written);
//  3. the hand-off to a running instance (`NotifyExistingInstance`;
//     ErrAnotherInstanceIsRunning);
//  4. INFO "main starting" with the build constants and "workdir";
//  5. the Shutdown and InternalDebug hooks;
//  6. the single-instance lock on the layout's LockFile ("prepare single
//     instance lock dir failed: ...", "acquire single instance lock failed:
//     ...", ErrAnotherInstanceIsRunning when another process holds it);
//  7. the capture of the process's own output;
//  8. the database (core::boltdb::Init, whose error reads "failed to initialize
//     boltdb: ...");
//  9-18. settings and their user-interface service, accounts ("failed to
//     initialize accounts: ..."), the download strategy following the
//     download settings and the tracking hook, remote configuration,
//     the SDK service, telemetry, self-update (skipped in development builds
//     and when LUMORA_MAIN_DEBUG_DISABLE_SELF_UPDATE is not empty; an
//     interrupted update handed over gives ErrSelfUpdate after the database
//     was closed, the log flushed and the lock released), launch health, the
//     download metrics;
//  19. the stop machinery (shutdown.h);
//  20-23. the six status resets side by side (1 s each), the runtime
//     monitors, the first load of the custom profiles, process mapping (region
//     cn);
//  24-26. the servers (NewServers; "failed to create servers: ..."), each
//     served in the server group, and the first health probes;
//  27-32. the window-health monitor, the signal watcher (SIGINT, SIGTERM:
//     Shutdown(ErrSystemSignal)), the debug console (LUMORA_MAIN_DEBUG or a
//     development build), a launch link among the command-line arguments,
//     the shutdown waiter, the client-install-status refresh.
// Each step logs as it goes (DEBUG "<step> initialized" and the like, with
// the cost of the step). After a wrapped error the lock stays held: the
// process ends with status 1 and the lock goes with it.
//
// Every step calls its subsystem directly, except the few calls a test may
// replace, which go through `seams` (seams.h; kept for the stop). A step of a
// subsystem that this build does not have yet (the SDK service, the PC game
// manager's steps, mini games, process mapping) calls nothing but keeps its
// place and its record.
//
// Threads: Start runs on one thread; the hooks and the stop machinery are
// written before any task that reads them is started.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <memory>

#include "app/seams.h"
#include "core/errors/error.h"
#include "settings/settings/settings.h"
#include "track/track/track.h"

namespace lumora::app {

Error Start(std::shared_ptr<Seams> seams);

// Mounts the Launcher service of the user interface as start-up does: over
// the remote configuration, with the local games' icon look-up
// (gamemgr::PrepareLocalFileIcon) for "/launcher/prepare-local-file-icon".
Error InstallLauncherService();

// The hand-off of this process's command line to a running instance: POST
// {"args": [...]} to "/launcher/handle-second-instance" over the socket
// "lumpc_cn_http", 500 ms for the whole exchange. True when the running
// instance answered 200. No instance (the dial fails), a failed or slow
// exchange: false, and start-up goes on.
bool NotifyExistingInstance(const std::vector<std::string>& args);

// The settings hook that reports changes of the download mode (setting 601)
// and the rate limit in bytes per second (setting 602). It acts only on a
// change that touches one of the two settings, and reads both values anew.
// (The download strategy follows the same two settings with a hook of its
// own.)

// The fields of a performance event.
using EventFields = track::Fields;

namespace internal {

struct DownloadSettings {
  std::string mode;
  std::uint64_t limit_bps = 0;
  bool operator==(const DownloadSettings&) const = default;
};
using DownloadSettingsReader = std::function<DownloadSettings()>;

// The tracking hook: keeps the values read at registration and reports
// "downloadSettingsChange" {"mode": text, "limit_bps": unsigned} when they
// changed since the last report (under its own mutex).
settings::UpdateHook DownloadSettingsTrackHook(
    DownloadSettingsReader read,
    std::function<void(std::string_view name, const EventFields& fields)> upload);

// The current values from the settings store.
DownloadSettings ReadDownloadSettings();

}  // namespace internal
}  // namespace lumora::app
