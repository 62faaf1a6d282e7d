// The cloud-save steps around a launch: "before_launch" (or the previous
// run's after-exit result, when the launch came while that step ran with the
// same session and directory), the check of a launch without cloud save for
// an unfinished file task, and "after_exit" on the exit waiter.

#include "core/api_errors/api_errors.h"
#include "core/buildinfo/buildinfo.h"
#include "core/logging/logging.h"
#include "gamemgr/pcgamemgr/cloudsave.h"
#include "gamemgr/pcgamemgr/internal/log.h"
#include "gamemgr/pcgamemgr/pcgamemgr.h"
#include "server_api/server_api/client.h"
#include "server_api/server_api/identity.h"
#include "settings/account_repo/account_repo.h"

namespace lumora::gamemgr::pcgamemgr {

namespace {

const logging::Logger& BeforeLog() {
  static const logging::Logger& l =
      *new logging::Logger(logging::Named("gamemgr").Named("beforeSaveLaunch"));
  return l;
}
using internal::Log;

// Both callers have ruled out a null session by now, so enabled is set without a check. The phase
// string tells the service which side of the run the sync belongs to.
SyncRequest RequestFor(const settings::AccountSessionRef& session, std::uint64_t app_id,
                       const std::string& install_dir, const char* phase) {
  SyncRequest r;
  r.user_id = settings::SessionUserID(session);
  r.app_id = app_id;
  r.install_dir = install_dir;
  r.phase = phase;
  r.enabled = true;
  r.session = session;
  return r;
}

}  // namespace

// On success the caller gets a function that gives up the hold on the session. Without a session
// it does nothing, so the caller can run it without asking which path was taken.
Result<std::function<void()>> Manager::BeforeSaveLaunch(const Context& ctx, std::uint64_t app_id,
                                                        const std::string& install_dir,
                                                        const settings::AccountSessionRef& session,
                                                        const PlayingGameEntryPtr& previous) {
  if (!session) {
    BeforeLog().Infow("launch without cloud save sync", "app_id", app_id);
    RETURN_IF_ERROR(CheckUnsyncedLaunch(ctx, app_id));
    return std::function<void()>([] {});
  }
  CloudSaveResult result;
  Error err;
  // The stored result is reused only if session and directory both match: after a run from
  // /games/a, a launch from /games/b syncs afresh. save_exit is read here without waiting, so
  // AfterSaveExit must have finished for that entry.
  if (previous && previous->save_session && settings::Same(previous->save_session->ref, session) &&
      previous->save_install_dir == install_dir) {
    result = previous->save_exit.result;
    err = previous->save_exit.err;
  } else {
    std::tie(result, err) =
        saves_->Sync(ctx, RequestFor(session, app_id, install_dir, "before_launch"));
  }
  // Cancellation is tested before the result, so a launch given up during the sync fails with the
  // context's error even if the sync allowed it.
  if (ctx.Done()) return Fail(ctx.Err());
  // allow_launch outranks err: a sync that failed but still allows the launch lets it proceed, and
  // its error is dropped here.
  if (result.allow_launch) {
    ASSIGN_OR_RETURN(auto held, settings::Acquire(session, ctx));
    settings::account_repo::Release release = std::move(held.second);
    return std::function<void()>([release] {
      if (release) release();
    });
  }
  // The raw error is returned only when the sync left no message. With a message, or with neither,
  // the caller gets ErrCloudSaveBlockedLaunch.
  if (result.message.empty() && err) return Fail(err);
  BeforeLog().Warnw("cloud save prevented game launch", "app_id", app_id, "reason", result.reason);
  return Fail(ErrCloudSaveBlockedLaunch);
}

// The two lookups fail in opposite directions: no session means nothing to check and allows the
// launch, while an unreadable task state blocks it.
Error Manager::CheckUnsyncedLaunch(const Context& ctx, std::uint64_t app_id) {
  Result<settings::AccountSessionRef> session = ops_.capture_launch_session
                                                    ? ops_.capture_launch_session(ctx)
                                                    : Fail(settings::ErrAccountChanged);
  if (!session || !*session) return Error();  // nobody to check for: allowed
  Result<bool> pending = saves_->HasPendingFileTask(settings::SessionUserID(*session), app_id);
  // A failed query counts as pending. The log then shows pending as false, and error_type tells
  // the two cases apart.
  if (!pending || *pending) {
    logging::Named("gamemgr").Warnw("unfinished cloud save task prevented game launch", "app_id",
                                    app_id, "pending", pending ? *pending : false, "error_type",
                                    server_api::ErrorTypeName(pending ? Error() : pending.error()));
    return ErrCloudSaveTaskPending;
  }
  return Error();
}

// Captures the session anew by user ID and falls back to the given one if that fails, so a
// non-null session never turns null.
settings::AccountSessionRef Manager::RefreshSaveAccountSession(
    const settings::AccountSessionRef& session) {
  if (!session) return session;
  Result<settings::AccountSessionRef> fresh = settings::CaptureAccountSessionForReference(
      settings::account_repo::Default().ReferenceForUser(session->UserID()));
  return fresh && *fresh ? *fresh : session;
}

void Manager::AfterSaveExit(const PlayingGameEntryPtr& entry, std::uint64_t app_id) {
  if (!entry || !entry->save_session || !entry->save_session->ref) return;
  // The refreshed session is written back to the entry, so the next BeforeSaveLaunch compares
  // against this one and not the session captured at launch.
  entry->save_session->ref = RefreshSaveAccountSession(entry->save_session->ref);
  auto [result, err] = saves_->Sync(
      Context::Background(),
      RequestFor(entry->save_session->ref, app_id, entry->save_install_dir, "after_exit"));
  // Result and error are kept together, failures included, because a following launch may take
  // both over in place of its own sync.
  entry->save_exit.result = std::move(result);
  entry->save_exit.err = std::move(err);
}

void Manager::RegisterAccountHook() {
  // The hook holds a bare this, so the manager must outlive account changes. Only
  // ACCOUNT_NEEDS_RELOGIN passes true.
  settings::account_repo::Default().AddChangeHook([this](const settings::account_repo::Change& c) {
    OnAccountChange(c.user_id, c.reason == settings::account_repo::Reason::ACCOUNT_NEEDS_RELOGIN);
  });
}

Result<settings::AccountSessionRef> CaptureLaunchSession(const Context& ctx) {
  if (!buildinfo::SupportsMultiAccount()) return settings::CaptureAccountSession();
  // A reference carried by the context wins; otherwise one is looked up from the context's user
  // ID, so ref holds a value when it is dereferenced.
  std::optional<settings::account_repo::Reference> ref = server_api::ReferenceFromContext(ctx);
  if (!ref)
    ref = settings::account_repo::Default().ReferenceForUser(server_api::AccountUserID(ctx));
  return settings::CaptureAccountSessionForReference(*ref);
}

}  // namespace lumora::gamemgr::pcgamemgr
