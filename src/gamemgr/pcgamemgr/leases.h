// Instance-save leases: the reservation of a managed PC game's installation
// directory (whose save files the cloud-save steps synchronise) for one launch,
// from before its "before_launch" step until its after-exit work has ended.
//
// A lease goes reserved (`ready` open) -> prepared -> exited -> released.
// `ReserveLegacySaveFiles` waits until no lease of the app is left, reserves a
// lease (waiting for unprepared leases of the same app or of overlapping
// directories; a live lease of the same app and user that has not exited
// refuses with ErrFilesInUse), claims the lease's own directory (an
// overlapping claim of another lease that has not exited refuses; one that has
// exited is waited for) and marks the lease prepared. `WaitInstanceSaves`
// waits until no lease of the app (of any app for 0) remains. Every wait ends
// with the caller's context, leaving no lease behind.
//
// Directories overlap when, cleaned, lower-cased and ending in exactly one
// separator, one is a prefix of the other. Installation directories are
// resolved to absolute real paths first; a missing one or a file is refused
// ("installation directory: ...", ErrNotADirectory).
//
// Threads: any thread. One mutex over the set of leases, never held while
// waiting; waits are on the leases' signals with the caller's context.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/context/context.h"
#include "core/errors/error.h"
#include "core/tasks/state.h"

namespace lumora::gamemgr::pcgamemgr {

// The installation's save directory is used by another instance.
inline const Error& ErrFilesInUse =
    errors::Sentinel("此游戏的存档目录正在被其他实例使用，请先关闭该实例");
inline const Error& ErrNotADirectory = errors::Sentinel("installation path is not a directory");

// The absolute real path of an existing directory.
Result<std::string> ResolveSaveDir(const std::string& install_dir);
bool DirectoriesOverlap(const std::string& a, const std::string& b);

class InstanceSaves;

class InstanceSaveLease {
 public:
  std::uint64_t AppID() const { return app_id_; }
  std::uint64_t UserID() const { return user_id_; }
  const std::string& InstallDir() const { return install_dir_; }

  Error Claim(const Context& ctx, const std::string& dir);
  void Prepared();
  void MarkExited();
  // At most once; later calls do nothing.
  void Release();

 private:
  friend class InstanceSaves;
  InstanceSaveLease() = default;

  InstanceSaves* owner_ = nullptr;
  std::uint64_t app_id_ = 0;
  std::uint64_t user_id_ = 0;
  std::string install_dir_;
  bool sync_ = false;
  bool exited_ = false;            // guarded by the owner's mutex
  std::vector<std::string> dirs_;  // guarded by the owner's mutex
  core::tasks::State ready_;
  core::tasks::State done_;
  std::once_flag once_;
  std::function<void()> end_operation_;
};
using InstanceSaveLeasePtr = std::shared_ptr<InstanceSaveLease>;

class InstanceSaves {
 public:
  Result<InstanceSaveLeasePtr> ReserveLegacySaveFiles(const Context& ctx, std::uint64_t app_id,
                                                      std::uint64_t user_id,
                                                      const std::string& install_dir);
  Result<InstanceSaveLeasePtr> ReserveInstanceSave(const Context& ctx, std::uint64_t app_id,
                                                   std::uint64_t user_id,
                                                   const std::string& install_dir, bool sync);
  Error WaitInstanceSaves(const Context& ctx, std::uint64_t app_id);
  std::size_t LiveLeases() const;

 private:
  friend class InstanceSaveLease;
  mutable std::mutex mu_;
  std::set<InstanceSaveLeasePtr> live_;  // guarded by mu_
};

}  // namespace lumora::gamemgr::pcgamemgr
