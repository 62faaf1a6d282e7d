// Shortcuts of games and the opening of their folders.
//
// A shortcut gathers its name and icon (from the request, the server's
// shortcut metadata or the game's package), downloads the icon into the
// game's data and hands the shortcut to platform/shortcut, which on this
// platform answers every operation with "not supported on this platform":
// an update-only request ends at the lookup of the existing shortcut, any
// other after its icon (when one was given) has been stored. Start-menu
// shortcuts are refused here outright.
//
// Icon files: a PC game's "icon.ico" in its support directory; a create-only
// shortcut's "<data root>/<support dir name>/shortcut/<app id>/<type>.ico".
// Directories are made with mode 0755, files written with mode 0644 and
// replaced when present.
//
// `OpenExistingFolder` opens an absolute path with the system's opener unless
// it does not exist ("open folder target missing: <cause>"); a path whose
// query fails for another reason is opened too. A relative path is refused
// (it could read as an option of the opener).
//
// The operations called out to are replaceable (`SetShortcutOpsForTesting`,
// before use). Threads: any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/context/context.h"
#include "core/errors/error.h"
#include "platform/shortcut/shortcut.h"

namespace lumora::gamemgr::pcgamemgr {

struct ShortcutOps {
  std::function<Result<platform::shortcut::GameShortcut>(std::uint64_t,
                                                         const platform::shortcut::GameType&)>
      get;
  std::function<Error(const platform::shortcut::GameShortcut&)> create;
  std::function<Error(std::uint64_t, const platform::shortcut::GameType&)> remove;
  std::function<Error(std::uint64_t, const platform::shortcut::GameType&)> remove_start_menu;
  std::function<Result<std::string>(const Context&, const std::string& url)> download_icon;
  std::function<Result<std::string>()> executable;
  std::function<std::string()> app_data_dir;
  std::function<std::string()> support_dir_name;
  std::function<Error(const std::string& path)> open_path;
};

ShortcutOps DefaultShortcutOps();
ShortcutOps CurrentShortcutOps();
// Replaces the operations (null fields keep their defaults); the empty call
// restores the defaults.
void SetShortcutOpsForTesting(ShortcutOps ops = {});

// "not supported on this platform" answers are the shortcut layer's.
Error RemovePCShortcut(std::uint64_t app_id);
Error RemovePCStartMenuShortcut(std::uint64_t app_id);

// <data root>/<support dir name>/shortcut/<app id>.
std::string CreateOnlyShortcutIconDir(std::uint64_t app_id);
Result<std::string> DownloadCreateOnlyIcon(const Context& ctx, std::uint64_t app_id,
                                           const std::string& game_type,
                                           const std::string& icon_url);
Error AddDesktopShortcutCreateOnly(const Context& ctx, std::uint64_t app_id,
                                   const std::string& game_type, const std::string& name,
                                   const std::string& icon_url, bool update_only,
                                   bool auto_download, bool mini_mode, bool review_mode);

// Writes `bytes` as `dir`/`file` (see above); the file's path.
Result<std::string> WriteIconFile(const std::string& dir, const std::string& file,
                                  const std::string& bytes);

inline const Error& ErrEmptyInstallDir = errors::Sentinel("empty install dir");
inline const Error& ErrNotAbsolute = errors::Sentinel("open folder target is not an absolute path");
Error OpenExistingFolder(const std::string& dir);

}  // namespace lumora::gamemgr::pcgamemgr
