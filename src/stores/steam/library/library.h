// The Steam games installed on this machine, read from Steam's own files
// (never from the Steam client): names, names to match store entries
// against, icons, and a game's library images.
//
// Roots: the configured ones, else "<HOME>/Library/Application Support/Steam"
// (none without a home directory). Per root, appinfo.vdf in "appcache" gives
// types, names, icon hashes and image assets; the libraries are the root and
// the folders of its libraryfolders.vdf (libraryfolders::Read); each
// library's "steamapps/appmanifest_<id>.acf" lists an installed app. A
// missing or unreadable file just gives fewer games or empty paths. A game's
// install folder must lie strictly inside its library's "steamapps/common";
// a manifest whose "installdir" leads elsewhere is left out.
//
// Image paths from appinfo.vdf are taken relative to the app's folder of
// "appcache/librarycache"; a path that is absolute, holds a colon or climbs
// out of that folder is refused.
//
// Only cancellation (the context's error) and, for ResolveGameAssets, an id
// that is not decimal digits ("invalid steam game id") are errors. No state
// of its own: any thread, several scans at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/context/context.h"
#include "core/errors/error.h"

namespace lumora::stores::steam::library {

struct Game {
  std::string ID;          // Steam app id in decimal, as in the manifest
  std::string Name;        // display name
  std::string InstallDir;  // <library>/steamapps/common/<installdir>
  std::string IconPath;    // full path of an icon file, or empty
  std::vector<std::string> MatchNames;
};

// Each path empty when not found.
struct GameAssets {
  std::string IconPath;
  std::string BackgroundImagePath;
  std::string CoverVerticalImagePath;
  std::string CoverImagePath;
};

inline const Error& ErrInvalidSteamGameID = errors::Sentinel("invalid steam game id");

class Scanner {
 public:
  // No roots: the discovered one.
  explicit Scanner(std::vector<std::string> roots = {});

  Result<std::vector<Game>> ListInstalledGames(const Context& ctx) const;
  Result<GameAssets> ResolveGameAssets(const Context& ctx, std::string_view steam_game_id) const;

  // The roots a scan reads.
  std::vector<std::string> Roots() const;

 private:
  std::vector<std::string> roots_;
};

// Through the process-wide scanner of the discovered root.
Result<std::vector<Game>> ListInstalledGames(const Context& ctx);
Result<GameAssets> ResolveGameAssets(const Context& ctx, std::string_view steam_game_id);

namespace internal {
std::vector<std::string> UniquePaths(const std::vector<std::string>& paths);
std::vector<std::string> UniqueNames(const std::vector<std::string>& names);
bool IsInstalledManifest(std::string_view state_flags, std::string_view size_on_disk);
bool IsSteamIconHash(std::string_view s);
// The existing file for `relative` in the app's library-cache folder, or
// empty.
std::string LibraryCacheAssetPath(std::string_view root, std::string_view app_id,
                                  std::string_view relative);
}  // namespace internal

}  // namespace lumora::stores::steam::library
