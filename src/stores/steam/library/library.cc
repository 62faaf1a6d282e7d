/*
 * Lists the games Steam has installed on this machine and finds the icon and cover files it keeps
 * for them. A scan first reads every root's app information and library folders, then walks the
 * manifests in each library's "steamapps" folder and joins the two by app id. Artwork look-ups go
 * through the same app information, whose hashes and relative paths are tested before they become
 * paths on disk. Nothing found is kept between calls, so each call reads the disk again. Files
 * that are missing or cannot be read are passed over; errors come only from an ended context or a
 * malformed game id.
 */
#include "stores/steam/library/library.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>

#include "core/pathx/pathx.h"
#include "core/textx/textx.h"
#include "stores/steam/libraryfolders/libraryfolders.h"
#include "stores/steam/vdf/vdf.h"

namespace lumora::stores::steam::library {
namespace {

namespace fs = std::filesystem;
using core::textx::AsciiLower;
using core::textx::TrimSpace;

// The result is cleaned, so a `b` with ".." parts can end outside `a`. Callers that join a path
// read from Steam's files test the result with StrictlyBelow.
std::string Join(std::string_view a, std::string_view b) {
  return core::pathx::Clean(std::string(a) + "/" + std::string(b));
}

// Empty text does not count, nor does a sign or a dot, so an id that passes is a single plain
// folder name.
bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool IsSteamAppID(std::string_view s) { return AllDigits(TrimSpace(s)); }

// A file that exists and is not a directory (links followed).
bool IsFile(const std::string& path) {
  // The error-code form keeps a path that cannot be examined from throwing; it counts as no file.
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  return !ec && fs::exists(st) && !fs::is_directory(st);
}

bool IsRegularFile(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// True when `path` lies strictly below `dir` (both clean).
bool StrictlyBelow(std::string_view path, std::string_view dir) {
  // The general test below looks for a slash just after `dir`, which "/" already ends with: "/a"
  // would fail it.
  if (dir == "/") return path.size() > 1 && path.front() == '/';
  // The slash must follow the prefix directly: below "/a/common", "/a/common/x" passes and
  // "/a/commonly/x" does not.
  return path.size() > dir.size() + 1 && path.substr(0, dir.size()) == dir &&
         path[dir.size()] == '/';
}

// A failed read becomes an empty map, so games of that root are still listed from their manifests
// alone.
vdf::AppInfos ReadRootAppInfo(const std::string& root) {
  Result<vdf::AppInfos> infos = vdf::ReadAppInfo(Join(root, "appcache/appinfo.vdf"));
  return infos.has_value() ? std::move(*infos) : vdf::AppInfos{};
}

std::string ClientIconPath(const std::string& root, const vdf::AppInfo& info) {
  const std::string hash(TrimSpace(info.ClientIcon));
  if (!internal::IsSteamIconHash(hash)) return {};
  const std::string path = Join(root, "steam/games/" + hash + ".ico");
  return IsFile(path) ? path : std::string{};
}

// Tries every extension for one hash before the next hash, so a ".jpeg" of ClientIcon wins over an
// ".icns" of ClientICNS. The id and the hash are both checked before they enter the path.
std::string LibraryCacheIconPath(const std::string& root, std::string_view app_id,
                                 const vdf::AppInfo& info) {
  const std::string id(TrimSpace(app_id));
  if (!AllDigits(id)) return {};
  for (const std::string* field : {&info.ClientIcon, &info.ClientICNS, &info.Icon}) {
    const std::string hash(TrimSpace(*field));
    if (!internal::IsSteamIconHash(hash)) continue;
    for (const char* ext : {".ico", ".icns", ".png", ".jpg", ".jpeg"}) {
      const std::string path = Join(root, "appcache/librarycache/" + id + "/" + hash + ext);
      if (IsRegularFile(path)) return path;
    }
  }
  return {};
}

std::string AppIconPath(const std::string& root, std::string_view app_id,
                        const vdf::AppInfo& info) {
  std::string path = ClientIconPath(root, info);
  if (path.empty()) path = LibraryCacheIconPath(root, app_id, info);
  return path;
}

// "schinese", then "english", then every key in byte order; trimmed, empty
// and repeated values left out.
std::vector<std::string> PreferredLocalizedValues(const std::map<std::string, std::string>& m) {
  std::vector<std::string> out;
  // Shared by all passes, so the last one, which walks the whole map, does not repeat the
  // preferred languages. With english "a.jpg", french "b.jpg" and schinese "c.jpg" the result is
  // c, a, b.
  std::set<std::string> taken;
  auto take = [&](const std::string& raw) {
    std::string v(TrimSpace(raw));
    if (v.empty() || !taken.insert(v).second) return;
    out.push_back(std::move(v));
  };
  for (const char* lang : {"schinese", "english"}) {
    for (const auto& [key, value] : m) {
      // Keys are compared without regard to ASCII case, hence the walk instead of a look-up. The
      // first match in byte order is taken; another spelling of the same language still comes in
      // the last pass.
      if (AsciiLower(key) == lang) {
        take(value);
        break;
      }
    }
  }
  for (const auto& [key, value] : m) take(value);
  return out;
}

// All 2x images come before the plain ones. A value may stand in both lists, which does no harm
// because the caller stops at the first file that exists.
std::vector<std::string> PreferredLibraryAssetValues(const vdf::AppInfo& info,
                                                     const std::string& asset) {
  std::vector<std::string> out;
  auto it = info.LibraryAssets.find(asset);
  if (it == info.LibraryAssets.end()) return out;
  out = PreferredLocalizedValues(it->second.Image2x);
  for (std::string& v : PreferredLocalizedValues(it->second.Image)) out.push_back(std::move(v));
  return out;
}

std::string FirstLibraryCacheAssetPath(const std::string& root, std::string_view app_id,
                                       const std::vector<std::string>& candidates) {
  for (const std::string& c : candidates) {
    std::string path = internal::LibraryCacheAssetPath(root, app_id, c);
    if (!path.empty()) return path;
  }
  return {};
}

// An empty type counts as a game, so an app that no root has information about is still listed.
bool IsGameApp(const vdf::AppInfo& info) {
  const std::string type = AsciiLower(TrimSpace(info.Type));
  return type.empty() || type == "game" || type == "demo";
}

std::string AppDisplayName(const vdf::AppInfo& info, const vdf::AppManifest& manifest) {
  if (auto it = info.LocalizedNames.find("schinese"); it != info.LocalizedNames.end()) {
    if (std::string_view v = TrimSpace(it->second); !v.empty()) return std::string(v);
  }
  if (std::string_view v = TrimSpace(info.Name); !v.empty()) return std::string(v);
  return std::string(TrimSpace(manifest.Name));
}

// 16 is the length of "appmanifest_" (12) plus ".acf" (4). The size test must come first, as
// `size() - 4` would wrap round for a shorter name.
bool IsAppManifestFile(std::string_view name) {
  const std::string lower = AsciiLower(name);
  return lower.size() >= 16 && lower.rfind("appmanifest_", 0) == 0 &&
         lower.compare(lower.size() - 4, 4, ".acf") == 0;
}

// Does not check that the folder exists. With HOME unset or blank there are no roots, and a scan
// then gives an empty list, not an error.
std::vector<std::string> DiscoverRoots() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || TrimSpace(home).empty()) return {};
  return {std::string(home) + "/Library/Application Support/Steam"};
}

}  // namespace

