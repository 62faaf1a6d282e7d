/*
 * Wraps the UI API's HTTP handler in two layers that tie a request to an account.
 * AccountExpectation lets a request through when the active account is still the one its headers
 * name, and pins that account in the request context. Proxy takes requests that carry a proxy kind
 * or an account header, admits them from the back end's own process alone, and forwards them to
 * the configured platform host of that kind. There the order matters: account selection strips the
 * control headers and binds the context first, then host checks, identity capture and target
 * lookup build the outgoing request, and last it is sent either streamed or buffered. Refusals are
 * written into the same response object at whichever step fails. Two replaceable SDK hooks are the
 * mutable state kept here, guarded by one mutex.
 */
#include "ui_api/proxy/proxy.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/api_errors/codes.h"
#include "core/buildinfo/buildinfo.h"
#include "core/ipc/conn_info.h"
#include "core/ipc/ipc.h"
#include "core/logging/logging.h"
#include "core/logging_sinks/json_log.h"
#include "core/textx/textx.h"
#include "server_api/http/http.h"
#include "server_api/server_api/client.h"
#include "server_api/server_api/deps.h"
#include "server_api/server_api/identity.h"
#include "server_api/server_api/pipeline.h"
#include "settings/account_repo/account_repo.h"

namespace lumora::ui_api::proxy {

namespace http = server_api::http;
using server_api::CaptureIdentity;
using server_api::ContextWithLauncherRevision;
using server_api::ContextWithReference;
using server_api::CurrentDeps;
using server_api::Deps;
using server_api::Exchange;
using server_api::IsInvalidTimeAnswer;
using server_api::LauncherRevision;
using server_api::ReferenceFromContext;
using server_api::SendRequestForLumoraAPI;
using server_api::SendRequestForPcSdkAPI;
using server_api::SendRequestForPubAPI;
using server_api::SendRequestForReportAPI;
using server_api::SendStreamRequestForLumoraAPI;
using server_api::WithSensitiveBody;

namespace {

namespace repo = settings::account_repo;
using http_server::Request;
using http_server::Response;

constexpr std::string_view kProxy = "X-LUMPC-PROXY";
constexpr std::string_view kAccountUserID = "X-LUMPC-ACCOUNT-USER-ID";
constexpr std::string_view kAccountCredentialID = "X-LUMPC-ACCOUNT-CREDENTIAL-ID";
constexpr std::string_view kLauncherRevision = "X-LUMPC-LAUNCHER-ACCOUNT-REVISION";
constexpr std::string_view kSdkSessionID = "X-LUMPC-SDK-SESSION-ID";
constexpr std::string_view kSdkOperationID = "X-LUMPC-SDK-OPERATION-ID";
constexpr std::string_view kSdkFlowID = "X-LUMPC-SDK-FLOW-ID";
constexpr std::string_view kExpectedUserID = "X-LUMPC-EXPECTED-ACCOUNT-USER-ID";
constexpr std::string_view kExpectedRevision = "X-LUMPC-EXPECTED-ACCOUNT-REVISION";
constexpr std::string_view kSensitiveBody = "X-LUMPC-SENSITIVE-BODY";
// These two are reply names, the second sent as a trailer. CopyProxyResponseHeaders drops them
// from a server's answer, so the caller sees the local account revision and not a remote value.
constexpr std::string_view kAccountRevision = "X-LUMPC-ACCOUNT-REVISION";
constexpr std::string_view kStreamRevision = "X-LUMPC-STREAM-ACCOUNT-REVISION";

// Framing and connection headers of one hop: never copied across the proxy.
constexpr std::string_view kHopHeaders[] = {
    "Connection",
    "Keep-Alive",
    "Proxy-Connection",
    "Proxy-Authenticate",
    "Proxy-Authorization",
    "TE",
    "Trailer",
    "Transfer-Encoding",
    "Upgrade",
    "Content-Length",
};

// Allocated once and never freed, so a log call made during static destruction still finds a live
// logger.
const logging::Logger& Log() {
  static const auto* log = new logging::Logger(logging::Named("server_api"));
  return *log;
}

// Held just long enough to copy or replace a hook; the hooks themselves run outside the lock.
std::mutex seams_mu;
SdkSessionLookup session_lookup;     // guarded by seams_mu
SdkOperationFactory operation_make;  // guarded by seams_mu

// Keeps every value in arrival order, so that callers can tell a missing header from an empty one
// and can refuse duplicates.
std::vector<std::string> Values(const Request& req, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [k, v] : req.headers) {
    if (http::EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

// True for a header that is present with an empty value too, which a test on the value alone would
// miss.
bool Has(const Request& req, std::string_view name) {
  return std::any_of(req.headers.begin(), req.headers.end(),
                     [&](const auto& h) { return http::EqualFold(h.first, name); });
}

void Remove(Request& req, std::string_view name) {
  std::erase_if(req.headers, [&](const auto& h) { return http::EqualFold(h.first, name); });
}

// The first value, removed with every other value of that name.
std::string Take(Request& req, std::string_view name) {
  std::string v = req.Header(name);
  Remove(req, name);
  return v;
}

// Presence counts, not content: an empty account header still enters Proxy and is refused there as
// an invalid account, instead of being served as if no account had been named.
bool HasAccountHeader(const Request& req) {
  return Has(req, kAccountUserID) || Has(req, kAccountCredentialID);
}

bool IsHopHeader(std::string_view name) {
  return std::any_of(std::begin(kHopHeaders), std::end(kHopHeaders),
                     [&](std::string_view h) { return http::EqualFold(h, name); });
}

// An unsigned 64-bit decimal without sign or leading zero.
std::optional<std::uint64_t> CanonicalU64(std::string_view s) {
  // Accepts one spelling per number: "0" and "42" pass, while "", "007" and "+7" fail. A value
  // above 18446744073709551615 fails through the error code of from_chars.
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end check refuses trailing text: "12x" parses as 12 but stops before the x.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Upper-case digits are refused because the value is later compared byte for byte with the stored
// credential ID.
bool IsLowerHex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f');
         });
}

// 1..max (or 0..max) characters of A-Z a-z 0-9 _ - : .
bool IsSdkID(std::string_view s, std::size_t min, std::size_t max) {
  return s.size() >= min && s.size() <= max && std::all_of(s.begin(), s.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == ':' ||
                  c == '.';
         });
}

// A plain-text refusal in the style of the HTTP library.
void PlainError(Response& out, int status, std::string_view text) {
  // Only the content type is replaced; headers set earlier, such as the account revision, stay on
  // the refusal.
  std::erase_if(out.headers,
                [](const auto& h) { return http::EqualFold(h.first, "Content-Type"); });
  out.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  out.headers.emplace_back("X-Content-Type-Options", "nosniff");
  out.status = status;
  out.body = std::string(text) + "\n";
}

// Answers 500 with X-Lum-Proxy-Error set when forwarding itself failed, as opposed to a server
// answer that is passed on with its own status. The body is the bare error message.
void ProxyError(Response& out, const Error& err) {
  SetActiveAccountRevisionHeader(out);
  out.headers.emplace_back("X-Lum-Proxy-Error", "1");
  std::erase_if(out.headers,
                [](const auto& h) { return http::EqualFold(h.first, "Content-Type"); });
  out.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  out.status = 500;
  out.body = err ? err.message() : std::string();
}

// Appends each remaining entry separately, so a name that occurs several times stays several
// headers. Content-Encoding is left out, which is why Proxy also withholds the caller's
// Accept-Encoding from the server.
void CopyProxyResponseHeaders(Response& out, const http::Headers& answer) {
  for (const auto& [k, v] : answer.entries()) {
    if (http::EqualFold(k, kAccountRevision) || http::EqualFold(k, kStreamRevision) ||
        http::EqualFold(k, "Content-Encoding") || IsHopHeader(k)) {
      continue;
    }
    out.headers.emplace_back(k, v);
  }
}

void WriteProxyResponse(Response& out, const http::Response& answer, std::string body) {
  // A forward that fails after account selection must not keep its earlier
  // headers beside the answer's.
  out.headers.clear();
  CopyProxyResponseHeaders(out, answer.header);
  // The clear above removed the revision set at the start of Proxy. It is read again here, since
  // the active account may have changed while the call was under way.
  SetActiveAccountRevisionHeader(out);
  out.status = answer.status;
  out.body = std::move(body);
}

using SendFn = Result<Exchange> (*)(http::Request, std::string);

// The host is held as a pointer to a member of Hosts, not as a value: the table can be static
// while each request reads the host from the current configuration.
struct Kind {
  std::string_view name;
  SendFn send;
  std::function<std::string()> Hosts::*configured;
};

// The comparison is exact, so the name must already be lower case, as Proxy makes it. Null means
// an unknown or empty kind; other results point into the static table and stay valid.
const Kind* FindKind(std::string_view name) {
  static const Kind kinds[] = {
      {"lumora", &SendRequestForLumoraAPI, &Hosts::server_host},
      {"pcsdk", &SendRequestForPcSdkAPI, &Hosts::pcsdk_host},
      {"pub", &SendRequestForPubAPI, &Hosts::release_platform_host},
      {"report", &SendRequestForReportAPI, &Hosts::report_host},
  };
  for (const Kind& k : kinds) {
    if (k.name == name) return &k;
  }
  return nullptr;
}

// A default value means refused, with the answer already written to the response. explicit_account
// makes ForwardBuffered check the credential again after the call.
struct Selection {
  bool proceed = false;
  bool explicit_account = false;
};

// Consumes the account, launcher and SDK headers of the request and, when an account is named,
// binds that account to req.ctx. With no account header it proceeds and leaves the context alone.
Selection SelectProxyAccount(Response& out, Request& req, std::string_view kind) {
  // Taken before the early return below, so these control headers are not forwarded even when no
  // account is named.
  const std::string session_id = Take(req, kSdkSessionID);
  const std::string operation_id = Take(req, kSdkOperationID);
  const std::string flow_id = Take(req, kSdkFlowID);
  // Read as lists because the count matters: two user headers are refused even if they are equal.
  const std::vector<std::string> users = Values(req, kAccountUserID);
  const std::vector<std::string> credentials = Values(req, kAccountCredentialID);
  const std::string launcher = Take(req, kLauncherRevision);
  if (users.empty() && credentials.empty()) return {true, false};
  Remove(req, kAccountUserID);
  Remove(req, kAccountCredentialID);

  const std::string host = req.Header("Host");
  // The report and pub kinds take an explicit account only together with a launcher revision and
  // their configured host. An empty or unknown kind leaves this false and ends in the 400 below.
  bool accepts = kind == "lumora" || kind == "pcsdk";
  if (kind == "report") {
    accepts = !launcher.empty() && MatchesConfiguredHost(CurrentHosts().report_host(), host);
  } else if (kind == "pub") {
    accepts =
        !launcher.empty() && MatchesConfiguredHost(CurrentHosts().release_platform_host(), host);
  }
  const bool expected = Has(req, kExpectedUserID) || Has(req, kExpectedRevision);
  std::optional<std::uint64_t> user;
  if (buildinfo::SupportsMultiAccount() && accepts && !expected && users.size() == 1 &&
      credentials.size() <= 1) {
    user = CanonicalU64(users.front());
    // User 0 is allowed only with a launcher revision and without a credential header. User "0"
    // with launcher "5" goes on; user "0" alone is reset and refused.
    if (user && *user == 0 && (launcher.empty() || !credentials.empty())) user.reset();
  }
  if (!user) {
    WriteExpectationError(out, req, 400, api_errors::kCodeInvalidArguments,
                          "invalid request account");
    return {};
  }
  if (!credentials.empty() && !IsLowerHex64(credentials.front())) {
    WriteExpectationError(out, req, 400, api_errors::kCodeInvalidArguments,
                          "invalid credential generation");
    return {};
  }
  if (!IsOwnProcess(req.ctx)) {
    WriteExpectationError(out, req, 403, api_errors::kCodeForbidden, "unauthorized client process");
    return {};
  }
  // The reference is looked up once and used for the checks below and for the context, so what was
  // checked is what gets bound. User 0 needs no current credential.
  repo::Reference ref = repo::Default().ReferenceForUser(*user);
  if (*user != 0 && !repo::Default().IsCredentialCurrent(ref)) {
    WriteExpectationError(out, req, 401, api_errors::kCodeUnauthorized, "account requires login");
    return {};
  }
  // The user is logged in, but under a different credential from the one the caller named, hence
  // 409 and not the 401 above.
  if (!credentials.empty() && credentials.front() != ref.CredentialID()) {
    WriteExpectationError(out, req, 409, api_errors::kCodeForbidden, "account credential changed");
    return {};
  }
  Context ctx = ContextWithReference(req.ctx, ref);
  if (!launcher.empty()) {
    // Zero is refused because StreamAnswer reads a launcher revision of 0 as none given, which
    // would turn off its account-change check.
    std::optional<std::uint64_t> revision = CanonicalU64(launcher);
    if (!revision || *revision == 0) {
      WriteExpectationError(out, req, 400, api_errors::kCodeInvalidArguments,
                            "invalid launcher account revision");
      return {};
    }
    ctx = ContextWithLauncherRevision(ctx, *revision);
  }
  if (!session_id.empty()) {
    SdkSessionLookup lookup;
    SdkOperationFactory make;
    {
      // Both hooks are copied under the lock and called after it is released, so a hook that is
      // slow or calls a setter cannot block on this mutex.
      std::lock_guard lock(seams_mu);
      lookup = session_lookup;
      make = operation_make;
    }
    // Observation is optional: a missing hook, an unknown session, a session of another user or a
    // malformed ID leaves the request to go on without an operation. The flow ID may be empty, the
    // operation ID may not.
    std::optional<SdkSession> session = lookup ? lookup(session_id) : std::nullopt;
    if (session && make && session->account_user_id == *user && IsSdkID(operation_id, 1, 160) &&
        IsSdkID(flow_id, 0, 160)) {
      if (auto op = make(*session, operation_id, "WebViewHTTP", flow_id)) {
        ctx = WithObservedOperation(ctx, std::move(op));
      }
    }
  }
  req.ctx = ctx;
  return {true, true};
}

// The whole answer of a non-streamed exchange or of a refused stream.
struct Whole {
  http::Response response;
  std::string body;
};

Result<Whole> ReadWhole(http::Response resp) {
  // The body is closed before the result is examined, so a failed read releases it as well.
  Result<std::string> body = http::ReadAll(resp.body.get());
  (void)resp.body->Close();
  if (!body) return Fail(body.error());
  return Whole{std::move(resp), std::move(*body)};
}

bool Is2xx(int status) { return status >= 200 && status <= 299; }

// Prepares the headers and a writer callback; the body is copied when that callback runs, not
// here. The callback therefore owns copies of all it needs instead of referring to fwd or answer.
void StreamAnswer(Response& out, http::Response answer, const http::Request& fwd) {
  out.headers.clear();
  CopyProxyResponseHeaders(out, answer.header);
  SetActiveAccountRevisionHeader(out);
  const std::uint64_t revision = LauncherRevision(fwd.ctx);
  // The trailer is announced up front, under the same condition as the code that sets it after the
  // loop. The server's own Trailer header was dropped as a hop header.
  if (revision != 0) out.headers.emplace_back("Trailer", std::string(kStreamRevision));
  out.status = answer.status;
  out.body.clear();
  // Shared ownership keeps the callback copyable, which capturing a sole owner would not.
  auto body = std::shared_ptr<http::Body>(std::move(answer.body));
  const Context ctx = fwd.ctx;
  const std::string path = fwd.url.Path();
  const std::string host = fwd.url.host;
  out.stream = [body, revision, ctx, path, host](http_server::StreamWriter& w) {
    Error failure;
    std::string buf(32 * 1024, '\0');
    for (;;) {
      Result<std::size_t> n = body->Read(buf.data(), buf.size());
      if (!n) {
        failure = n.error();
        break;
      }
      // A read of zero bytes is the normal end of the stream.
      if (*n == 0) break;
      // Tested between reading and writing, so a chunk that arrives after an account switch is
      // discarded. With launcher revision 7 and active revision 8, the loop ends here and the
      // trailer says 8.
      if (revision != 0 && repo::Default().ActiveRevision() != revision)
        break;                                               // the account changed
      if (w.Write(std::string_view(buf.data(), *n))) break;  // the caller went away
    }
    // Lets the caller tell a finished stream from one cut by an account change: the trailer equals
    // the launcher revision in the first case and differs in the second.
    if (revision != 0)
      w.SetTrailer(std::string(kStreamRevision), std::to_string(repo::Default().ActiveRevision()));
    // A read error on a live request is logged and aborts the writer, so it does not end like a
    // complete stream. If the request was already cancelled, the error is expected and passes
    // quietly.
    if (failure && !ctx.Err()) {
      Log().WithError(failure).Warnw("proxy event stream interrupted", "path", path, "host", host);
      w.Abort();
    }
    (void)body->Close();
  };
}

// Streams a 2xx answer and reads any other one whole, because its text is needed to recognise an
// invalid-time answer. That answer earns one more attempt.
void ForwardStream(Response& out, const http::Request& fwd, const std::string& body) {
  Result<http::Response> first = SendStreamRequestForLumoraAPI(fwd, body);
  if (!first) return ProxyError(out, first.error());
  if (Is2xx(first->status)) return StreamAnswer(out, std::move(*first), fwd);
  Result<Whole> refused = ReadWhole(std::move(*first));
  if (!refused) return ProxyError(out, refused.error());
  if (!IsInvalidTimeAnswer(refused->response.status, refused->body)) {
    return WriteProxyResponse(out, refused->response, std::move(refused->body));
  }
  Result<http::Response> second = SendStreamRequestForLumoraAPI(fwd, body);
  if (!second) return ProxyError(out, second.error());
  if (Is2xx(second->status)) return StreamAnswer(out, std::move(*second), fwd);
  // The second refusal is passed on as it is, even if it is again an invalid-time answer, so there
  // are at most two sends.
  Result<Whole> again = ReadWhole(std::move(*second));
  if (!again) return ProxyError(out, again.error());
  WriteProxyResponse(out, again->response, std::move(again->body));
}

void ForwardBuffered(Response& out, const Request& req, const Kind& kind, const http::Request& fwd,
                     const std::string& body, bool explicit_account) {
  Result<Exchange> answer = kind.send(fwd, body);
  if (!answer) return ProxyError(out, answer.error());
  // One repeat at most: the second answer is not tested again.
  if (IsInvalidTimeAnswer(answer->response.status, answer->body)) {
    answer = kind.send(fwd, body);
    if (!answer) return ProxyError(out, answer.error());
  }
  // The credential may have been replaced while the call ran. The answer is then withheld and a
  // 409 sent, so that data fetched under the old credential is not delivered. User 0 is exempt, as
  // in SelectProxyAccount.
  if (explicit_account) {
    std::optional<repo::Reference> ref = ReferenceFromContext(fwd.ctx);
    if (ref && ref->UserID() != 0 && !repo::Default().IsCredentialCurrent(*ref)) {
      out.headers.clear();
      WriteExpectationError(out, req, 409, api_errors::kCodeForbidden,
                            "account credential changed");
      return;
    }
  }
  WriteProxyResponse(out, answer->response, std::move(answer->body));
}

}  // namespace

