/*
 * Settles which account a request is sent for and pins that snapshot, together with the matching
 * X-UA text, in the request's context. CaptureIdentity does the work: a snapshot already bound
 * wins, then the session's, then the account store or, in a single-account build, the plain user
 * id and token. RequestIdentity and RequestXUA run it and read the pinned values, and
 * ObserveResponse later uses them to report a 401 against the identity the request carried. Choose
 * the account through the context functions before the first capture, because a bound snapshot is
 * not looked up again.
 */
#include "server_api/server_api/identity.h"

#include <atomic>
#include <charconv>
#include <chrono>
#include <memory>

#include "core/buildinfo/buildinfo.h"
#include "core/logging/logging.h"
#include "core/timex/timex.h"
#include "server_api/server_api/deps.h"
#include "server_api/server_api/internal/envelope.h"
#include "server_api/server_api/pipeline.h"

namespace lumora::server_api {
namespace {

using account_repo::ErrNoCredential;
using account_repo::Snapshot;

// The account a caller asked for; with both parts empty the active account is used. The context
// functions below keep the parts in agreement: when both are set, they name the same user.
struct AccountBinding {
  std::optional<std::uint64_t> user;
  std::optional<account_repo::Reference> reference;
};
struct IdentityBinding {
  Snapshot snapshot;
};
// An empty xua inside a present binding hides a value pinned further up the context chain and
// counts as not pinned yet.
struct XUABinding {
  std::optional<std::string> xua;
};
// Shared by all contexts derived from the captured one. The flag is mutable and atomic so that it
// can be set through the pointer to const after the record has been bound.
struct Diagnostic {
  std::uint64_t sequence = 0;
  std::chrono::system_clock::time_point captured_at;
  mutable std::atomic<bool> snapshot_unavailable{false};
};
struct DiagnosticBinding {
  std::shared_ptr<const Diagnostic> record;
};

const context::Key<AccountBinding> kAccountKey("server_api.account");
const context::Key<IdentityBinding> kIdentityKey("server_api.identity");
const context::Key<XUABinding> kXUAKey("server_api.xua");
const context::Key<DiagnosticBinding> kDiagnosticKey("server_api.authDiagnostic");
const context::Key<std::uint64_t> kLauncherRevisionKey("server_api.launcherRevision");

// Both counters run for the whole process and hand out numbers from 1, so a logged
// request_sequence of 0 means there was no diagnostic record.
std::atomic<std::uint64_t> g_request_sequence{0};
std::atomic<std::uint64_t> g_rejection_sequence{0};

const logging::Logger& ObserveLog() {
  static const auto* log = new logging::Logger(logging::Named("server_api.ObserveResponse"));
  return *log;
}

AccountBinding BindingOf(const Context& ctx) {
  const AccountBinding* b = ctx.Value(kAccountKey);
  return b ? *b : AccountBinding{};
}

// Returns 0, meaning no user, unless the whole text is a decimal number that fits: "42" gives 42,
// while "", "42x" and an overflowing number give 0.
std::uint64_t ParseUserID(const std::string& text) {
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return 0;
  return v;
}

// Prefers the X-UA parameter of the request's own query, which is itself an encoded query. Its VID
// is replaced by the snapshot's user: with user 42, VID=7 becomes VID=42. A missing, empty or
// unparsable parameter falls back to the text from the dependencies.
std::string XUAForIdentity(const http::Request& req, const Snapshot& snapshot) {
  std::string user = snapshot.user_id == 0 ? std::string() : std::to_string(snapshot.user_id);
  Result<http::Values> query = http::ParseQuery(req.url.raw_query);
  if (query) {
    auto it = query->find("X-UA");
    if (it != query->end() && !it->second.empty() && !it->second.front().empty()) {
      Result<http::Values> xua = http::ParseQuery(it->second.front());
      if (xua) {
        // Erased even when there is no user, so that the VID of another account cannot stay in the
        // text.
        xua->erase("VID");
        if (!user.empty()) (*xua)["VID"] = {user};
        return http::EncodeQuery(*xua);
      }
    }
  }
  return CurrentDeps().xua_for_user(user);
}

// The first pinned text wins, so repeated captures of one request keep the same X-UA.
void PinXUA(http::Request& req, const Snapshot& snapshot) {
  const XUABinding* pinned = req.ctx.Value(kXUAKey);
  if (pinned && pinned->xua) return;
  req.ctx = context::WithValue(req.ctx, kXUAKey, XUABinding{XUAForIdentity(req, snapshot)});
}

// The multi-account checks of a bound snapshot against the pinned user and the
// bound reference.
Error CheckBound(const AccountBinding& b, const Snapshot& snapshot) {
  // A pinned user needs both the matching id and a credential.
  if (b.user && (snapshot.user_id != *b.user || !snapshot.credential)) return ErrNoCredential;
  // A reference without a pinned user tolerates a missing credential only for user id 0.
  if (b.reference && snapshot.user_id != 0 && !snapshot.credential) return ErrNoCredential;
  return nullptr;
}

std::int64_t UnixMicros(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

bool IsHex32(const std::string& s) {
  if (s.size() != 32) return false;
  return s.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

}  // namespace

// Drops a pin on a different user: with user 7 pinned, a reference for user 9 leaves just the
// reference, while one for user 7 leaves both set. A snapshot already bound in the context is not
// touched.
Context ContextWithReference(const Context& ctx, account_repo::Reference reference) {
  AccountBinding b = BindingOf(ctx);
  if (b.user && *b.user != reference.UserID()) b.user.reset();
  b.reference = std::move(reference);
  return context::WithValue(ctx, kAccountKey, std::move(b));
}

std::optional<account_repo::Reference> ReferenceFromContext(const Context& ctx) {
  return BindingOf(ctx).reference;
}

// The mirror case: a reference to another user is dropped, so the new pin is not contradicted by
// it.
Context ContextWithUserID(const Context& ctx, std::uint64_t user_id) {
  AccountBinding b = BindingOf(ctx);
  if (b.reference && b.reference->UserID() != user_id) b.reference.reset();
  b.user = user_id;
  return context::WithValue(ctx, kAccountKey, std::move(b));
}

Context ContextWithUserAndReference(const Context& ctx, account_repo::Reference reference) {
  // Both parts of the binding are set, so nothing of the parent's is kept.
  AccountBinding b;
  // The id must be read before the reference is moved from on the next line.
  b.user = reference.UserID();
  b.reference = std::move(reference);
  return context::WithValue(ctx, kAccountKey, std::move(b));
}

std::optional<std::uint64_t> PinnedUserID(const Context& ctx) { return BindingOf(ctx).user; }

// Follows the requested binding and then the store's active account; it does not look at a
// captured snapshot, which may belong to another user.
std::uint64_t AccountUserID(const Context& ctx) {
  AccountBinding b = BindingOf(ctx);
  if (b.user) return *b.user;
  if (b.reference) return b.reference->UserID();
  return account_repo::Default().ActiveUserID();
}

Context ContextWithLauncherRevision(const Context& ctx, std::uint64_t revision) {
  return context::WithValue(ctx, kLauncherRevisionKey, revision);
}

std::uint64_t LauncherRevision(const Context& ctx) {
  const std::uint64_t* r = ctx.Value(kLauncherRevisionKey);
  return r ? *r : 0;
}

std::optional<Snapshot> BoundIdentity(const Context& ctx) {
  const IdentityBinding* b = ctx.Value(kIdentityKey);
  if (!b) return std::nullopt;
  return b->snapshot;
}

// The empty X-UA binding stops the new context from inheriting text built for the previous
// identity; the next capture computes it for this snapshot.
Context ContextWithIdentity(const Context& ctx, Snapshot snapshot) {
  Context out = context::WithValue(ctx, kIdentityKey, IdentityBinding{std::move(snapshot)});
  return context::WithValue(out, kXUAKey, XUABinding{std::nullopt});
}

// Replaces req.ctx with one that holds the diagnostic record, the snapshot and the X-UA text.
// Repeating the call is cheap and gives the same identity, even if the active account has changed
// meanwhile.
Error CaptureIdentity(http::Request& req) {
  const DiagnosticBinding* diag_binding = req.ctx.Value(kDiagnosticKey);
  std::shared_ptr<const Diagnostic> diag;
  // A repeated capture keeps the first record, so the sequence number and capture time stay those
  // of the first call.
  if (diag_binding && diag_binding->record) {
    diag = diag_binding->record;
  } else {
    auto record = std::make_shared<Diagnostic>();
    record->sequence = g_request_sequence.fetch_add(1) + 1;
    record->captured_at = std::chrono::system_clock::now();
    diag = record;
    req.ctx = context::WithValue(req.ctx, kDiagnosticKey, DiagnosticBinding{diag});
  }
  const bool multi = buildinfo::SupportsMultiAccount();
  const AccountBinding binding = BindingOf(req.ctx);

  if (const IdentityBinding* bound = req.ctx.Value(kIdentityKey)) {
    if (multi) RETURN_IF_ERROR(CheckBound(binding, bound->snapshot));
    // Copied because bound points into the context that PinXUA may replace.
    Snapshot snapshot = bound->snapshot;
    PinXUA(req, snapshot);
    return nullptr;
  }

  Deps deps = CurrentDeps();
  Snapshot snapshot;
  // A session identity comes before the store in both kinds of build, but the multi-account check
  // at the end still applies to it.
  if (std::optional<Snapshot> session = deps.session_identity(req.ctx)) {
    snapshot = std::move(*session);
  } else if (multi) {
    std::optional<account_repo::Reference> ref = binding.reference;
    if (binding.user) {
      if (!ref) {
        ref = account_repo::Default().ReferenceForUser(*binding.user);
      } else if (ref->UserID() != *binding.user) {
        // Returns before anything is bound, so the request has no identity afterwards.
        return ErrNoCredential;
      }
    } else if (!ref) {
      ref = account_repo::Default().ActiveReference();
    }
    Result<Snapshot> opened = ref->Snapshot();
    if (opened) {
      snapshot = std::move(*opened);
    } else {
      // A snapshot that cannot be opened is not an error yet: id and revision are kept without a
      // credential. CheckBound then refuses it for a pinned user, or for a bound reference with a
      // non-zero id; a request for the merely active account goes on without a credential.
      diag->snapshot_unavailable.store(true);
      snapshot.user_id = ref->UserID();
      snapshot.revision = ref->Revision();
    }
  } else {
    snapshot.user_id = ParseUserID(deps.user_id());
    snapshot.credential = deps.access_token();
  }
  // Bound before the final check, so the snapshot can still be read from the context when that
  // check fails.
  req.ctx = context::WithValue(req.ctx, kIdentityKey, IdentityBinding{snapshot});
  PinXUA(req, snapshot);
  if (multi) return CheckBound(binding, snapshot);
  return nullptr;
}

// Drops the capture error: a failed final check still yields the bound snapshot, and a capture
// that stopped earlier yields an empty one. Callers that must refuse a mismatch need
// CaptureIdentity itself.
Snapshot RequestIdentity(http::Request& req) {
  (void)CaptureIdentity(req);
  std::optional<Snapshot> s = BoundIdentity(req.ctx);
  return s ? *s : Snapshot{};
}

std::string RequestXUA(http::Request& req) {
  (void)CaptureIdentity(req);
  const XUABinding* b = req.ctx.Value(kXUAKey);
  return b && b->xua ? *b->xua : std::string();
}

// Reads what the request already carries and does not capture, so a 401 is not blamed on an
// account that became active later. Responses other than 401 are ignored.
void ObserveResponse(const http::Request& req, const http::Response* resp) {
  if (!resp || resp->status != 401) return;
  auto now = std::chrono::system_clock::now();
  std::uint64_t rejection = g_rejection_sequence.fetch_add(1) + 1;
  std::optional<Snapshot> snapshot = BoundIdentity(req.ctx);
  const DiagnosticBinding* db = req.ctx.Value(kDiagnosticKey);
  const Diagnostic* diag = db ? db->record.get() : nullptr;
  const bool multi = buildinfo::SupportsMultiAccount();

  std::uint64_t active_user = 0, active_revision = 0;
  bool invalidated = false;
  Error store_err;
  if (multi) {
    // Read before the rejection below, so the log shows the active account as it was before that
    // call.
    account_repo::Reference active = account_repo::Default().ActiveReference();
    active_user = active.UserID();
    active_revision = active.Revision();
    Result<bool> marked = account_repo::Default().RejectSnapshotForRevision(
        snapshot ? *snapshot : Snapshot{}, LauncherRevision(req.ctx));
    if (marked) {
      invalidated = *marked;
    } else {
      store_err = marked.error();
    }
  }

  const http::Request* final_req = resp->request.get();
  // Compares the request that produced the answer with the original one, as after a redirect.
  // Without a final request this is false, which final_request_available tells apart from an
  // unchanged target.
  bool target_changed =
      final_req && (final_req->method != req.method || final_req->url.host != req.url.host ||
                    final_req->url.RequestURI() != req.url.RequestURI());
  std::string trace = resp->header.Get("X-Lum-Auth-Trace-ID");
  std::int64_t elapsed_ms =
      diag ? std::chrono::duration_cast<std::chrono::milliseconds>(now - diag->captured_at).count()
           : 0;
  logging::Logger log = ObserveLog();
  if (store_err) log = log.WithError(store_err);
  // Takes the log call as a parameter so that both levels write the same field list. User ids and
  // the credential appear just as yes/no fields, and a trace id that is not 32 hex digits is
  // logged as empty.
  auto emit = [&](auto&& write) {
    write("upstream authentication rejected", "request_sequence", diag ? diag->sequence : 0,
          "rejection_sequence", rejection, "request_captured_at_unix_us",
          diag ? UnixMicros(diag->captured_at) : 0, "response_received_at_unix_us", UnixMicros(now),
          "elapsed_ms", elapsed_ms, "gateway_auth_trace_id", IsHex32(trace) ? trace : std::string(),
          "response_request_target_changed", target_changed, "final_request_available",
          final_req != nullptr, "method", req.method, "host", req.url.host, "path", req.url.Path(),
          "request_has_user", snapshot && snapshot->user_id != 0, "request_account_revision",
          snapshot ? snapshot->revision : 0, "request_has_credential",
          snapshot && snapshot->credential.has_value(), "request_snapshot_unavailable",
          diag ? diag->snapshot_unavailable.load() : false, "authorization_present",
          (final_req ? final_req->header : req.header).Has("Authorization"),
          "initial_authorization_present", req.header.Has("Authorization"),
          "observed_active_has_user", active_user != 0, "request_user_matches_active",
          snapshot && snapshot->user_id != 0 && snapshot->user_id == active_user,
          "observed_active_revision", active_revision, "multi_account", multi,
          "credential_invalidated", invalidated, "persistence_failed",
          store_err.ok() ? false : true, "time_offset_ms",
          std::chrono::duration_cast<std::chrono::milliseconds>(core::timex::ServerTimeOffset())
              .count());
  };
  if (store_err) {
    emit([&](auto&&... a) { log.Warnw(a...); });
  } else {
    emit([&](auto&&... a) { log.Infow(a...); });
  }
}

// Sends with the given credential instead of an account from the store, and hands back the answer
// whatever its status; only a failed send or request construction is an error.
Result<RawAnswer> RequestWithCredential(const Context& ctx, const std::string& method,
                                        const std::string& path,
                                        const account_repo::AccessToken& credential) {
  // The user id stays 0, so in a multi-account build CaptureIdentity refuses this snapshot if ctx
  // pins a non-zero user.
  Snapshot snapshot;
  snapshot.credential = credential;
  Context call = WithSensitiveBody(ContextWithIdentity(ctx, std::move(snapshot)));
  Result<http::Request> req = http::NewRequest(call, method, CurrentDeps().server_host() + path);
  if (!req) return Fail(req.error());
  req->header.Set("Content-Type", "application/x-www-form-urlencoded");
  Result<Exchange> first = SendRequestForLumoraAPI(*req, "");
  if (!first) return Fail(first.error());
  Exchange* answer = &*first;
  // Declared outside the branch because answer may point into it until the return.
  Result<Exchange> second;
  // One repeat at most: the second answer is returned even if it reports an invalid time again.
  if (IsInvalidTimeAnswer(first->response.status, first->body)) {
    second = SendRequestForLumoraAPI(*req, "");
    if (!second) return Fail(second.error());
    answer = &*second;
  }
  return RawAnswer{std::move(answer->body), answer->response.status, answer->response.header};
}

}  // namespace lumora::server_api
