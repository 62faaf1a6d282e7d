// The Android game manager as the game routes reach it: fills the Android
// slots of the routes' neighbours (compose, pause and resume, the update's
// download size, the desktop shortcut, play, stop, show and the force close of
// every emulator) with this package's functions.
#pragma once

namespace lumora::gamemgr::handlers {
struct Neighbours;
}  // namespace lumora::gamemgr::handlers

namespace lumora::android::android_gamemgr {

void FillRouteNeighbours(gamemgr::handlers::Neighbours& n);

}  // namespace lumora::android::android_gamemgr
