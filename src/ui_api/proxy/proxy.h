// The pass-through proxy of the user-interface API and its account
// expectation check: the two handlers that stand in front of the UI API's
// router.
//
// `AccountExpectation(next)` checks "X-LUMPC-EXPECTED-ACCOUNT-USER-ID" and
// "X-LUMPC-EXPECTED-ACCOUNT-REVISION" of every request against the active
// account of the account store: when they match (and the stored credential is
// still the captured one) the headers are removed and the active account's
// reference is bound to the request's context (server_api's
// `ContextWithReference`), so the routed call's platform requests run for
// exactly that account; otherwise the request is refused (400 code 5, 409
// code 6). Requests without these headers pass unchanged.
//
// `Proxy(next)` takes every request that carries "X-LUMPC-PROXY" or names an
// account ("X-LUMPC-ACCOUNT-USER-ID", "X-LUMPC-ACCOUNT-CREDENTIAL-ID"); a
// taken request never reaches `next`. It serves only callers of this very
// process (403 code 6 "unauthorized client process"), selects the account to
// call as (the named one, checked against the store, or the active one),
// forwards the call to the platform through server_api's send functions of
// the kind ("lumora", "pcsdk", "report", "pub"; case ignored) with the
// account's identity, X-UA, MAC authorisation and signature, and copies the
// answer back with "X-LUMPC-ACCOUNT-REVISION". A "lumora" call that accepts
// "text/event-stream" is streamed; the stream is cut cleanly at the first
// write after the active revision moved away from the launcher revision the
// caller named, with the trailer "X-LUMPC-STREAM-ACCOUNT-REVISION".
//
// Destinations. A call is forwarded only to the platform host configured for
// its kind (`Hosts`: the server host for "lumora", the SDK host for "pcsdk",
// the release platform for "pub", the report host for "report"; host names
// ignore case, a missing port is the scheme's default); any other host gets a
// plain-text 400 "invalid proxy host" before anything is signed. The developer
// switch LUMORA_PROXY_DOMAIN_MAPPINGS (development builds only, read anew for
// every call) may send an allowed host's calls elsewhere (`ProxyTarget`).
//
// Answers. The HTTP client hands the answer body over decoded and whole (or as
// a stream); the copy back drops the answer's Content-Length,
// Content-Encoding, Transfer-Encoding and hop-by-hop headers and lets the
// local server frame the reply. Upstream "X-LUMPC-ACCOUNT-REVISION" and
// "X-LUMPC-STREAM-ACCOUNT-REVISION" never reach the caller. A failed forward
// answers 500 with "X-Lum-Proxy-Error: 1" and the error's text.
//
// Neighbours. The SDK session table and the SDK observation operations belong
// to the game SDK and telemetry subsystems; they install their look-ups with
// `SetSdkSessionLookup` and `SetSdkOperationFactory`. Until then no web-view
// call is bound to an SDK operation (it is still forwarded).
//
// Threads: the handlers run on the UI server's request tasks, any number at
// once, and keep no state between requests; the seams are read under a lock.
// Log records use the logger "server_api".
//
// `WriteExpectationError` is the local proxy's answer to an account conflict;
// `SetActiveAccountRevisionHeader` stamps a reply with the active revision.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context/context.h"
#include "core/errors/error.h"
#include "ui_api/http_server/http_server.h"

namespace lumora::server_api {
class ObservedOperation;
}

namespace lumora::ui_api::proxy {

namespace http_server = ui_api::http_server;

http_server::Handler AccountExpectation(http_server::Handler next);
http_server::Handler Proxy(http_server::Handler next);

// True when the connection of `ctx` comes from this very process (its peer
// process id is known and equals ours).
bool IsOwnProcess(const Context& ctx);

// The local proxy's answer to an account conflict: X-LUMPC-ACCOUNT-REVISION,
// Content-Type application/json, the status only when the request carried
// X-LUMPC-PROXY (else 200), and {"code","error_message"} with a line feed.
void WriteExpectationError(http_server::Response& writer, const http_server::Request& request,
                           int status, std::uint64_t code, const std::string& message);
void SetActiveAccountRevisionHeader(http_server::Response& writer);

// ---- destinations

struct Destination {
  std::string scheme;       // "https"
  std::string host;         // "api.example.com:8443"
  std::string host_header;  // sent as Host when not empty
};
// Where a call for `host` and `path` goes (the mapping switch, else https and
// the host unchanged).
Result<Destination> ProxyTarget(std::string_view host, std::string_view path);
// Whether a mapping entry's path patterns apply to `path`.
Result<bool> ProxyPathMatches(std::string_view path, const std::vector<std::string>& patterns);
// True when `base_url` uses https, has a host and that host equals `host`
// ignoring case.
bool MatchesConfiguredHost(std::string_view base_url, std::string_view host);
// True when an entry of an Accept value is "text/event-stream".
bool AcceptsEventStream(const http_server::Request& request);

// The configured platform hosts (base URLs such as "https://api.example.com").
struct Hosts {
  std::function<std::string()> server_host;
  std::function<std::string()> pcsdk_host;
  std::function<std::string()> release_platform_host;
  std::function<std::string()> report_host;
};
// The process-wide settings' values, or those of a test.
Hosts CurrentHosts();
// True when `host` (a Host header value) names the host of `base_url`.
bool SameHost(std::string_view base_url, std::string_view host);

// ---- neighbours

struct SdkSession {
  std::string session_id, instance_id, client_id;
  std::uint64_t app_id = 0;
  std::uint64_t account_user_id = 0;
};
using SdkSessionLookup = std::function<std::optional<SdkSession>(const std::string& session_id)>;
// Makes the observation operation of a web-view call (session, operation id,
// function name, flow id).
using SdkOperationFactory = std::function<std::shared_ptr<const server_api::ObservedOperation>(
    const SdkSession&, const std::string& operation_id, const std::string& function,
    const std::string& flow_id)>;
void SetSdkSessionLookup(SdkSessionLookup lookup);
void SetSdkOperationFactory(SdkOperationFactory factory);

namespace testing {
// Makes CurrentHosts() return `hosts` until destroyed (empty members read "").
class ScopedHosts {
 public:
  explicit ScopedHosts(Hosts hosts);
  ~ScopedHosts();
  ScopedHosts(const ScopedHosts&) = delete;
  ScopedHosts& operator=(const ScopedHosts&) = delete;

 private:
  std::optional<Hosts> previous_;
};
}  // namespace testing

}  // namespace lumora::ui_api::proxy
