// What the console's route units share: the router and the answer helpers.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "console/debugconsole/debugconsole.h"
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

// The embedded files.
std::string_view IndexHTML();
std::string_view CoordinationJS();
std::string_view AgentTakeoverJS();

}  // namespace lumora::console::internal
