// The back end's standard listeners and the health probe of its sockets.
//
// `NewServers` opens, in this order, the sockets "lumpc_cn_http" (user-
// interface API), "lumpc_cn_ws" (push channel), "lumpc_cn_lumsdk_grpc" (game
// SDK) and "lumpc_cn_minigame_grpc" (mini games) in the socket directory of
// ipc, then a loopback TCP port chosen by the system for the game SDK (its
// port text published as gamemgr::MainGRPCPort) and the web-page API's
// address `WebapiListenAddr()`. The two TCP listeners are optional: without the
// SDK port a warning is logged and the SDK is served on its socket only;
// without the web-page port the web-page API is left out silently. A socket
// that cannot be opened closes every listener opened so far and returns the
// listen error unchanged. The list's order is the order in which start-up
// starts the servers and the shutdown waiter stops them.
//
// `ProbeServers` sends GET "/healthz" to the user-interface, push-channel and
// game-SDK sockets in parallel, waits only for the first probe of each (10 ms
// limit), retries sockets whose probe timed out in the background, and logs
// DEBUG "probe servers completed success=<n>" on the logger "ipc_probe" with
// the cost. Probes never fail.
//
// Call NewServers and ProbeServers from the start-up thread; start-up probes
// once the servers serve.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/server.h"
#include "core/errors/error.h"

namespace lumora::app {

// 17120 for region "cn", 17121 for "global" (read from the build constants).
int WebapiPort();

// Reads an environment variable; empty when unset.
using EnvReader = std::function<std::string(const char* name)>;

// The web-page API's listen address: LUMORA_MAIN_WEBAPI_LISTEN_ADDR when it
// names a loopback IP literal (port 0: one the system picks), else
// "127.0.0.1:<WebapiPort()>". Any other host is refused with a WARN and the
// default used (see LoopbackListenAddr).
std::string WebapiListenAddr(const EnvReader& env);
// WebapiListenAddr of the process's environment.
std::string WebapiListenAddr();

// The trimmed value of the listen-address variable `variable`, or "" (use
// `fallback`) when it is unset or names a host other than a loopback IP
// literal; host names are refused too, whatever they resolve to, with the
// WARN "listen address refused: not a loopback address". An address without a
// port is left to the listen, which fails on it.
std::string LoopbackListenAddr(const EnvReader& env, const char* variable,
                               std::string_view fallback);

Result<std::vector<std::unique_ptr<Server>>> NewServers();

// Starts, once per process, a task that builds what the servers need once
// (the user-interface route table, gRPC's library state), so that start-up
// meets it done by the time it installs services and creates the servers.
// Those callers wait for it where they get there first. Returns at once.
void WarmUpServers();

void ProbeServers();

// One GET "/healthz" to the socket `name` within `limit`; true when it timed
// out.
bool ProbeIPCOnce(std::string_view name, std::chrono::nanoseconds limit);
// Up to 50 more probes while they time out, 10 ms apart.
void ProbeIPC(std::string_view name, std::chrono::nanoseconds limit);
// The chain holds a context deadline, or the error is an I/O time-out.
bool IsTimeoutErr(const Error& err);

namespace internal {
// ProbeServers with a chosen limit per probe; returns the success count that
// it logs.
int ProbeServersWithLimit(std::chrono::nanoseconds limit);
// The probe's request; the error of the exchange (null for any answer).
Error ProbeRequest(std::string_view name, std::chrono::nanoseconds limit);
// Overrides WebapiPort() while > 0 (tests only).
void SetWebapiPortForTesting(int port);
}  // namespace internal

}  // namespace lumora::app
