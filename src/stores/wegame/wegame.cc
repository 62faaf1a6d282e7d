/*
 * Works out installed games from folder names and starts or removes games by handing a link or a
 * file path to the client's opener. A scan reads each configured folder, takes the id from a
 * subfolder's name, and looks inside it for an uninstaller's title and an icon. Uninstalling lists
 * the game's folder again through the same sorted reader. The free counterparts of the client's
 * methods build a default client per call, so no state is kept between calls.
 */
#include "stores/wegame/wegame.h"

#include <re2/re2.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "core/pathx/pathx.h"
#include "core/textx/textx.h"
#include "platform/execx/command.h"

namespace lumora::stores::wegame {
namespace {

namespace fs = std::filesystem;
using core::textx::AsciiLower;
using core::textx::TrimSpace;

constexpr std::string_view kUninstallWord = "卸载";

// Takes the last parenthesised digits, blanks after them allowed; "Some Game (10a1)" does not
// match.
const RE2& GameIDRE() {
  static const RE2* re = new RE2(R"re(\((\d+)\)\s*$)re");
  return *re;
}

std::string_view LastElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The name without ".exe" (any case), or nullopt when it has another
// extension.
std::optional<std::string_view> StemOfExe(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  if (AsciiLower(name.substr(dot)) != ".exe") return std::nullopt;
  return name.substr(0, dot);
}

bool IsFile(const fs::path& p) {
  std::error_code ec;
  const fs::file_status st = fs::status(p, ec);
  return !ec && fs::exists(st) && !fs::is_directory(st);
}

// The entries of a folder in name order: name and whether it is a folder.
Result<std::vector<std::pair<std::string, bool>>> ReadDir(const std::string& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    return Fail(Error(std::make_shared<errors::PathError>("open", dir, errors::FromErrorCode(ec))));
  }
  std::vector<std::pair<std::string, bool>> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      return Fail(
          Error(std::make_shared<errors::PathError>("readdirent", dir, errors::FromErrorCode(ec))));
    }
    // A separate code: an entry whose kind cannot be read is listed as not a folder instead of
    // failing the listing.
    std::error_code tec;
    out.emplace_back(it->path().filename().string(), it->is_directory(tec));
  }
  // Directory iteration has no defined order; sorting by bytes makes "the first uninstaller" and
  // the first folder of an id the same on each run.
  std::sort(out.begin(), out.end());
  return out;
}

// Goes on past uninstallers without a title: in a folder with "卸载.exe" and "游戏卸载.exe" the first
// gives nothing and the second gives "游戏". Empty also when the folder cannot be read, so the
// caller needs a fallback.
std::string ResolveUninstallExecutableTitle(const std::string& dir) {
  Result<std::vector<std::pair<std::string, bool>>> entries = ReadDir(dir);
  if (!entries.has_value()) return {};
  for (const auto& [name, is_dir] : *entries) {
    if (is_dir || !internal::IsUninstallExecutableName(name)) continue;
    std::string title = internal::ParseUninstallExecutableTitle(name);
    if (!title.empty()) return title;
  }
  return {};
}

std::string ResolveIconPath(std::string_view game_dir) {
  const std::string dir(TrimSpace(game_dir));
  // In order of preference: the first that exists wins, so an .ico beats a .png of the same name
  // and folder.
  for (const char* rel :
       {"WeGameLauncher/game/game.ico", "WeGameLauncher/game/game.png", "rail_game_icon.ico",
        "rail_game_icon.png", "game_icon.ico", "game_icon.png", "icon.ico", "icon.png",
        "rail_files/rail_game_icon.ico", "rail_files/rail_game_icon.png",
        "rail_files/game_icon.ico", "rail_files/game_icon.png", "rail_files/icon.ico",
        "rail_files/icon.png"}) {
    const fs::path p = fs::path(dir) / rel;
    if (IsFile(p)) return p.string();
  }
  return {};
}

}  // namespace

namespace internal {

bool IsUninstallExecutableName(std::string_view name) {
  const std::string_view last = TrimSpace(name);
  const std::optional<std::string_view> stem = StemOfExe(last);
  if (!stem) return false;
  const std::string_view s = TrimSpace(*stem);
  // The size test comes first, as the subtraction would wrap for a shorter name.
  return s.size() >= kUninstallWord.size() &&
         s.substr(s.size() - kUninstallWord.size()) == kUninstallWord;
}

std::string ParseUninstallExecutableTitle(std::string_view name) {
  if (!IsUninstallExecutableName(name)) return {};
  // The check above guarantees a stem that ends in the word, so the dereference and the cut stay
  // in range. " Big Game 卸载.exe" becomes "Big Game 卸载", then "Big Game".
  std::string_view s = TrimSpace(*StemOfExe(TrimSpace(name)));
  s.remove_suffix(kUninstallWord.size());
  return std::string(TrimSpace(s));
}

std::string ParseGameIDFromDirName(std::string_view name) {
  const std::string_view t = TrimSpace(name);
  re2::StringPiece id;
  if (!RE2::PartialMatch(re2::StringPiece(t.data(), t.size()), GameIDRE(), &id)) return {};
  return std::string(id.data(), id.size());
}

// Cuts the trailing id: "Some Game (1001)" loses the 7 bytes " (1001)" and gives "Some Game".
// "(1001)" would become empty, so the whole name is kept; the id serves only for a blank name.
std::string InferTitle(std::string_view name, std::string_view id) {
  const std::string_view t = TrimSpace(name);
  std::string title;
  re2::StringPiece whole;
  static const RE2* tail = new RE2(R"re((\s*\(\d+\)\s*)$)re");
  if (RE2::PartialMatch(re2::StringPiece(t.data(), t.size()), *tail, &whole)) {
    title = std::string(TrimSpace(t.substr(0, t.size() - whole.size())));
  }
  if (title.empty()) title = std::string(t);
  if (title.empty()) title = std::string(id);
  return title;
}

}  // namespace internal

