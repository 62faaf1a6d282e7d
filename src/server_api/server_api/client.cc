/*
 * Builds the HTTP client that server API calls share, and swaps it when a proxy becomes reachable
 * or stops being so. A request passes the User-Agent stage, then the trace step that settles
 * traceparent and logs failures, then the mock stage and the curl transport. Response bodies are
 * wrapped so that a failure found while reading or closing is still logged, at most once per
 * response. The current client sits behind one mutex; callers hold a shared_ptr from Client, so a
 * swap does not destroy a client still in use. StartTransport installs a direct client first and
 * then, if an address applies, starts the watcher that replaces it.
 */
#include "server_api/server_api/client.h"
#include "core/netx/loopback.h"
#include "core/textx/textx.h"

#include <arpa/inet.h>
#include <cxxabi.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <typeinfo>

#include "core/buildinfo/buildinfo.h"
#include "core/netx/loopback.h"
#include "core/randx/randx.h"
#include "core/tasks/tasks.h"
#include "core/tasks/ticker.h"
#include "server_api/server_api/failure_content.h"
#include "server_api/server_api/identity.h"
#include "server_api/server_api/internal/curl_transport.h"
#include "server_api/server_api/mock.h"
#include "server_api/server_api/pipeline.h"

namespace lumora::server_api {
namespace {

// The logger is allocated once and never deleted, so code that still logs during static
// destruction finds it alive. HTTPLog and G follow the same pattern.
const logging::Logger& PackageLog() {
  static const auto* log = new logging::Logger(logging::Named("server_api"));
  return *log;
}
const logging::Logger& HTTPLog() {
  static const auto* log = new logging::Logger(PackageLog().Named("HTTP"));
  return *log;
}

// The mutex guards the pointer, not the client behind it. The pointer is null until Client or
// SetClient fills it, and can be null again after SetClient(nullptr).
struct Global {
  std::mutex mu;
  std::shared_ptr<const HTTPClient> client;
};
Global& G() {
  static auto* g = new Global();
  return *g;
}

// An unset variable and one set to nothing look the same to callers.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The proxy URL with any password masked.
std::string Redacted(const std::string& url) {
  std::size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  std::size_t auth_start = scheme + 3;
  std::size_t at = url.find('@', auth_start);
  std::size_t slash = url.find('/', auth_start);
  // An "@" that comes after the first "/" belongs to the path, not to the user information.
  if (at == std::string::npos || (slash != std::string::npos && slash < at)) return url;
  std::size_t colon = url.find(':', auth_start);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + "xxxxx" + url.substr(at);
}

// An empty string passes too; ParseTraceparent relies on fixed-length slices and not on this check
// for the length.
bool IsLowerHex(std::string_view s) {
  return s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

struct ObservedBinding {
  std::shared_ptr<const ObservedOperation> op;
};
const context::Key<ObservedBinding> kObservedKey("server_api.sdkObservation");

// ---------------------------------------------------------------- trace stage

class TracedResponseBody final : public http::Body {
 public:
  // Wraps a body to watch it being read. The start of the body is kept only if it may be logged,
  // that is, not redacted and of a text type; capture_ reads the member content_type_, which is
  // declared earlier and so is already initialised.
  TracedResponseBody(std::unique_ptr<http::Body> inner, logging::Logger logger,
                     std::chrono::steady_clock::time_point start, Context ctx, int status,
                     std::string content_type, std::int64_t content_length, bool redact)
      : inner_(std::move(inner)),
        logger_(std::move(logger)),
        start_(start),
        ctx_(std::move(ctx)),
        status_(status),
        content_type_(std::move(content_type)),
        content_length_(content_length),
        redact_(redact),
        capture_(!redact && IsTextFailureContent(content_type_)) {}

  Result<std::size_t> Read(char* buf, std::size_t n) override {
    Result<std::size_t> got = inner_->Read(buf, n);
    // A successful read of zero bytes marks the end of the body.
    bool end = got && *got == 0;
    if (status_ >= 400) {
      // The lock ends with this block, before LogFailure is called. LogFailure takes the same
      // non-recursive mutex, so holding it across that call would deadlock.
      std::lock_guard lock(content_mu_);
      if (got) {
        read_bytes_ += static_cast<std::int64_t>(*got);
        if (capture_ && content_.size() < kFailureCaptureBytes) {
          // Copies no more than the room left under the limit, while read_bytes_ goes on counting.
          // The gap between the two later tells LogFailure that the copy is cut short.
          content_.append(buf, std::min(*got, kFailureCaptureBytes - content_.size()));
        }
      }
      if (end) complete_ = true;
    }
    if (!got) {
      LogFailure("read", got.error());
    } else if (end && status_ >= 400) {
      LogFailure("read", nullptr);
    }
    return got;
  }

  Error Close() override {
    Error err = inner_->Close();
    // An error status is reported here if the caller closes without reading to the end. If Read
    // has already logged it, the once flag makes this call do nothing.
    if (err || status_ >= 400) LogFailure("close", err);
    return err;
  }

 private:
  void LogFailure(std::string_view operation, const Error& err) {
    // The first caller decides the operation and error that are logged. With a status of 400 or
    // more and no error the message is "request failed"; with a read or close error it stays
    // "response body failed".
    std::call_once(failed_, [&] {
      std::string message = "response body failed";
      logging::Logger log = logger_.WithCost(start_);
      logging::Fields fields;
      if (status_ >= 400) {
        std::string copy;
        bool truncated;
        {
          std::lock_guard lock(content_mu_);
          copy = content_;
          std::int64_t kept = static_cast<std::int64_t>(content_.size());
          // If fewer bytes were kept than read, the copy is truncated; if all were kept and the
          // end was seen, it is whole. Otherwise reading stopped early and the declared length
          // decides: 40 bytes read of a declared 100 is truncated, and so is an unknown length,
          // which is negative.
          if (kept < read_bytes_ || complete_) {
            truncated = kept < read_bytes_;
          } else {
            truncated = content_length_ < 0 || content_length_ > read_bytes_;
          }
        }
        fields = FailureContentFields(copy, content_type_, redact_, truncated);
        if (!err) message = "request failed";
      }
      if (err) log = log.WithError(err);
      fields["operation"] = std::string(operation);
      fields["status_code"] = static_cast<std::int64_t>(status_);
      fields["error_type"] = ErrorTypeName(err);
      fields["context_error"] = ctx_.Err();
      log.WithFields(std::move(fields)).Infow(logging::Message(message));
    });
  }

  std::unique_ptr<http::Body> inner_;
  logging::Logger logger_;
  std::chrono::steady_clock::time_point start_;
  Context ctx_;
  int status_;
  std::string content_type_;
  std::int64_t content_length_;
  bool redact_;
  bool capture_;
  std::once_flag failed_;
  std::mutex content_mu_;
  std::string content_;
  std::int64_t read_bytes_ = 0;
  bool complete_ = false;
};

// Tells whether a body is worth wrapping: HEAD, 1xx, 204 and 304 answers carry none by the HTTP
// rules. A negative, unknown length counts as a body; only a length of exactly 0 does not.
bool HasBody(const std::string& method, const http::Response& resp) {
  if (!resp.body || method == "HEAD") return false;
  if (resp.status == 204 || resp.status == 304 || (resp.status >= 100 && resp.status < 200)) {
    return false;
  }
  return resp.content_length != 0;
}

Result<http::Response> RoundTripWithTrace(http::Request req, RoundTripper& next) {
  std::vector<std::string> values = req.header.Values("traceparent");
  std::optional<TraceParent> incoming =
      values.empty() ? std::nullopt : ParseTraceparent(values.front());
  std::string trace_id, span_id;
  // The caller's trace is kept only if there is exactly one valid header. Otherwise tracestate
  // goes along with traceparent, because it belongs to the trace being dropped.
  if (incoming && values.size() == 1) {
    trace_id = incoming->trace_id;
    span_id = incoming->span_id;
  } else {
    req.header.Del("traceparent");
    req.header.Del("tracestate");
    Result<std::string> fresh = NewTraceparent();
    if (fresh) {
      req.header.Set("traceparent", *fresh);
      // In "00-<32 hex>-<16 hex>-01" the trace id starts at 3 and the span id at 36, the same
      // offsets ParseTraceparent uses.
      trace_id = fresh->substr(3, 32);
      span_id = fresh->substr(36, 16);
    } else {
      // Failing to make an identifier does not stop the request; it goes out without a
      // traceparent, and the log fields stay empty.
      HTTPLog().Infow("trace context unavailable", "error_type", ErrorTypeName(fresh.error()));
    }
  }
  logging::Logger logger = HTTPLog().WithFields({{"trace_id", trace_id},
                                                 {"span_id", span_id},
                                                 {"method", req.method},
                                                 {"host", req.url.host},
                                                 {"path", req.url.Path()}});
  // The redaction choice, the context and the method are taken now because the request is moved
  // into the next stage below and cannot be read afterwards.
  const bool redact = ShouldRedactBody(req);
  Context ctx = req.ctx;
  std::string method = req.method;
  auto start = std::chrono::steady_clock::now();
  Result<http::Response> resp = next.RoundTrip(std::move(req));
  if (!resp) {
    logger.WithCost(start)
        .WithError(resp.error())
        .Infow("request failed", "status_code", 0, "error_type", ErrorTypeName(resp.error()),
               "context_error", ctx.Err());
    return resp;
  }
  std::string content_type = resp->header.Get("Content-Type");
  logger = logger.WithFields({{"content_type", content_type},
                              {"content_length", static_cast<std::int64_t>(resp->content_length)}});
  if (HasBody(method, *resp) && resp->status != 101) {
    // The wrapper gets the logger with the content fields already added, and the original start
    // time, so a failure logged later shows the cost of the whole exchange and not just of the
    // read.
    resp->body = std::make_unique<TracedResponseBody>(std::move(resp->body), logger, start, ctx,
                                                      resp->status, content_type,
                                                      resp->content_length, redact);
  } else if (resp->status >= 400) {
    // There is no body whose Read or Close could report this error status, so it is logged at
    // once.
    logging::Fields fields = FailureContentFields({}, content_type, redact, false);
    fields["status_code"] = static_cast<std::int64_t>(resp->status);
    logger.WithCost(start).WithFields(std::move(fields)).Infow("request failed");
  }
  return resp;
}

// ---------------------------------------------------------------- stages

// Hands a request to the trace stage with the next stage behind it.
class UserAgentStage final : public RoundTripper {
 public:
  explicit UserAgentStage(std::shared_ptr<RoundTripper> next) : next_(std::move(next)) {}

  Result<http::Response> RoundTrip(http::Request req) override {
    std::string token = UserAgentToken();
    std::string ua = req.header.Get("User-Agent");
    // A caller's own User-Agent is kept in front: "abc/1" becomes "abc/1 LumPC-Main/<version>".
    req.header.Set("User-Agent", ua.empty() ? token : ua + " " + token);
    const ObservedOperation* op = ObservedOperationOf(req.ctx);
    // Without an observed operation in the context, the identity snapshot, the mock lookup and the
    // two events are skipped.
    if (!op) return RoundTripWithTrace(std::move(req), *next_);

    account_repo::Snapshot snapshot = RequestIdentity(req);
    logging::Fields fields{{"actual_user_id", std::to_string(snapshot.user_id)},
                           {"authenticated", snapshot.credential.has_value()},
                           {"attempt_id", core::randx::ID()},
                           {"method", req.method},
                           {"path", req.url.Path()},
                           {"transport", std::string("network")}};
    // The mock is looked up here so that http_started can already name the transport. The outcome,
    // a match or none, is attached to the request before it is moved on.
    if (std::optional<HTTPMock> mock = GetHTTPMock(req)) {
      fields["transport"] = std::string("console_mock");
      WithHTTPMockMatch(req, std::move(mock));
    } else {
      WithHTTPMockMatch(req, std::nullopt);
    }
    op->Emit("http_started", "started", fields);
    auto start = std::chrono::steady_clock::now();
    Result<http::Response> resp = RoundTripWithTrace(std::move(req), *next_);
    // Measured when RoundTrip returns, so time spent reading the response body afterwards is not
    // included. The same field map serves both events, which keeps the attempt id equal in the
    // two.
    fields["duration_ms"] =
        static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - start)
                                      .count());
    if (!resp) fields["error_code"] = std::string("transport_error");
    if (resp) fields["http_status"] = static_cast<std::int64_t>(resp->status);
    op->Emit("http_finished", resp ? "response_received" : "failed", fields);
    return resp;
  }