// Process id 0 means unknown and is refused explicitly, as is a connection without any
// information.
bool IsOwnProcess(const Context& ctx) {
  std::optional<core::ipc::ConnInfo> info = core::ipc::ConnInfoFromContext(ctx);
  return info && info->process_id != 0 && info->process_id == core::ipc::OwnProcessID();
}

// Compares the caller's expected user and revision with the active account, and calls the next
// handler only if they match or if no expectation applies.
http_server::Handler AccountExpectation(http_server::Handler next) {
  return [next = std::move(next)](const Request& req) -> Response {
    Response out;
    const std::vector<std::string> users = Values(req, kExpectedUserID);
    const std::vector<std::string> revisions = Values(req, kExpectedRevision);
    // Checked before the build test, so the combination is refused in single-account builds too,
    // and even if the values are empty.
    if (HasAccountHeader(req) && (!users.empty() || !revisions.empty())) {
      WriteExpectationError(out, req, 400, api_errors::kCodeInvalidArguments,
                            "request account and active account expectation cannot be combined");
      return out;
    }
    const std::string user = users.empty() ? std::string() : users.front();
    const std::string revision = revisions.empty() ? std::string() : revisions.front();
    // Without multi-account support, or with both values empty, the request passes on unchanged.
    if (!buildinfo::SupportsMultiAccount() || (user.empty() && revision.empty())) return next(req);
    std::optional<std::uint64_t> want_user = CanonicalU64(user);
    std::optional<std::uint64_t> want_revision = CanonicalU64(revision);
    // Both headers are required, exactly once each: a user without a revision fails because the
    // empty string is not a number. User 0 is a valid expectation, revision 0 is not.
    if (!want_user || !want_revision || *want_revision == 0 || users.size() != 1 ||
        revisions.size() != 1) {
      WriteExpectationError(out, req, 400, api_errors::kCodeInvalidArguments,
                            "invalid account expectation");
      return out;
    }
    repo::Reference active = repo::Default().ActiveReference();
    // Matching the user is not enough: if the caller expects user 42 at revision 7 and the active
    // account is user 42 at revision 8, it gets a 409.
    if (active.UserID() != *want_user || active.Revision() != *want_revision ||
        (active.UserID() != 0 && !repo::Default().IsCurrent(active))) {
      WriteExpectationError(out, req, 409, api_errors::kCodeForbidden,
                            "account changed; retry the request");
      return out;
    }
    // Works on a copy because the incoming request is const. The reference that was just checked
    // goes into the context, so code that reads it there keeps this account even if the active one
    // changes meanwhile.
    Request bound = req;
    Remove(bound, kExpectedUserID);
    Remove(bound, kExpectedRevision);
    bound.ctx = ContextWithReference(req.ctx, std::move(active));
    return next(bound);
  };
}

