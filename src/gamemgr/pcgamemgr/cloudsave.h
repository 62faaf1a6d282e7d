// What the PC game manager asks of the cloud-save service: block and drain a
// game's synchronisations, forget its last-synced baselines, remove its saved
// data, tell whether an account has an unfinished file task for it and cancel
// an account's synchronisations.
//
// `CloudSaves` is the seam; the cloud-save subsystem provides the real
// service. Until it is wired, `StandInCloudSaves` keeps the one part that the
// manager's own guarantees rest on, the quiescence (a counter per game and
// one for all games; no synchronisation ever runs in it), and has no saved
// data: its data directory is "userdata" under the data root (never beside
// the running program), which it creates nothing in.
//
// Threads: every member from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "core/context/context.h"
#include "core/errors/error.h"
#include "gamemgr/pcgamemgr/standins.h"
#include "settings/settings/account_session.h"

namespace lumora::gamemgr::pcgamemgr {

// One synchronisation of a (user, app) for the phase "before_launch" or
// "after_exit".
struct SyncRequest {
  std::uint64_t user_id = 0;
  std::uint64_t app_id = 0;
  std::string install_dir;
  std::string phase;
  bool enabled = true;
  settings::AccountSessionRef session;
};

class CloudSaves {
 public:
  virtual ~CloudSaves() = default;
  // The result and the error of the synchronisation (both may be present).
  virtual std::pair<CloudSaveResult, Error> Sync(const Context& ctx, const SyncRequest& req) = 0;
  // Blocks new synchronisations of the game (or of every game), cancels the
  // running ones and waits for them to end. The release lifts the block and
  // may be called more than once. When `ctx` ends first the block is lifted
  // and its error returned.
  virtual Result<std::function<void()>> Quiesce(const Context& ctx, std::uint64_t app_id,
                                                bool all_games) = 0;
  virtual Error ForgetBaselines(std::uint64_t app_id) = 0;
  virtual Error RemoveGameData(std::uint64_t app_id) = 0;
  virtual Result<bool> HasPendingFileTask(std::uint64_t user_id, std::uint64_t app_id) = 0;
  virtual void CancelUser(std::uint64_t user_id) = 0;
};

class StandInCloudSaves final : public CloudSaves {
 public:
  explicit StandInCloudSaves(std::string data_dir) : data_dir_(std::move(data_dir)) {}

  Result<std::function<void()>> Quiesce(const Context& ctx, std::uint64_t app_id,
                                        bool all_games) override;
  // Nothing to synchronise: the launch may go on ("skipped").
  std::pair<CloudSaveResult, Error> Sync(const Context& ctx, const SyncRequest& req) override;
  Error ForgetBaselines(std::uint64_t) override { return Error(); }
  Error RemoveGameData(std::uint64_t) override { return Error(); }
  Result<bool> HasPendingFileTask(std::uint64_t user_id, std::uint64_t app_id) override;
  void CancelUser(std::uint64_t) override {}

  const std::string& DataDir() const { return data_dir_; }
  // Whether the game's synchronisations are blocked now.
  bool Quiesced(std::uint64_t app_id) const;

 private:
  const std::string data_dir_;
  mutable std::mutex mu_;
  std::map<std::uint64_t, int> blocked_;  // guarded by mu_
  int all_blocked_ = 0;                   // guarded by mu_
};

// "<data root>/userdata".
std::string DefaultCloudSaveDir();

}  // namespace lumora::gamemgr::pcgamemgr
