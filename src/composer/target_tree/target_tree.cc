/*
 * Brings an installation directory into the shape a manifest describes, without writing file
 * contents. CleanUpOldFiles clears paths of the wrong type and entries no longer listed;
 * SetupFileStructure then makes directories, links and empty files and sets execute bits.
 * CleanUpByManifest removes the entries of a manifest, and CleanUpCache drops the cache
 * directories. TargetPathMatchesManifest is the shared judgement of whether what is on disk fits
 * an entry, and work below the installation directory goes through safefs.
 */
#include "composer/target_tree/target_tree.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <unordered_set>
#include <vector>

#include "composer/pb/manifest.pb.h"
#include "composer/safefs/safefs.h"
#include "core/logging/logging.h"
#include "core/pathx/pathx.h"

namespace lumora::composer::target_tree {
namespace {

// Made at each call, so that it logs at the global level of that moment.
logging::Logger Log() { return logging::Named("composer.target_tree"); }

bool IsDir(const pb::File& f) { return (f.flags() & pb::DIRECTORY) != 0; }
// DIRECTORY wins over SYMLINK: an entry with both flags is treated as a directory throughout.
bool IsLink(const pb::File& f) { return !IsDir(f) && (f.flags() & pb::SYMLINK) != 0; }
bool HasContent(const pb::File& f) { return !IsDir(f) && !IsLink(f) && f.total_size() > 0; }
bool IsEmptyFile(const pb::File& f) { return !IsDir(f) && !IsLink(f) && f.total_size() == 0; }
bool IsExec(const pb::File& f) { return (f.flags() & pb::EXECUTABLE) != 0; }

// Lowers byte by byte. The lambda takes unsigned char because std::tolower is undefined for
// negative values.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

Error NotRegular(const pb::File& entry, const struct stat& st) {
  return errors::Newf("空文件 {} 的目标路径不是普通文件: {}", entry.file_name(),
                      safefs::ModeString(st.st_mode));
}

// Whether the entry's path fits, link texts included.
Result<bool> Fits(const std::string& root, const pb::Manifest& m, const pb::File& entry,
                  const struct stat& st) {
  ASSIGN_OR_RETURN(bool fits, TargetPathMatchesManifest(m, entry, st));
  // The type check accepts any symbolic link, so the text is compared here. A link whose text
  // cannot be read counts as not fitting.
  if (fits && IsLink(entry)) {
    auto text = safefs::ReadLink(root, entry.file_name());
    fits = text && *text == entry.link_target();
  }
  return fits;
}

Error CreateEmpty(const std::string& root, const pb::File& entry) {
  // O_TRUNC empties a file that already holds bytes. The parents are not created here because
  // SetupEntry has made them before.
  auto fd = safefs::OpenFile(root, entry.file_name(), O_RDWR | O_CREAT | O_TRUNC, 0666, false);
  if (!fd) return errors::Wrapf(fd.error(), "创建空文件 {} 失败", entry.file_name());
  // The mode given to open applies only to a new file and is cut by the umask; fchmod also reaches
  // an existing file. Its failure is ignored.
  if (IsExec(entry)) (void)::fchmod(fd->get(), 0755);
  // Closed by hand so that a failure is reported instead of being lost in the destructor.
  if (Error err = fd->Close()) return errors::Wrapf(err, "关闭空文件 {} 失败", entry.file_name());
  return nullptr;
}

// Gives one entry its form on disk. Directories and files with content return early; only links
// and empty files need their parents made and the existing path inspected.
Error SetupEntry(const std::string& root, const pb::Manifest& m, const pb::File& entry) {
  RETURN_IF_ERROR(safefs::CheckName(entry.file_name()));
  const std::string& name = entry.file_name();
  if (IsDir(entry)) {
    if (Error err = safefs::MkdirAll(root, name)) {
      return errors::Wrapf(err, "创建目录 {} 失败", name);
    }
    return nullptr;
  }
  if (HasContent(entry)) {
    // The content is not written here, so an executable must already be in place: Chmod fails on a
    // missing file.
    if (IsExec(entry)) {
      if (Error err = safefs::Chmod(root, name, 0755)) {
        return errors::Wrapf(err, "failed to set the execute bit of {}", name);
      }
    }
    return nullptr;
  }
  if (Error err = safefs::MkdirParents(root, name)) {
    return errors::Wrapf(err, "创建文件 {} 的父目录失败", name);
  }
  auto st = safefs::Lstat(root, name);
  if (IsLink(entry)) {
    // Decided before the existing path is removed, so a refused link does not cost the file that
    // stands there.
    if (!safefs::LinkTargetStaysInside(name, entry.link_target())) {
      return errors::Newf("symlink {} points outside the installation directory: {:?}", name,
                          entry.link_target());
    }
    if (st) {
      if (S_ISLNK(st->st_mode)) {
        auto text = safefs::ReadLink(root, name);
        // A link that is already right is left alone, which makes a repeated setup harmless.
        if (text && *text == entry.link_target()) return nullptr;
      }
      // A directory is never cleared at this point. CleanUpOldFiles has to remove it first, or the
      // setup ends with this error.
      if (S_ISDIR(st->st_mode)) return errors::Newf("目标路径 {} 类型冲突未清理", name);
      if (Error err = safefs::Remove(root, name)) {
        return errors::Wrapf(err, "删除目标冲突文件 {} 失败", name);
      }
    } else if (errors::ErrnoOf(st.error()) != ENOENT) {
      return errors::Wrapf(st.error(), "检查目标路径 {} 失败", name);
    }
    if (Error err = safefs::Symlink(root, name, entry.link_target())) {
      return errors::Wrapf(err, "failed to create symlink {}", name);
    }
    return nullptr;
  }
  // An empty file.
  if (st) {
    ASSIGN_OR_RETURN(bool fits, TargetPathMatchesManifest(m, entry, *st));
    // Reached only for a directory that is not the known exception: a regular file fits, and other
    // types have already returned an error.
    if (!fits) return NotRegular(entry, *st);
    if (S_ISDIR(st->st_mode)) return nullptr;  // a known misclassified directory
    return CreateEmpty(root, entry);
  }
  if (errors::ErrnoOf(st.error()) == ENOENT) return CreateEmpty(root, entry);
  return errors::Wrapf(st.error(), "检查空文件 {} 失败", name);
}

}  // namespace

// ENOTDIR means that a parent on the way is a file or a link, so nothing can exist at the path
// itself, just as with ENOENT.
bool IsMissingOrPathTypeConflict(const Error& err) {
  const int e = errors::ErrnoOf(err);
  return e == ENOENT || e == ENOTDIR;
}

bool IsKnownMisclassifiedDirectory(const pb::Manifest& m, const pb::File& entry) {
  if (!IsEmptyFile(entry)) return false;
  if (m.app_id() != kMisclassifiedAppID) return false;
  std::string path = entry.file_name();
  std::replace(path.begin(), path.end(), '\\', '/');
  // The path is compared in a normal form, where "Dir\Sub" becomes "dir/sub". The constant must
  // therefore be lower case, cleaned and written with "/".
  return Lower(core::pathx::Clean(path)) == kMisclassifiedPath;
}

Result<struct stat> StatTargetManifestPath(const std::string& root, const pb::File& entry) {
  return safefs::Lstat(root, entry.file_name());
}

// Compares types only; sizes and link texts play no part. For an empty file, a link or special
// file on disk is an error rather than false, so callers stop instead of clearing it.
Result<bool> TargetPathMatchesManifest(const pb::Manifest& m, const pb::File& entry,
                                       const struct stat& st) {
  const bool is_dir = S_ISDIR(st.st_mode);
  if (IsEmptyFile(entry)) {
    if (is_dir) return IsKnownMisclassifiedDirectory(m, entry);
    if (!S_ISREG(st.st_mode)) return Fail(NotRegular(entry, st));
    return true;
  }
  if (IsLink(entry)) return S_ISLNK(st.st_mode);
  if (IsDir(entry)) return is_dir;
  return S_ISREG(st.st_mode);
}

// Works in passes: check names, collect conflicts, remove them, remove what only the source lists,
// then look at every target path again. Without a target it does nothing.
Error CleanUpOldFiles(const Dirs& dirs, const pb::Manifest* source, const pb::Manifest* target) {
  if (target == nullptr) return nullptr;
  const std::string& root = dirs.install_dir;
  // All names are checked before the first removal, so a manifest with one unsafe name changes
  // nothing on disk.
  for (const pb::File& e : target->files()) RETURN_IF_ERROR(safefs::CheckName(e.file_name()));

  std::unordered_set<std::string> target_names;
  std::vector<std::string> conflict_files;
  std::vector<std::string> conflict_dirs;
  // Conflicts are only collected in this loop; an error during the scan leaves the disk as it was.
  for (const pb::File& e : target->files()) {
    target_names.insert(e.file_name());
    auto st = StatTargetManifestPath(root, e);
    if (!st) {
      // Nothing stands at this path, so there is nothing to clear.
      if (IsMissingOrPathTypeConflict(st.error())) continue;
      return errors::Wrapf(st.error(), "检查目标路径 {} 失败", e.file_name());
    }
    ASSIGN_OR_RETURN(bool fits, Fits(root, *target, e, *st));
    if (fits) continue;
    (S_ISDIR(st->st_mode) ? conflict_dirs : conflict_files).push_back(e.file_name());
  }
  for (const std::string& f : conflict_files) {
    Error err = safefs::Remove(root, f);
    // A path that has vanished since the scan is as good as removed.
    if (err && !IsMissingOrPathTypeConflict(err)) {
      return errors::Wrapf(err, "删除目标冲突文件 {} 失败", safefs::Join(root, f));
    }
  }
  // A path below a directory is longer than the directory's own, so "a/b" (3) sorts before "a" (1)
  // and children go first.
  auto longest_first = [](const std::string& a, const std::string& b) {
    return a.size() > b.size();
  };
  std::stable_sort(conflict_dirs.begin(), conflict_dirs.end(), longest_first);
  for (const std::string& d : conflict_dirs) {
    if (Error err = safefs::RemoveAll(root, d)) {
      return errors::Wrapf(err, "删除目标冲突目录 {} 失败", safefs::Join(root, d));
    }
  }

  if (source != nullptr) {
    std::vector<std::string> old_dirs;
    for (const pb::File& e : source->files()) {
      if (target_names.count(e.file_name()) != 0) continue;
      // Unlike an unsafe target name, one in the installed manifest is logged and skipped, so it
      // does not block the update.
      if (!safefs::IsSafeName(e.file_name())) {
        Log().Warnf("skipping unsafe file name of the installed manifest: {:?}", e.file_name());
        continue;
      }
      if (IsDir(e)) {
        old_dirs.push_back(e.file_name());
      } else {
        (void)safefs::Remove(root, e.file_name());
      }
    }
    std::stable_sort(old_dirs.begin(), old_dirs.end(), longest_first);
    // The order matters here: rmdir on "a" fails while "a/b" exists. Directories that still hold
    // unlisted files stay, and failures are ignored.
    for (const std::string& d : old_dirs) (void)safefs::RemoveEmptyDir(root, d);
  }

  // Confirms the result, since failed removals of old entries were ignored. A missing path is
  // fine, but one that still does not fit ends the cleanup with an error.
  for (const pb::File& e : target->files()) {
    auto st = StatTargetManifestPath(root, e);
    if (!st) {
      if (IsMissingOrPathTypeConflict(st.error())) continue;
      return errors::Wrapf(st.error(), "检查目标路径 {} 失败", e.file_name());
    }
    ASSIGN_OR_RETURN(bool fits, Fits(root, *target, e, *st));
    if (!fits) return errors::Newf("目标路径 {} 类型冲突未清理", e.file_name());
  }
  return nullptr;
}

// Follows the target, or the source when there is no target. With a target the first failing entry
// ends the setup; with the source alone failures are logged, the remaining entries are still
// handled and the result is null.
Error SetupFileStructure(const Dirs& dirs, const pb::Manifest* source, const pb::Manifest* target) {
  const pb::Manifest* m = target != nullptr ? target : source;
  if (m == nullptr) return nullptr;
  for (const pb::File& e : m->files()) {
    Error err = SetupEntry(dirs.install_dir, *m, e);
    if (!err) continue;
    if (target != nullptr) return err;
    Log().Errorf("{}", err.message());
  }
  return nullptr;
}

// Removes files and links at once but gathers the directories, which can only go when empty.
// Failed removals are ignored, so whatever the manifest does not list survives together with its
// directory.
void CleanUpByManifest(const std::string& install_dir, const pb::Manifest& m) {
  std::vector<std::string> dirs;
  for (const pb::File& e : m.files()) {
    if (!safefs::IsSafeName(e.file_name())) {
      Log().Warnf("skipping unsafe file name of manifest {}: {:?}", m.id(), e.file_name());
      continue;
    }
    if (IsDir(e)) {
      dirs.push_back(e.file_name());
    } else {
      (void)safefs::Remove(install_dir, e.file_name());
    }
  }
  std::stable_sort(dirs.begin(), dirs.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& d : dirs) (void)safefs::RemoveEmptyDir(install_dir, d);
}

void CleanUpCache(const Dirs& dirs) {
  struct Item {
    const std::string& dir;
    const char* what;
  };
  for (const Item& item :
       {Item{dirs.staging_dir, "staging cache"}, Item{dirs.patch_cache_dir, "patch cache"},
        Item{dirs.predownload_dir, "pre download"}}) {
    // An empty path means that there is no such directory to remove.
    if (item.dir.empty()) continue;
    std::error_code ec;
    // With an error_code the call reports failure without throwing, and a missing directory is no
    // error. One failure is logged and the next directory is still tried.
    std::filesystem::remove_all(item.dir, ec);
    if (ec) Log().Warnf("failed to remove {} dir: {}", item.what, ec.message());
  }
}

}  // namespace lumora::composer::target_tree
