// Account sessions: the account a long operation runs for, captured once,
// checked again when the operation starts and held still while it runs.
//
// A session captures the account as it is now: in multi-account builds the
// active session of the account store (`CaptureAccountSession`) or one
// account's credential (`CaptureAccountSessionForReference`, account-scoped);
// in single-account builds the signed-in user and credential of the settings
// with the gate's generation. Capture fails with ErrAccountChanged when there
// is no usable account.
//
// `Acquire` re-checks the capture and holds the account until its release is
// called: multi-account through a lease of the account store (a held active
// session blocks a switch, the removal of the active account and an import
// for it; an account-scoped one blocks that account's import and removal),
// single-account through the holder count of the settings gate (an `Update`
// of the user id or credential and the legacy import then fail with
// ErrAccountBusy, code 13). A session whose account changed since capture
// fails with ErrAccountChanged and can never be acquired again; an ended
// context fails with the context's error and holds nothing. The returned
// context carries the session, so that `RequestAccountIdentity` gives every
// platform call made under it this session's identity. The release may be
// called from any thread, any number of times, and acts once; callers release
// on every path.
//
// Sessions are immutable and shared (`AccountSessionRef`); an absent session
// is a null reference. Any thread may capture, acquire and release. The
// stores a session was captured from must outlive it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "core/context/context.h"
#include "core/errors/error.h"
#include "settings/account_repo/account_repo.h"
#include "settings/settings/settings.h"

namespace lumora::settings {

// The sign-in session is no longer valid; the game must be started again.
inline const Error& ErrAccountChanged = errors::Sentinel("登录会话已失效，请重新启动游戏");

class AccountSession;
using AccountSessionRef = std::shared_ptr<const AccountSession>;

class AccountSession : public std::enable_shared_from_this<AccountSession> {
 public:
  std::uint64_t UserID() const { return user_id_; }
  bool AccountScoped() const { return account_scoped_; }
  // Multi-account: the captured reference.
  const std::optional<account_repo::Reference>& Reference() const { return reference_; }

  // The context with this session bound, and the release.
  Result<std::pair<Context, account_repo::Release>> Acquire(const Context& ctx) const;

 private:
  friend Result<AccountSessionRef> CaptureAccountSession(Store&, account_repo::Store&);
  friend Result<AccountSessionRef> CaptureAccountSessionForReference(const account_repo::Reference&,
                                                                     account_repo::Store&);
  friend bool Same(const AccountSessionRef& a, const AccountSessionRef& b);
  friend std::optional<account_repo::Snapshot> RequestAccountIdentity(const Context& ctx);
  AccountSession() = default;

  Store* settings_ = nullptr;
  account_repo::Store* accounts_ = nullptr;
  std::uint64_t user_id_ = 0;
  std::uint64_t generation_ = 0;
  std::optional<AccessToken> token_;                  // single-account
  std::optional<account_repo::Reference> reference_;  // multi-account
  bool account_scoped_ = false;
};

// The active session (multi-account) or the signed-in user (single-account).
Result<AccountSessionRef> CaptureAccountSession(
    Store& settings = Default(), account_repo::Store& accounts = account_repo::Default());
// One account's credential, whatever account is active; multi-account only
// (single-account builds always answer ErrAccountChanged).
Result<AccountSessionRef> CaptureAccountSessionForReference(
    const account_repo::Reference& reference,
    account_repo::Store& accounts = account_repo::Default());

// `session->Acquire`, or for an absent session ErrAccountChanged (after the
// context's own error).
Result<std::pair<Context, account_repo::Release>> Acquire(const AccountSessionRef& session,
                                                          const Context& ctx);
// Two absent sessions are the same; account-scoped ones while they name one
// user with equal sealed credentials; others by user id and generation.
bool Same(const AccountSessionRef& a, const AccountSessionRef& b);
// 0 for an absent session.
std::uint64_t SessionUserID(const AccountSessionRef& session);

// The identity of the session bound to `ctx`, or nullopt when none is. A
// multi-account session opens its credential here (a credential that no
// longer verifies marks the account for a new login); when that fails the
// snapshot holds only the user id and the captured revision.
std::optional<account_repo::Snapshot> RequestAccountIdentity(const Context& ctx);

}  // namespace lumora::settings
