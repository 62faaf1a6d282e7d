// Actions on Steam games through steam:// links, the directory stop, the
// current account and the refused targeted install.

#include <condition_variable>
#include <mutex>

#include "core/logging/logging.h"
#include "core/textx/textx.h"
#include "platform/processwatch/directory.h"
#include "stores/cdptracking/cdptracking.h"
#include "stores/steam/steam/internal/steam_internal.h"
#include "stores/steam/vdf/vdf.h"

namespace lumora::stores::steam {
namespace internal {
namespace {

using namespace std::chrono_literals;

// How long an app id stays marked after an action that asks for a refresh. Each new action
// restarts the window for all marked ids.
constexpr auto kActionsWindow = 20s;

const logging::Logger& Log() {
  static const auto* log = new logging::Logger(logging::Named("steam"));
  return *log;
}

bool IsSchemeChar(char c, bool first) {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The scheme of a URL text; "" for a text without one.
Result<std::string> ParseScheme(std::string_view url) {
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Fail(errors::New("net/url: invalid control character in URL"));
    }
  }
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::string();
  for (std::size_t i = 0; i < colon; ++i) {
    if (!IsSchemeChar(url[i], i == 0)) {
      // A slash, question mark or hash before the colon means the colon belongs to a path, query
      // or fragment: "a/b:c" has no scheme, but "1a:b" is an error.
      if (url[i] == '/' || url[i] == '?' || url[i] == '#') return std::string();
      return Fail(errors::New("first path segment in URL cannot contain colon"));
    }
  }
  return std::string(url.substr(0, colon));
}

// One targeted install at a time; a waiter gives up when its context ends.
struct InstallLock {
  std::mutex mu;
  std::condition_variable cv;
  bool held = false;  // guarded by mu
};
InstallLock& SteamInstallMu() {
  static auto* lock = new InstallLock;
  return *lock;
}

}  // namespace

// On success returns null with the lock held, and the caller must then call
// ReleaseSteamInstallLock. On an error the lock is not held. A free lock is granted even if the
// context has already ended, since the flag is tested first.
Error AcquireSteamInstallLock(const Context& ctx) {
  InstallLock& l = SteamInstallMu();
  // The callback takes and drops the mutex before it notifies. Without that, the context could end
  // between a waiter's check and its sleep, and the wake-up would be lost.
  auto reg = ctx.OnDone([&l] {
    { std::lock_guard g(l.mu); }
    l.cv.notify_all();
  });
  std::unique_lock lock(l.mu);
  l.cv.wait(lock, [&] { return !l.held || ctx.Done(); });
  if (!l.held) {
    l.held = true;
    return nullptr;
  }
  return ctx.Err();
}

// Clears the flag without checking who holds it, so call it exactly once for each successful
// acquire.
void ReleaseSteamInstallLock() {
  InstallLock& l = SteamInstallMu();
  {
    std::lock_guard lock(l.mu);
    l.held = false;
  }
  l.cv.notify_all();
}

Error Manager::OpenAppURL(std::string_view app_id, std::string_view action, bool action_refresh) {
  ASSIGN_OR_RETURN(std::string id, CheckAppID(app_id));
  ASSIGN_OR_RETURN(bool installed, opts_.client_installed());
  if (!installed) return ErrClientNotInstalled;
  if (action_refresh) {
    // Held only for the marking; the block ends before the link is opened, which may take a while
    // when the client has to be started.
    std::lock_guard lock(mu_);
    const TimePoint now = opts_.now();
    // Old ids must go before the window is extended, or they would come back to life. Marks at 0 s
    // and 15 s both last until 35 s; a mark at 40 s first drops those two.
    if (!(now < action_refresh_until_)) action_refresh_app_ids_.clear();
    action_refresh_until_ = now + kActionsWindow;
    action_refresh_app_ids_.insert(id);
  }
  // A decimal id needs no escaping in a path.
  return OpenScheme("steam://" + std::string(action) + "/" + id);
}

Error Manager::OpenScheme(std::string_view url) {
  const std::string text(TrimSpace(url));
  auto scheme = ParseScheme(text);
  if (!scheme) return errors::Wrap(scheme.error(), "invalid Steam URL scheme");
  if (AsciiLower(*scheme) != "steam") {
    return errors::Newf("unsupported Steam URL scheme \"{}\"", *scheme);
  }
  ASSIGN_OR_RETURN(ClientStatus status, opts_.client_status());
  if (status.Status == kClientNotInstalled) return ErrClientNotInstalled;
  // Starts the client with its DevTools port before the link is handed over. A failed start is
  // only logged and the link is opened anyway, so the action does not depend on the port.
  if (status.Status == kClientNotRunning && opts_.start_cdp) {
    if (auto started = opts_.start_cdp(); !started) {
      Log().WithError(started.error()).Debugw("start Steam with CDP before opening scheme failed");
    }
  }
  if (!opts_.open_url) return errors::New("steam open URL function is nil");
  return opts_.open_url(text);
}

// A game that is not installed, or has no known folder, has nothing to stop and counts as success.
Error Manager::StopGame(const Context& ctx, std::string_view app_id) {
  ASSIGN_OR_RETURN(Game game, GetGame(app_id));
  if (game.InstallDir.empty() || game.Status == kStatusNotInstalled) return nullptr;
  return opts_.process_manager->StopProcessesInDirectory(ctx, ProcessDirectory(game.InstallDir));
}

}  // namespace internal

