/*
 * Ties the process-wide account store to the identity probe, the log user, the push channel and
 * the installed running-game checks. Init gives FetchIdentity to the store, then adds a hook
 * through which a change first updates the logging user, if the active account moved, and then
 * goes out as a push. The game checks share one Neighbours value: SetNeighbours replaces it under
 * a mutex and the checks work on copies, so the callbacks run without that mutex. Logout chains
 * the save wait, a per-user refusal and the store's removal, which receives two of the checks as
 * callbacks.
 */
#include "accounts/accounts/accounts.h"

#include <charconv>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>

#include "apis/lumpc/accounts/accounts.pb.h"
#include "apis/lumpc/m/ws/ws.pb.h"
#include "core/buildinfo/buildinfo.h"
#include "core/logging/logging.h"
#include "server_api/server_api/identity.h"
#include "ui_api/ws/hub.h"

namespace lumora::accounts {
namespace {

namespace wspb = apis::lumpc::m::ws;

constexpr std::chrono::seconds kIdentityTimeout{10};

std::mutex neighbours_mu;
Neighbours neighbours;  // guarded by neighbours_mu

// Returns a copy so that the lock is released before a callback runs: a slow callback does not
// hold up SetNeighbours, and a check already under way finishes with the set it started with.
Neighbours Current() {
  std::lock_guard lock(neighbours_mu);
  return neighbours;
}

const logging::Logger& Log() {
  static const auto* log = new logging::Logger(logging::Named("accounts"));
  return *log;
}

Error InvalidResponse() {
  return api_errors::NewWithCode(api_errors::kCodeInternal, "invalid account service response");
}
Error InvalidProfile() {
  return api_errors::NewWithCode(api_errors::kCodeInternal, "invalid account profile");
}
Error Unavailable() {
  return api_errors::NewWithCode(api_errors::kCodeNetwork,
                                 "account service is temporarily unavailable");
}

// The identity answer {"success": bool, "data": {"id": any}}.
Result<std::uint64_t> ReadIdentity(const std::string& body) {
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Fail(InvalidResponse());
  auto success = doc.find("success");
  if (success != doc.end() && !success->is_boolean() && !success->is_null()) {
    return Fail(InvalidResponse());
  }
  auto data = doc.find("data");
  if (data != doc.end() && !data->is_object() && !data->is_null()) return Fail(InvalidResponse());
  // Only a literal true passes. A missing or null success got through the type test above and is
  // refused here, so "invalid account profile" is left for answers that claim success.
  if (success == doc.end() || !success->is_boolean() || !success->get<bool>()) {
    return Fail(InvalidResponse());
  }
  std::string text;
  if (data != doc.end() && data->is_object()) {
    if (auto id = data->find("id"); id != data->end()) {
      // A non-string id becomes its JSON text, so 43 and "43" are parsed alike, while null becomes
      // "null" and fails the number parse below.
      text = id->is_string() ? id->get<std::string>() : id->dump();
    }
  }
  std::uint64_t user = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), user);
  // The whole text must be one non-zero decimal number: "-5" fails at the sign, "42x" stops before
  // the end, and a value above 64 bits sets ec. Zero is refused because it stands for "no account"
  // elsewhere, as in SetLoggingUser.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || user == 0) {
    return Fail(InvalidProfile());
  }
  return user;
}

void PushChange(const account_repo::Change& change) {
  wspb::Message_ACCOUNT_STATE_CHANGED payload;
  payload.set_user_id(change.user_id);
  payload.set_active_user_id(change.active_user_id);
  payload.set_account_revision(change.revision);
  payload.set_reason(static_cast<wspb::Message_ACCOUNT_STATE_CHANGED_Reason>(change.reason));
  // A failed push is only logged; the hook has no way to return an error to whoever made the
  // change.
  if (Error err = ui_api::ws::Send(Context(), wspb::ACCOUNT_STATE_CHANGED, &payload); err) {
    Log().WithError(err).Warn("push account state changed");
  }
}

// A listing error counts as playing, so unreadable records block a switch or removal instead of
// letting it through.
bool AndroidPlayingOrUnlisted(const Neighbours& n) {
  if (!n.android_game_playing) return false;
  Result<bool> playing = n.android_game_playing(Context());
  return !playing || *playing;
}

