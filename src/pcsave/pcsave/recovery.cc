/*
 * Finishes a save task that was interrupted, and answers the game manager's questions about such
 * tasks. RecoverTask loads the pending baseline, checks the file task against it, applies deletes
 * and writes, promotes the baseline and cleans up last. That order lets a run that stopped halfway
 * be repeated: the pending record stays until the files are done, and steps already carried out
 * count as success. Failures come back either as a RecoveryError, whose flag says whether
 * launching is blocked, or as a result that carries the cause. The Service methods walk the
 * per-account directories of one game.
 */
#include "pcsave/pcsave/recovery.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <map>
#include <set>
#include <utility>

#include "core/digest/digest.h"
#include "core/pathx/pathx.h"
#include "core/textx/textx.h"
#include "pcsave/pcsave/log.h"
#include "pcsave/pcsave/paths.h"
#include "pcsave/pcsave/transfer.h"

namespace lumora::pcsave {
namespace {

constexpr std::size_t kRecoveryBlock = 64 * 1024;

Error Recovery(const RecoveryStage& stage, bool block, Error cause) {
  return Error(std::make_shared<RecoveryError>(stage, block, std::move(cause)));
}

std::string RecoveryLower(std::string_view s) { return LowerPath(s); }

// lstat: 1 exists (mode set), 0 missing, an error otherwise.
Result<bool> Look(const std::string& path, mode_t* mode) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    *mode = st.st_mode;
    return true;
  }
  // ENOTDIR means that a parent is not a directory, so nothing can exist at this path and it
  // counts as missing.
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return tl::unexpected(errors::PathErrorFromErrno("lstat", path, errno));
}

// Copies the snapshot of `record` into `out`, at most Size + 1 bytes, and
// checks what was copied.
Error CopySnapshot(const Context& ctx, const std::string& snapshot, const FileRecord& record,
                   int out) {
  // O_NOFOLLOW makes the open fail if the snapshot's last component is a symbolic link.
  int in = ::open(snapshot.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return errors::PathErrorFromErrno("open", snapshot, errno);
  core::digest::Sha256Hasher hasher;
  std::vector<char> buf(kRecoveryBlock);
  std::uint64_t total = 0;
  // One byte more than recorded is enough to notice a snapshot that has grown: for a size of 100,
  // a longer file stops at 101 and fails the size test. The cast comes first so that the addition
  // is done in 64 bits.
  const std::uint64_t limit = std::uint64_t(record.Size) + 1;
  Error err;
  while (total < limit) {
    if (ctx.Done()) {
      err = ctx.Err();
      break;
    }
    std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(kRecoveryBlock, limit - total));
    ssize_t got = ::read(in, buf.data(), want);
    if (got < 0) {
      if (errno == EINTR) continue;
      err = errors::PathErrorFromErrno("read", snapshot, errno);
      break;
    }
    if (got == 0) break;
    std::string_view block(buf.data(), static_cast<std::size_t>(got));
    hasher.Update(block);
    // write may take only part of the block, so the loop goes on from the offset reached.
    for (std::size_t off = 0; off < block.size();) {
      ssize_t put = ::write(out, block.data() + off, block.size() - off);
      if (put < 0) {
        if (errno == EINTR) continue;
        err = errors::FromErrno(errno);
        break;
      }
      off += static_cast<std::size_t>(put);
    }
    // The break above leaves only the write loop; this one ends the copying.
    if (err) break;
    total += static_cast<std::uint64_t>(got);
  }
  ::close(in);
  if (err) return err;
  // The hash covers the same bytes that were written to out, so a snapshot altered since
  // PreflightTask is caught here.
  if (total != record.Size || hasher.FinalHex() != record.Hash) {
    return InvalidRecord(errors::New("snapshot changed during apply"));
  }
  return nullptr;
}

// The nearest ancestor of `lower` (lower-cased) that is a write path.
const std::string* WriteAncestor(const std::string& lower,
                                 const std::map<std::string, std::string>& writes) {
  // Tries proper ancestors only, nearest first: for "a/b/c" it looks up "a/b" and then "a". The
  // pointer returned refers to a key in `writes` and lives as long as that entry.
  for (std::size_t cut = lower.rfind('/'); cut != std::string::npos && cut > 0;
       cut = lower.rfind('/', cut - 1)) {
    auto it = writes.find(lower.substr(0, cut));
    if (it != writes.end()) return &it->first;
  }
  return nullptr;
}

