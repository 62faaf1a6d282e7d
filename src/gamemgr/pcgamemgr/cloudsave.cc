#include "gamemgr/pcgamemgr/cloudsave.h"

#include "records/game_repo/game.h"

namespace lumora::gamemgr::pcgamemgr {

Result<std::function<void()>> StandInCloudSaves::Quiesce(const Context& ctx, std::uint64_t app_id,
                                                         bool all_games) {
  if (ctx.Done()) return Fail(ctx.Err());
  {
    std::lock_guard lock(mu_);
    if (all_games) {
      all_blocked_++;
    } else {
      blocked_[app_id]++;
    }
  }
  auto once = std::make_shared<std::once_flag>();
  return std::function<void()>([this, once, app_id, all_games] {
    std::call_once(*once, [&] {
      std::lock_guard lock(mu_);
      if (all_games) {
        all_blocked_--;
      } else if (--blocked_[app_id] <= 0) {
        blocked_.erase(app_id);
      }
    });
  });
}

std::pair<CloudSaveResult, Error> StandInCloudSaves::Sync(const Context& ctx,
                                                          const SyncRequest&) {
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
  if (user_id == 0 || app_id == 0) return Fail(errors::New("invalid game identity"));
  return false;
}

bool StandInCloudSaves::Quiesced(std::uint64_t app_id) const {
  std::lock_guard lock(mu_);
  return all_blocked_ > 0 || blocked_.count(app_id) != 0;
}

std::string DefaultCloudSaveDir() {
  return records::game_repo::CurrentDataDirs().data_root + "/userdata";
}

}  // namespace lumora::gamemgr::pcgamemgr
