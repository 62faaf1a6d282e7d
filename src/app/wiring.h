// Process-wide wiring that the deliverables run once when they are loaded,
// before any other back-end code: the log sinks (console, main.log, error
// reports) with the system facts that error reports carry.
#pragma once

namespace lumora::app {

// Idempotent; safe to call from a static initialiser.
void WireProcess();

}  // namespace lumora::app