 private:
  std::shared_ptr<RoundTripper> next_;
};

// Tries the resolved addresses in turn until one accepts a TCP connection; nothing is sent. The
// limit covers the wait for one address, not the whole call: with 100 ms and two silent addresses
// the waits add up to about 200 ms, and name resolution comes on top. An empty port counts as
// unreachable.
bool TCPProbe(const std::string& host, const std::string& port, std::chrono::milliseconds limit) {
  if (port.empty()) return false;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || !res) return false;
  bool ok = false;
  for (addrinfo* ai = res; ai && !ok; ai = ai->ai_next) {
    int fd =
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) continue;
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc == 0) {
      ok = true;
    } else if (errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(limit.count())) == 1) {
        int err = 0;
        socklen_t len = sizeof(err);
        // A socket becomes writable when the connection fails as well as when it succeeds, so the
        // pending socket error has to be read to tell them apart.
        ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
      }
    }
    ::close(fd);
  }
  freeaddrinfo(res);
  return ok;
}

}  // namespace

// Outside development builds the result is empty whatever the environment holds, so a caller
// comparing it with "1" sees the switch as off.
std::string DeveloperSwitch(const char* name) {
  return buildinfo::IsDevelopment() ? Env(name) : std::string();
}

std::string UserAgentToken() { return "LumPC-Main/" + buildinfo::Get().version; }