namespace internal {

// Compares cleaned, lower-cased paths but returns the first spelling, trimmed: "/A/Steam/" and
// "/a/steam" give "/A/Steam/" alone. Order is kept, which decides the library that is scanned
// first.
std::vector<std::string> UniquePaths(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& p : paths) {
    const std::string_view t = TrimSpace(p);
    if (t.empty()) continue;
    if (!seen.insert(AsciiLower(core::pathx::Clean(t))).second) continue;
    out.emplace_back(t);
  }
  return out;
}

std::vector<std::string> UniqueNames(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& n : names) {
    const std::string_view t = TrimSpace(n);
    if (t.empty()) continue;
    if (!seen.insert(AsciiLower(t)).second) continue;
    out.emplace_back(t);
  }
  return out;
}

// Refuses only on clear evidence: non-zero flags without the bit 4, or a readable size of zero or
// less. Flags "1026" (1024 + 2) refuse, "6" (4 + 2) go on to the size. Missing or unreadable
// values speak for installed.
bool IsInstalledManifest(std::string_view state_flags, std::string_view size_on_disk) {
  std::uint64_t flags = 0;
  const std::string_view f = TrimSpace(state_flags);
  // The largest 64-bit value has 20 digits. A 20-digit number above it still makes stoull throw,
  // and the flags then stay undecided at 0.
  if (AllDigits(f) && f.size() <= 20) {
    try {
      flags = std::stoull(std::string(f));
    } catch (...) {
      flags = 0;
    }
  }
  if (flags != 0 && (flags & 4) == 0) return false;
  const std::string s(TrimSpace(size_on_disk));
  if (s.empty()) return true;
  std::size_t used = 0;
  long long size = 0;
  try {
    size = std::stoll(s, &used, 10);
  } catch (...) {
    return true;
  }
  // Go's ParseInt takes an optional sign and digits only.
  if (used != s.size() || std::isspace(static_cast<unsigned char>(s[0]))) return true;
  return size > 0;
}