// Carries out a delete whose path lies above or below a write path, where a file turns into a
// directory or the reverse. After an interrupted run the written side may already be in place, and
// then there is nothing left to delete.
Error DeleteConverted(const std::string& dir, const std::string& del,
                      const std::map<std::string, std::string>& writes) {
  const std::string lower = RecoveryLower(del);
  if (const std::string* anc = WriteAncestor(lower, writes)) {
    auto abs = ResolvePath(dir, writes.at(*anc));
    // If the write path cannot be resolved, the delete path is tried on its own, and its own error
    // is the one reported.
    if (abs) {
      mode_t mode = 0;
      auto exists = Look(*abs, &mode);
      if (!exists) return exists.error();
      if (*exists && S_ISREG(mode)) return nullptr;  // already replaced by the written file
    }
  }
  auto abs = ResolvePath(dir, del);
  if (!abs) return abs.error();
  mode_t mode = 0;
  auto exists = Look(*abs, &mode);
  if (!exists) return exists.error();
  if (*exists && S_ISDIR(mode)) return nullptr;  // already a directory of written files
  return RemoveFile(*abs);
}

// Lists a directory before its children, so walking the list backwards meets the children first,
// as rmdir needs. A single entry that is not a directory, links included, ends it with an error.
Error CollectTree(const std::string& dir, std::vector<std::string>* dirs) {
  dirs->push_back(dir);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return errors::PathErrorFromErrno("open", dir, errno);
  // The names are gathered and the handle closed before descending, so open handles don't pile up
  // with the depth.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string child = dir + "/" + name;
    mode_t mode = 0;
    auto exists = Look(child, &mode);
    if (!exists) return exists.error();
    // The entry has vanished since the listing.
    if (!*exists) continue;
    if (!S_ISDIR(mode)) return errors::New("save directory contains files outside the task");
    RETURN_IF_ERROR(CollectTree(child, dirs));
  }
  return nullptr;
}

}  // namespace

RecoveryError::RecoveryError(RecoveryStage stage, bool block_launch, Error cause)
    : ErrorInfo(stage.str() + ": " + cause.message(), {cause}),
      stage_(std::move(stage)),
      block_launch_(block_launch) {}

// A missing file is a success, which lets a repeated run pass over deletes already done. Links and
// directories are refused, since Look doesn't follow links.
Error RemoveFile(const std::string& abs) {
  mode_t mode = 0;
  auto exists = Look(abs, &mode);
  if (!exists) return exists.error();
  if (!*exists) return nullptr;
  if (!S_ISREG(mode)) return errors::New("delete target is not a regular file");
  if (::unlink(abs.c_str()) != 0 && errno != ENOENT) {
    return errors::PathErrorFromErrno("remove", abs, errno);
  }
  return nullptr;
}

Error RemoveEmptyTree(const std::string& abs) {
  mode_t mode = 0;
  auto exists = Look(abs, &mode);
  if (!exists) return exists.error();
  // Something other than a directory is left alone. In a repeated run this is the file that an
  // earlier run has already written.
  if (!*exists || !S_ISDIR(mode)) return nullptr;
  std::vector<std::string> dirs;
  // The whole tree is examined before the first rmdir, so a stray file found here stops the call
  // with nothing removed.
  RETURN_IF_ERROR(CollectTree(abs, &dirs));
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
    if (::rmdir(it->c_str()) != 0 && errno != ENOENT) {
      // An entry that turned up after the tree was collected ends here, with the same text as one
      // found earlier.
      if (errno == ENOTEMPTY || errno == EEXIST) {
        return errors::New("save directory contains files outside the task");
      }
      return errors::PathErrorFromErrno("remove", *it, errno);
    }
  }
  return nullptr;
}

Error CheckTaskDir(const std::string& install_dir, const Cfg& cfg, const FileTask& task) {
  ASSIGN_OR_RETURN(const std::string resolved, ResolveDir(install_dir, cfg));
  // Both sides are cleaned and case folded, so a different spelling of the same directory still
  // matches.
  if (RecoveryLower(core::pathx::Clean(resolved)) !=
      RecoveryLower(core::pathx::Clean(task.ActualDir))) {
    return InvalidRecord(errors::New("task directory no longer matches the installation"));
  }
  return nullptr;
}