std::optional<TraceParent> ParseTraceparent(std::string_view t) {
  // The parts take 2 + 32 + 16 + 2 characters and three dashes, 55 in all, which puts the dashes
  // at 2, 35 and 52. The length test comes first so that the indexing stays in range.
  if (t.size() < 55 || t[2] != '-' || t[35] != '-' || t[52] != '-') return std::nullopt;
  std::string_view version = t.substr(0, 2), trace = t.substr(3, 32), parent = t.substr(36, 16),
                   flags = t.substr(53, 2);
  if (version == "ff") return std::nullopt;
  // Version 00 must be exactly 55 characters long. A later version may be longer, provided a dash
  // separates the extra part; "ff" is invalid by the standard.
  if (version == "00" ? t.size() != 55 : (t.size() != 55 && t[55] != '-')) return std::nullopt;
  if (!IsLowerHex(version) || !IsLowerHex(trace) || !IsLowerHex(parent) || !IsLowerHex(flags)) {
    return std::nullopt;
  }
  if (trace == std::string(32, '0') || parent == std::string(16, '0')) return std::nullopt;
  return TraceParent{std::string(trace), std::string(parent)};
}

Result<std::string> NewTraceparent() {
  std::uint8_t bytes[24];
  core::randx::SecureRandom(bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string trace, span;
  for (int i = 0; i < 24; ++i) {
    // The first 16 bytes give the 32 hex digits of the trace id and the other 8 give the 16 of the
    // span id. Each byte yields its high half first: 0xa7 becomes "a7".
    std::string& out = i < 16 ? trace : span;
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 15];
  }
  // All-zero identifiers are invalid in this format, and ParseTraceparent would reject them.
  if (trace == std::string(32, '0') || span == std::string(16, '0')) {
    return Fail(errors::New("random source returned a zero trace identifier"));
  }
  return "00-" + trace + "-" + span + "-01";
}