// Callers build file names from text that passes, so no separator or dot may get through.
bool IsSteamIconHash(std::string_view s) {
  return s.size() == 40 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Turns a path from the app information into an existing file strictly below the app's own cache
// folder, or empty. For id 10, "abc/hero.jpg" becomes "appcache/librarycache/10/abc/hero.jpg"
// under the root, while "../20/x.jpg" gives empty.
std::string LibraryCacheAssetPath(std::string_view root, std::string_view app_id,
                                  std::string_view relative) {
  const std::string id(TrimSpace(app_id));
  if (!AllDigits(id)) return {};
  std::string rel(relative);
  // Must come before the cleaning, so that ".." parts written with backslashes are seen by the
  // tests below.
  std::replace(rel.begin(), rel.end(), '\\', '/');
  const std::string_view trimmed = TrimSpace(rel);
  if (trimmed.empty()) return {};
  const std::string clean = core::pathx::Clean(trimmed);
  // std::find, not find(':'): GCC 12 at -O2 wrongly warns that the memchr
  // behind string::find may read past the string.
  if (clean == "." || clean.front() == '/' ||
      std::find(clean.begin(), clean.end(), ':') != clean.end() || clean == ".." ||
      clean.rfind("../", 0) == 0) {
    return {};
  }
  const std::string base = Join(root, "appcache/librarycache/" + id);
  const std::string candidate = Join(base, clean);
  if (!StrictlyBelow(candidate, base)) return {};
  return IsFile(candidate) ? candidate : std::string{};
}

}  // namespace internal

Scanner::Scanner(std::vector<std::string> roots) : roots_(std::move(roots)) {}

// Without configured roots, HOME is read again on every call.
std::vector<std::string> Scanner::Roots() const {
  return internal::UniquePaths(roots_.empty() ? DiscoverRoots() : roots_);
}

