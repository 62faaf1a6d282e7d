// How the deliverables start the back end and how the process ends.
//
// The start driver (`RunStartDriver`) runs start-up (start.h). When it
// fails the process ends at once: status 0 after INFO "another instance is
// running, exit", "installed app relaunch requested, exit" or "self update
// triggered, exit", status 1 after ERROR "run main error" with the error. On
// success it logs INFO "main started" with the cost and gives the ready
// signal. An unexpected failure (an exception) inside is logged as ERROR "main
// panic" with the failure site's stack; when the orderly stop is in place
// (the shutdown waiter runs) the driver asks for it with ErrPanic and returns,
// and the exit waiter ends the process with status 1; when it is not, nothing
// would ever give the end signal, so the process ends with status 1 at once.
//
// The exit waiter (`WaitAndExit`) waits for the end signal of the orderly
// stop and ends the process: INFO "main exited" and status 0 when the stop
// cause is ErrSystemSignal, ErrSelfUpdate or ErrAPIShutdown, else ERROR "main
// exited" and status 1; the cause is attached.
//
// Ending the process means exiting at once (std::_Exit): nothing deferred
// runs any more; only the standard streams and the output capture are pushed
// out first.
//
// `StartOnce` and `StartAsyncOnce` are the exports Start and AsyncStart: the
// first call in a process runs the driver (on the calling thread, the exit
// waiter then on a task; or both on one task); every later call logs a warning
// and does nothing.
//
// The text results of the launch-health and migration exports are built by
// `LaunchHealthResult` and copied into the C allocator's memory by
// `NewCString`.
//
// Threads: any; the driver runs once.
#pragma once

#include <string>
#include <string_view>

#include <memory>

#include "app/seams.h"
#include "core/errors/error.h"

namespace lumora::app {

// The services that run from before start-up for the life of the process:
// the outbound HTTP transport and the deferred file deletion. Once per
// process; the deliverables call it before the start driver (the library on
// its first Start, not while it is being loaded, so that no task starts
// inside the loader).
void StartLoadTimeServices();

// Start-up with `seams` (null: the calls as this build has them).
void RunStartDriver(std::shared_ptr<Seams> seams = nullptr);
[[noreturn]] void WaitAndExit();

// 0 for the orderly causes and ErrAnotherInstanceIsRunning,
// ErrInstalledAppRelaunchRequested; 1 for every other error.
int ExitStatus(const Error& cause);

// Pushes out the standard streams and the output capture, then _Exit.
[[noreturn]] void EndProcess(int status);

void StartOnce();
void StartAsyncOnce();

// Blocks until start-up has succeeded (at once when it has).
void WaitReady();
bool Ready();

// {"error": message} with an error; else the text, or "{}" for an empty one.
std::string LaunchHealthResult(std::string_view text, const Error& err);
// A NUL-terminated copy from malloc (at least one byte); the process ends when
// the allocation fails. Released with free().
char* NewCString(std::string_view text);

std::string ConfigureLaunchHealthText(std::string_view config_json);
std::string GetLaunchHealthText();
std::string UpdateLaunchHealthText(std::string_view command);
// The migration request on the process-wide database (not open before
// start-up has opened it).
std::string LegacyConfigMigrationText(std::string_view request);

}  // namespace lumora::app