Result<ClientStatus> GetClientStatus() { return internal::Current()->CurrentClientStatus(); }

Error Play(std::string_view app_id) {
  return internal::Current()->OpenAppURL(app_id, "rungameid", false);
}

// Unlike Play, marks the id for the refresh window, because an uninstall changes what is
// installed.
Error Uninstall(std::string_view app_id) {
  return internal::Current()->OpenAppURL(app_id, "uninstall", true);
}

Error OpenAppURL(std::string_view app_id, std::string_view action, bool action_refresh) {
  return internal::Current()->OpenAppURL(app_id, action, action_refresh);
}

Error OpenScheme(std::string_view url) { return internal::Current()->OpenScheme(url); }

Error Stop(const Context& ctx, std::string_view app_id) {
  return internal::Current()->StopGame(ctx, app_id);
}

Result<CurrentUser> GetCurrentUser() {
  ASSIGN_OR_RETURN(bool installed, internal::GetClientInstalled());
  if (!installed) return Fail(ErrClientNotInstalled);
  for (const std::string& root : internal::ExistingDirectories(internal::DiscoverRoots())) {
    auto text = vdf::ReadFile(root + "/config/loginusers.vdf", vdf::kMaxTextFileSize);
    // An unreadable file, or one without a most recent user, passes on to the next root; the error
    // comes only after the last one.
    if (!text) continue;
    const vdf::LoginUser user = vdf::ParseMostRecentLoginUser(*text);
    if (!user.Found) continue;
    return CurrentUser{user.SteamID, user.AccountName, user.PersonaName};
  }
  return Fail(ErrCurrentUserUnavailable);
}

Error InstallWithLibraryLock(const Context& ctx, std::string_view app_id,
                             std::string_view drive_key, bool auto_install, bool /*flag2*/,
                             bool /*flag3*/, std::uint64_t remote_task_id) {
  // Returning here is right without a release, because a failed acquire does not hold the lock.
  // Nothing is tracked in that case.
  RETURN_IF_ERROR(internal::AcquireSteamInstallLock(ctx));
  internal::Current()->InvalidateActionRefresh();
  cdptracking::Fields params{{"steam_app_id", std::string(core::textx::TrimSpace(app_id))},
                             {"drive_key", std::string(core::textx::TrimSpace(drive_key))},
                             {"auto_install", auto_install ? 1 : 0}};
  // Zero means no remote task, so the field is left out instead of being sent as "0".
  if (remote_task_id != 0) params["remote_task_id"] = std::to_string(remote_task_id);
  cdptracking::Operation op = cdptracking::NewOperation("steam", "install", params);
  const Error err = ErrInstallAutomationUnsupported;
  const internal::Classified c = internal::ClassifySteamCDPError(err);
  const char* state = c.info.Timeout ? "timeout" : (c.info.Canceled ? "canceled" : "failed");
  op.Stage(c.info.Stage, state, {}, err, c.info);
  op.Result(c.result, {}, err, c.info);
  // Released by hand, so a return added anywhere after the acquire must release first, or later
  // installs would wait until their contexts end.
  internal::ReleaseSteamInstallLock();
  return err;
}

}  // namespace lumora::stores::steam