std::string ErrorTypeName(const Error& err) {
  if (!err) return "<nil>";
  // Cancellation and deadline are tested before the type, so an error that wraps one of them is
  // logged under that name and not under the wrapper's type.
  if (errors::Is(err, context::ErrCanceled)) return "context.Canceled";
  if (errors::Is(err, context::ErrDeadlineExceeded)) return "context.DeadlineExceeded";
  const errors::ErrorInfo& info = *err.info();
  const char* mangled = typeid(info).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  // Falls back to the raw type name if demangling fails. The demangled buffer comes from malloc,
  // so it is copied and then released with free, which accepts null.
  std::string out = status == 0 && demangled ? demangled : mangled;
  std::free(demangled);
  return out;
}

Context WithObservedOperation(const Context& ctx, std::shared_ptr<const ObservedOperation> op) {
  return context::WithValue(ctx, kObservedKey, ObservedBinding{std::move(op)});
}

namespace {
const context::Key<bool> kNoRedirectsKey("server_api.noRedirects");
}  // namespace

Context WithoutRedirects(const Context& ctx) {
  return context::WithValue(ctx, kNoRedirectsKey, true);
}

// Only the presence of the key counts, not its value; contexts derived from one made by
// WithoutRedirects inherit it.
bool FollowsRedirects(const Context& ctx) { return ctx.Value(kNoRedirectsKey) == nullptr; }