// Checks the task against the target metadata without touching the save directory, so a bad record
// is found before any file changes. Deleted paths must be absent from the target, written paths
// present, and the snapshots they need intact.
Error PreflightTask(const Context& ctx, const Store& store, const FileTask& task,
                    const Baseline& pending) {
  if (task.TaskID != pending.TaskID) return InvalidRecord(errors::New("task ID mismatch"));
  std::map<std::string, const FileRecord*> index;
  // The index points into pending.Metadata and must not outlive it.
  for (const FileRecord& r : pending.Metadata) index[RecoveryLower(r.Path)] = &r;
  for (const std::string& d : task.DeletePaths) {
    if (index.count(RecoveryLower(d))) {
      return InvalidRecord(errors::New("delete references target metadata"));
    }
  }
  std::map<std::string, std::uint32_t> sizes;
  for (const std::string& w : task.WritePaths) {
    auto it = index.find(RecoveryLower(w));
    if (it == index.end()) return InvalidRecord(errors::New("write missing from target metadata"));
    const FileRecord& r = *it->second;
    // Files with equal content share a snapshot, which is verified once. Two records with the same
    // hash but sizes 10 and 12 contradict each other and are refused.
    auto [seen, fresh] = sizes.emplace(r.Hash, r.Size);
    if (!fresh) {
      if (seen->second != r.Size) return InvalidRecord(errors::New("inconsistent snapshot size"));
      continue;
    }
    ASSIGN_OR_RETURN(std::string snapshot, store.FilePath(r.Hash));
    RETURN_IF_ERROR(VerifySnapshot(ctx, snapshot, r));
  }
  return nullptr;
}

// Works in three passes: deletes that stand in the way of a write, then the writes, then the other
// deletes. Each path is resolved just before its use, as earlier steps may have changed the tree.
Error ApplyTask(const Context& ctx, const Store& store, const std::string& dir,
                const FileTask& task,
                const std::function<Error(const std::string&)>& after_operation,
                const Baseline& target) {
  std::map<std::string, const FileRecord*> records;
  for (const FileRecord& r : target.Metadata) records[RecoveryLower(r.Path)] = &r;
  std::map<std::string, std::string> writes;
  for (const std::string& w : task.WritePaths) writes.emplace(RecoveryLower(w), w);

  std::vector<std::string> converted, plain;
  std::set<std::string> clear;  // lower-cased write paths whose old tree goes first
  for (const std::string& d : task.DeletePaths) {
    const std::string lower = RecoveryLower(d);
    // Writing "a" while deleting "a/b" turns a directory into a file: "a" is noted so that its
    // emptied tree goes before the write.
    if (const std::string* anc = WriteAncestor(lower, writes)) {
      clear.insert(*anc);
      converted.push_back(d);
      continue;
    }
    // The opposite case: deleting "a" while writing "a/b". The slash keeps "a" from counting as a
    // parent of "ab/c".
    const std::string prefix = lower + "/";
    bool above = std::any_of(writes.begin(), writes.end(),
                             [&](const auto& w) { return w.first.starts_with(prefix); });
    (above ? converted : plain).push_back(d);
  }
  auto after = [&](const std::string& rel) -> Error {
    return after_operation ? after_operation(rel) : nullptr;
  };

  // These come first, because a file named "a" would block the write of "a/b".
  for (const std::string& d : converted) {
    if (ctx.Done()) return ctx.Err();
    RETURN_IF_ERROR(DeleteConverted(dir, d, writes));
    RETURN_IF_ERROR(after(d));
  }
  for (const std::string& w : task.WritePaths) {
    if (ctx.Done()) return ctx.Err();
    ASSIGN_OR_RETURN(std::string abs, ResolvePath(dir, w));
    // The converted deletes have removed the files, so only empty directories should remain;
    // anything else makes RemoveEmptyTree fail and the write is not attempted.
    if (clear.count(RecoveryLower(w))) RETURN_IF_ERROR(RemoveEmptyTree(abs));
    auto rec = records.find(RecoveryLower(w));
    if (rec == records.end())
      return InvalidRecord(errors::New("write missing from target metadata"));
    ASSIGN_OR_RETURN(std::string snapshot, store.FilePath(rec->second->Hash));
    RETURN_IF_ERROR(
        AtomicWrite(abs, [&](int out) { return CopySnapshot(ctx, snapshot, *rec->second, out); }));
    RETURN_IF_ERROR(after(w));
  }
  // None of these blocks a write, so they wait until the writes are done; a failure before that
  // leaves the old files in place.
  for (const std::string& d : plain) {
    if (ctx.Done()) return ctx.Err();
    ASSIGN_OR_RETURN(std::string abs, ResolvePath(dir, d));
    RETURN_IF_ERROR(RemoveFile(abs));
    RETURN_IF_ERROR(after(d));
  }
  return nullptr;
}