// Games come in library order, then by manifest file name. An ended context gives its error and no
// partial list.
Result<std::vector<Game>> Scanner::ListInstalledGames(const Context& ctx) const {
  const std::vector<std::string> roots = Roots();
  // Per root its app information; an app's information is the last root's
  // that knows it, its icon the last root's that has one (resolved below only
  // for the apps that are listed).
  std::vector<vdf::AppInfos> root_infos;
  std::map<std::string, std::size_t> info_root;
  std::vector<std::string> libraries;
  for (std::size_t r = 0; r < roots.size(); ++r) {
    if (ctx.Done()) return Fail(ctx.Err());
    root_infos.push_back(ReadRootAppInfo(roots[r]));
    for (const auto& [id, info] : root_infos.back()) info_root[id] = r;
    // The root is itself a library and goes ahead of those its file names; UniquePaths below drops
    // it if it is named again.
    libraries.push_back(roots[r]);
    for (std::string& lib : libraryfolders::Read(roots[r])) libraries.push_back(std::move(lib));
  }
  libraries = internal::UniquePaths(libraries);

  // Never destroyed: tasks may still use it while the process exits.
  static const vdf::AppInfo& kUnknown = *new vdf::AppInfo();
  std::vector<Game> games;
  std::set<std::string> taken;
  for (const std::string& library : libraries) {
    if (ctx.Done()) return Fail(ctx.Err());
    const std::string steamapps = Join(library, "steamapps");
    std::error_code ec;
    fs::directory_iterator it(steamapps, ec);
    if (ec) continue;
    std::vector<std::pair<std::string, bool>> entries;  // name, directory
    // A read error midway ends the walk, but the entries read so far are still used.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code tec;
      // Has its own error code, so an entry whose type cannot be read counts as no directory and
      // does not stop the walk.
      entries.emplace_back(it->path().filename().string(), it->is_directory(tec));
    }
    // Directory order is unspecified. Sorting makes the result repeatable and settles which of two
    // manifests with the same app id wins.
    std::sort(entries.begin(), entries.end());
    const std::string common = Join(steamapps, "common");
    for (const auto& [name, is_dir] : entries) {
      if (ctx.Done()) return Fail(ctx.Err());
      if (is_dir || !IsAppManifestFile(name)) continue;
      Result<std::string> text = vdf::ReadFile(Join(steamapps, name), vdf::kMaxTextFileSize);
      if (!text.has_value()) continue;
      const std::optional<vdf::AppManifest> manifest = vdf::ParseAppManifest(*text);
      if (!manifest || taken.count(manifest->AppID) != 0) continue;
      if (!internal::IsInstalledManifest(manifest->StateFlags, manifest->SizeOnDisk)) continue;
      const auto root_of = info_root.find(manifest->AppID);
      const vdf::AppInfo& info =
          root_of == info_root.end() ? kUnknown : root_infos[root_of->second].at(manifest->AppID);
      if (!IsGameApp(info)) continue;
      const std::string install_dir = Join(common, manifest->InstallDirName);
      // A name that names "common" itself or leads out of it is no game
      // folder of this library (a link inside it is the user's own).
      if (!StrictlyBelow(install_dir, common)) continue;
      // Marked only after every test has passed, so a leftover manifest in one library does not
      // hide the installed copy in a later one.
      taken.insert(manifest->AppID);

      Game g;
      g.ID = manifest->AppID;
      g.Name = AppDisplayName(info, *manifest);
      g.InstallDir = install_dir;
      // Counts down from the last root to 0. Each root's icon is sought with that root's own
      // information, not with `info`, which may come from another root.
      for (std::size_t r = roots.size(); r-- > 0;) {
        auto found = root_infos[r].find(manifest->AppID);
        if (found == root_infos[r].end()) continue;
        g.IconPath = AppIconPath(roots[r], manifest->AppID, found->second);
        if (!g.IconPath.empty()) break;
      }
      g.MatchNames =
          internal::UniqueNames({g.Name, manifest->Name, info.Name, manifest->InstallDirName});
      games.push_back(std::move(g));
    }
  }
  return games;
}

// All four paths come from one root: the first that knows the app and has at least one of the
// files. When no root does, the answer is an empty GameAssets, not an error.
Result<GameAssets> Scanner::ResolveGameAssets(const Context& ctx,
                                              std::string_view steam_game_id) const {
  if (ctx.Done()) return Fail(ctx.Err());
  const std::string id(TrimSpace(steam_game_id));
  if (!IsSteamAppID(id)) return Fail(ErrInvalidSteamGameID);
  for (const std::string& root : Roots()) {
    if (ctx.Done()) return Fail(ctx.Err());
    const vdf::AppInfos infos = ReadRootAppInfo(root);
    auto it = infos.find(id);
    if (it == infos.end()) continue;
    const vdf::AppInfo& info = it->second;
    GameAssets a;
    a.IconPath = AppIconPath(root, id, info);
    a.BackgroundImagePath =
        FirstLibraryCacheAssetPath(root, id, PreferredLibraryAssetValues(info, "library_hero"));
    a.CoverVerticalImagePath =
        FirstLibraryCacheAssetPath(root, id, PreferredLibraryAssetValues(info, "library_capsule"));
    // Header images from the library assets are tried first, those of `HeaderImages` after them.
    std::vector<std::string> cover = PreferredLibraryAssetValues(info, "library_header");
    for (std::string& v : PreferredLocalizedValues(info.HeaderImages))
      cover.push_back(std::move(v));
    a.CoverImagePath = FirstLibraryCacheAssetPath(root, id, cover);
    if (!a.IconPath.empty() || !a.BackgroundImagePath.empty() ||
        !a.CoverVerticalImagePath.empty() || !a.CoverImagePath.empty()) {
      return a;
    }
  }
  return GameAssets{};
}

namespace {
// Never destroyed, for the same reason as `kUnknown`. It holds no roots, so they are looked up on
// each call.
const Scanner& DefaultScanner() {
  static const Scanner* s = new Scanner();
  return *s;
}
}  // namespace

Result<std::vector<Game>> ListInstalledGames(const Context& ctx) {
  return DefaultScanner().ListInstalledGames(ctx);
}

Result<GameAssets> ResolveGameAssets(const Context& ctx, std::string_view steam_game_id) {
  return DefaultScanner().ResolveGameAssets(ctx, steam_game_id);
}

}  // namespace lumora::stores::steam::library
