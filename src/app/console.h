// Debug-console coordination: starting the console and its companion
// listeners, and entering running consoles in the console registry.
//
// `StartConsole` starts, at most once per process: a second user-interface
// API server on LUMORA_MAIN_DEBUG_HTTP_LISTEN_ADDR (default "127.0.0.1:17109"),
// the debug console on LUMORA_MAIN_DEBUG_CONSOLE_LISTEN_ADDR (default
// "127.0.0.1:17108"; the port of the registry's recovery entry becomes a
// system-chosen port; a busy default address falls back to a system-chosen
// port, a busy address given in the variable does not, and then nothing is
// served and the debug API listener is closed again; either variable naming
// anything but a loopback address is refused, see DebugListenAddrs), and the install
// engine's console on a system-chosen port. Each is served on a background
// task of its own; failures are logged and absorbed. They are no members of
// the start-up's server group and the orderly stop does not stop them: the
// process's end ends them. `StartConsoleInBackground` runs StartConsole on a
// task of its own.
//
// A console's instance is entered in the registry when its server begins to
// serve (unless the stop context has already ended), closed by
// `CloseConsoleRegistrations` at the start of the orderly stop, and removed
// from the set when its server stops. `EnableConsoleCoordination` switches the
// registry's internal-debug flag on and registers every instance in the set.
//
// `InternalDebug` (the value of the InternalDebug hook, reached from a launch
// link "/internal-debug" that any web page or local process can send), in
// every build: it enables coordination, starts the console and opens the
// recovery entry
// ("http://127.0.0.1:17107" by default) with the system's default handler,
// without waiting for it.
//
// Thread-safe; StartConsole may be reached from several threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/server.h"
#include "app/servers.h"
#include "core/context/context.h"
#include "core/errors/error.h"
#include "core/netx/listener.h"

namespace lumora::app {

Error InternalDebug();
void StartConsole();
void StartConsoleInBackground();
void EnableConsoleCoordination();
void CloseConsoleRegistrations();
std::unique_ptr<Server> NewConsoleServer(std::unique_ptr<netx::Listener> listener);
std::int64_t ConsoleDeploymentTime();

// The debug listeners listen on loopback only: a variable whose address names
// any other host (0.0.0.0, ::, another address, or a host name, whatever it
// resolves to) is refused with a WARN and the default is used instead
// (LoopbackListenAddr of servers.h). The recovery entry's address,
// LUMORA_MAIN_DEBUG_RECOVERY_LISTEN_ADDR (default "127.0.0.1:17107"), must
// also name its port (not 0): every console of the user's other runs finds
// the entry there, and the consoles' pages link to it.
struct DebugListenAddrs {
  std::string http;            // the debug user-interface API
  std::string console;         // the debug console
  std::string recovery;        // the registry's recovery entry
  bool console_given = false;  // the console's address came from its variable
};
DebugListenAddrs ResolveDebugListenAddrs(const EnvReader& env);

// The stop context of the run, set by start-up; a console that begins to
// serve after it has ended is not registered.
void SetStopContext(std::optional<Context> ctx);

namespace internal {

// What one start of the console listeners opened.
struct ConsoleStart {
  std::shared_ptr<Server> debug_http;  // null when its listener failed
  std::shared_ptr<Server> console;     // null when its listener failed
  bool engine_console = false;
};
// StartConsole without the once-guard, with a chosen environment.
ConsoleStart StartConsoleListeners(const EnvReader& env);
// Tests only: from now on nothing more is started or served (a start still in
// progress is awaited); every debug server is shut down and its serving task
// awaited, then the engine's console is stopped; bounded by `ctx`, whose error
// it returns when it ends first.
Error StopConsoleForTesting(const Context& ctx);
// Lets debug servers be served again after StopConsoleForTesting, which has
// awaited the earlier ones (the engine's console stays stopped). Tests only.
void ReopenConsoleForTesting();
// The instances currently in the registration set.
std::size_t NumConsoleRegistrations();
// Replaces how InternalDebug opens the recovery address (tests only; an
// empty function restores the system's handler).
void SetURLOpenerForTesting(std::function<Error(const std::string& url)> opener);
// Deployment time from a build time text and an executable path.
std::int64_t DeploymentTimeFrom(const std::string& build_time, const Result<std::string>& exe);

}  // namespace internal
}  // namespace lumora::app
