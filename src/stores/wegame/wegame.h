// Helpers for games of the WeGame store: starting one through WeGame's URL
// scheme, uninstalling one by opening the uninstaller that WeGame puts in a
// game's folder ("<title>卸载.exe"), recognising such uninstallers among
// running programs, and scanning WeGame's game folders for installed games.
//
// `UninstallGame` finds the uninstaller and hands its path to the opener,
// without waiting for the uninstaller; what runs it is the opener's handler
// for such files.
//
// WeGame's game folders are not known on this platform, so the default
// client scans none. The opener (default: execx::ShellOpenPath, the system's
// opener, not waited for) is replaceable per client (`WithOpenURL`).
//
// No shared state: any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context/context.h"
#include "core/errors/error.h"

namespace lumora::stores::wegame {

inline constexpr char kUninstallFailedMessage[] = "卸载失败，请手动卸载该游戏";

struct Game {
  std::string ID;          // the digits in parentheses at the end of the folder name
  std::string Name;        // title from the uninstaller's name, else from the folder name
  std::string InstallDir;  // the game's folder
  std::string IconPath;    // full path of an icon file, or empty
  std::vector<std::string> MatchNames;
};

using OpenURLFunc = std::function<Error(std::string_view)>;

class Client;
using Option = std::function<void(Client&)>;

// Replaces the opener (a null function makes launches and uninstalls fail
// with "wegame open url function is nil").
Option WithOpenURL(OpenURLFunc open);
// The WeGame game folders to scan (none by default on this platform).
Option WithRailAppsDirs(std::vector<std::string> dirs);

class Client {
 public:
  explicit Client(std::vector<Option> options = {});

  Result<std::vector<Game>> ListInstalledGames(const Context& ctx) const;
  // Opens "wegame://action=StartFor&game_id=<id>" (the trimmed id,
  // query-encoded). Errors: the context's, "empty wegame game id", the
  // opener's.
  Error LaunchGame(const Context& ctx, std::string_view game_id) const;
  // Opens the folder's uninstaller (FindUninstallExecutable) with the opener.
  // Errors: the context's, those of FindUninstallExecutable, "wegame open url
  // function is nil", the opener's.
  Error UninstallGame(const Context& ctx, std::string_view install_dir) const;

 private:
  friend Option WithOpenURL(OpenURLFunc open);
  friend Option WithRailAppsDirs(std::vector<std::string> dirs);
  OpenURLFunc open_url_;
  std::vector<std::string> rail_apps_dirs_;
};

// Through a default client.
Result<std::vector<Game>> ListInstalledGames(const Context& ctx);
Error LaunchGame(const Context& ctx, std::string_view game_id);
Error UninstallGame(const Context& ctx, std::string_view install_dir);

// The first uninstaller (by name, byte order) among the files of the folder.
// Errors: "empty wegame install dir", the folder read's error, and
// kUninstallFailedMessage when there is none.
Result<std::string> FindUninstallExecutable(std::string_view install_dir);
// Whether the path's last element names an uninstaller.
bool IsUninstallExecutablePath(std::string_view path);

namespace internal {
bool IsUninstallExecutableName(std::string_view name);
std::string ParseUninstallExecutableTitle(std::string_view name);
std::string ParseGameIDFromDirName(std::string_view name);
std::string InferTitle(std::string_view name, std::string_view id);
}  // namespace internal

}  // namespace lumora::stores::wegame
