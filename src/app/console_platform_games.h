// The debug console's platform games view over the stores' own parts.
#pragma once

namespace lumora::app {

// Hands the Epic Games Launcher's process-wide game library
// (stores/epic/library.h) to the console's platform games view: its games
// with live progress, and the names of its apps from their manifests. The
// console start does this; calling it again changes nothing.
void ConnectConsoleEpicGames();

}  // namespace lumora::app
