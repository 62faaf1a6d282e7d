/*
 * Answers HTTP requests about the install engine from one process-wide object, which holds the
 * server, its start and stop flags and the address that the root path redirects to.
 * StartWithListener passes the flags under a lock and gives the listener to a background task,
 * whose server calls Handle. Handle tests Host and Origin before it picks a route by path, adding
 * to one header list as it goes. Stop raises its flag before it shuts the server down, so a later
 * start only closes its listener.
 */
#include "console/composer_console/composer_console.h"

#include <cctype>
#include <cstdio>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "composer/download_strategy/download_strategy.h"
#include "composer/metrics/metrics.h"
#include "composer/strategy_status/strategy_status.h"
#include "console/debugconsole/debugconsole.h"
#include "console/debugconsole/web.h"
#include "core/netx/loopback.h"
#include "core/tasks/state.h"
#include "core/tasks/tasks.h"
#include "platform/sockowner/sockowner.h"

namespace lumora::console::composer_console {

std::string_view DashboardHTML();  // embedded at build time

namespace {

namespace hs = ui_api::http_server;
namespace dc = debugconsole;

// The two locks are never held together: `mu` orders start against stop, `url_mu` covers the
// addresses, so a request reading an address does not wait for a start or stop.
struct EngineConsole {
  std::mutex mu;
  bool started = false;  // guarded by mu
  // Once set it stays set, so a Stop that comes before the first start also rules that start out.
  bool stopped = false;  // guarded by mu
  hs::Server server{Handle, [] {
                      hs::Options o;
                      o.max_connections = 32;
                      o.max_workers = 8;
                      o.max_body_bytes = 64 * 1024;
                      // The Host is judged by the console's own check (403).
                      o.any_host = true;
                      return o;
                    }()};
  // Closed by the serving task as its last step; Stop waits on it.
  core::tasks::State served;
  std::mutex url_mu;
  // Empty until SetMainConsoleURL runs; until then "/" shows the dashboard instead of redirecting.
  std::string main_url;    // guarded by url_mu
  std::string public_url;  // guarded by url_mu: main_url without its token
};
// Never destroyed: the serving task reads it until it ends.
EngineConsole& Engine() {
  static auto* e = new EngineConsole;
  return *e;
}

// Compares the media type without parameters, spaces or case: "Application/JSON; charset=utf-8" is
// cut at the semicolon, lowered and accepted. An empty value is refused.
bool IsJSONContentType(std::string value) {
  const std::size_t semi = value.find(';');
  if (semi != std::string::npos) value.resize(semi);
  std::string out;
  for (char c : value) {
    // The cast matters: isspace and tolower are undefined for a negative char other than EOF.
    if (!std::isspace(static_cast<unsigned char>(c))) {
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  return out == "application/json";
}

hs::Response JSON(int status, hs::Headers headers, const nlohmann::ordered_json& j) {
  return hs::Response{status, std::move(headers), dc::HTMLSafeJSON(j.dump()) + "\n"};
}

nlohmann::ordered_json ErrorBody(std::string_view text) {
  nlohmann::ordered_json j;
  j["error"] = text;
  return j;
}

// `url` without its query key "token" (the page then asks the recovery entry
// for it, as for a stale link).
std::string WithoutToken(std::string_view url) {
  // The fragment is split off first, so that a '?' or '&' inside it is not read as part of the
  // query. Without a '#' the head is the whole text.
  const std::size_t hash = url.find('#');
  const std::string_view fragment = hash == std::string_view::npos ? "" : url.substr(hash);
  const std::string_view head = url.substr(0, hash);
  const std::size_t question = head.find('?');
  if (question == std::string_view::npos) return std::string(url);
  std::string out(head.substr(0, question + 1));
  std::string_view rest = head.substr(question + 1);
  bool first = true;
  for (;;) {
    const std::size_t amp = rest.find('&');
    const std::string_view part = rest.substr(0, amp);
    // A part without '=' is its own key, so a bare "token" is dropped too.
    const std::string_view key = part.substr(0, part.find('='));
    // Empty parts are dropped as well: "a=1&&b=2" becomes "a=1&b=2".
    if (!part.empty() && key != "token") {
      if (!first) out += '&';
      out += part;
      first = false;
    }
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  if (first) out.pop_back();  // no query left
  return out + std::string(fragment);
}

}  // namespace

void SetMainConsoleURL(std::string url) {
  EngineConsole& e = Engine();
  // Built before `url` is moved from, and outside the lock, which then covers just the two
  // assignments.
  std::string public_url = WithoutToken(url);
  std::lock_guard lock(e.url_mu);
  e.main_url = std::move(url);
  e.public_url = std::move(public_url);
}

hs::Response Handle(const hs::Request& req) {
  hs::Headers headers{{"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
                      {"Access-Control-Allow-Headers", "Content-Type, X-Lumora-Console-Token"}};
  // This test runs for every method, OPTIONS included, because the server's options let any Host
  // through to here.
  if (!core::netx::IsLoopbackHostHeader(req.Header("Host"))) {
    headers.emplace_back("Content-Type", "application/json");
    return JSON(403, std::move(headers), ErrorBody("Console requires a loopback host"));
  }
  const std::string origin = req.Header("Origin");
  // A request without Origin passes, since plain navigation and non-browser clients often send
  // none.
  if (!origin.empty()) {
    if (!core::netx::IsLoopbackOrigin(origin)) {
      headers.emplace_back("Content-Type", "application/json");
      return JSON(403, std::move(headers), ErrorBody("Console requires a loopback origin"));
    }
    headers.emplace_back("Access-Control-Allow-Origin", origin);
    // The answer differs by Origin, so a cache must not reuse it for another one.
    headers.emplace_back("Vary", "Origin");
  }
  // Placed after the Origin test so that a preflight answer carries the echoed origin a browser
  // looks for.
  if (req.method == "OPTIONS") return hs::Response{200, std::move(headers), ""};
  // Set early for the API routes, including their 405 answers; the dashboard branch takes it out
  // again.
  if (req.path != "/") headers.emplace_back("Content-Type", "application/json");

  if (req.path == "/api/metrics") {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& p : composer::metrics::DataPoints()) {
      // ToJSON yields text; parsing it back nests the sample as an object instead of a quoted
      // string.
      list.push_back(nlohmann::ordered_json::parse(composer::metrics::ToJSON(p)));
    }
    return JSON(200, std::move(headers), list);
  }
  if (req.path == "/api/status") {
    nlohmann::ordered_json j;
    if (auto latest = composer::metrics::LatestDataPoint()) {
      j["latestDataPoint"] = nlohmann::ordered_json::parse(composer::metrics::ToJSON(*latest));
    }
    j["strategyStatus"] = nlohmann::ordered_json::parse(
        composer::strategy_status::ToJSON(composer::download_strategy::Status()));
    return JSON(200, std::move(headers), j);
  }
  if (req.path == "/api/strategy-mode") {
    if (req.method != "POST") return hs::Response{405, std::move(headers), ""};
    std::string token = req.Header(dc::kTokenHeader);
    // The query key counts only when the header is absent or empty.
    if (token.empty()) token = dc::QueryValue(dc::ParseQuery(req.query), "token");
    if (!dc::TokenMatches(token)) {
      return JSON(403, std::move(headers), ErrorBody("Console access token required"));
    }
    if (!IsJSONContentType(req.Header("Content-Type"))) {
      return JSON(415, std::move(headers), ErrorBody("Invalid request body"));
    }
    // With `false` a syntax error gives a discarded value instead of an exception; that value is
    // not an object, so the next test answers 400.
    nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
    if (!body.is_object() ||
        (body.contains("mode") && !body["mode"].is_string() && !body["mode"].is_null())) {
      return JSON(400, std::move(headers), ErrorBody("Invalid request body"));
    }
    // A missing or null mode becomes the empty text: {} and {"mode":null} are accepted, while
    // {"mode":5} was refused above.
    const std::string mode =
        body.contains("mode") && body["mode"].is_string() ? body["mode"].get<std::string>() : "";
    composer::download_strategy::SetMode(mode);
    nlohmann::ordered_json j;
    // Read back after SetMode, so the answer shows the mode in force beside the one requested.
    j["effectiveMode"] = composer::download_strategy::Status().mode;
    j["mode"] = mode;
    return JSON(200, std::move(headers), j);
  }
  if (req.path == "/" && (req.method == "GET" || req.method == "HEAD") && dc::Enabled()) {
    // The console token in the address goes only to this OS user's own
    // connections, as the recovery entry's does: a loopback port is open to
    // every local user.
    const bool own = platform::sockowner::PeerIsThisUser(req.remote_addr, req.local_addr);
    std::string url;
    {
      std::lock_guard lock(Engine().url_mu);
      url = own ? Engine().main_url : Engine().public_url;
    }
    if (!url.empty()) {
      headers.emplace_back("Location", url);
      // The address may carry the token and depends on who asks, so it must not be kept and
      // replayed.
      headers.emplace_back("Cache-Control", "no-store");
      return hs::Response{307, std::move(headers), ""};
    }
  }
  // The dashboard for every other path.
  std::erase_if(headers, [](const auto& h) { return h.first == "Content-Type"; });
  headers.emplace_back("Content-Type", "text/html; charset=utf-8");
  return hs::Response{200, std::move(headers), std::string(DashboardHTML())};
}

void StartWithListener(std::unique_ptr<core::netx::Listener> listener) {
  EngineConsole& e = Engine();
  {
    std::lock_guard lock(e.mu);
    if (e.started || e.stopped) {
      (void)listener->Close();
      return;
    }
    // Set under the same lock as the test above, so two callers cannot both go on to serve.
    e.started = true;
  }
  std::printf("Console server running at http://%s\n", listener->Addr().c_str());
  std::fflush(stdout);
  // A lambda that holds a unique_ptr cannot be copied; behind a shared_ptr it can, and the task
  // still moves the listener out.
  auto held = std::make_shared<std::unique_ptr<core::netx::Listener>>(std::move(listener));
  tasks::Go("engine-console", [held, &e] {
    Error err = e.server.Serve(std::move(*held));
    if (err && !errors::Is(err, hs::ErrServerClosed)) {
      std::printf("Console server error: %s\n", err.message().c_str());
      std::fflush(stdout);
    }
    // Reached after a serving error too, so that a waiting Stop is released either way.
    e.served.Close();
  });
}

Error Stop(const Context& ctx) {
  EngineConsole& e = Engine();
  {
    std::lock_guard lock(e.mu);
    e.stopped = true;
    // Without a serving task nothing would close `served`, and the wait below would last until
    // `ctx` ends.
    if (!e.started) return nullptr;
  }
  Error err = e.server.Shutdown(ctx);
  // Past the limit the connections still busy are closed at once.
  if (err) (void)e.server.Close();
  // If the wait is cut short, the context's error replaces the one from Shutdown; otherwise the
  // Shutdown result is returned even though the task has ended.
  if (!e.served.Done().Wait(ctx)) return ctx.Err();
  return err;
}

}  // namespace lumora::console::composer_console
