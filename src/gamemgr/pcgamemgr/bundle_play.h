// Local-source PC games that are application bundles: the start that opens
// the bundle and registers it as playing, its exit watcher, and the stop of
// such a playing entry.
//
// `StartMacOSAppBundle` opens the bundle (gamemgr::OpenMacOSAppBundle); only
// after a successful open it puts a playing entry under the app id (wrapper
// pid = the reported pid, the client id, `stop` = the bundle's stop
// escalation; no process group), replacing any entry there, marks the game
// PLAYING (a failed save is logged and the start goes on), pushes the status
// with the pid as wrapper pid, reports the new process ("new_process") and
// starts one watcher task. The watcher waits for the application and its
// bundle's processes to end (or a check to fail), then removes the entry only
// when it is still its own launch's and finalises the game back to
// READY_TO_PLAY ("macOS app bundle ended" / "macOS app bundle wait failed");
// when a stop cancels it, it does nothing (the stopper finalises).
//
// The entry's `stop` runs the bundle's stop escalation; success, or the
// mismatch error (the pid no longer is this bundle and nothing of it runs:
// logged "macOS app bundle pid no longer matches, clearing playing state"),
// ends the watcher and answers success, so that the manager's `Stop` removes
// the entry and finalises with the reason "stop"; any other error is returned
// and leaves everything as it was. `StopPlayingEntry` does the same for
// callers that hold no manager stop.
//
// The finalisation and the process report are `BundlePlayHooks`, replaceable
// before use (tests); the default finalisation is the manager's
// FinalizeGameReadyToPlay (a PLAYING game back to READY_TO_PLAY, saved and
// pushed, one finalisation per app at a time).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/context/context.h"
#include "core/errors/error.h"
#include "gamemgr/pcgamemgr/pcgamemgr.h"

namespace lumora::gamemgr::pcgamemgr {

struct BundlePlayHooks {
  // The game's way back to READY_TO_PLAY after its process ended or was stopped.
  std::function<void(const Context&, Manager&, std::uint64_t app_id, const std::string& reason)>
      finalize;
  // The "gameProcessChange" report of a new process.
  std::function<void(std::uint64_t app_id, const std::string& session_id, int pid)>
      report_new_process;
};

BundlePlayHooks GetBundlePlayHooks();  // with the defaults filled in
void SetBundlePlayHooks(BundlePlayHooks hooks);

// The default finalisation: a PLAYING game becomes READY_TO_PLAY, is saved
// and pushed (wrapper pid 0); any other status is left alone.
void FinalizeBundleGameReadyToPlay(const Context& ctx, Manager& mgr, std::uint64_t app_id,
                                   const std::string& reason);

Error StartMacOSAppBundle(const Context& ctx, Manager& mgr, const PCGamePtr& pc,
                          const std::string& bundle, const std::vector<std::string>& args,
                          const std::vector<std::string>& env, const std::string& client_id);

// Stops the playing entry of `app_id` through its stop function (see above);
// nothing to do without an entry with one.
Error StopPlayingEntry(const Context& ctx, Manager& mgr, std::uint64_t app_id);

}  // namespace lumora::gamemgr::pcgamemgr
