/*
 * Wraps request handlers so that a request runs only against the account its caller expects, and
 * answers proxy requests before they reach the wrapped handler. Both wrappers read the active
 * account from one mutex-guarded source, which can be replaced while requests are running. A
 * matching expectation travels onward in the request context instead of in headers, and later code
 * reads it back from there. Refusals share one JSON reply writer, which adds the active revision
 * so the caller can see the current state.
 */
#include "ui_api/lumpc_http/account_expectation.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/buildinfo/buildinfo.h"
#include "core/ipc/conn_info.h"

namespace lumora::ui_api::lumpc_http {
namespace {

constexpr std::string_view kExpectedUserID = "X-LUMPC-EXPECTED-ACCOUNT-USER-ID";
constexpr std::string_view kExpectedRevision = "X-LUMPC-EXPECTED-ACCOUNT-REVISION";
constexpr std::string_view kAccountUserID = "X-LUMPC-ACCOUNT-USER-ID";
constexpr std::string_view kAccountCredentialID = "X-LUMPC-ACCOUNT-CREDENTIAL-ID";
constexpr std::string_view kProxy = "X-LUMPC-PROXY";

const context::Key<AccountReference> kReferenceKey("lumpc_http.accountReference");

class NoAccount final : public ActiveAccount {
 public:
  AccountReference Reference() const override { return {}; }
  bool IsCurrent(const AccountReference&) const override { return false; }
};

std::mutex source_mu;
std::shared_ptr<const ActiveAccount> source;  // guarded by source_mu

// Hands out a shared copy, so a source replaced by SetActiveAccount lives on until the requests
// using it finish. A null source is filled in under the lock, so callers need no null check.
std::shared_ptr<const ActiveAccount> Source() {
  std::lock_guard lock(source_mu);
  if (!source) source = std::make_shared<NoAccount>();
  return source;
}

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Counts matches whatever their letter case and value, so a repeated header, or one sent empty, is
// still noticed.
int CountHeader(const http_server::Request& req, std::string_view name) {
  return static_cast<int>(std::count_if(req.headers.begin(), req.headers.end(),
                                        [&](const auto& h) { return SameName(h.first, name); }));
}

bool HasAccountHeader(const http_server::Request& req) {
  return CountHeader(req, kAccountUserID) > 0 || CountHeader(req, kAccountCredentialID) > 0;
}

// An unsigned 64-bit decimal without sign, leading zero or anything around it.
std::optional<std::uint64_t> CanonicalU64(std::string_view s) {
  // "0" passes but "007" does not, giving each number one spelling. For an unsigned target
  // from_chars takes no sign, and 18446744073709551616 fails as out of range.
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

void SetActiveAccount(std::shared_ptr<const ActiveAccount> src) {
  std::lock_guard lock(source_mu);
  source = std::move(src);
}

Context ContextWithReference(const Context& ctx, const AccountReference& ref) {
  return context::WithValue(ctx, kReferenceKey, ref);
}

std::optional<AccountReference> ReferenceFromContext(const Context& ctx) {
  if (const AccountReference* ref = ctx.Value(kReferenceKey)) return *ref;
  return std::nullopt;
}

bool IsOwnProcess(const Context& ctx) {
  std::optional<core::ipc::ConnInfo> info = core::ipc::ConnInfoFromContext(ctx);
  // An id of 0 is not accepted as a match, and a context without connection information yields
  // false.
  return info && info->process_id != 0 &&
         info->process_id == static_cast<std::uint32_t>(::getpid());
}

void WriteExpectationError(const http_server::Request& req, http_server::Response& out, int status,
                           std::uint64_t code, std::string_view text) {
  out.headers.emplace_back("X-LUMPC-ACCOUNT-REVISION",
                           std::to_string(Source()->Reference().revision));
  out.headers.emplace_back("Content-Type", "application/json");
  out.status = req.Header(kProxy).empty() ? 200 : status;
  // Keys in byte order: "code" comes first.
  out.body = nlohmann::json{{"code", code}, {"error_message", std::string(text)}}.dump(
                 -1, ' ', false, nlohmann::json::error_handler_t::replace) +
             "\n";
}

http_server::Handler AccountExpectation(http_server::Handler next) {
  return [next = std::move(next)](const http_server::Request& req) -> http_server::Response {
    http_server::Response out;
    const int n_user = CountHeader(req, kExpectedUserID);
    const int n_revision = CountHeader(req, kExpectedRevision);
    // Tests presence, not value, and runs before the multi-account check, so the combination is
    // refused even in builds that otherwise ignore expectations.
    if (HasAccountHeader(req) && (n_user > 0 || n_revision > 0)) {
      WriteExpectationError(req, out, 400, 5,
                            "request account and active account expectation cannot be combined");
      return out;
    }
    const std::string user = req.Header(kExpectedUserID);
    const std::string revision = req.Header(kExpectedRevision);
    if (!core::buildinfo::SupportsMultiAccount() || (user.empty() && revision.empty())) {
      return next(req);
    }
    std::optional<std::uint64_t> want_user = CanonicalU64(user);
    std::optional<std::uint64_t> want_revision = CanonicalU64(revision);
    // With only one of the two headers sent, the other parses as an empty string and is refused
    // here. User id 0 is well formed, revision 0 is not.
    if (!want_user || !want_revision || *want_revision == 0 || n_user != 1 || n_revision != 1) {
      WriteExpectationError(req, out, 400, 5, "invalid account expectation");
      return out;
    }
    // One source serves both calls below, so a replacement between them cannot mix answers from
    // two sources.
    const std::shared_ptr<const ActiveAccount> src = Source();
    const AccountReference active = src->Reference();
    const AccountReference want{*want_user, *want_revision};
    // Expecting {7, 3} while {7, 4} is active gives 409. An equal reference can still be stale,
    // hence IsCurrent; user id 0 skips that question.
    if (!(active == want) || (active.user_id != 0 && !src->IsCurrent(active))) {
      WriteExpectationError(req, out, 409, 6, "account changed; retry the request");
      return out;
    }
    // The incoming request is const, so the headers are removed from a copy.
    http_server::Request bound = req;
    std::erase_if(bound.headers, [](const auto& h) {
      return SameName(h.first, kExpectedUserID) || SameName(h.first, kExpectedRevision);
    });
    bound.ctx = ContextWithReference(req.ctx, active);
    return next(bound);
  };
}

http_server::Handler Proxy(http_server::Handler next) {
  return [next = std::move(next)](const http_server::Request& req) -> http_server::Response {
    const std::string kind = req.Header(kProxy);
    // An account header without a proxy kind is taken too: from this process it passes the next
    // check, then ends as "invalid proxy" because the kind is empty.
    if (kind.empty() && !HasAccountHeader(req)) return next(req);
    http_server::Response out;
    if (!IsOwnProcess(req.ctx)) {
      WriteExpectationError(req, out, 403, 6, "unauthorized client process");
      return out;
    }
    if (kind != "pub" && kind != "pcsdk" && kind != "report" && kind != "lumora") {
      WriteExpectationError(req, out, 400, 5, "invalid proxy");
      return out;
    }
    out.status = 500;
    out.headers.emplace_back("X-LUMPC-ACCOUNT-REVISION",
                             std::to_string(Source()->Reference().revision));
    out.headers.emplace_back("X-Lum-Proxy-Error", "1");
    out.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    out.body = "proxy not available";
    return out;
  };
}

}  // namespace lumora::ui_api::lumpc_http
