// What the console's route units share: the router and the answer helpers.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "console/debugconsole/debugconsole.h"
#include "core/errors/error.h"
#include "settings/settings/settings.h"
#include "ui_api/http_server/http_server.h"

namespace apis::model {
class PcRemoteDownloadTask;
}  // namespace apis::model

namespace lumora::ui_api::ws {
class Hub;
}  // namespace lumora::ui_api::ws

namespace lumora::records::game_repo {
class Store;
}  // namespace lumora::records::game_repo

namespace lumora::server_api::release_platform {
struct Version;
}  // namespace lumora::server_api::release_platform

namespace lumora::console::internal {

namespace hs = ui_api::http_server;

// Exact paths, or subtrees where the pattern ends in "/"; the longest match
// wins; "/" catches every other path.
class Router {
 public:
  void Handle(std::string pattern, hs::Handler handler);
  // The handler for `path`; null when no pattern matches.
  const hs::Handler* Match(std::string_view path) const;

 private:
  std::vector<std::pair<std::string, hs::Handler>> routes_;
};

// The console's JSON error form {"code":code,"error_message":message} with
// Content-Type "application/json" and `headers` before it.
hs::Response JSONError(int status, int code, std::string_view message, hs::Headers headers = {});
// A plain-text answer: the message and a line feed.
hs::Response TextAnswer(int status, std::string_view message, hs::Headers headers = {});
// A JSON answer: `json` (a dump) HTML-escaped, with a line feed.
hs::Response JSONAnswer(int status, std::string json, hs::Headers headers);
// The agent error form {"error":code,"ok":false}.
hs::Response AgentError(int status, std::string_view code, hs::Headers headers = {});

// The route units.
void RegisterCoordination(Router& router, std::shared_ptr<debugconsole::Instance> instance);
void RegisterAgentRoutes(Router& router, std::shared_ptr<debugconsole::Instance> instance);
void RegisterComposer(Router& router);
hs::Response HandleHeartbeatObservations(const hs::Request& req);

// The pass-through to the user-interface API ("/lumpc_http/...").
inline constexpr std::string_view kConsoleProxyHeader = "X-LUMPC-CONSOLE-PROXY";
struct PassThroughTarget {
  std::string host;          // the forwarded URL's host ("ipc" for the UI services)
  std::string proxy;         // the "X-LUMPC-PROXY" value; empty: none
  std::string content_type;  // the Content-Type sent
};
// The target for a "X-LUMPC-CONSOLE-PROXY" value (compared exactly).
PassThroughTarget ChooseTarget(std::string_view proxy_header);
hs::Response PassThrough(const hs::Request& req);
// Reads settings for the pass-through's hosts (tests); empty: the settings
// store.
using SettingFunc = std::function<std::string(settings::Key)>;
void SetSettingForTest(SettingFunc fn);

// One entry of the console's log view.
struct LogView {
  std::string id, level, time, message;
  std::map<std::string, std::string> fields;
  std::string name, caller;
  std::vector<std::string> stack;
};
// Keys in the order id, level, time, message, fields, name, caller, stack,
// stack_text (the last two left out when the stack is empty).
nlohmann::ordered_json LogViewJSON(const LogView& v);
// The newest 1000 entries of the SDK log file ("lumsdk.log" in the logs
// directory), oldest first; none when the file cannot be opened.
std::optional<std::vector<LogView>> ReadLumSDKFileLogs();
std::optional<std::vector<LogView>> ReadLumSDKFileLogs(const std::string& path);
using SDKLogsFunc = std::function<std::optional<std::vector<LogView>>()>;
void SetSDKLogsForTest(SDKLogsFunc fn);

// An unpadded base64url SHA-256 of 32 fresh secure random bytes (RFC 7636
// "S256" code challenge, 43 characters).
std::string GenerateS256Challenge();

// The push hub the console reads and publishes on (tests: their own).
ui_api::ws::Hub& HubForConsole();
void SetHubForTest(ui_api::ws::Hub* hub);

// The SDK native preflight ("/api/sdk-native-preflight").
hs::Response HandleSDKNativePreflight(const hs::Request& req);
// The two test apps of LUMORA_SDK_RND_PREFLIGHT_APPS, or none.
std::optional<std::set<std::uint64_t>> NativePreflightApps();
// What the preflight reads of a live SDK session: the game-SDK service's
// session table and event stream.
struct PreflightSession {
  std::uint64_t app_id = 0;
  std::uint64_t user_id = 0;
  std::string game_instance_id;
  bool stream_open = false;
};
using PreflightSessionFunc =
    std::function<std::optional<PreflightSession>(std::string_view session_id)>;
// Installs the session look-up (none: no session is live).
void SetPreflightSessionForTest(PreflightSessionFunc fn);

// The remote-download routes and their helpers.
void RegisterRemoteDownloadRoutes(Router& router);
// "steam" 1, "epic" 2, "pc" 3 (trimmed, any case); none otherwise.
std::optional<int> RemoteDownloadTypeFromString(std::string_view text);
std::string RemoteDownloadTypeName(int type);
std::string RemoteDownloadStatusName(int status);
// The console's view of a platform task.
nlohmann::ordered_json RemoteDownloadTaskView(const ::apis::model::PcRemoteDownloadTask& task);
// The raw JSON of a number or of a text of digits as an unsigned number.
Result<std::uint64_t> ParseRemoteDownloadUint64(std::string_view raw);

// The emulator routes and the fixed answers of process groups and disks.
void RegisterEmulatorRoutes(Router& router);

// The platform-call mocks and the forced self-update poll.
void RegisterMockRoutes(Router& router);

// The routes of SDK observations, telemetry, settings, the remote
// configuration, the development credential set-up and the newest release.
void RegisterStatusRoutes(Router& router);
// Whether the user interface may not change a settings key (tests: their
// own; empty: the settings store's).
using ReadonlyKeyFunc = std::function<bool(settings::Key)>;
void SetReadonlyKeysForTest(ReadonlyKeyFunc fn);
// The release check of "/api/latest-version" (empty: the release platform's
// check of RELEASE_PLATFORM_APP_ID).
using LatestVersionFunc =
    std::function<Result<std::optional<server_api::release_platform::Version>>(const Context&)>;
void SetLatestVersionForTest(LatestVersionFunc fn);
// The ACCESS_TOKEN setting as "/api/init" reads and writes it outside the
// multi-account build (empty members: the settings store).
struct AccessTokenSettingFuncs {
  std::function<std::string()> get;
  std::function<Error(const std::string&)> update;
};
void SetAccessTokenSettingForTest(AccessTokenSettingFuncs fns);
// "/api/init" works once per process; tests start it afresh.
void ResetInitOnceForTest();

// The game routes (debug PC-game state, prerequisites, custom profiles) and
// the game store they write (tests: their own; null: the process-wide one).
void RegisterGameRoutes(Router& router);
void SetGameStoreForTest(records::game_repo::Store* store);

// The platform games view ("/api/platform-games"; its sources are in
// internal/platform_games.h).
void RegisterPlatformGames(Router& router);

// The API routes (logs, push channel, method list, SDK preflight).
void RegisterAPIRoutes(Router& router);

// The page's libraries and fonts ("/console-assets/<name>"), read without
// the access token: public npm files of a fixed table.
inline constexpr std::string_view kPageAssetPrefix = "/console-assets/";
hs::Response ServePageAsset(const hs::Request& req);

// The embedded files.
std::string_view IndexHTML();
std::string_view CoordinationJS();
std::string_view AgentTakeoverJS();

}  // namespace lumora::console::internal
