/*
 * Builds and removes game shortcuts, stores their icons on disk and opens game folders, reaching
 * the platform and the network through a replaceable table of functions. Operations work on a copy
 * of that table taken under a mutex, so no lock is held during a download or a platform call. For
 * a stored game, AddDesktopShortcut settles name and icon address, then AddDesktopShortcutWithMeta
 * looks up the old shortcut, obtains the icon, removes the old entry and creates the new one. The
 * create-only path runs similar steps without a game record. Downloaded icons end in
 * WriteIconFile, which renames a finished file into place.
 */
#include "gamemgr/pcgamemgr/shortcuts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>

#include "apis/model/pc_package.pb.h"
#include "core/logging/logging.h"
#include "core/procself/procself.h"
#include "core/scopex/scope_exit.h"
#include "gamemgr/pcgamemgr/internal/log.h"
#include "gamemgr/pcgamemgr/pcgamemgr.h"
#include "gamemgr/relocation/relocation.h"
#include "platform/execx/command.h"
#include "records/game_repo/store.h"
#include "records/game_shortcut/game_shortcut.h"

namespace lumora::gamemgr::pcgamemgr {

namespace {

namespace sc = platform::shortcut;

using internal::Log;

// Allocated once and not destroyed, so threads still running at process exit can lock it.
std::mutex& OpsMu() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}
// Callers must hold OpsMu while they use the returned reference.
ShortcutOps& OpsSlot() {
  static ShortcutOps* ops = new ShortcutOps(DefaultShortcutOps());
  return *ops;
}

// Creates each missing parent in turn: for "/a/b" the search starts past the leading slash, giving
// "/a" and then the whole "/a/b". An empty path creates nothing and succeeds.
Error MakeDirs(const std::string& dir) {
  std::string cur;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    cur = dir.substr(0, pos);
    if (cur.empty()) continue;
    // EEXIST is accepted even if the entry is a plain file; the next mkdir or the open of the icon
    // then reports the error.
    if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) {
      return errors::PathErrorFromErrno("mkdir", cur, errno);
    }
  }
  return Error();
}

}  // namespace

ShortcutOps DefaultShortcutOps() {
  ShortcutOps ops;
  ops.get = [](std::uint64_t id, const sc::GameType& t) { return sc::GetGameShortcut(id, t); };
  ops.create = [](const sc::GameShortcut& s) { return sc::CreateGameShortcut(s); };
  ops.remove = [](std::uint64_t id, const sc::GameType& t) {
    return sc::RemoveGameShortcut(id, t);
  };
  ops.remove_start_menu = [](std::uint64_t id, const sc::GameType& t) {
    return sc::RemoveStartMenuShortcut(id, t);
  };
  ops.download_icon = [](const Context& ctx, const std::string& url) {
    return records::game_shortcut::DownloadIcon(ctx, url);
  };
  ops.executable = [] { return core::procself::Executable(); };
  // The data directories are asked for at call time, not when the table is built, so a later
  // change of them is picked up.
  ops.app_data_dir = [] { return records::game_repo::CurrentDataDirs().data_root; };
  ops.support_dir_name = [] { return records::game_repo::CurrentDataDirs().support_name; };
  ops.open_path = [](const std::string& p) { return platform::execx::ShellOpenPath(p); };
  return ops;
}

ShortcutOps CurrentShortcutOps() {
  std::lock_guard lock(OpsMu());
  return OpsSlot();
}

void SetShortcutOpsForTesting(ShortcutOps ops) {
  ShortcutOps d = DefaultShortcutOps();
  // Gaps are filled from the defaults, not from the table now installed: setting only get and
  // afterwards only create puts get back to its default.
  auto pick = [](auto& mine, auto& fallback) {
    if (!mine) mine = fallback;
  };
  pick(ops.get, d.get);
  pick(ops.create, d.create);
  pick(ops.remove, d.remove);
  pick(ops.remove_start_menu, d.remove_start_menu);
  pick(ops.download_icon, d.download_icon);
  pick(ops.executable, d.executable);
  pick(ops.app_data_dir, d.app_data_dir);
  pick(ops.support_dir_name, d.support_dir_name);
  pick(ops.open_path, d.open_path);
  std::lock_guard lock(OpsMu());
  OpsSlot() = std::move(ops);
}

Error RemovePCShortcut(std::uint64_t app_id) { return CurrentShortcutOps().remove(app_id, "pc"); }

Error RemovePCStartMenuShortcut(std::uint64_t app_id) {
  return CurrentShortcutOps().remove_start_menu(app_id, "pc");
}

