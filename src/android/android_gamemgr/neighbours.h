// The Android game manager as the game routes reach it: fills the Android
// slots of the routes' neighbours (compose, pause and resume, the update's
// download size, the desktop shortcut, play, stop, show and the force close of
// every emulator) with this package's functions, working with the process-wide
// facade and store or with those of `deps`.
#pragma once

namespace lumora::gamemgr::handlers {
struct Neighbours;
}  // namespace lumora::gamemgr::handlers

namespace lumora::android::android_gamemgr {

struct ComposeDeps;

void FillRouteNeighbours(gamemgr::handlers::Neighbours& n);
void FillRouteNeighbours(gamemgr::handlers::Neighbours& n, const ComposeDeps& deps);

}  // namespace lumora::android::android_gamemgr
