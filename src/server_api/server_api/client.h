// The one process-wide HTTP client through which every outbound web request
// of the back end goes.
//
// Every request passes these stages, outermost first:
//   1. User-Agent: works on its own copy of the request and sets User-Agent to
//      the caller's value, a space and "LumPC-Main/<version>" (or the token
//      alone); for requests that belong to an SDK operation (a context bound
//      with WithObservedOperation) it emits "http_started"/"http_finished".
//   2. Trace: keeps one valid W3C `traceparent` (or makes a fresh one, version
//      "00", flags "01"), logs failed requests through "server_api.HTTP" and
//      wraps failure bodies so that a redacted excerpt is logged once, when
//      the body is read to its end or closed (failure_content.h).
//   3. Mocks: answers from a matching developer mock (mock.h).
//   4. The transport: libcurl with a connection pool of its own per client;
//      direct (the standard proxy environment variables are honoured, except
//      for loopback hosts) or through the debugging proxy.
//
// `Client()` gives the client current at the moment of the call; take it once
// per request. It exists from the first call on (a direct client);
// `StartTransport` (called once when the library starts) also starts the
// debugging-proxy watcher when LUMORA_PROXY names a proxy (any build) or, in a
// development build, for "http://127.0.0.1:8888"; it replaces the client by a
// proxied one while the proxy accepts connections and by a direct one when it
// stops. A
// replaced client is dropped; requests already under way finish on it.
//
// Requests carry no time limit of the client's own: per-call deadlines come
// from the request's context (cancellation also stops a body read). Redirects
// (at most 10) are followed unless the request's context says otherwise
// (WithoutRedirects); an answer body is decoded from gzip, deflate,
// brotli or zstd unless the caller asked for an encoding itself. Connections
// are reused. Errors are values; a transport error's text names the method
// and the URL without its query ("Post \"https://api.example/x\": ...").
//
// Threads: any thread may send at any time; each client runs its transfers on
// one background task of its own. The process-wide reference is read and
// written under a lock.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/context/context.h"
#include "core/errors/error.h"
#include "core/logging/logging.h"
#include "server_api/http/http.h"

namespace lumora::server_api {

// One stage of the chain.
class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  virtual Result<http::Response> RoundTrip(http::Request request) = 0;
};

class HTTPClient {
 public:
  explicit HTTPClient(std::shared_ptr<RoundTripper> chain, std::string proxy)
      : chain_(std::move(chain)), proxy_(std::move(proxy)) {}

  // Sends the request through every stage. The response's body must be read
  // or closed by the caller.
  Result<http::Response> Do(http::Request request) const {
    return chain_->RoundTrip(std::move(request));
  }
  // The proxy this client sends through; "" for a direct client.
  const std::string& proxy() const { return proxy_; }

 private:
  std::shared_ptr<RoundTripper> chain_;
  std::string proxy_;
};

// The current process-wide client; never null.
std::shared_ptr<const HTTPClient> Client();

// Whether the chain holds a failure of the transport itself: no connection,
// a reset, a time-out or an answer cut off (the request may have reached the
// server).
bool IsTransportError(const Error& err);

// A client whose transport is direct (no proxy URL) or sends every request
// through `proxy_url`. When the proxy's host is anything but exactly
// "127.0.0.1", requests to "localhost" or a loopback address go direct.
// In a development build, `AllowInsecureDevProxyTLS` decides whether the
// proxied transport verifies certificates.
std::shared_ptr<const HTTPClient> NewHTTPClientWithProxy(std::optional<std::string> proxy_url);

// The load-time step: sets the direct client, then starts the proxy watcher in
// a development build (on LUMORA_PROXY when set, else on the default
// address). Release builds never run the watcher and ignore LUMORA_PROXY. Runs
// once; later calls do nothing.
void StartTransport();

// The debugging proxy's default address.
inline constexpr std::string_view kDefaultProxyAddr = "http://127.0.0.1:8888";

// The watcher: probes `proxy_addr` (TCP connect, 100 ms limit) at once and
// every `period` until `ctx` ends, and calls `publish` with a new client each
// time reachability changes (proxied when reachable, direct when not). Ends
// at once with "parse proxy addr failed" logged when the address is not a URL.
void AutoDetectProxy(const Context& ctx, const std::string& proxy_addr,
                     const std::function<void(std::shared_ptr<const HTTPClient>)>& publish,
                     std::chrono::milliseconds period = std::chrono::milliseconds(200));

// Development-build switch for a TLS-intercepting local proxy: true only when
// the build is "devel", LUMORA_ALLOW_INSECURE_LOCAL_PROXY_TLS is exactly "1",
// LUMORA_PROXY_STRICT_TLS is empty or unset and the proxy is on loopback.
bool ShouldAllowInsecureDevProxyTLS(std::string_view proxy_url);
// "localhost" or a loopback IP address (the URL's host without port).
bool IsLoopbackProxy(std::string_view proxy_url);

// The value of a developer switch (an environment variable such as
// LUMORA_PROXY_DOMAIN_MAPPINGS): the variable's value in a development build
// ("devel"), "" in every other build.
std::string DeveloperSwitch(const char* name);

// The product token of every request: "LumPC-Main/<version>".
std::string UserAgentToken();

// ---- W3C trace context

struct TraceParent {
  std::string trace_id;  // 32 lower-case hex digits
  std::string span_id;   // 16
};
// Valid only under the rules of the trace stage (see client.cc).
std::optional<TraceParent> ParseTraceparent(std::string_view text);
// "00-<trace>-<span>-01" from 24 secure random bytes.
Result<std::string> NewTraceparent();

// ---- SDK observation

// The SDK operation a request belongs to; the telemetry package implements it.
class ObservedOperation {
 public:
  virtual ~ObservedOperation() = default;
  virtual void Emit(std::string_view event, std::string_view status,
                    const logging::Fields& fields) const = 0;
};
Context WithObservedOperation(const Context& ctx, std::shared_ptr<const ObservedOperation> op);
const ObservedOperation* ObservedOperationOf(const Context& ctx);

// ---- Redirects

// A request whose context comes from this one gets a redirect answer as it
// is, instead of the answer at its end.
Context WithoutRedirects(const Context& ctx);
bool FollowsRedirects(const Context& ctx);

// The type name that the logs give an error ("<nil>" for none).
std::string ErrorTypeName(const Error& err);

namespace testing {

// Makes every client trust these root certificates (PEM) instead of the
// system's until destroyed. For tests against local HTTPS stand-ins.
class ScopedTrustedRoots {
 public:
  explicit ScopedTrustedRoots(std::string pem);
  ~ScopedTrustedRoots();
  ScopedTrustedRoots(const ScopedTrustedRoots&) = delete;
  ScopedTrustedRoots& operator=(const ScopedTrustedRoots&) = delete;

 private:
  std::string previous_;
};

// Makes Client() return `client` until destroyed.
class ScopedClient {
 public:
  explicit ScopedClient(std::shared_ptr<const HTTPClient> client);
  ~ScopedClient();
  ScopedClient(const ScopedClient&) = delete;
  ScopedClient& operator=(const ScopedClient&) = delete;

 private:
  std::shared_ptr<const HTTPClient> previous_;
};

}  // namespace testing

// Replaces the process-wide client (the watcher's one write).
void SetClient(std::shared_ptr<const HTTPClient> client);

}  // namespace lumora::server_api