http_server::Handler Proxy(http_server::Handler next) {
  return [next = std::move(next)](const Request& original) -> Response {
    // The kind is matched without regard to case: "PcSdk" selects pcsdk.
    const std::string kind_name = core::textx::AsciiLower(original.Header(kProxy));
    if (kind_name.empty() && !HasAccountHeader(original)) return next(original);
    // A forwarded body is never cut short: an over-size one is refused whole.
    if (original.body_too_large) {
      return Response{
          413, {{"Content-Type", "text/plain; charset=utf-8"}}, "Request Entity Too Large\n"};
    }
    Response out;
    // Set before the first check so that the plain-text refusals below carry the revision too.
    SetActiveAccountRevisionHeader(out);
    if (!IsOwnProcess(original.ctx)) {
      WriteExpectationError(out, original, 403, api_errors::kCodeForbidden,
                            "unauthorized client process");
      return out;
    }
    // Account selection removes headers and replaces the context, so it gets its own copy.
    Request req = original;
    // Must run before the headers are copied to the outgoing request, since it strips the ones
    // meant for this process alone.
    Selection sel = SelectProxyAccount(out, req, kind_name);
    if (!sel.proceed) return out;

    const Kind* kind = FindKind(kind_name);
    if (kind == nullptr) {
      PlainError(out, 400, "invalid proxy");
      return out;
    }
    // The caller names its destination in the Host header; the checks below hold it to the
    // configured hosts.
    const std::string host = req.Header("Host");
    const Hosts hosts = CurrentHosts();
    if (kind->name == "report" && !MatchesConfiguredHost(hosts.report_host(), host)) {
      PlainError(out, 400, "invalid report host");
      return out;
    }
    // Signed, authorised calls leave only for the platform host of their kind.
    if (!SameHost((hosts.*(kind->configured))(), host)) {
      PlainError(out, 400, "invalid proxy host");
      return out;
    }

    http::Request fwd;
    fwd.ctx = req.ctx;
    fwd.method = req.method;
    fwd.url.scheme = "https";
    fwd.url.host = host;
    fwd.url.escaped_path = req.path;
    fwd.url.raw_query = req.query;
    // Host is left out because the destination is set through the URL and, where needed, fwd.host.
    for (const auto& [k, v] : req.headers) {
      if (!http::EqualFold(k, "Host") && !IsHopHeader(k)) fwd.header.Add(k, v);
    }
    if (Error err = CaptureIdentity(fwd); err) {
      ProxyError(out, err);
      return out;
    }
    // The mark moves from the header to the context; the header itself is deleted below before
    // sending.
    if (req.Header(kSensitiveBody) == "1") fwd.ctx = WithSensitiveBody(fwd.ctx);

    // On a malformed query the pairs collected in partial are used instead of failing the request.
    http::Values partial;
    Result<http::Values> parsed = http::ParseQuery(fwd.url.raw_query, &partial);
    http::Values query = parsed ? std::move(*parsed) : std::move(partial);
    // A caller's own X-UA is kept and the query text stays as it came. The query is encoded anew
    // only when the value has to be added.
    if (query.find("X-UA") == query.end()) {
      const Deps deps = CurrentDeps();
      query["X-UA"] = {deps.xua_for_user(deps.user_id ? deps.user_id() : std::string())};
      fwd.url.raw_query = http::EncodeQuery(query);
    }

    // Report calls go straight to the checked host over https. For other kinds ProxyTarget
    // decides, and may change the scheme and host and ask for a separate Host header.
    Destination dest{"https", host, ""};
    if (kind->name != "report") {
      Result<Destination> target = ProxyTarget(host, fwd.url.Path());
      if (!target) {
        ProxyError(out, target.error());
        return out;
      }
      dest = std::move(*target);
    }
    fwd.url.scheme = dest.scheme;
    fwd.url.host = dest.host;
    if (!dest.host_header.empty()) fwd.host = dest.host_header;

    const std::string body = req.body;
    // An encoded answer would reach the caller unlabelled, since Content-Encoding is not copied
    // back.
    fwd.header.Del("Accept-Encoding");
    // Deleted from the outgoing request only: req keeps its proxy header, which
    // WriteExpectationError needs to choose the status if ForwardBuffered refuses.
    fwd.header.Del(kProxy);
    fwd.header.Del(kSensitiveBody);

    // Event streams are passed through for the lumora kind alone; with any other kind the answer
    // is read whole first.
    if (kind->name == "lumora" && AcceptsEventStream(req)) {
      ForwardStream(out, fwd, body);
    } else {
      ForwardBuffered(out, req, *kind, fwd, body, sel.explicit_account);
    }
    return out;
  };
}

