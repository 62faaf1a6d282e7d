// The debug console's emulator routes over the Android games' emulator facade.
#pragma once

#include <functional>
#include <memory>

namespace lumora::android::emulator {
class EmulatorEngine;
}
namespace lumora::console {
class EmulatorEngine;
}

namespace lumora::app {

// The console's view of a facade (`facade` is asked on every call, so the
// process-wide one is made only when the console first uses it). The console
// acts for no particular game: app id 0, the package the route names. A game
// launched from the console keeps running after the route has answered.
std::shared_ptr<console::EmulatorEngine> NewConsoleEmulator(
    std::function<android::emulator::EmulatorEngine&()> facade);

// Installs the view of the process-wide facade behind the console's emulator
// routes (the console start does this).
void ConnectConsoleEmulator();

}  // namespace lumora::app
