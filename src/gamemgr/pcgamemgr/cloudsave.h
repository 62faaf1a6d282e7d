// What the PC game manager asks of the cloud-save service: block and drain a
// game's synchronisations, forget its last-synced baselines, remove its saved
// data, tell whether an account has an unfinished file task for it and cancel
// an account's synchronisations.
//
// `CloudSaves` is the seam. `ServiceCloudSaves` is the real one: the
// process-wide cloud-save service (`SaveService`, data under "userdata" of
// the data root, never beside the running program), which the process-wide
// manager drives and the user interface's cloud-save routes read.
// `StandInCloudSaves` is what a manager made on its own (tests) starts with:
// it keeps the one part that the manager's own guarantees rest on, the
// quiescence (a counter per game and one for all games; no synchronisation
// ever runs in it), and has no saved data.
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

namespace lumora::pcsave {
class Service;
}  // namespace lumora::pcsave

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

// The cloud-save service behind the seam: every synchronisation runs or
// joins the one of its account and game there.
class ServiceCloudSaves final : public CloudSaves {
 public:
  explicit ServiceCloudSaves(std::shared_ptr<pcsave::Service> service)
      : service_(std::move(service)) {}

  std::pair<CloudSaveResult, Error> Sync(const Context& ctx, const SyncRequest& req) override;
  Result<std::function<void()>> Quiesce(const Context& ctx, std::uint64_t app_id,
                                        bool all_games) override;
  Error ForgetBaselines(std::uint64_t app_id) override;
  Error RemoveGameData(std::uint64_t app_id) override;
  Result<bool> HasPendingFileTask(std::uint64_t user_id, std::uint64_t app_id) override;
  void CancelUser(std::uint64_t user_id) override;

  const std::shared_ptr<pcsave::Service>& service() const { return service_; }

 private:
  const std::shared_ptr<pcsave::Service> service_;
};

// "<data root>/userdata".
std::string DefaultCloudSaveDir();

// The process-wide cloud-save service, made on first use over
// DefaultCloudSaveDir with the platform's metadata client.
const std::shared_ptr<pcsave::Service>& SaveService();

}  // namespace lumora::gamemgr::pcgamemgr