// An empty function turns the lookup off. A request that has already copied the old hook may still
// call it after this returns, so whatever the old hook refers to must outlive such requests.
void SetSdkSessionLookup(SdkSessionLookup lookup) {
  std::lock_guard lock(seams_mu);
  session_lookup = std::move(lookup);
}

// Takes effect only together with a session lookup; the rule on replacing a hook in use is the
// same.
void SetSdkOperationFactory(SdkOperationFactory factory) {
  std::lock_guard lock(seams_mu);
  operation_make = std::move(factory);
}

// Removes earlier copies first, so repeated calls leave exactly one header, holding the latest
// revision.
void SetActiveAccountRevisionHeader(http_server::Response& writer) {
  std::erase_if(writer.headers,
                [](const auto& h) { return http::EqualFold(h.first, "X-LUMPC-ACCOUNT-REVISION"); });
  writer.headers.emplace_back("X-LUMPC-ACCOUNT-REVISION",
                              std::to_string(repo::Default().ActiveRevision()));
}

void WriteExpectationError(http_server::Response& writer, const http_server::Request& request,
                           int status, std::uint64_t code, const std::string& message) {
  SetActiveAccountRevisionHeader(writer);
  std::erase_if(writer.headers,
                [](const auto& h) { return http::EqualFold(h.first, "Content-Type"); });
  writer.headers.emplace_back("Content-Type", "application/json");
  // The given status is used only for requests with a proxy header, even an empty one; others get
  // 200 and must read the code in the body. A 409 stays 409 with "X-LUMPC-PROXY: pub" and becomes
  // 200 without that header.
  writer.status =
      request.Header("X-LUMPC-PROXY").empty() &&
              !std::any_of(request.headers.begin(), request.headers.end(),
                           [](const auto& h) { return http::EqualFold(h.first, "X-LUMPC-PROXY"); })
          ? 200
          : status;
  nlohmann::ordered_json body;
  body["code"] = code;
  body["error_message"] = message;
  // Invalid UTF-8 in the message is replaced, where the default handler would throw.
  writer.body = core::logging_sinks::EscapeForHtml(
                    body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) +
                "\n";
}

}  // namespace lumora::ui_api::proxy
