/*
 * Turns an HTTP request into one host call on a player and wraps what comes back as JSON.
 * MaybeStart reads the environment switch, binds the listener, builds the shared state and leaves
 * a background task serving. Requests then go through Handle, which filters by path, origin and
 * method, parses the body, finds the player and makes the call. The shared state owns the HTTP
 * server; the request handler refers to it weakly and the serving task strongly, so it outlives
 * its owner object until serving ends. Close stops the serving and is also run by the destructor.
 */
#include "android/emulator/connector_debug.h"

#include <cstdlib>
#include <mutex>

#include <nlohmann/json.hpp>

#include "android/emulator/internal/connector_flows.h"
#include "core/buildinfo/buildinfo.h"
#include "core/jsonquote/jsonquote.h"
#include "core/logging/logging.h"
#include "core/netx/listener.h"
#include "core/tasks/tasks.h"
#include "core/textx/textx.h"
#include "ui_api/http_server/http_server.h"

namespace lumora::android::emulator {
namespace {

namespace http = ui_api::http_server;
using namespace std::chrono_literals;

constexpr std::size_t kMaxBody = 1u << 20;

// An unset variable and one set to nothing both give "", because a std::string must not be built
// from a null pointer.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

logging::Logger DebugLog() { return logging::Named("emulator"); }

// Leaves out a field whose text is empty. The result goes in as a JSON string, not as nested JSON,
// so a client parses twice: "[]" gives {"ok":true,"result":"[]"}.
http::Response Answer(bool ok, const std::string& result, const std::string& error) {
  using core::jsonquote::Style;
  std::string body = ok ? "{\"ok\":true" : "{\"ok\":false";
  if (!result.empty()) {
    body += ",\"result\":";
    core::jsonquote::Append(body, result, Style::kHtmlSafe);
  }
  if (!error.empty()) {
    body += ",\"error\":";
    core::jsonquote::Append(body, error, Style::kHtmlSafe);
  }
  body += "}\n";
  http::Response r;
  r.status = 200;
  r.headers = {{"Content-Type", "application/json; charset=utf-8"}};
  r.body = std::move(body);
  return r;
}

http::Response Empty(int status) {
  http::Response r;
  r.status = status;
  return r;
}

}  // namespace

struct ConnectorDebugServer::Impl {
  ConnectorDebugOptions options;
  std::string address;
  std::unique_ptr<http::Server> server;

