#include "gamemgr/pcgamemgr/cloudsave.h"

#include "pcsave/pcsave/remote.h"
#include "pcsave/pcsave/service.h"
#include "records/game_repo/game.h"

namespace lumora::gamemgr::pcgamemgr {

Result<std::function<void()>> StandInCloudSaves::Quiesce(const Context& ctx, std::uint64_t app_id,
                                                         bool all_games) {
  // Checked before any counter rises, so a failed call leaves nothing to release.
  if (ctx.Done()) return Fail(ctx.Err());
  {
    std::lock_guard lock(mu_);
    if (all_games) {
      all_blocked_++;
    } else {
      // A count, not a flag, because blocks can overlap: after two calls for one game it is 2, the
      // first release leaves 1 and the game stays blocked, and the second unblocks it.
      blocked_[app_id]++;
    }
  }
  // std::function needs a copyable target and a once_flag can't be copied, so it is shared; all
  // copies of the release together count once.
  auto once = std::make_shared<std::once_flag>();
  // Holds `this`, so the object must outlive every release that may still be called.
  return std::function<void()>([this, once, app_id, all_games] {
    std::call_once(*once, [&] {
      std::lock_guard lock(mu_);
      if (all_games) {
        all_blocked_--;
      } else if (--blocked_[app_id] <= 0) {
        // Quiesced looks for the key, not its value, so an entry left at 0 would still block the
        // game.
        blocked_.erase(app_id);
      }
    });
  });
}

std::pair<CloudSaveResult, Error> StandInCloudSaves::Sync(const Context& ctx, const SyncRequest&) {
  CloudSaveResult r;
  if (ctx.Done()) {
    r.outcome = "failed";
    return {r, ctx.Err()};
  }
  r.outcome = "skipped";
  r.allow_launch = true;
  return {r, Error()};
}

Result<bool> StandInCloudSaves::HasPendingFileTask(std::uint64_t user_id, std::uint64_t app_id) {
  // Zero ids are an error, so a caller can't take them for "no task pending".
  if (user_id == 0 || app_id == 0) return Fail(errors::New("invalid game identity"));
  return false;
}

bool StandInCloudSaves::Quiesced(std::uint64_t app_id) const {
  std::lock_guard lock(mu_);
  return all_blocked_ > 0 || blocked_.count(app_id) != 0;
}

std::pair<CloudSaveResult, Error> ServiceCloudSaves::Sync(const Context& ctx,
                                                          const SyncRequest& req) {
  pcsave::SyncRequest r;
  r.UserID = req.user_id;
  r.AppID = req.app_id;
  r.InstallDir = req.install_dir;
  r.Phase = pcsave::Phase(req.phase);
  r.Enabled = req.enabled;
  r.Session = req.session;
  pcsave::SyncOutcome got = service_->Sync(ctx, r);
  CloudSaveResult out;
  out.reason = got.result.Reason.str();
  out.message = got.result.Message;
  out.outcome = got.result.Outcome.str();
  out.allow_launch = got.result.AllowLaunch;
  out.decision = got.result.Decision.str();
  out.stage = got.result.Stage.str();
  out.cleanup_error = got.result.CleanupError;
  // Result and error travel together; an error doesn't drop the outcome fields.
  return {std::move(out), std::move(got.err)};
}

Result<std::function<void()>> ServiceCloudSaves::Quiesce(const Context& ctx, std::uint64_t app_id,
                                                         bool all_games) {
  // The release handed back is the service's own. With `all_games`, the app id is ignored.
  return all_games ? service_->QuiesceAll(ctx) : service_->Quiesce(ctx, app_id);
}

Error ServiceCloudSaves::ForgetBaselines(std::uint64_t app_id) {
  return service_->ForgetBaselines(app_id);
}

Error ServiceCloudSaves::RemoveGameData(std::uint64_t app_id) {
  return service_->RemoveGameData(app_id);
}

Result<bool> ServiceCloudSaves::HasPendingFileTask(std::uint64_t user_id, std::uint64_t app_id) {
  return service_->HasPendingFileTask(user_id, app_id);
}

void ServiceCloudSaves::CancelUser(std::uint64_t user_id) { service_->CancelUser(user_id); }

const std::shared_ptr<pcsave::Service>& SaveService() {
  // The pointer is never deleted, so code that runs during program exit can still use the service.
  // C++ makes the first initialisation once, even with several threads.
  static const std::shared_ptr<pcsave::Service>* service =
      new std::shared_ptr<pcsave::Service>(std::make_shared<pcsave::Service>(
          pcsave::ServiceOptions{DefaultCloudSaveDir(), pcsave::NewRemote, {}}));
  return *service;
}

std::string DefaultCloudSaveDir() {
  // Read anew on each call, but SaveService asks only once, so a data root changed later doesn't
  // move the running service.
  return records::game_repo::CurrentDataDirs().data_root + "/userdata";
}

}  // namespace lumora::gamemgr::pcgamemgr
