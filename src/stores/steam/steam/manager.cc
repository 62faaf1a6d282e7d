// The in-memory picture of the installed Steam games.

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <set>

#include "core/filex/filex.h"
#include "core/pathx/pathx.h"
#include "core/textx/textx.h"
#include "platform/execx/command.h"
#include "platform/processwatch/directory.h"
#include "stores/steam/libraryfolders/libraryfolders.h"
#include "stores/steam/steam/internal/steam_internal.h"
#include "stores/steam/vdf/vdf.h"

namespace lumora::stores::steam {
namespace internal {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// How long after InvalidateActionRefresh the list is kept fresh at the shorter period. A window
// opened at second 100 is open up to, but not including, second 120.
constexpr auto kActionWindow = 20s;
// The age at which ListRegistered reads the whole list again: kFullPeriod outside the action
// window, kActionPeriod inside it. A list read 3 s ago is reused outside the window and due again
// inside it.
constexpr auto kFullPeriod = 10s;
constexpr auto kActionPeriod = 1s;
// The age at which a single installing game's manifest is looked at again between two full reads.
constexpr auto kInstallingRecheck = 1s;

// Reads a decimal number out of a manifest field. Empty text, a sign, any other character and a
// value too large for 64 bits all give 0, so callers can't tell a bad field from a real zero.
std::uint64_t ParseUnsigned(std::string_view text) {
  text = TrimSpace(text);
  if (text.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying, since unsigned arithmetic would wrap silently. For UINT64_MAX,
    // 18446744073709551615, the last step has value 1844674407370955161 and digit 5, which just
    // passes; digit 6 lowers the bound to 1844674407370955160 and gives 0.
    if (value > (UINT64_MAX - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

// Stays within 0 to 100: a zero total gives 0 instead of a division by zero, and counts past the
// total give 100. 1 of 4 gives 25.
double Percent(std::uint64_t done, std::uint64_t total) {
  if (total == 0) return 0;
  if (done >= total) return 100;
  return static_cast<double>(done) * 100 / static_cast<double>(total);
}

std::optional<Progress> ProgressFromManifest(const vdf::AppManifest& m) {
  Progress p;
  p.DownloadedBytes = ParseUnsigned(m.BytesDownloaded);
  p.DownloadTotalBytes = ParseUnsigned(m.BytesToDownload);
  p.StagedBytes = ParseUnsigned(m.BytesStaged);
  p.StageTotalBytes = ParseUnsigned(m.BytesToStage);
  // Without either total there is nothing to measure against, so the game gets no progress at all
  // rather than one stuck at 0 percent. One total is enough; the other percentage is then 0.
  if (p.DownloadTotalBytes == 0 && p.StageTotalBytes == 0) return std::nullopt;
  p.DownloadPercent = Percent(p.DownloadedBytes, p.DownloadTotalBytes);
  p.StagePercent = Percent(p.StagedBytes, p.StageTotalBytes);
  return p;
}

// stat follows links, so a link to a directory counts as one. Any failure, such as a missing path
// or no permission, reads as "not a directory".
bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Compares text only and never touches the disk, so both paths must already be cleaned: a ".."
// left in `path` would pass.
bool StrictlyBelow(const std::string& path, const std::string& root) {
  if (root.empty() || path.size() <= root.size() + 1) return false;
  // The slash ends the match at a whole path component. Without it "/L/common2/x" would count as
  // below "/L/common".
  const std::string prefix = root == "/" ? root : root + "/";
  return path.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

bool ValidAppID(std::string_view trimmed) {
  if (trimmed.empty()) return false;
  return std::all_of(trimmed.begin(), trimmed.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Returns the trimmed copy. Callers must go on with that and not with their input, because the
// maps are keyed by the bare digits.
Result<std::string> CheckAppID(std::string_view app_id) {
  const std::string_view trimmed = TrimSpace(app_id);
  if (!ValidAppID(trimmed)) return Fail(errors::New("invalid steam app ID"));
  return std::string(trimmed);
}

std::optional<std::string> SafeInstallDir(const std::string& manifest_path,
                                          std::string_view install_dir_name) {
  // The joined path, as the user sees it: a game folder (or a library) that
  // is a link to another disk stays under its own name. Only a name that
  // names "common" itself or leads out of it lexically ("..", ".", empty) is
  // refused: stopping "everything under" it would end every Steam game.
  const std::string name(install_dir_name);
  // A NUL inside the name would cut the path short in C calls such as stat, which would then look
  // at another directory than the one compared here.
  if (name.empty() || name.find('\0') != std::string::npos) return std::nullopt;
  const std::string steamapps = fs::path(manifest_path).parent_path().string();
  const std::string common = core::pathx::Clean(steamapps + "/common");
  // For "/L/steamapps/appmanifest_10.acf" the name "Foo" gives "/L/steamapps/common/Foo", while
  // ".." cleans to "/L/steamapps" and fails the check below.
  const std::string joined = core::pathx::Clean(common + "/" + name);
  if (!StrictlyBelow(joined, common)) return std::nullopt;
  return joined;
}

// Turns the manifest's flags and size into one status. The tests run in order and the first match
// wins, so moving a branch changes the result for manifests with several bits set.
std::optional<Game> SteamGameFromManifest(const std::string& manifest_path, std::string_view text) {
  std::optional<vdf::AppManifest> m = vdf::ParseAppManifest(text);
  if (!m) return std::nullopt;
  Game g;
  g.AppID = m->AppID;
  const std::uint64_t flags = ParseUnsigned(m->StateFlags);
  const std::uint64_t size = ParseUnsigned(m->SizeOnDisk);
  const std::optional<std::string> dir = SafeInstallDir(manifest_path, m->InstallDirName);
  if (!dir) {
    // The name leads out of the library's "common" folder: not a game of it.
    g.Status = std::string(kStatusNotInstalled);
    // Still returned as a game, not as none, so that ReadStateGame caches it and an unchanged
    // manifest isn't parsed again. InstallDir stays empty, which ApplyRunningStatus skips.
    return g;
  }
  g.InstallDir = *dir;
  // Tested first, so it wins over the other bits: flags 0x204 give paused, although 0x4 alone
  // could give installed.
  if (flags & 0x200) {
    g.Status = std::string(kStatusPaused);
  } else if (flags & 0xF80400) {
    g.Status = std::string(kStatusInstalling);
  } else if (flags == 2 && size == 0) {
    // Only for exactly 2 with no size on disk. The same flags with a size match no test here and
    // end in the last branch as installing.
    g.Status = std::string(kStatusNotInstalled);
  } else if ((flags & 0x4) || flags == 0) {
    // Flags of 0 also stand for a missing or unreadable field, so the flags alone don't decide:
    // the game counts as installed only with a nonzero size and an existing directory.
    g.Status = std::string(size != 0 && IsDirectory(g.InstallDir) ? kStatusInstalled
                                                                  : kStatusNotInstalled);
  } else {
    g.Status = std::string(kStatusInstalling);
  }
  // Byte counts in the manifest of an installed game are ignored, so such a game leaves here
  // without progress.
  if (g.Status == kStatusInstalling || g.Status == kStatusPaused)
    g.Progress = ProgressFromManifest(*m);
  return g;
}

// Keeps the order and spelling of the first occurrence; blank entries and paths that aren't
// directories are dropped.
std::vector<std::string> ExistingDirectories(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& raw : paths) {
    const std::string path(TrimSpace(raw));
    if (path.empty() || !IsDirectory(path)) continue;
    std::string cleaned = core::pathx::Clean(path);
    // Compared in ASCII lower case, so "/L/Steam" and "/l/steam/" count as one library and its
    // games aren't scanned twice.
    if (!seen.insert(AsciiLower(cleaned)).second) continue;
    out.push_back(std::move(cleaned));
  }
  return out;
}

bool IsAppManifestFile(std::string_view name) {
  const std::string lower = AsciiLower(name);
  // 16 is the length of "appmanifest_" (12) plus ".acf" (4), so prefix and suffix can't overlap.
  // It also keeps size() - 4 from wrapping on short names.
  return lower.size() >= 16 && lower.rfind("appmanifest_", 0) == 0 &&
         lower.compare(lower.size() - 4, 4, ".acf") == 0;
}

// Has three outcomes: a game, "does not exist" for whatever should be treated as absent, and an
// error for other failures. Callers drop a game on the second and may keep the old state on the
// third.
Result<ReadResult> ReadStateGame(const std::string& path, TimePoint now,
                                 const CachedGame* previous) {
  // Steam writes this folder: anything but a regular manifest (a link to one
  // is followed) of at most the bound is skipped like a missing one
  // (core/filex, with a WARN).
  Result<core::filex::ForeignFile> file =
      core::filex::ForeignFile::Open(path, core::filex::Links::kFollow);
  if (!file) {
    if (errors::Is(file.error(), core::filex::ErrNotRegular)) return ReadResult{};
    const int e = errors::ErrnoOf(file.error());
    if (e == ENOENT || e == ENOTDIR) return ReadResult{};
    return Fail(file.error());
  }
  // Size and time are taken before the text is read. If the file changes in between, the entry
  // carries the older mark, and the next call sees a difference and parses again.
  const auto size = static_cast<std::int64_t>(file->size());
  const std::int64_t mod = file->mod_time_ns();
  // Same path, size and modification time: the earlier parse is reused without reading the text.
  // Only refreshed_at moves on, which restarts the recheck age that ListRegistered measures.
  if (previous && previous->path == path && previous->size == size &&
      previous->mod_time_nano == mod) {
    ReadResult r{true, *previous};
    r.cached.refreshed_at = now;
    return r;
  }
  Result<std::string> text = file->Read(vdf::kMaxTextFileSize);
  if (!text) {
    if (errors::Is(text.error(), core::filex::ErrTooLarge)) return ReadResult{};
    return Fail(text.error());
  }
  std::optional<Game> game = SteamGameFromManifest(path, *text);
  // A manifest that doesn't parse counts as absent. It gets no cache entry, so the next full read
  // parses it from scratch.
  if (!game) return ReadResult{};
  ReadResult r;
  r.exists = true;
  r.cached = CachedGame{path, size, mod, now, std::move(*game)};
  return r;
}

Manager::Manager(ManagerOptions options) : opts_(std::move(options)) {
  // Must be worked out before open_url gets its default below, or it would always be false. A
  // caller that injects only open_url is left with an empty start_cdp, which has to be tested
  // before it is called.
  const bool start_cdp_default = !opts_.start_cdp && !opts_.open_url;
  if (!opts_.roots) opts_.roots = DiscoverRoots;
  if (!opts_.client_installed) opts_.client_installed = GetClientInstalled;
  if (!opts_.client_status) opts_.client_status = [] { return internal::GetClientStatus(); };
  if (!opts_.open_url) {
    opts_.open_url = [](std::string_view url) { return platform::execx::ShellOpenPath(url); };
  }
  if (start_cdp_default) {
    opts_.start_cdp = [] { return StartWithCDPContext(Context::Background()); };
  }
  if (opts_.process_manager == nullptr) {
    opts_.process_manager = &platform::processwatch::DefaultDirectoryManager();
  }
  if (!opts_.now) opts_.now = [] { return std::chrono::steady_clock::now(); };
}

std::vector<std::string> Manager::LibraryList() const {
  std::vector<std::string> roots = ExistingDirectories(opts_.roots());
  std::vector<std::string> all = roots;
  for (const std::string& root : roots) {
    for (std::string& lib : libraryfolders::Read(root)) all.push_back(std::move(lib));
  }
  // The second pass drops libraries that are missing or that repeat a root. Roots come first and
  // so keep their place.
  return ExistingDirectories(all);
}

// Reads every manifest of every library and replaces the whole picture. refresh_mu_ keeps
// refreshes apart, and mu_ is taken only for the final swap, so readers don't wait for the disk.
void Manager::RefreshList() {
  std::lock_guard refresh(refresh_mu_);
  const TimePoint start = opts_.now();
  const TimePoint now = start;
  const std::vector<std::string> libraries = LibraryList();
  // Only refreshes change the path cache, and they hold refresh_mu_: the
  // cache can be read here without mu_ (and without a copy).
  const std::map<std::string, CachedGame>& previous = cache_by_path_;
  std::map<std::string, CachedGame> cache;
  std::map<std::string, Game> games;
  std::map<std::string, std::string> paths;
  for (const std::string& library : libraries) {
    const std::string steamapps = library + "/steamapps";
    std::vector<std::string> names;
    // A library whose "steamapps" can't be opened adds no games and doesn't fail the scan.
    if (DIR* d = ::opendir(steamapps.c_str()); d != nullptr) {
      while (dirent* e = ::readdir(d)) {
        if (IsAppManifestFile(e->d_name)) names.emplace_back(e->d_name);
      }
      ::closedir(d);
    }
    // readdir gives no fixed order. Sorting makes the outcome repeatable when two manifests name
    // the same app, because the later one replaces the earlier.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      const std::string path = steamapps + "/" + name;
      const auto it = previous.find(path);
      auto read = ReadStateGame(path, now, it == previous.end() ? nullptr : &it->second);
      // One unreadable manifest is left out like a missing one, so it can't fail the whole list.
      if (!read || !read->exists) continue;
      CachedGame& entry = read->cached;
      // Games that aren't installed stay out of the two maps by ID but still go into the path
      // cache, which spares parsing them next time. The copies must be made before the entry is
      // moved below.
      if (entry.game.Status != kStatusNotInstalled) {
        games.insert_or_assign(entry.game.AppID, entry.game);
        paths.insert_or_assign(entry.game.AppID, path);
      }
      cache.insert_or_assign(path, std::move(entry));
    }
  }
  // The three maps and the time change under one lock, so a reader never sees an ID whose path
  // belongs to another scan. The time is that of the scan's start, so a slow scan counts towards
  // the list's age.
  std::lock_guard lock(mu_);
  cache_by_path_ = std::move(cache);
  game_by_id_ = std::move(games);
  path_by_id_ = std::move(paths);
  list_refreshed_at_ = start;
}

// Reads one known manifest again and mends the maps for it. Locks are taken in the order
// refresh_mu_, then mu_, as in the other refreshes; the reverse order could deadlock.
Error Manager::RefreshPath(const std::string& path) {
  std::lock_guard refresh(refresh_mu_);
  std::optional<CachedGame> prev;
  {
    std::lock_guard lock(mu_);
    auto it = cache_by_path_.find(path);
    // Another refresh may have dropped the path since the caller picked it, and then there is
    // nothing to mend.
    if (it == cache_by_path_.end()) return nullptr;
    prev = it->second;
  }
  // Works on a copy, so mu_ is free during the file access. An error returns here with the maps
  // untouched, and the game keeps its last known state.
  ASSIGN_OR_RETURN(ReadResult read, ReadStateGame(path, opts_.now(), &*prev));
  std::lock_guard lock(mu_);
  const std::string old_id = prev->game.AppID;
  if (read.exists) {
    cache_by_path_[path] = read.cached;
    const Game& g = read.cached.game;
    if (g.Status == kStatusNotInstalled) {
      game_by_id_.erase(old_id);
      path_by_id_.erase(old_id);
    } else {
      // The same file can come to name another app. The old ID has to go, or the game would be
      // listed under both.
      if (g.AppID != old_id) {
        game_by_id_.erase(old_id);
        path_by_id_.erase(old_id);
      }
      game_by_id_[g.AppID] = g;
      path_by_id_[g.AppID] = path;
    }
  } else {
    cache_by_path_.erase(path);
    game_by_id_.erase(old_id);
    path_by_id_.erase(old_id);
  }
  return nullptr;
}

// Refreshes only the given IDs, in three steps: copy the old entries under mu_, read the files
// without it, apply the results under it again. It leaves list_refreshed_at_ alone, so the age of
// the full list keeps growing.
void Manager::RefreshTargetedAppIDs(const std::vector<std::string>& ids) {
  std::lock_guard refresh(refresh_mu_);
  const std::vector<std::string> libraries = LibraryList();
  struct Target {
    std::vector<std::pair<std::string, std::optional<CachedGame>>> candidates;
    // Where the ID is registered now. That path may be in none of the current libraries, for
    // example after one was unplugged, so it is kept apart from the candidates.
    std::string previous_path;
    std::optional<CachedGame> previous_path_entry;
  };
  std::vector<Target> targets;
  {
    std::lock_guard lock(mu_);
    for (const std::string& id : ids) {
      Target t;
      for (const std::string& library : libraries) {
        const std::string path = library + "/steamapps/appmanifest_" + id + ".acf";
        std::optional<CachedGame> prev;
        if (auto it = cache_by_path_.find(path); it != cache_by_path_.end()) prev = it->second;
        t.candidates.emplace_back(path, prev);
      }
      if (auto it = path_by_id_.find(id); it != path_by_id_.end()) {
        t.previous_path = it->second;
        if (auto c = cache_by_path_.find(it->second); c != cache_by_path_.end()) {
          t.previous_path_entry = c->second;
        }
      }
      targets.push_back(std::move(t));
    }
  }
  struct Update {
    std::string path;
    CachedGame cached;
    bool exists = false;
  };
  std::vector<Update> updates;
  for (const Target& t : targets) {
    bool previous_read = false;
    for (const auto& [path, prev] : t.candidates) {
      auto read = ReadStateGame(path, opts_.now(), prev ? &*prev : nullptr);
      if (!read) continue;
      if (path == t.previous_path) previous_read = true;
      updates.push_back({path, read->cached, read->exists});
    }
    // Without this extra read, a game whose library has left the list would stay registered, since
    // no candidate covers its old path.
    if (!t.previous_path.empty() && !previous_read) {
      auto read = ReadStateGame(t.previous_path, opts_.now(),
                                t.previous_path_entry ? &*t.previous_path_entry : nullptr);
      if (read) updates.push_back({t.previous_path, read->cached, read->exists});
    }
  }
  std::lock_guard lock(mu_);
  // Tells whether the ID still belongs to this path. Suppose a game moves from library A to B and
  // B is applied first: the ID then points to B, and the missing manifest in A must not erase it.
  auto registered_here = [&](const std::string& id, const std::string& path) {
    auto it = path_by_id_.find(id);
    return it != path_by_id_.end() && it->second == path;
  };
  for (Update& u : updates) {
    // Looked up again rather than taken from the copies above, because an earlier update in this
    // loop may have changed the same path.
    std::optional<CachedGame> prev;
    if (auto it = cache_by_path_.find(u.path); it != cache_by_path_.end()) prev = it->second;
    if (u.exists) {
      cache_by_path_[u.path] = u.cached;
      const Game& g = u.cached.game;
      if (prev && prev->game.AppID != g.AppID && registered_here(prev->game.AppID, u.path)) {
        game_by_id_.erase(prev->game.AppID);
        path_by_id_.erase(prev->game.AppID);
      }
      if (g.Status == kStatusNotInstalled) {
        if (registered_here(g.AppID, u.path)) {
          game_by_id_.erase(g.AppID);
          path_by_id_.erase(g.AppID);
        }
      } else {
        game_by_id_[g.AppID] = g;
        path_by_id_[g.AppID] = u.path;
      }
    } else {
      cache_by_path_.erase(u.path);
      if (prev && registered_here(prev->game.AppID, u.path)) {
        game_by_id_.erase(prev->game.AppID);
        path_by_id_.erase(prev->game.AppID);
      }
    }
  }
}

// Brings the maps up to date before a read, by one of three ways: the targeted IDs, the full list,
// or single installing games. The choice is made under mu_, but the refresh runs after its
// release, since the refreshes lock mu_ themselves.
Error Manager::ListRegistered() {
  const TimePoint now = opts_.now();
  bool window_open = false;
  std::vector<std::string> ids;
  bool full_due = false;
  bool refreshed = false;
  std::vector<std::string> recheck;
  {
    std::lock_guard lock(mu_);
    window_open = now < action_refresh_until_;
    const auto period = window_open ? kActionPeriod : kFullPeriod;
    if (window_open) ids.assign(action_refresh_app_ids_.begin(), action_refresh_app_ids_.end());
    refreshed = list_refreshed_at_.has_value();
    // The first test also guards the second, which would otherwise read an empty optional before
    // the first scan.
    full_due = !refreshed || now - *list_refreshed_at_ >= period;
    if (!full_due) {
      for (const auto& [id, game] : game_by_id_) {
        if (game.Status != kStatusInstalling) continue;
        auto p = path_by_id_.find(id);
        if (p == path_by_id_.end()) continue;
        auto c = cache_by_path_.find(p->second);
        if (c != cache_by_path_.end() && now - c->second.refreshed_at >= kInstallingRecheck) {
          recheck.push_back(p->second);
        }
      }
    }
  }
  // Goes before the full read even when that is due, but needs one full read to have happened.
  // After InvalidateActionRefresh the next listing is therefore always a full one, and targeted
  // reads can follow.
  if (window_open && !ids.empty() && refreshed) {
    std::sort(ids.begin(), ids.end());
    return refresh_group_.Do("targeted-list", [&]() -> Error {
      RefreshTargetedAppIDs(ids);
      return nullptr;
    });
  }
  if (full_due) {
    return refresh_group_.Do("list", [&]() -> Error {
      RefreshList();
      return nullptr;
    });
  }
  std::sort(recheck.begin(), recheck.end());
  for (const std::string& path : recheck) {
    // The first failure ends the loop and fails the listing; the remaining paths are looked at
    // again on a later call. The path in the key keeps different manifests apart.
    RETURN_IF_ERROR(refresh_group_.Do("game:" + path, [&] { return RefreshPath(path); }));
  }
  return nullptr;
}

// Games come out in the text order of their IDs, so "100" stands before "20".
std::vector<Game> Manager::Snapshot() const {
  std::lock_guard lock(mu_);
  std::vector<Game> out;
  out.reserve(game_by_id_.size());
  for (const auto& [id, game] : game_by_id_) out.push_back(game);
  return out;
}

// An invalid ID or a missing client is an error, but an unknown game is not: it comes back with
// its ID and the status "not installed". ListGames differs in giving an empty list when the client
// is missing.
Result<Game> Manager::GetGame(std::string_view app_id) {
  ASSIGN_OR_RETURN(std::string id, CheckAppID(app_id));
  ASSIGN_OR_RETURN(bool installed, opts_.client_installed());
  if (!installed) return Fail(ErrClientNotInstalled);
  RETURN_IF_ERROR(ListRegistered());
  std::lock_guard lock(mu_);
  if (auto it = game_by_id_.find(id); it != game_by_id_.end()) return it->second;
  Game g;
  g.AppID = id;
  g.Status = std::string(kStatusNotInstalled);
  return g;
}

Result<std::vector<Game>> Manager::ListGames() {
  ASSIGN_OR_RETURN(bool installed, opts_.client_installed());
  if (!installed) return std::vector<Game>{};
  RETURN_IF_ERROR(ListRegistered());
  return Snapshot();
}

// Looks only at paths known from the last refresh and starts none itself, so it returns nothing
// before the first listing. IDs that are unknown, unreadable or nameless are simply absent from
// the result.
std::map<std::string, std::string> Manager::ReadLocalGameNames(
    const std::vector<std::string>& ids) {
  // The paths are copied out so that the files can be read without holding mu_.
  std::vector<std::pair<std::string, std::string>> wanted;
  {
    std::lock_guard lock(mu_);
    for (const std::string& raw : ids) {
      const std::string id(TrimSpace(raw));
      if (auto it = path_by_id_.find(id); it != path_by_id_.end())
        wanted.emplace_back(id, it->second);
    }
  }
  std::map<std::string, std::string> names;
  for (const auto& [id, path] : wanted) {
    auto text = vdf::ReadFile(path, vdf::kMaxTextFileSize);
    if (!text) continue;
    auto m = vdf::ParseAppManifest(*text);
    if (!m) continue;
    std::string name(TrimSpace(m->Name));
    if (!name.empty()) names[id] = std::move(name);
  }
  return names;
}

void Manager::InvalidateActionRefresh() {
  std::lock_guard lock(mu_);
  // Clearing the time makes the next listing read everything, whatever the age of the list.
  list_refreshed_at_.reset();
  action_refresh_until_ = opts_.now() + kActionWindow;
}

std::string ProcessDirectory(const std::string& install_dir) {
  return core::pathx::ResolveLinks(install_dir);
}

// Resolves each install directory, asks once for all of them, and maps the answers back to the
// games through `asked`.
std::vector<Game> Manager::ApplyRunningStatus(std::vector<Game> games) const {
  // A process's executable path names the folder a link leads to: the
  // directories are asked for with their links resolved.
  std::vector<std::string> dirs;
  std::map<std::string, std::string> asked;  // install dir -> directory asked for
  for (const Game& g : games) {
    if (g.Status == kStatusNotInstalled || g.InstallDir.empty()) continue;
    // A directory refused here never enters `asked`, so the second loop leaves its game as it is.
    if (!platform::processwatch::DirectoryIsSafe(g.InstallDir)) continue;
    if (asked.count(g.InstallDir)) continue;
    const std::string dir = ProcessDirectory(g.InstallDir);
    asked.emplace(g.InstallDir, dir);
    // Two install directories can lead to the same place through links; it is asked for once and
    // the answer serves both.
    if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(dir);
  }
  if (dirs.empty()) return games;
  auto running = opts_.process_manager->RunningInDirectories(Context::Background(), dirs);
  // A failed process check doesn't fail the listing; the games keep the status from their
  // manifests.
  if (!running) return games;
  for (Game& g : games) {
    if (g.Status == kStatusNotInstalled || g.InstallDir.empty()) continue;
    const auto dir = asked.find(g.InstallDir);
    if (dir == asked.end()) continue;
    auto it = running->find(dir->second);
    // Playing replaces whatever status the manifest gave, installing and paused included, and the
    // progress goes with it.
    if (it != running->end() && it->second) {
      g.Status = std::string(kStatusPlaying);
      g.Progress.reset();
    }
  }
  return games;
}

std::set<std::string> Manager::ActionRefreshAppIDs() const {
  std::lock_guard lock(mu_);
  return action_refresh_app_ids_;
}

TimePoint Manager::ActionRefreshUntil() const {
  std::lock_guard lock(mu_);
  return action_refresh_until_;
}

std::vector<Game> SupplementGames(std::vector<Game> games) {
  auto status = internal::GetClientStatus();
  // With the client closed no download can move, so a manifest still marked as installing is shown
  // as paused.
  if (status && status->Status == kClientNotRunning) {
    for (Game& g : games) {
      if (g.Status == kStatusInstalling) g.Status = std::string(kStatusPaused);
    }
  }
  // Port 0 means there is no endpoint to ask. The change to paused above is kept either way.
  if (!status || status->CDPPort == 0) return games;
  const DownloadMap downloads = CurrentSteamCDPDownloads(status->CDPPort);
  if (downloads.empty()) return games;
  for (Game& g : games) {
    auto it = downloads.find(g.AppID);
    if (it == downloads.end()) continue;
    const cdpgamestate::Game& rec = it->second;
    g.ErrorCode = rec.ErrorCode;
    g.ErrorMessage = rec.ErrorMessage;
    // A paused record always wins, while a queued or installing one only lifts a paused game: a
    // manifest with flag 0x200 and a "queued" record ends as installing. An installed or playing
    // game keeps its status there.
    if (rec.Status == "paused") {
      g.Status = std::string(kStatusPaused);
    } else if ((rec.Status == "queued" || rec.Status == "installing") &&
               g.Status == kStatusPaused) {
      g.Status = std::string(kStatusInstalling);
    }
    if (rec.Progress) {
      // A game may have no progress yet, as when its manifest held no totals, so one is made to
      // hold the client's figures.
      if (!g.Progress) g.Progress = Progress{};
      const double p = rec.Progress->Percent;
      // NaN, infinite and negative values are passed over and leave the field as it was; 104
      // becomes 100.
      if (std::isfinite(p) && p >= 0) g.Progress->CDPPercent = std::min(p, 100.0);
      g.Progress->CDPRemainingSeconds = rec.Progress->RemainingSeconds;
    }
  }
  return games;
}

namespace {
// Guards only the slot, not the manager in it, which has its own locks.
std::mutex g_default_mu;
// The process-wide manager, made at first use with every default and never
// destroyed; callers hold a reference for the length of their call.
std::shared_ptr<Manager>& DefaultSlot() {
  static auto* slot = new std::shared_ptr<Manager>(std::make_shared<Manager>());
  return *slot;
}
}  // namespace

std::shared_ptr<Manager> Current() {
  // The pointer is copied under the lock, so a manager that gets replaced lives on until its last
  // caller is done.
  std::lock_guard lock(g_default_mu);
  return DefaultSlot();
}

void ResetDefaultManagerForTesting(std::optional<ManagerOptions> options) {
  // Built before the lock is taken, so Current() isn't held up by the construction.
  auto next = std::make_shared<Manager>(options ? std::move(*options) : ManagerOptions{});
  std::lock_guard lock(g_default_mu);
  DefaultSlot() = std::move(next);
}

}  // namespace internal

Result<Game> Get(std::string_view app_id) {
  auto m = internal::Current();
  ASSIGN_OR_RETURN(Game g, m->GetGame(app_id));
  // A game that isn't installed skips the process check and the client query, which could
  // otherwise cost a wait for nothing.
  if (g.Status == kStatusNotInstalled) return g;
  // The two steps work on lists and return as many games as they get, so front() is always there.
  std::vector<Game> one{std::move(g)};
  one = internal::SupplementGames(m->ApplyRunningStatus(std::move(one)));
  return std::move(one.front());
}

// The state from the manifests alone: no process check and no merge of the client's downloads, so
// it never reports playing.
Result<Game> GetLocal(std::string_view app_id) { return internal::Current()->GetGame(app_id); }

Result<std::vector<Game>> List() {
  auto m = internal::Current();
  ASSIGN_OR_RETURN(std::vector<Game> games, m->ListGames());
  // The running check comes first, so the merge sees playing games as playing and its rule for a
  // closed client can't turn them into paused ones.
  return internal::SupplementGames(m->ApplyRunningStatus(std::move(games)));
}

// Like List but without SupplementGames, so live download figures are missing and an installing
// game isn't turned to paused when the client is closed.
Result<std::vector<Game>> ListRuntime() {
  auto m = internal::Current();
  ASSIGN_OR_RETURN(std::vector<Game> games, m->ListGames());
  return m->ApplyRunningStatus(std::move(games));
}

Result<std::vector<Game>> ListLocal() { return internal::Current()->ListGames(); }

std::map<std::string, std::string> ReadLocalGameNames(const std::vector<std::string>& app_ids) {
  return internal::Current()->ReadLocalGameNames(app_ids);
}

void InvalidateActionRefresh() { internal::Current()->InvalidateActionRefresh(); }

}  // namespace lumora::stores::steam