// Calling an empty std::function throws, so a check that was not installed is tested for first and
// answers false.
bool Ask(const std::function<bool()>& f) { return f && f(); }
bool AskUser(const std::function<bool(std::uint64_t)>& f, std::uint64_t user) {
  return f && f(user);
}

bool AccountGames(const Neighbours& n, std::uint64_t user) {
  return AskUser(n.has_running_games_for_user, user) || AskUser(n.has_live_sessions_for_user, user);
}

}  // namespace

void SetNeighbours(Neighbours n) {
  std::lock_guard lock(neighbours_mu);
  neighbours = std::move(n);
}

void SetLoggingUser(std::uint64_t user_id) {
  logging::GetUserInfo().SetID(user_id == 0 ? std::string() : std::to_string(user_id));
}

Result<std::uint64_t> FetchIdentity(const Context& ctx,
                                    const account_repo::AccessToken& credential) {
  auto [call, cancel] = context::WithTimeout(ctx, kIdentityTimeout);
  Result<server_api::RawAnswer> answer =
      server_api::RequestWithCredential(call, "GET", "/user-profile/v1/me", credential);
  cancel();
  if (!answer) {
    return Fail(account_repo::NewRetryableIdentityError(
        api_errors::NewWithCode(api_errors::kCodeNetwork, "cannot reach account service")));
  }
  const int status = answer->status;
  if (status == 200) return ReadIdentity(answer->body);
  if (status == 401) return Fail(account_repo::ErrNoCredential);
  if (status == 408 || status == 429 || (status >= 500 && status <= 599)) {
    return Fail(account_repo::NewRetryableIdentityError(Unavailable()));
  }
  return Fail(Unavailable());
}

bool HasLegacyRunningGames() {
  const Neighbours n = Current();
  if (AndroidPlayingOrUnlisted(n)) return true;
  return n.has_running_miniapps && n.has_running_miniapps(Context());
}

bool HasAccountSwitchBlockingGames() {
  if (HasLegacyRunningGames()) return true;
  const Neighbours n = Current();
  return Ask(n.has_account_switch_blocking_games) || Ask(n.has_account_switch_blocking_sessions);
}

// Differs from the switch check in its last questions: a legacy session or legacy game blocks a
// removal but not a switch, and the switch-blocking callbacks are not asked here.
bool HasRunningGames() {
  const Neighbours n = Current();
  if (AndroidPlayingOrUnlisted(n)) return true;
  return Ask(n.has_legacy_lumsdk_games) ||
         (n.has_running_miniapps && n.has_running_miniapps(Context())) ||
         Ask(n.has_legacy_sessions);
}

bool HasRunningGamesForUser(std::uint64_t user_id) { return AccountGames(Current(), user_id); }

Error Init(const Context& ctx) {
  if (!buildinfo::SupportsMultiAccount()) return nullptr;
  // The load comes first: if it fails, neither the log user nor the hook is touched, and
  // ActiveUserID below reads the loaded state.
  RETURN_IF_ERROR(account_repo::Default().Init(ctx, FetchIdentity));
  SetLoggingUser(account_repo::Default().ActiveUserID());
  account_repo::Default().AddChangeHook([](const account_repo::Change& change) {
    if (change.active_changed) SetLoggingUser(change.active_user_id);
    PushChange(change);
  });
  return nullptr;
}

Result<account_repo::LogoutResult> Logout(const Context& ctx, std::uint64_t user_id) {
  const Neighbours n = Current();
  if (n.wait_legacy_save_exit_for_user) {
    RETURN_IF_ERROR(n.wait_legacy_save_exit_for_user(ctx, user_id));
  }
  if (AskUser(n.has_live_sessions_for_user, user_id) ||
      AskUser(n.has_running_games_for_user, user_id)) {
    return Fail(ErrCloseGamesFirst);
  }
  // Both checks are passed uncalled, so each call made by the store reads the neighbours installed
  // at that moment, not the copy taken above.
  return account_repo::Default().LogoutWithUsage(
      user_id, HasRunningGames, [user_id] { return HasRunningGamesForUser(user_id); });
}

}  // namespace lumora::accounts
