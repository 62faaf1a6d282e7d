// What the console's route units share: the router and the answer helpers.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "console/debugconsole/debugconsole.h"
#include "settings/settings/settings.h"
#include "ui_api/http_server/http_server.h"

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

// The embedded files.
std::string_view IndexHTML();
std::string_view CoordinationJS();
std::string_view AgentTakeoverJS();

}  // namespace lumora::console::internal
