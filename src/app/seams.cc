/*
 * Forwards each step to the subsystem that does the work, handing on limits, contexts and results
 * unchanged; the object keeps no state of its own.
 */
#include "app/seams.h"

#include "android/android_gamemgr/android_gamemgr.h"
#include "gamemgr/pcgamemgr/process_mapping.h"
#include "minigame/miniapp_gamemgr/miniapp_gamemgr.h"
#include "self_update/self_update/self_update.h"
#include "track/platformtracking/platformtracking.h"
#include "track/track/track.h"

namespace lumora::app {

bool Seams::HandleColdStartSession() { return self_update::HandleColdStartSession(); }

void Seams::ShutdownTrack() {
  // Both calls form one step, with platform tracking stopped before the track module shuts down;
  // an override replaces the two together.
  track::platformtracking::Stop();
  track::Shutdown();
}

void Seams::RequestClientInstallStatusRefresh() {
  track::platformtracking::RequestClientInstallStatusRefresh();
}

void Seams::ResetMiniappStatus(std::chrono::nanoseconds limit) {
  minigame::miniapp_gamemgr::Default().ResetStatus(limit);
}

void Seams::InitProcessMapping() { gamemgr::pcgamemgr::InitProcessMapping(); }

Error Seams::StopAndroidGames(const Context& ctx) {
  return android::android_gamemgr::StopAnything(ctx);
}

}  // namespace lumora::app
