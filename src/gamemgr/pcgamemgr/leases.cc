/*
 * Keeps concurrent launches from using one save directory by holding the live leases in a set
 * under one mutex. Reserving and claiming follow the same loop: scan the set under the lock, take
 * the signal of one lease in the way, unlock, wait, and scan again from the start because the set
 * may have changed meanwhile. Releasing removes a lease from the set before firing its signals, so
 * a woken waiter no longer finds it.
 */
#include "gamemgr/pcgamemgr/leases.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "gamemgr/relocation/relocation.h"

namespace lumora::gamemgr::pcgamemgr {

// Following links gives two routes to one directory the same text, which the comparison in
// `DirectoriesOverlap` relies on. An empty path is reported as ENOENT without asking the system.
Result<std::string> ResolveSaveDir(const std::string& install_dir) {
  char buf[PATH_MAX];
  if (install_dir.empty() || ::realpath(install_dir.c_str(), buf) == nullptr) {
    int e = install_dir.empty() ? ENOENT : errno;
    return Fail(errors::Wrap(errors::PathErrorFromErrno("realpath", install_dir, e),
                             "installation directory"));
  }
  struct stat st {};
  if (::stat(buf, &st) != 0) {
    return Fail(
        errors::Wrap(errors::PathErrorFromErrno("stat", buf, errno), "installation directory"));
  }
  if (!S_ISDIR(st.st_mode)) return Fail(ErrNotADirectory);
  return std::string(buf);
}

namespace {
// "/Games/A/../B//" becomes "/games/b/". The closing slash makes prefixes end at a path component,
// so "/games/ab/" does not count as inside "/games/a/", while "/games/a/saves/" does.
std::string OverlapForm(const std::string& p) {
  std::string s = std::filesystem::path(p).lexically_normal().string();
  while (!s.empty() && s.back() == '/') s.pop_back();
  s += '/';
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}
}  // namespace

bool DirectoriesOverlap(const std::string& a, const std::string& b) {
  std::string x = OverlapForm(a), y = OverlapForm(b);
  return x.rfind(y, 0) == 0 || y.rfind(x, 0) == 0;
}

Result<InstanceSaveLeasePtr> InstanceSaves::ReserveLegacySaveFiles(const Context& ctx,
                                                                   std::uint64_t app_id,
                                                                   std::uint64_t user_id,
                                                                   const std::string& install_dir) {
  RETURN_IF_ERROR(WaitInstanceSaves(ctx, app_id));
  ASSIGN_OR_RETURN(InstanceSaveLeasePtr lease,
                   ReserveInstanceSave(ctx, app_id, user_id, install_dir, true));
  if (Error err = lease->Claim(ctx, lease->InstallDir())) {
    // The lease is already in the set, so leaving without this would block later launches for
    // good.
    lease->Release();
    return Fail(err);
  }
  lease->Prepared();
  return lease;
}

Error InstanceSaves::WaitInstanceSaves(const Context& ctx, std::uint64_t app_id) {
  for (;;) {
    InstanceSaveLeasePtr found;
    {
      std::lock_guard lock(mu_);
      for (const InstanceSaveLeasePtr& l : live_) {
        if (app_id == 0 || l->app_id_ == app_id) {
          // Copying the shared pointer keeps the lease and its signal alive after the lock is
          // dropped.
          found = l;
          break;
        }
      }
    }
    if (!found) return Error();
    if (!found->done_.Done().Wait(ctx)) return ctx.Err();
  }
}

Result<InstanceSaveLeasePtr> InstanceSaves::ReserveInstanceSave(const Context& ctx,
                                                                std::uint64_t app_id,
                                                                std::uint64_t user_id,
                                                                const std::string& install_dir,
                                                                bool sync) {
  ASSIGN_OR_RETURN(std::string dir, ResolveSaveDir(install_dir));
  for (;;) {
    if (ctx.Done()) return Fail(ctx.Err());
    std::optional<core::tasks::Signal> wait_for;
    {
      std::lock_guard lock(mu_);
      for (const InstanceSaveLeasePtr& l : live_) {
        if (l->app_id_ != app_id && !DirectoriesOverlap(l->install_dir_, dir)) continue;
        // An unprepared lease may not have finished claiming its directories, so no verdict is
        // possible yet and the scan waits for `ready_`.
        if (!l->ready_.Done().Fired()) {
          wait_for = l->ready_.Done();
          break;
        }
        // Prepared leases of another user or another app pass here; `Claim` then decides by
        // directory.
        if (l->app_id_ == app_id && l->user_id_ == user_id) {
          if (!l->exited_) return Fail(ErrFilesInUse);
          wait_for = l->done_.Done();
          break;
        }
      }
      if (!wait_for) {
        auto lease = InstanceSaveLeasePtr(new InstanceSaveLease());
        lease->owner_ = this;
        lease->app_id_ = app_id;
        lease->user_id_ = user_id;
        lease->install_dir_ = dir;
        lease->sync_ = sync;
        lease->end_operation_ = relocation::BeginPCWrite(app_id, false);
        // Inserted under the same lock as the scan, so two callers cannot both find the way free.
        // `Release` ends the write operation begun just above.
        live_.insert(lease);
        return lease;
      }
    }
    if (!wait_for->Wait(ctx)) return Fail(ctx.Err());
  }
}

std::size_t InstanceSaves::LiveLeases() const {
  std::lock_guard lock(mu_);
  return live_.size();
}

Error InstanceSaveLease::Claim(const Context& ctx, const std::string& dir) {
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    std::optional<core::tasks::Signal> wait_for;
    {
      std::lock_guard lock(owner_->mu_);
      for (const InstanceSaveLeasePtr& l : owner_->live_) {
        if (l.get() == this) continue;
        bool overlaps = std::any_of(l->dirs_.begin(), l->dirs_.end(), [&](const std::string& d) {
          return DirectoriesOverlap(d, dir);
        });
        if (!overlaps) continue;
        // Waiting is allowed only while this lease's own game has not exited. Two exited leases
        // that each claimed the other's directory would otherwise wait for each other forever.
        if (!l->exited_ || exited_) return ErrFilesInUse;
        wait_for = l->done_.Done();
        break;
      }
      if (!wait_for) {
        // Claiming the same directory again succeeds without a second entry.
        if (std::find(dirs_.begin(), dirs_.end(), dir) == dirs_.end()) dirs_.push_back(dir);
        return Error();
      }
    }
    if (!wait_for->Wait(ctx)) return ctx.Err();
  }
}

void InstanceSaveLease::Prepared() { ready_.Close(); }

void InstanceSaveLease::MarkExited() {
  std::lock_guard lock(owner_->mu_);
  exited_ = true;
}

void InstanceSaveLease::Release() {
  std::call_once(once_, [&] {
    if (end_operation_) end_operation_();
    InstanceSaveLeasePtr keep;  // the set's reference, dropped after the lock
    {
      std::lock_guard lock(owner_->mu_);
      for (auto it = owner_->live_.begin(); it != owner_->live_.end(); ++it) {
        if (it->get() == this) {
          keep = *it;
          owner_->live_.erase(it);
          break;
        }
      }
    }
    // Closed as well because a lease whose claim failed was never prepared, and others may be
    // waiting for that signal.
    ready_.Close();
    done_.Close();
  });
}

}  // namespace lumora::gamemgr::pcgamemgr
