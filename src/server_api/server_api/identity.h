// The account each platform request runs for, bound to it exactly once.
//
// In multi-account builds (region cn, product lumpc) a request runs for the
// account its context names: an account session of the settings, else a
// pinned user id (`ContextWithUserID`) or a bound account reference
// (`ContextWithReference`), else the active account. `CaptureIdentity` freezes
// that account as a snapshot (user id, revision, opened credential) in the
// request's context, together with a diagnostic record and the X-UA that names
// the account (`VID`); from then on the request, its resends, the header
// preparation, the 401 handling and the logs all see that account, whatever
// the active account becomes meanwhile. A call pinned to a user without a
// usable credential fails with account_repo::ErrNoCredential ("account
// requires login") before anything is sent. Single-account builds always use
// the settings user and credential and skip the account checks.
//
// `ObserveResponse` (every answer, before its body is read) reacts to 401: in
// multi-account builds it asks the account store to mark the refused
// credential's account NEEDS_RELOGIN (when that credential is still the
// stored one), and in every build it writes one "upstream authentication
// rejected" entry through the logger "server_api.ObserveResponse" (warning
// level when the store could not record the change, else info).
//
// Threads: any number of tasks at once; a request's bindings are its own, the
// two sequence counters are atomic, the account store and settings guard
// themselves. The snapshot is taken once, under the store's own locking.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/context/context.h"
#include "core/errors/error.h"
#include "server_api/http/http.h"
#include "settings/account_repo/account_repo.h"

namespace lumora::server_api {

namespace account_repo = settings::account_repo;

// Binds a reference; a pinned user id of another user is cleared.
Context ContextWithReference(const Context& ctx, account_repo::Reference reference);
std::optional<account_repo::Reference> ReferenceFromContext(const Context& ctx);
// Pins a user id; a bound reference of another user is cleared.
Context ContextWithUserID(const Context& ctx, std::uint64_t user_id);
// ContextWithUserID with the reference's user, then ContextWithReference, in
// one child: the user and the reference bound together.
Context ContextWithUserAndReference(const Context& ctx, account_repo::Reference reference);
std::optional<std::uint64_t> PinnedUserID(const Context& ctx);
// The pinned user, else the bound reference's user, else the active account's
// (0 when nobody is signed in).
std::uint64_t AccountUserID(const Context& ctx);
// The account store revision the user interface expected (the local proxy's
// account selection); 0 when none.
Context ContextWithLauncherRevision(const Context& ctx, std::uint64_t revision);
std::uint64_t LauncherRevision(const Context& ctx);

// Binds the diagnostic record, the identity snapshot and the X-UA to the
// request's context (in place); idempotent.
Error CaptureIdentity(http::Request& request);
// CaptureIdentity (its error ignored), then the bound snapshot (empty when none
// could be bound).
account_repo::Snapshot RequestIdentity(http::Request& request);
// CaptureIdentity (its error ignored), then the pinned X-UA.
std::string RequestXUA(http::Request& request);
// The snapshot bound to a context, if any.
std::optional<account_repo::Snapshot> BoundIdentity(const Context& ctx);
// Binds `snapshot` as the identity and clears any pinned X-UA (for a call made
// with a credential that belongs to no stored account).
Context ContextWithIdentity(const Context& ctx, account_repo::Snapshot snapshot);

// Called with every answer (null when none) before its body is read.
void ObserveResponse(const http::Request& request, const http::Response* response);

struct RawAnswer {
  std::string body;
  int status = 0;
  http::Headers header;
};
// One call with a credential of no stored account: `method` on the server base
// URL followed by `path`, no body, the bodies marked sensitive; resent once
// after an invalid_time refusal. The answer is returned raw.
Result<RawAnswer> RequestWithCredential(const Context& ctx, const std::string& method,
                                        const std::string& path,
                                        const account_repo::AccessToken& credential);

}  // namespace lumora::server_api
