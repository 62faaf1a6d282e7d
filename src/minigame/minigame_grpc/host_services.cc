// The runtime's host services: cloud-save configuration, the achievement
// scope and page, desktop shortcuts; and the caller tests they share with
// navigation.
#include "core/digest/digest.h"
#include "core/logging/logging.h"
#include "core/textx/textx.h"
#include "minigame/minigame_grpc/internal/handlers.h"
#include "server_api/http/http.h"

namespace lumora::minigame::minigame_grpc::internal {
namespace {

using grpc::Status;
using grpc::StatusCode;
using Snapshot = settings::account_repo::Snapshot;
using AccessToken = settings::account_repo::AccessToken;

// A credential with an empty kid or mac_key counts as no login, the same as none at all.
bool UsableCredential(const std::optional<AccessToken>& c) {
  return c && !c->kid.empty() && !c->mac_key.empty();
}

// Accepts 1 to 64 ASCII digits, so "007" passes while "", "-1" and "12a" do not. The checked text
// later goes into the achievement page URL and the scope digest.
bool DecimalUserID(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Empty fields stand for a missing account; each caller of CurrentAccount tests the fields it
// needs.
struct Account {
  std::optional<AccessToken> credential;
  std::string user_id;
  std::string xua;  // escaped as a query component
};

// The account the runtime acts for: the active account's snapshot in
// multi-account builds, else the settings' credential.
Account CurrentAccount(const Deps& d) {
  Account a;
  // When the snapshot source is set, the credential and the user id come from one read and so
  // belong together, and xua is asked for that same user. The settings are then not consulted,
  // even if the snapshot fails.
  if (d.credential_snapshot) {
    Result<Snapshot> s = d.credential_snapshot();
    // A failed snapshot gives an empty account, which the callers' credential test turns into
    // UNAUTHENTICATED.
    if (!s) return a;
    a.credential = s->credential;
    a.user_id = std::to_string(s->user_id);
    a.xua = core::textx::QueryEscape(d.xua_for_user(a.user_id));
    return a;
  }
  a.credential = d.access_token();
  a.user_id = d.user_id();
  a.xua = core::textx::QueryEscape(d.xua());
  return a;
}

// The two caller tests (active runtime, then game identity), with the
// refusal texts of the service asking: "<what> caller is not the active
// minigame process" and "<what> game identity mismatch".
Status RuntimeAndGame(const Deps& d, const Caller& caller, std::uint64_t app_id,
                      const std::string& miniapp_id, const std::string& what,
                      minigame_stream::ClientIdentity* out) {
  // The game is looked up only for the active runtime, so a caller failing both tests gets the
  // process refusal. *out is written once both pass; callers use it to test later that the same
  // runtime is still active.
  std::optional<minigame_stream::ClientIdentity> id = ActiveRuntime(d, caller);
  if (!id) {
    return Status(StatusCode::PERMISSION_DENIED,
                  what + " caller is not the active minigame process");
  }
  if (!GameIdentityMatches(d, app_id, miniapp_id)) {
    return Status(StatusCode::PERMISSION_DENIED, what + " game identity mismatch");
  }
  *out = std::move(*id);
  return Status::OK;
}

// What remains of a validated call: the identity for a last still-active test, and the user id for
// the page URL or the digest.
struct AchievementCaller {
  minigame_stream::ClientIdentity identity;
  std::string user_id;
};

// Goes from the request alone to stored state: empty fields, lengths, runtime and game, then
// login. The first failure decides the status, so an incomplete request from an inactive process
// gets INVALID_ARGUMENT. *out is filled only on success. Whether the runtime is still active
// afterwards is left to the callers, which test it just before they act.
Status ValidateAchievementHostCaller(const Deps& d, const Caller& caller, std::uint64_t app_id,
                                     const std::string& miniapp_id,
                                     const std::string& runtime_version, AchievementCaller* out) {
  if (app_id == 0 || miniapp_id.empty() || runtime_version.empty()) {
    return Status(StatusCode::INVALID_ARGUMENT, "achievement identity is incomplete");
  }
  // Lengths count bytes, and a value exactly at its limit passes.
  if (miniapp_id.size() > kMiniappIDLimit || runtime_version.size() > kRuntimeVersionLimit) {
    return Status(StatusCode::INVALID_ARGUMENT, "achievement identity is invalid");
  }
  minigame_stream::ClientIdentity id;
  if (Status st = RuntimeAndGame(d, caller, app_id, miniapp_id, "achievement", &id); !st.ok()) {
    return st;
  }
  Account a = CurrentAccount(d);
  // The credential is only tested, as a sign of a login; the user id alone is passed on.
  if (!UsableCredential(a.credential) || !DecimalUserID(a.user_id)) {
    return Status(StatusCode::UNAUTHENTICATED, "achievement login session is unavailable");
  }
  out->identity = std::move(id);
  out->user_id = std::move(a.user_id);
  return Status::OK;
}

// Used for a runtime that passed validation but was replaced before the call acted. The status is
// built once and never freed, so the reference stays valid during exit.
const Status& NoLongerAchievementCaller() {
  static const Status* s = new Status(
      StatusCode::PERMISSION_DENIED, "achievement caller is no longer the active minigame process");
  return *s;
}
const Status& NoLongerShortcutCaller() {
  static const Status* s =
      new Status(StatusCode::PERMISSION_DENIED,
                 "desktop shortcut caller is no longer the active minigame process");
  return *s;
}

}  // namespace

std::optional<minigame_stream::ClientIdentity> ActiveRuntime(const Deps& d, const Caller& caller) {
  // Unset caller fields are refused before the comparison, so they cannot match a current identity
  // whose fields are unset too.
  if (!caller || caller->process_id == 0 || caller->connection_id.empty()) return std::nullopt;
  std::optional<minigame_stream::ClientIdentity> id = d.stream->CurrentClientIdentity();
  // Both values must match: a process that has reconnected is not recognized by its old connection
  // id.
  if (!id || id->ProcessID != caller->process_id || id->ConnectionID != caller->connection_id) {
    return std::nullopt;
  }
  return id;
}

// The id stored under app_id decides. A failed lookup or an empty stored id is a mismatch, so an
// empty miniapp_id cannot match an empty stored one.
bool GameIdentityMatches(const Deps& d, std::uint64_t app_id, const std::string& miniapp_id) {
  Result<std::string> stored = d.miniapp_id(Context(), app_id);
  return stored && !stored->empty() && *stored == miniapp_id;
}

// The runtime caller check of navigation and shortcuts.
Status ValidateMiniGameCaller(const Deps& d, const Caller& caller, std::uint64_t app_id,
                              const std::string& miniapp_id, minigame_stream::ClientIdentity* out) {
  // Tested first, so missing fields give INVALID_ARGUMENT instead of a game mismatch.
  if (app_id == 0 || miniapp_id.empty()) {
    return Status(StatusCode::INVALID_ARGUMENT, "minigame identity is incomplete");
  }
  return RuntimeAndGame(d, caller, app_id, miniapp_id, "minigame", out);
}

namespace {

// The caller check of the desktop shortcut calls: ValidateMiniGameCaller's
// refusal (logged by `log`), then the runtime still being the active one.
Status ValidateShortcutCaller(const Deps& d, const Caller& caller, std::uint64_t app_id,
                              const std::string& miniapp_id, const logging::Logger& log) {
  minigame_stream::ClientIdentity id;
  Status st = ValidateMiniGameCaller(d, caller, app_id, miniapp_id, &id);
  if (!st.ok()) {
    log.Warnw("refused", "app_id", app_id, "error", st.error_message());
    return st;
  }
  // The game lookup runs after the first runtime test, and the runtime may have been replaced
  // meanwhile.
  if (!d.stream->IsCurrentClientIdentity(id)) return NoLongerShortcutCaller();
  return Status::OK;
}

}  // namespace

Status CloudSaveConfig(const Deps& d, const Caller& caller, const pb::CloudSaveConfigRequest& r,
                       pb::CloudSaveConfigResponse* out) {
  if (r.app_id() == 0 || r.miniapp_id().empty() || r.runtime_version().empty()) {
    return Status(StatusCode::INVALID_ARGUMENT, "cloud save identity is incomplete");
  }
  if (r.miniapp_id().size() > kMiniappIDLimit ||
      r.runtime_version().size() > kRuntimeVersionLimit) {
    return Status(StatusCode::INVALID_ARGUMENT, "cloud save identity is invalid");
  }
  minigame_stream::ClientIdentity id;
  if (Status st = RuntimeAndGame(d, caller, r.app_id(), r.miniapp_id(), "cloud save", &id);
      !st.ok()) {
    return st;
  }
  // Unlike in the achievement calls, the user id is not tested, since the response does not carry
  // it.
  Account a = CurrentAccount(d);
  if (!UsableCredential(a.credential)) {
    return Status(StatusCode::UNAUTHENTICATED, "cloud save login session is unavailable");
  }
  // Each value is read once into a local, so the text tested for emptiness is the text sent, even
  // if the setting changes in between.
  const std::string client_id = d.client_id();
  const std::string client_token = d.client_token();
  const std::string data_dir = d.data_dir();
  const std::string user_agent = d.user_agent();
  if (client_id.empty() || client_token.empty() || data_dir.empty() || user_agent.empty() ||
      a.xua.empty()) {
    return Status(StatusCode::FAILED_PRECONDITION, "cloud save host configuration is incomplete");
  }
  // Region and language are not part of the completeness test and are passed on as they are.
  const int region = d.region();
  const std::string language = d.language();
  // This must stay after the reads and before the first set: the response carries the client token
  // and the access token key, and a runtime replaced during the reads must get neither.
  if (!d.stream->IsCurrentClientIdentity(id)) {
    return Status(StatusCode::PERMISSION_DENIED,
                  "cloud save caller is no longer the active minigame process");
  }
  out->set_region(region);
  out->set_data_dir(data_dir);
  out->set_client_id(client_id);
  out->set_client_token(client_token);
  out->set_user_agent(user_agent);
  // Already escaped by CurrentAccount; escaping it again would turn each "%" into "%25".
  out->set_xua(a.xua);
  out->set_language(language);
  out->set_runtime_version(r.runtime_version());
  out->set_access_token_kid(a.credential->kid);
  out->set_access_token_key(a.credential->mac_key);
  return Status::OK;
}

Status AchievementHostContext(const Deps& d, const Caller& caller,
                              const pb::AchievementHostContextRequest& r,
                              pb::AchievementHostContextResponse* out) {
  AchievementCaller c;
  Status st =
      ValidateAchievementHostCaller(d, caller, r.app_id(), r.miniapp_id(), r.runtime_version(), &c);
  if (!st.ok()) return st;
  if (!d.stream->IsCurrentClientIdentity(c.identity)) return NoLongerAchievementCaller();
  // The response carries the digest, 64 hex characters, in place of the user id. The same user
  // gets the same scope on each call, so stored data can be kept apart by account.
  out->set_user_scope(core::digest::Sha256Hex(c.user_id));
  return Status::OK;
}

Status OpenAchievementPage(const Deps& d, const Context& call, const Caller& caller,
                           const pb::OpenAchievementPageRequest& r) {
  static const logging::Logger& log =
      *new logging::Logger(logging::Named("MiniGame.OpenAchievementPage"));
  AchievementCaller c;
  Status st =
      ValidateAchievementHostCaller(d, caller, r.app_id(), r.miniapp_id(), r.runtime_version(), &c);
  if (!st.ok()) return st;
  // Tested before the page is opened, as an opened page cannot be taken back.
  if (!d.stream->IsCurrentClientIdentity(c.identity)) return NoLongerAchievementCaller();
  // A link that cannot be built is INTERNAL, while a good link that fails to open is UNAVAILABLE.
  Result<std::string> link =
      LauncherOpenURL(AchievementPageURL(d.store_host, r.app_id(), c.user_id));
  if (!link) return Status(StatusCode::INTERNAL, "achievement page route is unavailable");
  // The time limit hangs on the call's own context, so opening is cut off at kOpenURLLimit or when
  // the call ends, whichever comes first. cancel runs before the error test, so the timer is
  // released on both outcomes.
  auto [ctx, cancel] = context::WithTimeout(call, kOpenURLLimit);
  Error err = d.open_url(ctx, *link);
  cancel();
  if (err) {
    // The cause goes to the log only; the runtime gets a fixed text.
    log.Warnw("achievement page could not be opened", "app_id", r.app_id(), "error", err);
    return Status(StatusCode::UNAVAILABLE, "achievement page could not be opened");
  }
  return Status::OK;
}

Status CreateDesktopShortcut(const Deps& d, const Caller& caller,
                             const pb::CreateDesktopShortcutRequest& r) {
  static const logging::Logger& log =
      *new logging::Logger(logging::Named("MiniGame.CreateDesktopShortcut"));
  if (r.miniapp_id().size() > kMiniappIDLimit ||
      r.runtime_version().size() > kRuntimeVersionLimit) {
    return Status(StatusCode::INVALID_ARGUMENT, "desktop shortcut identity is invalid");
  }
  // The shared caller check takes no version, so it is tested here. Lengths come first: an
  // overlong miniapp_id with an empty version is "invalid", not "incomplete".
  if (r.runtime_version().empty()) {
    return Status(StatusCode::INVALID_ARGUMENT, "desktop shortcut identity is incomplete");
  }
  // The caller is checked although no shortcut follows, so a wrong caller gets its own refusal and
  // UNIMPLEMENTED is left for a valid one.
  if (Status st = ValidateShortcutCaller(d, caller, r.app_id(), r.miniapp_id(), log); !st.ok()) {
    return st;
  }
  // No platform of this build creates one (`shortcut_supported` is false).
  return Status(StatusCode::UNIMPLEMENTED, "desktop shortcut is not supported on this platform");
}

Status GetDesktopShortcutStatus(const Deps& d, const Caller& caller,
                                const pb::GetDesktopShortcutStatusRequest& r,
                                pb::GetDesktopShortcutStatusResponse* out) {
  static const logging::Logger& log =
      *new logging::Logger(logging::Named("MiniGame.GetDesktopShortcutStatus"));
  if (Status st = ValidateShortcutCaller(d, caller, r.app_id(), r.miniapp_id(), log); !st.ok()) {
    return st;
  }
  // These fixed answers agree with the refusal in CreateDesktopShortcut: a runtime that asks first
  // gets status OK with supported false. Change the two together.
  out->set_has_widget(false);
  out->set_is_pinned(false);
  out->set_supported(false);
  return Status::OK;
}

}  // namespace lumora::minigame::minigame_grpc::internal
