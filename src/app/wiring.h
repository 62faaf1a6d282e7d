// Process-wide wiring that the deliverables run once when they are loaded,
// before any other back-end code: the log sinks (console, main.log, error
// reports) with the facts that error reports carry.
#pragma once

#include "core/logging_sinks/sentry_writer.h"

namespace lumora::app {

// Idempotent; safe to call from a static initialiser. Takes the start
// environment first (TakeStartEnvironment).
void WireProcess();

// Moves the variables that the back end keeps out of its children's reach
// (the log service's credentials) from the environment into memory. Called
// first of all, before any thread is started: removing a variable races with
// every other thread's getenv. Idempotent.
void TakeStartEnvironment();

// The providers of what error reports carry, as WireProcess installs them:
// the system information record in its UI JSON form, the drive list of
// platform/disks, and the installed emulator runtime's version name from its
// stored record (read only while the process database is open; nothing when
// the record has no version). They gather the facts on the reporting task,
// never under a logging lock.
core::logging_sinks::ReportProviders ReportProviders();

}  // namespace lumora::app