// The bytes go to a temporary file beside the target, which replaces it only once complete. A
// failure before the rename leaves an existing icon as it was.
Result<std::string> WriteIconFile(const std::string& dir, const std::string& file,
                                  const std::string& bytes) {
  RETURN_IF_ERROR(MakeDirs(dir));
  const std::string path = dir + "/" + file;
  const std::string tmp = path + ".tmp";
  // O_TRUNC clears what an interrupted write left behind, and O_NOFOLLOW refuses a symbolic link
  // under the temporary name. The umask may narrow the mode given here, which is why fchmod sets
  // it again.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(errors::PathErrorFromErrno("open", tmp, errno));
  std::size_t off = 0;
  // write may take only part of the data: if 600 of 1000 bytes go out, the next round sends the
  // remaining 400 from offset 600. Empty input skips the loop and gives an empty file.
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved first because close and unlink may overwrite it.
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return Fail(errors::PathErrorFromErrno("write", tmp, e));
    }
    off += static_cast<std::size_t>(n);
  }
  ::fchmod(fd, 0644);
  // Some file systems report a failed write only on close, so it is checked before the file may
  // replace the old icon.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Fail(errors::PathErrorFromErrno("close", tmp, e));
  }
  // Both names lie in one directory, so the rename stays on one file system and readers see either
  // the old icon or the new one.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Fail(errors::PathErrorFromErrno("rename", path, e));
  }
  return path;
}

std::string CreateOnlyShortcutIconDir(std::uint64_t app_id) {
  const ShortcutOps ops = CurrentShortcutOps();
  return ops.app_data_dir() + "/" + ops.support_dir_name() + "/shortcut/" + std::to_string(app_id);
}

Result<std::string> DownloadCreateOnlyIcon(const Context& ctx, std::uint64_t app_id,
                                           const std::string& game_type,
                                           const std::string& icon_url) {
  ASSIGN_OR_RETURN(std::string bytes, CurrentShortcutOps().download_icon(ctx, icon_url));
  // The type names the file, so "pc" becomes "pc.ico" and several types of one app keep separate
  // icons.
  return WriteIconFile(CreateOnlyShortcutIconDir(app_id), game_type + ".ico", bytes);
}

Error AddDesktopShortcutCreateOnly(const Context& ctx, std::uint64_t app_id,
                                   const std::string& game_type, const std::string& name,
                                   const std::string& icon_url, bool update_only,
                                   bool auto_download, bool mini_mode, bool review_mode) {
  const ShortcutOps ops = CurrentShortcutOps();
  if (update_only) {
    Result<sc::GameShortcut> got = ops.get(app_id, game_type);
    // An update of a shortcut that is not there has nothing to do and succeeds, even with an empty
    // name, since the name is checked later.
    if (!got) return errors::Is(got.error(), sc::ErrNotFound) ? Error() : got.error();
  }
  if (name.empty()) return errors::Newf("empty shortcut name (app_id={})", app_id);
  std::string icon;
  // The icon is obtained before the old shortcut is removed, so a failed download leaves that
  // shortcut in place.
  if (!icon_url.empty()) {
    ASSIGN_OR_RETURN(icon, DownloadCreateOnlyIcon(ctx, app_id, game_type, icon_url));
  } else {
    ASSIGN_OR_RETURN(icon, ops.executable());
  }
  // Removal is best effort: a failure is logged, and the answer of create decides the outcome.
  if (Error err = ops.remove(app_id, game_type)) {
    Log().WithError(err).Warnw("remove game shortcut failed", "app_id", app_id, "game_type",
                               game_type);
  }
  sc::GameShortcut s;
  s.name = name;
  s.icon_file = icon;
  s.app_id = app_id;
  s.game_type = game_type;
  s.auto_download = auto_download;
  s.mini_mode = mini_mode;
  s.review_mode = review_mode;
  return ops.create(s);
}

Result<std::string> Manager::DownloadPCIcon(const Context& ctx, const PCGamePtr& pc,
                                            const std::string& icon_url) {
  ASSIGN_OR_RETURN(std::string bytes, CurrentShortcutOps().download_icon(ctx, icon_url));
  // The name is fixed, so a new download replaces the game's previous icon.
  return WriteIconFile(pc->SupportDir(), "icon.ico", bytes);
}