Result<RecoveryResult> RecoverTask(const Context& ctx, const Store& store,
                                   const std::string& install_dir, const RecoveryHooks& hooks) {
  const logging::Logger log = LoggerFrom(ctx);
  auto blocked = [](const RecoveryStage& stage, bool block, Error cause) {
    return tl::unexpected(Recovery(stage, block, std::move(cause)));
  };
  if (ctx.Done()) return blocked(kRecoveryReadPending, true, ctx.Err());
  auto exists = store.PendingExists();
  if (!exists) return blocked(kRecoveryCheckPending, true, exists.error());
  // The caller's hook replaces the store's own cleanup. The fallback captures the store by
  // reference and is used only within this call.
  const std::function<Error()> cleanup =
      hooks.cleanup ? hooks.cleanup
                    : std::function<Error()>([&store] { return store.CleanupTask(); });
  if (!*exists) {
    // No task is pending here, so a failed cleanup of leftovers is reported without blocking the
    // launch.
    if (Error err = cleanup(); err) return blocked(kRecoveryCleanupOrphan, false, err);
    return RecoveryResult{kRecoveryNone, nullptr};
  }

  auto pending = store.LoadPending();
  if (!pending) return blocked(kRecoveryReadPending, true, pending.error());
  log.Infow("recovery pending loaded", "task_id", pending->TaskID, "revision", pending->Revision,
            "has_file_operations", pending->HasFileOperations, "files",
            static_cast<std::uint64_t>(pending->Metadata.size()), "digest",
            ManifestDigest(pending->Metadata));

  if (pending->HasFileOperations) {
    auto task = store.LoadFileTask();
    Error err = task ? Error() : task.error();
    // Each step runs only while err is empty, so *task is not read after a failed load. An empty
    // install_dir skips the comparison, and the directory recorded in the task is used as it
    // stands.
    if (!err && !install_dir.empty()) err = CheckTaskDir(install_dir, pending->Cfg, *task);
    if (!err) err = PreflightTask(ctx, store, *task, *pending);
    if (err) {
      // An invalid or missing record is returned as a result for the user to decide, with the save
      // files untouched. Other errors, a cancelled context among them, become a blocking
      // RecoveryError.
      if (errors::Is(err, ErrInvalidRecord) || IsNotFound(err)) {
        return RecoveryResult{kRecoveryNeedsUser, err};
      }
      return blocked(kRecoveryReadTask, true, err);
    }
    log.Infow("recovery applying files", "task_id", task->TaskID, "write_files",
              static_cast<std::uint64_t>(task->WritePaths.size()), "delete_files",
              static_cast<std::uint64_t>(task->DeletePaths.size()));
    // From here on files may be half replaced, so a failure blocks the launch. The baseline has
    // not been promoted yet, and the next call can apply the task again.
    if (Error aerr = ApplyTask(ctx, store, task->ActualDir, *task, hooks.after_operation, *pending);
        aerr) {
      return blocked(kRecoveryApply, true, aerr);
    }
  }

  if (ctx.Done()) return blocked(kRecoveryPromote, pending->HasFileOperations, ctx.Err());
  log.Infow("recovery promoting baseline", "revision", pending->Revision);
  // Promotion must follow the file work, or the baseline would describe files that were never
  // written. A failure blocks the launch only if the task had file operations.
  if (Error err = store.PromotePending(); err) {
    return blocked(kRecoveryPromote, pending->HasFileOperations, err);
  }
  log.Infow("recovery cleaning task");
  // The files and the baseline are already in place, so a failed cleanup is returned as a result
  // rather than as an error.
  if (Error err = cleanup(); err) return RecoveryResult{kRecoveryCleanupFailed, err};
  return RecoveryResult{kRecoveryCompleted, nullptr};
}

// ---------------------------------------------------------------- the game manager's operations

