/*
 * Turns a launch link posted by a web page into a push to the user interface. New puts connection
 * limits around the handler from NewHandler, which is bound to the framework server of the current
 * build, made on first use with the origins from AllowedOrigins. That server calls OpenUrl, which
 * parses the link, pushes it through the hub and waits for the acknowledgement. The build info is
 * read when the handler is made, not for each request, so it must be set before New is called.
 */
#include "ui_api/webapi_http/webapi_http.h"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "apis/lumpc/m/ws/ws.pb.h"
#include "apis/lumpc/webapi/webapi.pb.h"
#include "core/api_errors/api_errors.h"
#include "core/buildinfo/buildinfo.h"
#include "core/context/context.h"
#include "core/logging/logging.h"
#include "core/urlscheme/urlscheme.h"
#include "ui_api/http_service/http_service.h"
#include "ui_api/ws/hub.h"

#ifndef LUMORA_WEB_ORIGIN_CN
// A build may define these origins itself. They carry no trailing slash, because the origin is
// matched as exact text.
#define LUMORA_WEB_ORIGIN_CN "https://www.lumora.cn"
#endif
#ifndef LUMORA_WEB_ORIGIN_CN_CREATOR
#define LUMORA_WEB_ORIGIN_CN_CREATOR "https://creator.lumora.cn"
#endif
#ifndef LUMORA_WEB_ORIGIN_GLOBAL
#define LUMORA_WEB_ORIGIN_GLOBAL "https://www.lumglobal.com"
#endif

