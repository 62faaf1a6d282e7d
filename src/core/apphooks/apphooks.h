// Exit causes and application hooks.
//
// The values through which start-up, the orderly stop and the other
// subsystems reach each other without depending on each other:
//
// - Exit causes: process-wide errors with fixed texts that say why the process
//   ends. Always compare them by identity (errors::Is), which also finds one
//   wrapped inside another error's chain; an error made anew with the same text
//   is a different error. Code that produces or tests a cause uses these
//   values, never a copy of their texts.
// - Hooks: two process-wide functions, empty at load and filled by start-up
//   before anything that calls them runs. `Shutdown` asks for the orderly stop
//   with an exit cause and returns once the stop has finished; `InternalDebug`
//   switches the debug console on.
//
// Threads: the causes never change. The hooks are stored and read under a lock,
// so a caller that may run before start-up has filled them (the self-update
// service) can test for an empty hook safely; the getters return a copy of the
// function, which the caller runs without any lock held here.
#pragma once

#include <functional>

#include "core/errors/error.h"

namespace lumora::core::apphooks {

// The single-instance lock is held, or a running instance took this start's
// command line. Exit status 0.
inline const Error& ErrAnotherInstanceIsRunning = errors::Sentinel("another instance is running");
// An installed copy of the application was opened instead. Exit status 0.
inline const Error& ErrInstalledAppRelaunchRequested =
    errors::Sentinel("installed app relaunch requested");
// An update takes over (at start or during the run). Exit status 0.
inline const Error& ErrSelfUpdate = errors::Sentinel("self update");
// SIGINT or SIGTERM. Exit status 0.
inline const Error& ErrSystemSignal = errors::Sentinel("system signal");
// The user interface asked for the stop. Exit status 0.
inline const Error& ErrAPIShutdown = errors::Sentinel("api shutdown");
// The start driver caught an unexpected failure. Exit status 1.
inline const Error& ErrPanic = errors::Sentinel("panic");

// Takes an exit cause; returns once the orderly stop has finished.
using ShutdownFunc = std::function<void(Error cause)>;
// Switches the debug console on; returns the error of doing so.
using InternalDebugFunc = std::function<Error()>;

// Fill (or, with an empty function, clear) a hook.
void SetShutdown(ShutdownFunc fn);
void SetInternalDebug(InternalDebugFunc fn);

// A copy of the hook; empty while start-up has not filled it.
ShutdownFunc GetShutdown();
InternalDebugFunc GetInternalDebug();

}  // namespace lumora::core::apphooks

namespace lumora {
namespace apphooks = core::apphooks;
}
