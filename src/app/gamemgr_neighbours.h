// The Gamemgr service's neighbours as start-up connects them: the stores'
// initial mappings and running games (also behind the PC game manager's
// store slots), the local game candidates and their recommendations, the
// meta sync, the remote configuration, process mapping, the hand-off import,
// the third-platform verdict and the cloud-save service's check of a
// re-keying, the emulator's device identifiers of a player (the Android
// games' emulator facade), and the mini games' and the cloud games' shortcut.
// The Android games' compose (uninstall included), pause, resume, update
// size, shortcut, play, stop and show go to the Android game manager, and so
// does the force stop of every emulator.
#pragma once

namespace lumora::app {

// Fills the neighbours and the store slots (start-up, before the routes
// serve).
void WireGamemgrNeighbours();

}  // namespace lumora::app
