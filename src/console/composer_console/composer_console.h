// The install engine's own small console: live download metrics and a switch
// of the download strategy, on a loopback port of its own beside the debug
// console.
//
// `StartWithListener` serves it once per process on a background task (later
// calls, and calls after `Stop`, only close their listener) and prints
// "Console server running at http://<address>" to standard output.
//
// Routes: "/api/metrics" (every sample the engine holds, oldest first),
// "/api/status" ({"latestDataPoint" (left out before the first sample),
// "strategyStatus"}), POST "/api/strategy-mode" ({"mode": text} passed to the
// engine's SetMode as it is; answers {"effectiveMode","mode"}; another method
// 405, a body that is not JSON 400 {"error":"Invalid request body"}), and the
// dashboard page for every other path; GET "/" redirects (307) to the main
// console's download page once that console has published its address
// (`SetMainConsoleURL`) and the console is enabled. The address carries the
// console token only for a connection whose other end belongs to this OS user
// (platform/sockowner, as the recovery entry checks); anyone else is sent to
// the same page without the token.
//
// Access: like the main console, every request must be addressed to a loopback
// name ("Host") and may come only from a loopback http page ("Origin"); the
// answers carry no wildcard: a loopback Origin is echoed. Changing the
// strategy also needs the process's access token (debugconsole::RunToken, the
// header "X-Lumora-Console-Token" or the query key "token", else 403
// {"error":"Console access token required"}) and a JSON body (415 otherwise).
// OPTIONS is answered 200 with no body before the token check (a preflight
// carries no custom headers).
//
// Thread-safe.
#pragma once

#include <memory>
#include <string>

#include "core/context/context.h"
#include "core/errors/error.h"
#include "core/netx/listener.h"
#include "ui_api/http_server/http_server.h"

namespace lumora::console::composer_console {

void StartWithListener(std::unique_ptr<core::netx::Listener> listener);

// Shuts the console down and waits for its serving task, bounded by `ctx`
// (then its error; connections still busy are closed at once). Nothing is
// served after it. Success when it was never started.
Error Stop(const Context& ctx);

// The main console's download page ("<page url>#composer").
void SetMainConsoleURL(std::string url);

// The request handler of the console.
ui_api::http_server::Response Handle(const ui_api::http_server::Request& req);

}  // namespace lumora::console::composer_console
