// Placeholder: the debug console subsystem replaces it.
//
// The debug console's HTTP server.
//
// `New` takes the console-instance slot (possibly empty) and returns a server,
// not yet serving, that answers GET "/" with a short page naming the console
// and everything else with 404.
#pragma once

#include <memory>

#include "console/debugconsole/debugconsole.h"
#include "core/netx/listener.h"
#include "ui_api/http_server/http_server.h"

namespace lumora::console {

std::unique_ptr<ui_api::http_server::Server> New(
    std::shared_ptr<debugconsole::Instance> instance);

}  // namespace lumora::console

namespace lumora::console {

// Serves the install engine's console (placeholder: every request 404) on
// `listener`, once per process, on a background task; later calls, and calls
// after StopEngineConsole, only close their listener.
void StartEngineConsoleWithListener(std::unique_ptr<netx::Listener> listener);

// Shuts the engine's console down and waits for its serving task, bounded by
// `ctx` (then its error; connections still busy are closed at once). Nothing
// is served after it. Success when it was never started.
Error StopEngineConsole(const Context& ctx);

}  // namespace lumora::console

