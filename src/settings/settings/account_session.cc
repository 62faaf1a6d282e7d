/*
 * Fixes which account an operation runs for, holds that account while it runs and tells the calls
 * beneath it whose identity to use. Multi-account builds work from a reference of the account
 * store, single-account ones from the user id, token and generation of the settings gate.
 * Capturing holds nothing, so Acquire checks again before it takes a lease or a holder count. It
 * then puts the session into the returned context, the only place where RequestAccountIdentity
 * looks, so requests must be made under that context.
 */
#include "settings/settings/account_session.h"

#include <atomic>
#include <charconv>
#include <string>

#include "core/buildinfo/buildinfo.h"

namespace lumora::settings {
namespace {

// Carries a held session in a context.
const context::Key<AccountSessionRef> kAccountContextKey{"settings.account_session"};

bool ParseUserID(const std::string& text, std::uint64_t* out) {
  std::uint64_t n = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars stops at the first foreign character without reporting an error, so the end pointer
  // is checked too: "12a" reads 12 but is rejected. Overflow arrives through ec, and *out is left
  // untouched on failure.
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) return false;
  *out = n;
  return true;
}

}  // namespace

Result<AccountSessionRef> CaptureAccountSession(Store& settings, account_repo::Store& accounts) {
  auto session = std::shared_ptr<AccountSession>(new AccountSession());
  session->settings_ = &settings;
  session->accounts_ = &accounts;
  if (buildinfo::SupportsMultiAccount()) {
    account_repo::Reference ref = accounts.ActiveReference();
    if (!accounts.IsCurrent(ref)) return Fail(ErrAccountChanged);
    session->user_id_ = ref.UserID();
    session->generation_ = ref.Revision();
    session->reference_ = std::move(ref);
    return AccountSessionRef(std::move(session));
  }
  Store::GateIdentity id = settings.CaptureGateIdentity();
  std::uint64_t user_id = 0;
  // "0" parses successfully, yet 0 is what SessionUserID answers for an absent session, so it is
  // refused here.
  if (!ParseUserID(id.user_id, &user_id) || user_id == 0 || !id.token || id.token->kid.empty()) {
    return Fail(ErrAccountChanged);
  }
  session->user_id_ = user_id;
  session->generation_ = id.generation;
  session->token_ = std::move(id.token);
  return AccountSessionRef(std::move(session));
}

Result<AccountSessionRef> CaptureAccountSessionForReference(
    const account_repo::Reference& reference, account_repo::Store& accounts) {
  if (!buildinfo::SupportsMultiAccount() || !accounts.IsCredentialCurrent(reference)) {
    return Fail(ErrAccountChanged);
  }
  auto session = std::shared_ptr<AccountSession>(new AccountSession());
  session->accounts_ = &accounts;
  session->user_id_ = reference.UserID();
  session->reference_ = reference;
  session->account_scoped_ = true;
  return AccountSessionRef(std::move(session));
}

Result<std::pair<Context, account_repo::Release>> AccountSession::Acquire(
    const Context& ctx) const {
  if (ctx.Done()) return Fail(ctx.Err());
  account_repo::Release release;
  if (reference_) {
    Result<account_repo::Release> lease = account_scoped_
                                              ? accounts_->AcquireCredentialReference(*reference_)
                                              : accounts_->AcquireReference(*reference_);
    if (!lease) return Fail(ErrAccountChanged);
    release = std::move(*lease);
  } else {
    if (!settings_->AcquireSessionIf(generation_, std::to_string(user_id_))) {
      return Fail(ErrAccountChanged);
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    // Copies of this closure share one flag, and exchange lets a single call through across
    // threads, so the holder count drops once however often the release is called.
    release = [done, settings = settings_] {
      if (!done->exchange(true)) settings->ReleaseSession();
    };
  }
  // shared_from_this needs an owning shared_ptr; the private constructor leaves creation to the
  // capture functions, which provide one.
  return std::pair<Context, account_repo::Release>{
      context::WithValue(ctx, kAccountContextKey, shared_from_this()), std::move(release)};
}

Result<std::pair<Context, account_repo::Release>> Acquire(const AccountSessionRef& session,
                                                          const Context& ctx) {
  if (session) return session->Acquire(ctx);
  if (ctx.Done()) return Fail(ctx.Err());
  return Fail(ErrAccountChanged);
}

bool Same(const AccountSessionRef& a, const AccountSessionRef& b) {
  if (!a || !b) return !a && !b;
  // Account-scoped sessions leave generation_ at 0, so comparing generations would match one
  // user's old and new credentials. The sealed credentials are compared instead, and a missing one
  // equals nothing. A mixed pair is not the same.
  if (a->account_scoped_ || b->account_scoped_) {
    return a->account_scoped_ && b->account_scoped_ && a->reference_ && b->reference_ &&
           a->reference_->UserID() == b->reference_->UserID() && a->reference_->Encrypted() &&
           a->reference_->Encrypted() == b->reference_->Encrypted();
  }
  return a->user_id_ == b->user_id_ && a->generation_ == b->generation_;
}

std::uint64_t SessionUserID(const AccountSessionRef& session) {
  return session ? session->UserID() : 0;
}

std::optional<account_repo::Snapshot> RequestAccountIdentity(const Context& ctx) {
  const AccountSessionRef* bound = ctx.Value(kAccountContextKey);
  if (!bound || !*bound) return std::nullopt;
  const AccountSession& s = **bound;
  if (s.reference_) {
    Result<account_repo::Snapshot> snap = s.reference_->Snapshot();
    if (snap) return std::move(*snap);
    account_repo::Snapshot partial;
    partial.user_id = s.user_id_;
    partial.revision = s.generation_;
    return partial;
  }
  account_repo::Snapshot snap;
  snap.user_id = s.user_id_;
  snap.credential = s.token_;
  return snap;
}

}  // namespace lumora::settings