Option WithOpenURL(OpenURLFunc open) {
  return [open = std::move(open)](Client& c) { c.open_url_ = open; };
}

Option WithRailAppsDirs(std::vector<std::string> dirs) {
  return [dirs = std::move(dirs)](Client& c) { c.rail_apps_dirs_ = dirs; };
}

Client::Client(std::vector<Option> options)
    : open_url_([](std::string_view target) { return platform::execx::ShellOpenPath(target); }) {
  // Run after the default opener is set, in order, so a later option overrides an earlier one.
  for (Option& o : options) {
    if (o) o(*this);
  }
}

Error Client::LaunchGame(const Context& ctx, std::string_view game_id) const {
  if (ctx.Done()) return ctx.Err();
  const std::string_view id = TrimSpace(game_id);
  if (id.empty()) return errors::New("empty wegame game id");
  if (!open_url_) return errors::New("wegame open url function is nil");
  // Encoding keeps an '&' in the id from starting another parameter: "12 34&x" becomes
  // "12+34%26x".
  return open_url_("wegame://action=StartFor&game_id=" + core::textx::QueryEscape(id));
}

Error Client::UninstallGame(const Context& ctx, std::string_view install_dir) const {
  if (ctx.Done()) return ctx.Err();
  ASSIGN_OR_RETURN(const std::string uninstaller, FindUninstallExecutable(install_dir));
  if (!open_url_) return errors::New("wegame open url function is nil");
  // Handed to the opener, which does not wait for the uninstaller.
  return open_url_(uninstaller);
}

Result<std::vector<Game>> Client::ListInstalledGames(const Context& ctx) const {
  std::vector<std::string> dirs;
  std::set<std::string> seen;
  for (const std::string& d : rail_apps_dirs_) {
    const std::string_view t = TrimSpace(d);
    // Compared cleaned and in lower case, so paths that differ only in ASCII case are scanned
    // once; the trimmed spelling is the one opened.
    if (t.empty() || !seen.insert(AsciiLower(core::pathx::Clean(t))).second) continue;
    dirs.emplace_back(t);
  }
  std::vector<Game> games;
  std::set<std::string> ids;
  for (const std::string& dir : dirs) {
    if (ctx.Done()) return Fail(ctx.Err());
    Result<std::vector<std::pair<std::string, bool>>> entries = ReadDir(dir);
    // An unreadable folder is skipped, while cancellation drops the games found so far.
    if (!entries.has_value()) continue;
    for (const auto& [name, is_dir] : *entries) {
      if (ctx.Done()) return Fail(ctx.Err());
      if (!is_dir) continue;
      const std::string id = internal::ParseGameIDFromDirName(name);
      // The set spans all folders: the first subfolder with an id wins and later ones are ignored.
      if (id.empty() || !ids.insert(id).second) continue;
      const std::string game_dir = (fs::path(dir) / name).string();
      const std::string dir_title = internal::InferTitle(name, id);
      Game g;
      g.ID = id;
      g.Name = ResolveUninstallExecutableTitle(game_dir);
      if (g.Name.empty()) g.Name = dir_title;
      g.InstallDir = game_dir;
      g.IconPath = ResolveIconPath(game_dir);
      // Best title first, then the folder's title and full name; for "(1002)" without an
      // uninstaller all are equal and one stays.
      for (std::string_view n :
           {std::string_view(g.Name), std::string_view(dir_title), std::string_view(name)}) {
        const std::string_view t = TrimSpace(n);
        if (t.empty() ||
            std::find(g.MatchNames.begin(), g.MatchNames.end(), t) != g.MatchNames.end()) {
          continue;
        }
        g.MatchNames.emplace_back(t);
      }
      games.push_back(std::move(g));
    }
  }
  return games;
}

Result<std::string> FindUninstallExecutable(std::string_view install_dir) {
  const std::string dir(TrimSpace(install_dir));
  if (dir.empty()) return Fail(errors::New("empty wegame install dir"));
  ASSIGN_OR_RETURN(const auto entries, ReadDir(dir));
  // Unlike the title search, this accepts a bare "卸载.exe".
  for (const auto& [name, is_dir] : entries) {
    if (!is_dir && internal::IsUninstallExecutableName(name)) {
      return (fs::path(dir) / name).string();
    }
  }
  return Fail(errors::New(kUninstallFailedMessage));
}

bool IsUninstallExecutablePath(std::string_view path) {
  return internal::IsUninstallExecutableName(LastElement(TrimSpace(path)));
}

Result<std::vector<Game>> ListInstalledGames(const Context& ctx) {
  // No folders means no context check is reached, so even a cancelled context gives an empty list.
  return Client().ListInstalledGames(ctx);
}

Error LaunchGame(const Context& ctx, std::string_view game_id) {
  return Client().LaunchGame(ctx, game_id);
}

Error UninstallGame(const Context& ctx, std::string_view install_dir) {
  return Client().UninstallGame(ctx, install_dir);
}

}  // namespace lumora::stores::wegame