  http::Response Handle(const http::Request& req) const {
    if (req.path != "/connector") {
      http::Response r;
      r.status = 404;
      r.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
      r.body = "404 page not found\n";
      return r;
    }
    // A browser page never reaches the guest's imitation.
    for (const auto& [name, value] : req.headers) {
      // Header names are compared in lower case because HTTP ignores their case. This comes before
      // the method check, so a GET with an Origin gets 403, not 405.
      if (core::textx::AsciiLower(name) == "origin") return Empty(403);
    }
    if (req.method != "POST") return Empty(405);
    // A body above 1 MiB comes cut to its first 1 MiB; the rest is ignored.
    if (core::textx::TrimSpace(req.body).empty()) return Answer(false, "", "empty body");
    std::string func;
    std::string params;
    try {
      nlohmann::json j = nlohmann::json::parse(req.body);
      if (!j.is_object()) throw std::invalid_argument("request is not an object");
      // A missing or null field stays "", while one of another type, such as {"func":1}, makes get
      // throw and ends in the catch below like broken JSON.
      if (auto it = j.find("func"); it != j.end() && !it->is_null()) func = it->get<std::string>();
      if (auto it = j.find("params"); it != j.end() && !it->is_null()) {
        params = it->get<std::string>();
      }
    } catch (const std::exception& e) {
      return Answer(false, "", std::string("invalid request json: ") + e.what());
    }
    func = core::textx::AsciiLower(core::textx::TrimSpace(func));
    if (func != "send" && func != "log" && func != "query") {
      return Answer(false, "", "unsupported func: " + func);
    }
    // Looked up anew for each request, so a player that appears or goes while the server runs is
    // noticed.
    Result<std::shared_ptr<Player>> player =
        options.player ? options.player()
                       : internal::ConnectorPlayerByIndex(kConnectorDebugPlayerIndex);
    // The lookup can fail with an error or succeed with a null pointer; the second has no error to
    // read, hence the fixed text.
    if (!player || !*player) {
      return Answer(false, "",
                    "get player failed: " +
                        (player ? std::string("player not found") : player.error().message()));
    }
    if (func == "send") {
      DebugLog().Debugw("connector debug: recv send", "player_index", kConnectorDebugPlayerIndex,
                        "params", MaskConnectorText(params));
    }
    Result<std::string> result = (*player)->MockOnAppCallHost("connector.lumora", func, params);
    if (!result) return Answer(false, "", result.error().message());
    if (func == "query") {
      const std::string_view trimmed = core::textx::TrimSpace(*result);
      // Queries that find nothing queued are not logged, so polling does not fill the log.
      if (!trimmed.empty() && trimmed != "[]") {
        DebugLog().Debugw("connector debug: query result", "player_index",
                          kConnectorDebugPlayerIndex, "result", MaskConnectorText(*result));
      }
    }
    return Answer(true, *result, "");
  }
};

ConnectorDebugServer::ConnectorDebugServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

ConnectorDebugServer::~ConnectorDebugServer() { Close(); }

const std::string& ConnectorDebugServer::Address() const { return impl_->address; }

void ConnectorDebugServer::Close() {
  if (impl_ && impl_->server) (void)impl_->server->Close();
}

std::unique_ptr<ConnectorDebugServer> ConnectorDebugServer::MaybeStart(
    ConnectorDebugOptions options) {
  // The value is not trimmed: "  " switches the server on.
  if (Env("LUMORA_MAIN_CONNECTOR_DEBUG").empty()) return nullptr;
  // An isolated side-by-side build (none exists yet) would stop here. In
  // region global builds port 17121 is also the web-page API's: the second of
  // the two to bind fails.
  const std::string address =
      options.address.empty() ? std::string(kConnectorDebugAddress) : options.address;
  Result<std::unique_ptr<netx::Listener>> listener = netx::ListenTCP(address);
  if (!listener) {
    DebugLog()
        .WithError(listener.error())
        .Warnw("connector debug: http server exited", "addr", address);
    return nullptr;
  }
  auto impl = std::make_shared<Impl>();
  // The address was copied out above, since options is emptied here.
  impl->options = std::move(options);
  impl->address = (*listener)->Addr();
  http::Options o;
  o.max_body_bytes = kMaxBody;
  o.answer_oversize_body = true;
  o.keep_body_prefix = true;
  // The port is open to every local user: only this user's connections may
  // drive the player (and read its answers).
  o.admit = http::ThisUserOnly;
  o.outside_header_timeout = 5s;
  o.read_timeout = 30s;
  o.max_connections = 16;
  o.max_workers = 4;
  // The server keeps the handler and Impl keeps the server, so a strong pointer in the handler
  // would be a cycle that never frees either.
  std::weak_ptr<Impl> weak = impl;
  impl->server = std::make_unique<http::Server>(
      [weak](const http::Request& req) {
        auto self = weak.lock();
        http::Response r = self ? self->Handle(req) : Empty(503);
        r.on_write_error = [](const Error& err) {
          DebugLog().WithError(err).Warn("connector debug: write response failed");
        };
        return r;
      },
      o);
  DebugLog().Infow("connector debug: listening", "addr", impl->address, "player_index",
                   kConnectorDebugPlayerIndex);
  auto* server = impl->server.get();
  auto keep = impl;
  // The raw server pointer stays valid because keep holds its Impl. The listener is move-only, so
  // it sits in a shared_ptr to keep the lambda copyable.
  tasks::Go(
      "connector-debug-server",
      [keep, server,
       l = std::make_shared<std::unique_ptr<netx::Listener>>(std::move(*listener))]() mutable {
        Error err = server->Serve(std::move(*l));
        // ErrServerClosed is the normal end after Close and is not worth a warning.
        if (err && !errors::Is(err, http::ErrServerClosed)) {
          DebugLog().WithError(err).Warn("connector debug: http server exited");
        }
      });
  return std::unique_ptr<ConnectorDebugServer>(new ConnectorDebugServer(std::move(impl)));
}

// Releasing the pointer means the destructor, and with it Close, never runs. A null result is also
// used up: call_once does not try again.
void StartConnectorDebugServer() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Runs for the life of the process.
    (void)ConnectorDebugServer::MaybeStart().release();
  });
}

}  // namespace lumora::android::emulator
