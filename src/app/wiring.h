// Process-wide wiring that the deliverables run once when they are loaded,
// before any other back-end code: the log sinks (console, main.log, error
// reports) with the facts that error reports carry.
#pragma once

#include "core/logging_sinks/sentry_writer.h"

namespace lumora::app {

// Idempotent; safe to call from a static initialiser.
void WireProcess();

// The providers of what error reports carry, as WireProcess installs them:
// the system information record in its UI JSON form, the drive list of
// platform/disks, and the installed emulator runtime's version name from its
// stored record (read only while the process database is open; nothing when
// the record has no version). They gather the facts on the reporting task,
// never under a logging lock.
core::logging_sinks::ReportProviders ReportProviders();

}  // namespace lumora::app
