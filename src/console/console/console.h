// The debug console's HTTP server: one page and a JSON API on loopback TCP.
//
// `New(instance)` returns a server (not yet serving; the application serves
// it on its listener) whose handler checks every request, in this order:
//
//   1. Host: the "Host" header must name a loopback address or "localhost"
//      (403 otherwise), so that a page of another site cannot reach the
//      console through a host name rebound to 127.0.0.1.
//   2. Origin: a request that carries "Origin" must come from an http page
//      on a loopback address or localhost (403 otherwise). No answer carries
//      cross-origin headers: only the console's own page may read them.
//   3. Token: every request except GET/HEAD "/api/console/identity" and
//      GET/HEAD of the page's public library and font files
//      ("/console-assets/<name>", a fixed table) must
//      carry the process's access token (debugconsole::RunToken) in the
//      header "X-Lumora-Console-Token" or the query key "token" (403
//      {"code":1,"error_message":"Console access token required"}); a page
//      load of "/" (GET or HEAD) without it is sent to the recovery entry
//      (303, preferring the runtime its query names), which leads to a live
//      console's page address with its token.
//   4. Body: a request with another method than GET, HEAD or OPTIONS must
//      declare "Content-Type: application/json" (415 otherwise).
//   5. The runtime guard: a request naming another runtime than this
//      instance's (header "X-Lumora-Console-Runtime", or the query key
//      "runtime" of a page load) is answered 409 {"error":"INSTANCE_EXITED",
//      "ok":false} with "X-Lumora-Console-Error: INSTANCE_EXITED" (a stale page
//      load: 303 to the recovery entry); an automation-agent session header is
//      refused with 409 "AGENT_UNSUPPORTED".
//
// Routes: the page ("/" and every path without a route of its own, with the
// instance's identity block put in place of the marker "<!-- React and deps
// -->" while the console is enabled; the answer's headers are Content-Type
// and Cache-Control "no-store"); the coordination routes
// ("/api/console/identity", "/api/console/instances", "/api/console/scheme",
// "/console-coordination.js"); the agent routes ("/api/console/agent/...",
// which answer {"supported":false}); the download-engine routes
// ("/api/composer", "/api/composer/strategy") and
// "/api/heartbeat-observations".
//
// JSON answers carry no reply envelope; errors are {"code","error_message"}
// with an HTTP error status. <, > and & in JSON answers are written escaped.
// A request body is read as its first JSON value (null: no members); what
// follows it is not read.
//
// The server sets no limit on the time a request takes to arrive or a
// connection waits for its next one; an answer the client does not take is
// given up after the server's write limit (a worker would wait on it).
//
// Thread-safe: the handler keeps no mutable state of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "console/debugconsole/debugconsole.h"
#include "core/context/context.h"
#include "core/errors/error.h"
#include "ui_api/http_server/http_server.h"

namespace lumora::console {

// The socket name of the user-interface API that the link hand-off dials.
inline constexpr std::string_view kUISocketName = "lumpc_cn_http";

std::unique_ptr<ui_api::http_server::Server> New(std::shared_ptr<debugconsole::Instance> instance);

// The folder the page's libraries and fonts are read from, laid out as the
// npm modules directory. Default: "console/web" of the resource folders beside
// the program or library (core/procself ResourceDirs), where the build places
// them; empty when there is none. Set (tests): that folder; "" restores the
// default.
inline constexpr std::string_view kWebAssetsResource = "console/web";
void SetWebModulesDir(std::string dir);
std::string WebModulesDir();

// The handler of New's server.
ui_api::http_server::Handler NewHandler(std::shared_ptr<debugconsole::Instance> instance);

// The telemetry's report of heartbeat observations after a sequence number,
// as JSON text. Until the telemetry installs one, the route answers 503.
using HeartbeatObservationsFunc = std::function<Result<std::string>(std::uint64_t after)>;
void SetHeartbeatObservations(HeartbeatObservationsFunc fn);

// The game SDK's loopback TCP address ("127.0.0.1:41237"), published by the
// start-up once its listener is open ("" before, or without one). GET
// "/api/status" answers {"sdk_grpc_tcp_addr": that text}, and the page shows
// it beside the instance's identity.
void SetSDKTCPAddress(std::string addr);

// Checks a download-strategy mode text (already trimmed): "" when it is
// accepted, else the message to show.
std::string ValidateComposerMode(std::string_view mode);

// One method of the user-interface API for the console's method list.
struct MethodView {
  std::string name;
  std::string method;  // "GET", "POST"
  std::string path;
  std::string suggest_query;  // GET methods: one "name=value" line per field
  std::string suggest_body;   // other verbs: a JSON body template
  std::string request_type;   // "*gamemgr.ComposeRequest"
};
// Every mounted method of the user-interface API, GETs before POSTs, each
// group by path; built once per process.
const std::vector<MethodView>& ListLumpcHTTPMethodsForConsole();
// The list as the JSON array the console serves.
std::string MethodsJSON(const std::vector<MethodView>& methods);

// The Android emulator engine as the console's emulator routes drive it
// ("/api/emulator-init", "-op", "-players", "-player", "-mock-call-host").
// The Android-games subsystem installs its engine with SetEmulatorEngine;
// until then those routes answer 503 "emulator engine unavailable".
class EmulatorEngine {
 public:
  struct App {
    std::string package_name;
    std::string version_name;
    std::uint64_t version_code = 0;
  };
  struct Player {
    int state = 0;  // 0 not running, 1 starting, 2 running, 3 exiting
    std::vector<App> installed_apps;
  };
  virtual ~EmulatorEngine() = default;
  virtual Error InitEngine(const Context& ctx) = 0;
  // The new instance's index.
  virtual Result<int> CreatePlayer(const Context& ctx, const std::string& name) = 0;
  virtual std::vector<int> PlayerIndexes() = 0;
  // "player not found" for an index the engine does not hold.
  virtual Result<Player> GetPlayerByIndex(int index) = 0;
  // Do nothing for an index the engine does not hold.
  virtual void ShowPlayer(int index) = 0;
  virtual void StopGame(int index) = 0;
  virtual Error StartPlayer(const Context& ctx, int index) = 0;
  virtual Error PlayGame(const Context& ctx, int index, const std::string& package_name) = 0;
  virtual Error InstallGame(const Context& ctx, int index, const std::string& apk_path) = 0;
  // A call of the Android guest to a host connector, as if the guest made it.
  virtual Result<std::string> MockOnAppCallHost(const Context& ctx, int index,
                                                const std::string& connector,
                                                const std::string& func_name,
                                                const std::string& func_params) = 0;
};
void SetEmulatorEngine(std::shared_ptr<EmulatorEngine> engine);
// "not_running", "starting", "running", "exiting", else "unknown(<n>)".
std::string EmulatorStateName(int state);

}  // namespace lumora::console
