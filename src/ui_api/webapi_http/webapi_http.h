// The web-page API: a page of the platform's own websites, open in a browser
// on this machine, hands a launch link to the running client.
//
// `New` returns an HTTP server (not yet serving; the application serves it on
// 127.0.0.1 at the region's port, 17120 for "cn" and 17121 for "global", or
// where LUMORA_MAIN_WEBAPI_LISTEN_ADDR says, app::WebapiListenAddr) whose
// handler is a framework server (http_service) with one service,
// "apis.lumpc.webapi.WebAPI", and one route: POST "/webapi/open-url" with
// {"url": <link>}. A valid link of this client's own scheme
// (urlscheme::ParseURL) is pushed to the user interface as command 100
// (CUSTOM_URL_SCHEME_OPEN) through the push hub's SendAndWait, which waits at
// most 1 s for an acknowledgement; the answer is then
// {"code":0,"data":{"status":"lumora_open_url_success"}}. The request header
// "X-Lumora-WebContents-Id", a decimal number from 1 to 4294967295, becomes
// the push's source_web_contents_id (anything else gives 0).
// Failures, in the reply envelope:
// - not a link of this client: code 5, "invalid arguments: failed to open url";
// - no acknowledgement in time: code 1, "failed to send custom url scheme
//   open: <cause>"; the hub keeps resending the push for its 60 s.
// Unlike the user-interface API the link goes straight to the user interface:
// the "/internal-debug" link of the command line does nothing special here.
//
// Before any route, every request (also "/healthz") passes the origin gate:
// only a request whose "Origin" is on the build's allow-list (`AllowedOrigins`;
// the production origins are the CMake cache variables LUMORA_WEB_ORIGIN_*)
// goes on, with the cross-origin headers of the framework; a preflight
// (OPTIONS) is answered 204; anything else, a request without "Origin"
// included, gets 403 with no body. The wildcard of the staging builds admits
// every origin but a request without one; such an origin is echoed without
// "Access-Control-Allow-Credentials", which only the named production origins
// get.
//
// Connections: bodies above the framework's 32 MiB limit are answered by the
// framework unread; headers are bounded by `kMaxHeaderBytes`.
//
// Threads: everything here may be called from any thread. The framework
// server of a build (region and server environment) is built on first use
// and kept for the life of the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ui_api/http_server/http_server.h"

namespace lumora::ui_api::webapi_http {

// What a successful OpenUrl answers as its status.
inline constexpr std::string_view kOpenURLSuccess = "lumora_open_url_success";
// The request header that names the page view which sent the link.
inline constexpr std::string_view kWebContentsIDHeader = "X-Lumora-WebContents-Id";
// The header limit of the web-page API's connections.
inline constexpr std::size_t kMaxHeaderBytes = 16u << 10;

std::unique_ptr<http_server::Server> New();

// The handler of New's server, for the build's allow-list.
http_server::Handler NewHandler();

// The origins allowed for a build: region "cn" or "global", server "prod" or
// "staging"; production origins are exact "https://<host>" texts (build
// settings), staging builds allow "*". Another combination gives an empty
// list, which turns the origin gate off.
std::vector<std::string> AllowedOrigins(std::string_view region, std::string_view server);

// The push's source_web_contents_id for a header value: a decimal number from
// 1 to 4294967295, else 0.
std::uint32_t ParseWebContentsID(std::string_view value);

}  // namespace lumora::ui_api::webapi_http