const ObservedOperation* ObservedOperationOf(const Context& ctx) {
  const ObservedBinding* b = ctx.Value(kObservedKey);
  // The pointer is borrowed from the shared_ptr in the context binding, so the caller must not
  // delete it or keep it beyond that binding.
  return b ? b->op.get() : nullptr;
}

bool IsLoopbackProxy(std::string_view proxy_url) {
  Result<http::URL> u = http::URL::Parse(proxy_url, true);
  // An address that does not parse is not treated as loopback, which keeps certificate checks on
  // in the function below.
  return u && core::netx::IsLoopbackHost(u->Hostname());
}

bool ShouldAllowInsecureDevProxyTLS(std::string_view proxy_url) {
  // All three conditions must hold: the switch in a development build, no strict override, and a
  // loopback proxy. The override counts when set to any non-empty text, even "0".
  return DeveloperSwitch("LUMORA_ALLOW_INSECURE_LOCAL_PROXY_TLS") == "1" &&
         Env("LUMORA_PROXY_STRICT_TLS").empty() && IsLoopbackProxy(proxy_url);
}

std::shared_ptr<const HTTPClient> NewHTTPClientWithProxy(std::optional<std::string> proxy_url) {
  internal::TransportConfig config;
  if (proxy_url) {
    config.proxy = *proxy_url;
    Result<http::URL> u = http::URL::Parse(*proxy_url, true);
    config.bypass_loopback = !u || u->Hostname() != "127.0.0.1";
    if (ShouldAllowInsecureDevProxyTLS(*proxy_url)) {
      config.insecure_tls = true;
      PackageLog().Warnw("allow insecure TLS for local development proxy", "proxy_addr",
                         Redacted(*proxy_url));
    }
  }
  // Copied before config is moved into the transport, since the client needs the proxy text as
  // well.
  std::string proxy = config.proxy;
  auto chain = std::make_shared<UserAgentStage>(
      NewMockRoundTripper(internal::NewCurlTransport(std::move(config))));
  return std::make_shared<HTTPClient>(std::move(chain), std::move(proxy));
}