namespace {

Error InvalidIdentity() { return errors::New("invalid game identity"); }

Result<bool> HasPendingIn(const std::string& dir) {
  ASSIGN_OR_RETURN(Store store, Store::New(dir));
  ASSIGN_OR_RETURN(bool exists, store.PendingExists());
  if (!exists) return false;
  auto pending = store.LoadPending();
  if (!pending) {
    // A record that cannot be understood counts as pending, since it may stand for unfinished file
    // work. Other load errors are passed on.
    if (errors::Is(pending.error(), ErrInvalidRecord)) return true;
    return tl::unexpected(pending.error());
  }
  return pending->HasFileOperations;
}

}  // namespace

// Builds one path per account directory, in the form <data>/<user>/<app>. The last part is not
// required to exist, so callers must cope with missing directories.
Result<std::vector<std::string>> Service::GameDataPaths(std::uint64_t app_id) const {
  if (app_id == 0) return tl::unexpected(InvalidIdentity());
  ASSIGN_OR_RETURN(Store root, Store::New(data_dir_));
  std::vector<std::string> out;
  DIR* d = ::opendir(root.dir().c_str());
  if (d == nullptr) {
    // Without a data directory there are no accounts, which gives an empty list and no error.
    if (errno == ENOENT) return out;
    return tl::unexpected(errors::PathErrorFromErrno("open", root.dir(), errno));
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::uint64_t user = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), user);
    // The whole name must be a non-zero number that fits 64 bits: "42x", "0" and the dot entries
    // are skipped.
    if (ec != std::errc() || end != name.data() + name.size() || user == 0) continue;
    ASSIGN_OR_RETURN(std::string dir, ResolvePath(root.dir(), name + "/" + std::to_string(app_id)));
    out.push_back(std::move(dir));
  }
  return out;
}

// One account with unfinished file work is enough to refuse the move, and the search stops there.
Error Service::CheckMoveAllowed(std::uint64_t app_id) const {
  ASSIGN_OR_RETURN(std::vector<std::string> dirs, GameDataPaths(app_id));
  for (const std::string& dir : dirs) {
    ASSIGN_OR_RETURN(bool pending, HasPendingIn(dir));
    if (pending) {
      PackageLogger().Infow("move blocked by unfinished file task", "app_id", app_id);
      return ErrPendingMove;
    }
  }
  return nullptr;
}

Result<bool> Service::HasPendingFileTask(std::uint64_t user_id, std::uint64_t app_id) const {
  if (user_id == 0 || app_id == 0) return tl::unexpected(InvalidIdentity());
  ASSIGN_OR_RETURN(Store store, StoreFor(user_id, app_id));
  return HasPendingIn(store.dir());
}

// Stops at the first failure; the accounts handled before it have already lost their baselines.
Error Service::ForgetBaselines(std::uint64_t app_id) const {
  ASSIGN_OR_RETURN(std::vector<std::string> dirs, GameDataPaths(app_id));
  for (const std::string& dir : dirs) {
    ASSIGN_OR_RETURN(Store store, Store::New(dir));
    RETURN_IF_ERROR(store.ForgetBaseline());
  }
  PackageLogger().Infow("baselines forgotten for missing installation", "app_id", app_id,
                        "accounts", static_cast<std::uint64_t>(dirs.size()));
  return nullptr;
}

Error Service::RemoveGameData(std::uint64_t app_id) {
  ASSIGN_OR_RETURN(std::vector<std::string> dirs, GameDataPaths(app_id));
  for (const std::string& dir : dirs) {
    std::error_code ec;
    // A missing directory is no error for remove_all, which matters because GameDataPaths may name
    // ones that don't exist.
    std::filesystem::remove_all(dir, ec);
    if (ec) return errors::PathErrorFromErrno("remove", dir, ec.value());
  }
  PackageLogger().Infow("game save records removed", "app_id", app_id, "accounts",
                        static_cast<std::uint64_t>(dirs.size()));
  // The lock is taken only after the disk work, and the entries in memory go only once every
  // directory has been removed. A failure above leaves them as they were.
  std::lock_guard lock(mu_);
  std::erase_if(statuses_, [&](const auto& kv) { return kv.first.second == app_id; });
  std::erase_if(pending_events_, [&](const PairKey& k) { return k.second == app_id; });
  return nullptr;
}

}  // namespace lumora::pcsave