Error Manager::AddDesktopShortcut(const Context& ctx, std::uint64_t app_id, bool update_only,
                                  const std::string& name, const std::string& icon_url) {
  // Begun before the game is loaded and ended by the scope guard on each return, so the icon
  // written into the support directory falls within it.
  std::function<void()> end_write = relocation::BeginPCWrite(app_id, false);
  core::scopex::ScopeExit end{[&end_write] { end_write(); }};
  ASSIGN_OR_RETURN(PCGamePtr pc, store_.GetPC(app_id));
  std::string use_name = name;
  std::string use_icon = icon_url;
  // A local game needs no package lookup. Its icon address may stay empty, and
  // AddDesktopShortcutWithMeta then picks an executable.
  if (pc->IsLocal()) {
    // The package is fetched only if name or icon is missing; a request with both makes no such
    // call.
    if (use_name.empty()) use_name = pc->Name();
  } else if (name.empty() || icon_url.empty()) {
    const std::uint64_t package_id = pc->PackageId();
    Result<std::optional<apis::model::PcPackageV2>> detail = ops_.package_detail(ctx, package_id);
    if (!detail) {
      return errors::Wrapf(detail.error(),
                           "get pc_package detail failed (app_id={}, package_id={})", app_id,
                           package_id);
    }
    if (!detail->has_value() || !(*detail)->has_install_param()) {
      return errors::Newf("pc_package.install_param is nil (app_id={}, package_id={})", app_id,
                          package_id);
    }
    const auto& ip = (*detail)->install_param();
    // The name falls back from request to package title to stored name: with the first two empty
    // and "Foo" stored, the shortcut is called "Foo". An icon address from the request is kept.
    if (use_name.empty()) use_name = ip.app_title();
    if (use_name.empty()) use_name = pc->Name();
    if (use_name.empty()) {
      return errors::Newf("empty shortcut name (app_id={}, package_id={})", app_id, package_id);
    }
    if (use_icon.empty()) use_icon = ip.icon_url();
  }
  return AddDesktopShortcutWithMeta(ctx, pc, use_name, use_icon, update_only);
}

Error Manager::AddDesktopShortcutWithMeta(const Context& ctx, const PCGamePtr& pc,
                                          const std::string& name, const std::string& icon_url,
                                          bool update_only) {
  const ShortcutOps ops = CurrentShortcutOps();
  const std::uint64_t app_id = pc->AppID();
  Result<sc::GameShortcut> existing = ops.get(app_id, "pc");
  // Without update_only a failed lookup, whatever its cause, is treated as no existing shortcut.
  if (update_only && !existing) {
    return errors::Is(existing.error(), sc::ErrNotFound) ? Error() : existing.error();
  }
  // The shortcut is rebuilt from scratch, so the review flag has to be carried over here or it
  // would be lost. A review shortcut also keeps its old name, and the name passed in is ignored.
  const bool review = existing ? existing->review_mode : false;
  const std::string use_name = review ? existing->name : name;
  if (use_name.empty()) return errors::Newf("empty shortcut name (app_id={})", app_id);
  std::string icon;
  if (!icon_url.empty()) {
    ASSIGN_OR_RETURN(icon, DownloadPCIcon(ctx, pc, icon_url));
  } else if (pc->IsLocal() && !pc->LocalExecutablePath().empty()) {
    // The local game's own executable serves as the icon; without one, this program's executable
    // is used.
    icon = pc->LocalExecutablePath();
  } else {
    ASSIGN_OR_RETURN(icon, ops.executable());
  }
  (void)ops.remove(app_id, "pc");
  sc::GameShortcut s;
  s.name = use_name;
  s.icon_file = icon;
  s.app_id = app_id;
  s.game_type = "pc";
  s.review_mode = review;
  return ops.create(s);
}

Error Manager::AddStartMenuShortcutWithMeta(const Context& ctx, const PCGamePtr& pc,
                                            const std::string& name, const std::string& icon_url,
                                            bool update_only) {
  const std::uint64_t app_id = pc->AppID();
  // An update is refused before anything is touched, whereas the other path still stores a given
  // icon and attempts the removal before it returns the same error.
  if (update_only) return errors::New("not supported on this platform");
  if (name.empty()) return errors::Newf("empty shortcut name (app_id={})", app_id);
  if (!icon_url.empty()) {
    Result<std::string> icon = DownloadPCIcon(ctx, pc, icon_url);
    // A failed download is reported in place of the "not supported" answer.
    if (!icon) return icon.error();
  }
  (void)CurrentShortcutOps().remove_start_menu(app_id, "pc");
  return errors::New("not supported on this platform");
}

Error OpenExistingFolder(const std::string& dir) {
  if (dir.empty()) return ErrEmptyInstallDir;
  // A relative path could read as an option of the opener.
  if (dir[0] != '/') return errors::Wrap(ErrNotAbsolute, dir);
  struct stat st {};
  // ENOTDIR means that a parent in the path is a file, so the target cannot exist. A denied query
  // (EACCES) says nothing about existence and goes on to the opener. stat follows links, so a
  // dangling link counts as missing.
  if (::stat(dir.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
    return errors::Wrap(errors::PathErrorFromErrno("stat", dir, errno),
                        "open folder target missing");
  }
  // It exists, or the query failed for another reason: it is opened.
  return CurrentShortcutOps().open_path(dir);
}

}  // namespace lumora::gamemgr::pcgamemgr