namespace lumora::ui_api::webapi_http {
namespace {

namespace webapi = ::apis::lumpc::webapi;
namespace wsm = ::apis::lumpc::m::ws;

// How long OpenUrl waits for the user interface to acknowledge the push.
constexpr std::chrono::seconds kAckWait{1};

Result<std::unique_ptr<webapi::OpenUrlResponse>> OpenUrl(const Context& ctx,
                                                         const webapi::OpenUrlRequest& req) {
  Result<core::urlscheme::URL> link = core::urlscheme::ParseURL(req.url());
  if (!link) {
    // The parse failure itself is not told to the page.
    return Fail(errors::WithCause(
        fmt::format("{}: failed to open url", api_errors::ErrInvalidArguments.message()),
        api_errors::ErrInvalidArguments));
  }
  auto [wait_ctx, cancel] = context::WithTimeout(ctx, kAckWait);
  wsm::Message_CUSTOM_URL_SCHEME_OPEN push;
  // Pushes the parsed link written out again, not the raw text of the request.
  push.set_url(link->String());
  // Without a server context the id keeps its protobuf default, 0, the same value that a bad
  // header gives.
  if (const http_service::ServerContext* sc = http_service::ServerContextFrom(ctx)) {
    push.set_source_web_contents_id(ParseWebContentsID(sc->request->Header(kWebContentsIDHeader)));
  }
  Error err = ws::SendAndWait(wait_ctx, wsm::CUSTOM_URL_SCHEME_OPEN, &push);
  // Called before the error check, so the timeout is released on both outcomes.
  cancel();
  if (err) {
    return Fail(errors::WithCause(
        fmt::format("failed to send custom url scheme open: {}", err.message()), err));
  }
  auto reply = std::make_unique<webapi::OpenUrlResponse>();
  reply->set_status(std::string(kOpenURLSuccess));
  return reply;
}

std::unique_ptr<http_service::Server> BuildServer(std::vector<std::string> origins) {
  auto server = std::make_unique<http_service::Server>(std::vector<http_service::Option>{
      http_service::WithRender(std::make_shared<http_service::JSONRender>()),
      http_service::WithBinding(http_service::DefaultBinding),
      http_service::WithCORS(std::move(origins), /*forbidden_if_no_allow_origin=*/true),
  });
  // Takes the first service of the file that declares OpenUrlRequest, so a service placed before
  // it in the schema would be registered instead.
  const google::protobuf::ServiceDescriptor* service =
      webapi::OpenUrlRequest::descriptor()->file()->service(0);
  Result<http_service::ServiceDesc> desc = http_service::DescFromProto(*service);
  // The lines below use `desc` unchecked and count on Fatal not returning.
  if (!desc) logging::Named("api.http").WithError(desc.error()).Fatal("bad service schema");
  auto table = std::make_shared<http_service::MethodTable>();
  table->On<webapi::OpenUrlRequest, webapi::OpenUrlResponse>("OpenUrl", OpenUrl);
  server->RegisterService(*desc, std::move(table));
  return server;
}

// The framework server of the current build; one per build key, kept for the
// life of the process (a run has one build key; tests look at the others).
http_service::Server& FrameworkServer() {
  static std::mutex mu;
  // Never freed, so handlers that hold a reference to a server stay valid even while the process
  // exits.
  static auto* servers = new std::map<std::string, std::unique_ptr<http_service::Server>>;
  const buildinfo::BuildInfo& info = buildinfo::Get();
  const std::string key = info.region + "-" + info.server;
  std::lock_guard lock(mu);
  // A new key gives a null slot, which is filled under the same lock, so two first callers cannot
  // build the server twice. A slot is not replaced once filled.
  std::unique_ptr<http_service::Server>& s = (*servers)[key];
  if (!s) s = BuildServer(AllowedOrigins(info.region, info.server));
  return *s;
}

}  // namespace

// The texts must match exactly. A staging build of an unknown region fails the first test and gets
// the empty list from the second.
std::vector<std::string> AllowedOrigins(std::string_view region, std::string_view server) {
  if (server == "staging" && (region == "cn" || region == "global")) return {"*"};
  if (server != "prod") return {};
  if (region == "cn") return {LUMORA_WEB_ORIGIN_CN, LUMORA_WEB_ORIGIN_CN_CREATOR};
  if (region == "global") return {LUMORA_WEB_ORIGIN_GLOBAL};
  return {};
}

std::uint32_t ParseWebContentsID(std::string_view value) {
  if (value.empty()) return 0;
  for (char c : value) {
    // Rules out signs, spaces and letters before the conversion: "+1", " 5" and "12a" give 0,
    // while "007" passes and gives 7.
    if (c < '0' || c > '9') return 0;
  }
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc() || end != value.data() + value.size()) return 0;
  // Parsing into 64 bits lets 4294967296 be read in full and refused here instead of wrapping to 0
  // in the cast. Numbers too long even for 64 bits have already failed with an error code.
  if (n < 1 || n > 0xFFFFFFFFull) return 0;
  return static_cast<std::uint32_t>(n);
}

http_server::Handler NewHandler() {
  // The lambda keeps only a reference, which holds because FrameworkServer does not drop a server.
  http_service::Server& server = FrameworkServer();
  return [&server](const http_server::Request& req) { return server.Handle(req); };
}

std::unique_ptr<http_server::Server> New() {
  http_server::Options options;
  // A longer body reaches the framework marked too large, unread, and the
  // framework answers it with its envelope.
  options.max_body_bytes = http_service::kMaxBodyBytes;
  options.answer_oversize_body = true;
  options.max_header_bytes = kMaxHeaderBytes;
  // No time limits on a connection. Any program of the machine can reach this
  // port; the caps keep the connections and threads it costs bounded.
  options.read_timeout = std::chrono::nanoseconds::zero();
  options.idle_timeout = std::chrono::nanoseconds::zero();
  options.write_timeout = std::chrono::nanoseconds::zero();
  options.outside_header_timeout = std::chrono::nanoseconds::zero();
  options.max_connections = 64;
  options.max_workers = 8;
  return std::make_unique<http_server::Server>(NewHandler(), std::move(options));
}

}  // namespace lumora::ui_api::webapi_http
