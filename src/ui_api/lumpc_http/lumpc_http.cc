#include "ui_api/lumpc_http/lumpc_http.h"

#include <nlohmann/json.hpp>

#include "core/apphooks/apphooks.h"
#include "core/logging/logging.h"
#include "core/urlscheme/urlscheme.h"

namespace lumora::ui_api::lumpc_http {
namespace {

const logging::Logger& SchemeLog() {
  static const logging::Logger l = logging::Named("launcher.scheme");
  return l;
}

void HandleCustomURLSchemeOpen(const core::urlscheme::URL& link) {
  SchemeLog().Infow("handle custom url scheme open", "url", link.String());
  if (link.path == "/internal-debug") {
    if (auto fn = apphooks::GetInternalDebug()) {
      if (Error err = fn(); err) SchemeLog().WithError(err).Warn("internal debug failed");
    }
    return;
  }
  SchemeLog().Debug("no push channel yet; custom url scheme open not sent");
}

http_server::Response HandleSecondInstance(const http_server::Request& req) {
  std::vector<std::string> args;
  nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
  if (body.is_object() && body.contains("args") && body["args"].is_array()) {
    for (const auto& a : body["args"]) {
      if (a.is_string()) args.push_back(a.get<std::string>());
    }
  }
  if (Result<core::urlscheme::URL> link = core::urlscheme::GetFromArgs(args); link) {
    HandleCustomURLSchemeOpen(*link);
  }
  return {200, {{"Content-Type", "application/json"}}, "{}"};
}

}  // namespace

std::unique_ptr<http_server::Server> New() {
  return std::make_unique<http_server::Server>([](const http_server::Request& req) {
    if (req.path == "/healthz" && req.method == "GET") return http_server::Response{200, {}, ""};
    if (req.path == "/launcher/handle-second-instance" && req.method == "POST") {
      return HandleSecondInstance(req);
    }
    return http_server::Response{404, {{"Content-Type", "text/plain"}}, "404 page not found\n"};
  });
}

}  // namespace lumora::ui_api::lumpc_http
