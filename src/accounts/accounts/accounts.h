// The accounts service: puts the account store to work in multi-account
// builds.
//
// `Init` loads the process-wide account store (account_repo::Default()) with
// the platform identity probe, sets the user id of log and error-report
// records to the active account and registers the one change hook that keeps
// that id in step and pushes every committed change to the user interface as
// command 105 ACCOUNT_STATE_CHANGED {user_id, active_user_id,
// account_revision, reason}. The hook is registered after the load, so the
// load pushes nothing. In a single-account build `Init` does nothing.
//
// `FetchIdentity` asks the platform (GET "/user-profile/v1/me", authorised
// with the given credential, 10 s) whose a credential is. Its errors, coded
// for the user interface:
//   2  "account requires login"                the platform answered 401
//   8  "invalid account service response"      undecodable, or success false
//   8  "invalid account profile"               "data"."id" not a user id
//   10 "cannot reach account service"          no answer (retryable)
//   10 "account service is temporarily unavailable"
//                                             408, 429, 5xx (retryable) and
//                                             any other status (not retryable)
// Retryable ones are account_repo::RetryableIdentityError.
//
// Running-game checks. Switching the active account and removing an account
// are refused while games forbid it; the checks ask the game records, the PC
// game manager, the game SDK and the mini-game manager through `Neighbours`,
// which those subsystems install with `SetNeighbours` (start-up wiring). An
// empty member answers "nothing running" (and, for the records, "listing
// works, no Android game plays"). The checks run with no store lock held
// except inside a removal, where the store asks them again under its locks;
// they must not call into the account store.
//
// `Logout` removes an account: it first waits (with the caller's context)
// until that account's games have finished their exit-time cloud saves, then
// refuses with code 6 "close games using this account before removing it"
// while a game or SDK session of that account runs, then runs the store's
// removal.
//
// Threads: any number of callers at once; the store serialises changes. The
// change hook runs inside the store's publication (commit order) and only
// posts the push.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "core/context/context.h"
#include "core/errors/error.h"
#include "settings/account_repo/account_repo.h"

namespace lumora::accounts {

namespace account_repo = settings::account_repo;

inline const Error& ErrCloseGamesFirst = errors::Sentinel(api_errors::NewWithCode(
    api_errors::kCodeForbidden, "close games using this account before removing it"));

// What the neighbouring subsystems answer.
struct Neighbours {
  // Game records: whether a record's Android part is PLAYING; an error when
  // the records cannot be listed.
  std::function<Result<bool>(const Context&)> android_game_playing;
  // PC game manager.
  std::function<bool()> has_account_switch_blocking_games;
  std::function<bool(std::uint64_t user_id)> has_running_games_for_user;
  std::function<bool()> has_legacy_lumsdk_games;
  std::function<Error(const Context&, std::uint64_t user_id)> wait_legacy_save_exit_for_user;
  // Game SDK.
  std::function<bool()> has_account_switch_blocking_sessions;
  std::function<bool(std::uint64_t user_id)> has_live_sessions_for_user;
  std::function<bool()> has_legacy_sessions;
  // Mini games.
  std::function<bool(const Context&)> has_running_miniapps;
};

// Installs the checks (replacing all of them).
void SetNeighbours(Neighbours neighbours);

Error Init(const Context& ctx);
Result<account_repo::LogoutResult> Logout(const Context& ctx, std::uint64_t user_id);
Result<std::uint64_t> FetchIdentity(const Context& ctx,
                                    const account_repo::AccessToken& credential);

// The switch-blocker of a switch.
bool HasAccountSwitchBlockingGames();
// The active-games check of a removal.
bool HasRunningGames();
bool HasLegacyRunningGames();
// The account-games check of a removal.
bool HasRunningGamesForUser(std::uint64_t user_id);

// The user id of log and error-report records ("" for 0).
void SetLoggingUser(std::uint64_t user_id);

}  // namespace lumora::accounts