std::shared_ptr<const HTTPClient> Client() {
  Global& g = G();
  std::lock_guard lock(g.mu);
  // Created under the lock, so threads that arrive together on first use share one client instead
  // of building several.
  if (!g.client) g.client = NewHTTPClientWithProxy(std::nullopt);
  return g.client;
}

void SetClient(std::shared_ptr<const HTTPClient> client) {
  std::shared_ptr<const HTTPClient> old;
  {
    std::lock_guard lock(G().mu);
    // The old client is moved out and released after the lock ends, so if this was its last owner,
    // its destructor does not run while the mutex is held.
    old = std::exchange(G().client, std::move(client));
  }
}

void AutoDetectProxy(const Context& ctx, const std::string& proxy_addr,
                     const std::function<void(std::shared_ptr<const HTTPClient>)>& publish,
                     std::chrono::milliseconds period) {
  Result<http::URL> u = http::URL::Parse(proxy_addr, true);
  if (!u) {
    PackageLog().WithError(u.error()).Errorw("parse proxy addr failed", "proxy_addr",
                                             Redacted(proxy_addr));
    return;
  }
  const std::string host = u->Hostname(), port = u->Port();
  // Starts as false because a direct client is assumed to be in place. The probe publishes on a
  // change only: down, up, up, down gives two calls, one with the proxy and one without.
  bool proxied = false;
  auto probe = [&] {
    bool reachable = TCPProbe(host, port, std::chrono::milliseconds(100));
    if (reachable == proxied) return;
    proxied = reachable;
    publish(reachable ? NewHTTPClientWithProxy(proxy_addr) : NewHTTPClientWithProxy(std::nullopt));
  };
  // Probing once up front lets a proxy that is already running take effect without waiting a full
  // period. The probe uses this function's locals by reference, so it must not run after the
  // function returns.
  probe();
  tasks::Every(ctx, period, probe);
}

void StartTransport() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The direct client is installed before the watcher starts; in the other order it could
    // overwrite a proxied client the watcher had just published.
    SetClient(NewHTTPClientWithProxy(std::nullopt));
    // The variable works in every build (certificates are still verified
    // outside development builds); without it only a development build
    // watches the default address.
    std::string addr = core::textx::TrimmedSpace(Env("LUMORA_PROXY"));
    if (!addr.empty()) {
      PackageLog().Debugw("start auto detect proxy because of env LUMORA_PROXY", "proxy_addr",
                          Redacted(addr));
    } else if (buildinfo::IsDevelopment()) {
      addr = std::string(kDefaultProxyAddr);
      PackageLog().Debugw("start auto detect proxy because of is devel", "proxy_addr", addr);
    } else {
      return;
    }
    // The address is copied into the task because this lambda's local is gone by the time the task
    // may run.
    tasks::Go("proxy-watcher", [addr] {
      AutoDetectProxy(Context::Background(), addr,
                      [](std::shared_ptr<const HTTPClient> c) { SetClient(std::move(c)); });
    });
  });
}

namespace testing {

// The previous roots are saved in the initialiser, before the body replaces them. Nested guards
// must therefore end in reverse order, as local variables do.
ScopedTrustedRoots::ScopedTrustedRoots(std::string pem)
    : previous_(internal::TrustedRootsForTesting()) {
  internal::SetTrustedRootsForTesting(std::move(pem));
}
ScopedTrustedRoots::~ScopedTrustedRoots() { internal::SetTrustedRootsForTesting(previous_); }

// Reading the previous client through Client creates the default one if none exists yet, so the
// destructor puts back a real client.
ScopedClient::ScopedClient(std::shared_ptr<const HTTPClient> client) : previous_(Client()) {
  SetClient(std::move(client));
}
ScopedClient::~ScopedClient() { SetClient(previous_); }

}  // namespace testing
}  // namespace lumora::server_api
