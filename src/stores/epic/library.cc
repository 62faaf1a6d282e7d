/*
 * Builds a view of the Epic games on this machine from the launcher's ".item" manifests, and
 * launches, stops and installs them by launcher URLs, process control or a CDP install flow.
 * Manifests become cache entries by path, one entry per app key is chosen to be shown, and a
 * snapshot groups those apps into games by namespace before running processes and progress are
 * laid over it. Public Library methods mostly check the ref and the client, then work through
 * Library::State. Refreshes hold refresh_mu for their whole length and take mu just to copy or
 * publish the index, so file reads do not block readers.
 */
#include "stores/epic/library.h"

#include <dirent.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "core/filex/filex.h"
#include "core/jsonquote/jsonquote.h"
#include "core/logging/logging.h"
#include "core/pathx/pathx.h"
#include "core/singleflight/singleflight.h"
#include "core/textx/textx.h"
#include "platform/execx/command.h"
#include "stores/epic/internal/epic_internal.h"

namespace lumora::stores::epic {
namespace {

using core::clock::TimePoint;
using core::textx::AsciiLower;
using core::textx::TrimSpace;
using namespace std::chrono_literals;

constexpr std::string_view kScheme = "com.epicgames.launcher";
// Pace of full scans inside the window that follows an install request; outside it kScanInterval
// applies. See ScanDueLocked for how the two are chosen.
constexpr auto kFastScanInterval = 1s;
constexpr auto kScanInterval = 10s;
constexpr auto kInstallingRefresh = 1s;
constexpr auto kActionWindow = 20s;
// How long a launched app is shown as playing on the strength of the launch alone, before the
// process check decides.
constexpr auto kRecentlyPlayed = 10s;
constexpr auto kWaitRunning = 15s;
constexpr auto kWaitRunningPoll = 200ms;

const logging::Logger& Log() {
  // Allocated once and not freed, so the logger stays usable while other statics are being
  // destroyed at exit.
  static const logging::Logger* l = new logging::Logger(logging::Named("epic"));
  return *l;
}

bool IsDir(const std::string& path) {
  // stat follows links, so a link to a folder counts as one; a path that cannot be examined counts
  // as no folder.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Outside the anonymous namespace: Library::State holds them.
struct ManifestApp {
  // What one manifest says, without any state of the disk; the status is worked out from it by
  // StatusOf.
  AppRef ref;
  std::string install_dir;
  bool incomplete = false;
};

// One manifest file as last read. Size and modification time tell whether the text must be parsed
// again, while refreshed_at records the last check, even one that reused the parsed data.
struct CachedApp {
  std::string path;
  std::int64_t size = 0;
  std::int64_t mod_time_ns = 0;
  TimePoint refreshed_at{};
  ManifestApp manifest;
  App app;
};

namespace {

AppStatus StatusOf(const ManifestApp& m) {
  // Incomplete is tested first: a download may not have created its folder yet, and would
  // otherwise be reported as not installed.
  if (m.incomplete) return std::string(kAppInstalling);
  if (IsDir(m.install_dir)) return std::string(kAppInstalled);
  return std::string(kAppNotInstalled);
}

App AppOf(const ManifestApp& m) {
  App a;
  a.Ref = m.ref;
  a.Status = StatusOf(m);
  a.install_dir = m.install_dir;
  return a;
}

// The manifest's fields; false when the text is not a manifest object.
bool DecodeManifest(const std::string& text, std::string* ns, std::string* cat,
                    std::string* artifact, std::string* app_name, std::string* location,
                    bool* incomplete) {
  // The parser is told not to throw, so bad text comes back as a discarded value. Keys match in
  // any letter case; as the object iterates in byte order, "AppName" is handled before "appname"
  // and the latter's string wins.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string key = AsciiLower(it.key());
    const nlohmann::json& v = it.value();
    std::string* target = nullptr;
    if (key == "catalognamespace")
      target = ns;
    else if (key == "catalogitemid")
      target = cat;
    else if (key == "artifactid")
      target = artifact;
    else if (key == "appname")
      target = app_name;
    else if (key == "installlocation")
      target = location;
    if (target != nullptr) {
      // Null counts as an absent field and leaves the output as it was, but a value of the wrong
      // type rejects the whole manifest. Outputs may already be partly filled when false is
      // returned, so callers must drop them.
      if (v.is_null()) continue;
      if (!v.is_string()) return false;
      *target = v.get<std::string>();
    } else if (key == "bisincompleteinstall") {
      if (v.is_null()) continue;
      if (!v.is_boolean()) return false;
      *incomplete = v.get<bool>();
    }
  }
  return true;
}

// Three outcomes: valid with an entry, invalid with no error for a file to be passed over, and an
// error for a read that failed. RefreshPath forgets the entry in the second case but keeps it in
// the third.
struct ReadResult {
  CachedApp entry;
  bool valid = false;
  Error err;
};

ReadResult ReadCachedApp(const std::string& path, TimePoint now, const CachedApp* prev) {
  ReadResult r;
  // Another program writes this folder: whatever is not a regular file of
  // at most the bound is skipped (core/filex), like a missing one; a link is
  // read where it leads.
  Result<core::filex::ForeignFile> file =
      core::filex::ForeignFile::Open(path, core::filex::Links::kFollow);
  if (!file) {
    if (errors::Is(file.error(), core::filex::ErrNotRegular)) return r;
    const int e = errors::ErrnoOf(file.error());
    // The launcher may delete a manifest between the directory listing and this open, so a
    // vanished file is not an error.
    if (e == ENOENT || e == ENOTDIR) return r;
    r.err = file.error();
    return r;
  }
  const auto size = static_cast<std::int64_t>(file->size());
  const std::int64_t mod = file->mod_time_ns();
  // Same path, size and time: the parsed manifest is reused without reading the text. The status
  // is still worked out anew, because the install folder can appear or vanish while the manifest
  // stays untouched.
  if (prev != nullptr && prev->path == path && prev->size == size && prev->mod_time_ns == mod) {
    r.entry = *prev;
    r.entry.refreshed_at = now;
    r.entry.app = AppOf(r.entry.manifest);
    r.valid = true;
    return r;
  }
  Result<std::string> text = file->Read(core::filex::kMaxTextManifestSize);
  if (!text) {
    // A file over the size bound is passed over like a malformed one; other read failures are
    // reported.
    if (!errors::Is(text.error(), core::filex::ErrTooLarge)) r.err = text.error();
    return r;
  }
  std::string ns, cat, artifact, app_name, location;
  bool incomplete = false;
  if (!DecodeManifest(*text, &ns, &cat, &artifact, &app_name, &location, &incomplete)) {
    return r;
  }
  // A blank ArtifactId falls back to AppName: with artifact "  " and app name "Foo", the ref gets
  // "Foo".
  const std::string art = !core::textx::TrimmedSpace(artifact).empty() ? artifact : app_name;
  ManifestApp m;
  m.ref = AppRef{core::textx::TrimmedSpace(ns), core::textx::TrimmedSpace(cat),
                 core::textx::TrimmedSpace(art)};
  // ValidateAppRef returns an error when the ref is unusable, so a true value here means skip.
  // Without a location there is no folder to check or stop processes in.
  if (ValidateAppRef(m.ref) || core::textx::TrimmedSpace(location).empty()) return r;
  m.install_dir = core::pathx::Clean(core::textx::TrimmedSpace(location));
  m.incomplete = incomplete;
  r.entry.path = path;
  r.entry.size = size;
  r.entry.mod_time_ns = mod;
  r.entry.refreshed_at = now;
  r.entry.manifest = m;
  r.entry.app = AppOf(m);
  r.valid = true;
  return r;
}

// Whether `candidate` beats `holder` (from an earlier path) for an app key.
bool PreferCachedApp(const CachedApp& candidate, const CachedApp& holder) {
  // An incomplete install wins whatever the times: a complete candidate written at 300 does not
  // replace an incomplete holder written at 200. Between two of the same kind the newer wins, and
  // on equal times the candidate does, which is the later path because RefreshList walks them
  // sorted.
  if (candidate.manifest.incomplete != holder.manifest.incomplete) {
    return candidate.manifest.incomplete;
  }
  return candidate.mod_time_ns >= holder.mod_time_ns;
}

std::vector<std::string> DiscoverManifestDirs() {
  const char* home = std::getenv("HOME");
  // Without a home folder the list is empty, so a scan succeeds and simply finds no apps.
  if (home == nullptr || core::textx::TrimmedSpace(home).empty()) return {};
  return {std::string(home) + "/Library/Application Support/Epic/EpicGamesLauncher/Data/Manifests"};
}

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  // The search resumes after the inserted text, so a replacement that contains the pattern is not
  // replaced again. The pattern must not be empty: it would match at every position and the loop
  // would not end.
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
  return s;
}

// The scheme of a URL text; an error for a text that is no URL.
Result<std::string> URLScheme(std::string_view text) {
  // The whole text is checked before the scheme is looked for, so a newline far behind a valid
  // scheme still fails.
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) {
      return Fail(
          errors::Newf("parse {}: net/url: invalid control character in URL", std::string(text)));
    }
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (alpha) continue;
    if (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) continue;
    if (c == ':') {
      if (i == 0) {
        return Fail(errors::Newf("parse {}: missing protocol scheme", std::string(text)));
      }
      return std::string(text.substr(0, i));
    }
    break;
  }
  return std::string();
}

// Guards the process-wide install hook, which SetDefaultInstallViaCDP may replace while
// State::InstallFlow reads it.
std::mutex g_install_mu;
InstallViaCDPFunc& DefaultInstallHook() {
  static InstallViaCDPFunc* fn = new InstallViaCDPFunc();
  return *fn;
}

}  // namespace

std::string EpicAppURL(const AppRef& ref, std::string_view action, bool silent) {
  const AppRef n = NormalizeRef(ref);
  std::string id = core::textx::PercentEscape(
      n.Namespace + ":" + n.CatalogItemID + ":" + n.ArtifactID, core::textx::kPathSegmentKeep);
  // Colons are replaced after the general escaping; done before, the '%' of "%3A" would itself be
  // escaped.
  id = ReplaceAll(std::move(id), ":", "%3A");
  std::string url =
      std::string(kScheme) + "://apps/" + id + "?action=" + core::textx::QueryEscape(action);
  if (silent) url += "&silent=true";
  return url;
}

namespace internal {

std::vector<std::string> ExistingDirectories(const std::vector<std::string>& dirs) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& d : dirs) {
    const std::string t = core::textx::TrimmedSpace(d);
    if (t.empty() || !IsDir(t)) continue;
    const std::string cleaned = core::pathx::Clean(t);
    // Paths that differ only in letter case count as one folder. The first spelling is kept, and
    // the order of the input with it.
    if (!seen.insert(AsciiLower(cleaned)).second) continue;
    out.push_back(cleaned);
  }
  return out;
}

std::vector<std::string> ManifestPaths(const std::vector<std::string>& dirs) {
  std::vector<std::string> out;
  // Lists one folder without descending; a folder that cannot be opened adds nothing, which is how
  // a missing "Pending" is handled.
  auto read = [&](const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return;
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      const std::string full = dir + "/" + name;
      struct stat st {};
      // lstat looks at the entry itself, so a link is listed even if it leads to a folder;
      // ReadCachedApp opens it and decides there.
      if (::lstat(full.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
      const std::size_t dot = name.rfind('.');
      // The extension matches in any letter case, so "A.ITEM" is taken while "a.item.bak" is not,
      // its last extension being ".bak".
      if (dot == std::string::npos || AsciiLower(name.substr(dot)) != ".item") continue;
      out.push_back(full);
    }
    ::closedir(d);
  };
  for (const std::string& dir : dirs) {
    read(dir);
    read(dir + "/Pending");
  }
  // readdir gives no fixed order. Sorting makes the choice between manifests with equal times come
  // out the same on each scan.
  std::sort(out.begin(), out.end());
  return out;
}

std::string ResolveInstallDir(std::string_view dir) {
  const std::string t = core::textx::TrimmedSpace(dir);
  if (t.empty()) return t;
  const std::string cleaned = core::pathx::Clean(t);
  // realpath would resolve a relative path against this process's working directory, so such a
  // path is returned merely cleaned.
  if (cleaned.empty() || cleaned[0] != '/') return cleaned;
  char buf[PATH_MAX];
  // Links are resolved so that two spellings of a folder become one key. A folder that does not
  // exist cannot be resolved and keeps its cleaned path.
  if (::realpath(cleaned.c_str(), buf) == nullptr) return cleaned;
  return core::pathx::Clean(buf);
}

}  // namespace internal

struct Library::State {
  std::function<std::vector<std::string>()> manifest_dirs;
  std::function<Result<bool>()> client_installed;
  std::function<Result<ClientStatus>()> client_status;
  // May be empty if the caller's options carry an empty function; OpenScheme and OpenAppURL then
  // return an error.
  OpenURLFunc open_url;
  OpenURLFunc open_path;
  // Left empty when the caller supplies its own URL opener but no starter; OpenScheme then skips
  // the start step.
  std::function<Result<int>()> start_cdp;
  InstallViaCDPFunc install_cdp;
  bool use_default_install = false;
  std::function<std::vector<Game>(std::vector<Game>)> supplement;
  std::function<Error(int)> open_downloads_cdp;
  std::function<void()> invalidate_status;
  // Borrowed, like clock: whatever the options pass in must outlive this library.
  const platform::processwatch::DirectoryManager* processes = nullptr;
  core::clock::Clock* clock = nullptr;

  std::mutex mu;          // guards the fields below
  std::mutex refresh_mu;  // one refresh at a time; taken before mu
  // Start time of the last full scan; empty makes the next check ask for a scan at once.
  std::optional<TimePoint> list_refreshed_at;
  std::optional<TimePoint> action_refresh_until;
  // Holds manifests of apps that are not installed too, so that a later scan can reuse their
  // parsed data.
  std::map<std::string, CachedApp> cache_by_path;
  // The app shown for each key; path_by_key names the manifest it came from. The two are changed
  // together under mu and hold the same keys.
  std::map<std::string, App> app_by_key;
  std::map<std::string, std::string> path_by_key;
  // The time at which the mark expires, not the time of the launch.
  std::map<std::string, TimePoint> recently_played;
  core::singleflight::Group refresh_group;

  TimePoint Now() const { return clock->Now(); }

  Result<bool> Installed() const { return client_installed(); }

  // ---- refreshes

  Error RefreshList(TimePoint now) {
    std::lock_guard refresh(refresh_mu);
    const std::vector<std::string> dirs = internal::ExistingDirectories(manifest_dirs());
    std::map<std::string, CachedApp> old;
    {
      std::lock_guard lock(mu);
      // Work goes on with a copy, so mu is free while folders and files are read.
      old = cache_by_path;
    }
    std::map<std::string, CachedApp> new_cache;
    std::map<std::string, const CachedApp*> holders;
    for (const std::string& path : internal::ManifestPaths(dirs)) {
      auto prev = old.find(path);
      ReadResult r = ReadCachedApp(path, now, prev == old.end() ? nullptr : &prev->second);
      // One unreadable manifest does not fail the scan; its app is just left out of the new index.
      if (r.err || !r.valid) continue;
      // holders keeps pointers into new_cache. They stay good because inserting into a std::map
      // does not move its existing elements.
      CachedApp& entry = new_cache[path] = std::move(r.entry);
      // The entry stays cached but takes no part in the choice, so a leftover manifest cannot hide
      // another one whose app is present.
      if (entry.app.Status == kAppNotInstalled) continue;
      const std::string key = NormalizeAppRef(entry.app.Ref);
      auto h = holders.find(key);
      if (h == holders.end() || PreferCachedApp(entry, *h->second)) holders[key] = &entry;
    }
    std::map<std::string, App> apps;
    std::map<std::string, std::string> paths;
    // The holders are copied out before new_cache is moved into the shared state below, and before
    // other threads can change what they point to.
    for (const auto& [key, entry] : holders) {
      apps[key] = entry->app;
      paths[key] = entry->path;
    }
    std::lock_guard lock(mu);
    cache_by_path = std::move(new_cache);
    app_by_key = std::move(apps);
    path_by_key = std::move(paths);
    // The time taken before the scan is stored, so the interval also covers the scan's own
    // duration.
    list_refreshed_at = now;
    return nullptr;
  }

  // Drops a key only if this path still holds it; another manifest may have taken the key over.
  // The caller holds mu.
  void ReleaseKeyLocked(const std::string& key, const std::string& path) {
    auto it = path_by_key.find(key);
    if (it != path_by_key.end() && it->second == path) {
      path_by_key.erase(it);
      app_by_key.erase(key);
    }
  }

  Error RefreshPath(const std::string& path, TimePoint now) {
    std::lock_guard refresh(refresh_mu);
    std::optional<CachedApp> prev;
    {
      std::lock_guard lock(mu);
      auto it = cache_by_path.find(path);
      // A full scan that ran while this call waited for refresh_mu may have dropped the path; then
      // there is nothing to refresh.
      if (it == cache_by_path.end()) return nullptr;
      prev = it->second;
    }
    ReadResult r = ReadCachedApp(path, now, &*prev);
    // A failed read leaves the index as it was, so the last known state of the app stays visible.
    if (r.err) return r.err;
    std::lock_guard lock(mu);
    const std::string old_key = NormalizeAppRef(prev->app.Ref);
    if (r.valid) {
      const std::string key = NormalizeAppRef(r.entry.app.Ref);
      // Copied first, because the entry is moved into the cache on the next line and the app is
      // still needed afterwards.
      const App app = r.entry.app;
      cache_by_path[path] = std::move(r.entry);
      // The manifest now names another app, so its former key must go or the old app would linger
      // in the list.
      if (key != old_key) ReleaseKeyLocked(old_key, path);
      if (app.Status == kAppNotInstalled) {
        ReleaseKeyLocked(key, path);
      } else {
        app_by_key[key] = app;
        path_by_key[key] = path;
      }
    } else {
      // The file is gone or no longer a usable manifest, so both its cache entry and its hold on
      // the key are dropped.
      cache_by_path.erase(path);
      ReleaseKeyLocked(old_key, path);
    }
    return nullptr;
  }

  bool ScanDueLocked(TimePoint now, bool fast_window) const {
    if (!list_refreshed_at) return true;
    // With the last scan 3 s ago, a call inside the action window is due (3 >= 1), and one outside
    // it waits until 10 s have passed. The caller holds mu.
    const bool fast = fast_window && action_refresh_until && now < *action_refresh_until;
    return now - *list_refreshed_at >= (fast ? std::chrono::nanoseconds(kFastScanInterval)
                                             : std::chrono::nanoseconds(kScanInterval));
  }

  Error RunFullScan(TimePoint now) {
    // Callers that arrive while a scan runs share its result instead of starting their own.
    return refresh_group.Do("list", [&] { return RefreshList(now); });
  }

  Result<std::vector<Game>> ListRegistered() {
    const TimePoint now = Now();
    bool due = false;
    std::vector<std::string> paths;
    {
      std::lock_guard lock(mu);
      // When no full scan is due, just the manifests of apps still installing are read again, each
      // at most about once a second, so their change to installed shows before the next full scan.
      due = ScanDueLocked(now, true);
      if (!due) {
        for (const auto& [key, app] : app_by_key) {
          if (app.Status != kAppInstalling) continue;
          auto p = path_by_key.find(key);
          if (p == path_by_key.end()) continue;
          auto c = cache_by_path.find(p->second);
          if (c == cache_by_path.end() || now - c->second.refreshed_at < kInstallingRefresh)
            continue;
          paths.push_back(p->second);
        }
      }
    }
    if (due) {
      if (Error err = RunFullScan(now)) return Fail(err);
    } else {
      std::sort(paths.begin(), paths.end());
      Error first;
      for (const std::string& path : paths) {
        // The "app:" prefix keeps path keys apart from the "list" key of the full scan. The loop
        // goes on after a failure, so one bad manifest does not keep the others stale, and the
        // first error is returned.
        Error err = refresh_group.Do("app:" + path, [&] { return RefreshPath(path, now); });
        if (err && !first) first = err;
      }
      if (first) return Fail(first);
    }
    return SnapshotWithRunning(now);
  }

  Error RefreshManifests() {
    const TimePoint now = Now();
    bool due = false;
    {
      std::lock_guard lock(mu);
      // Passes false, so the one-second pace of the action window does not apply here; a cleared
      // scan time still forces a scan.
      due = ScanDueLocked(now, false);
    }
    return due ? RunFullScan(now) : nullptr;
  }

  void BeginActionRefresh() {
    const TimePoint now = Now();
    std::lock_guard lock(mu);
    // Clearing the time makes the next list scan at once; the window then keeps full scans at the
    // fast pace for 20 s. A window that already ends later is not shortened.
    list_refreshed_at.reset();
    const TimePoint until = now + kActionWindow;
    if (!action_refresh_until || *action_refresh_until < until) action_refresh_until = until;
  }

  // ---- snapshots

  std::vector<Game> Snapshot() {
    std::map<std::string, Game> by_ns;
    {
      std::lock_guard lock(mu);
      for (const auto& [key, app] : app_by_key) {  // in key order
        // Namespaces that differ only in letter case form one game, which shows the spelling of
        // its first app. Apps are cloned so that callers can change the status without touching
        // the shared index.
        Game& g = by_ns[AsciiLower(app.Ref.Namespace)];
        if (g.Apps.empty()) g.Namespace = app.Ref.Namespace;
        g.Apps.push_back(CloneApp(app));
      }
    }
    std::vector<Game> out;
    out.reserve(by_ns.size());
    for (auto& [ns, g] : by_ns) out.push_back(std::move(g));
    return out;
  }

  void PruneRecentlyPlayedLocked(TimePoint now) {
    for (auto it = recently_played.begin(); it != recently_played.end();) {
      // The end time is exclusive: a mark set at 5 s ends at 15 s and is gone for a call at
      // exactly 15 s. The caller holds mu.
      it = it->second <= now ? recently_played.erase(it) : std::next(it);
    }
  }

  std::set<std::string> RecentlyPlayedKeys(TimePoint now) {
    std::lock_guard lock(mu);
    PruneRecentlyPlayedLocked(now);
    std::set<std::string> keys;
    for (const auto& [k, until] : recently_played) keys.insert(k);
    return keys;
  }

  void MarkRecentlyPlayed(const AppRef& ref) {
    const std::string key = NormalizeAppRef(ref);
    // This is what three empty parts joined by colons give, so there is no app to mark.
    if (key == "::") return;
    const TimePoint now = Now();
    std::lock_guard lock(mu);
    PruneRecentlyPlayedLocked(now);
    recently_played[key] = now + kRecentlyPlayed;
  }

  void ClearRecentlyPlayed(const AppRef& ref) {
    std::lock_guard lock(mu);
    recently_played.erase(NormalizeAppRef(ref));
  }

  std::vector<Game> SnapshotWithRunning(TimePoint now) {
    std::vector<Game> games = Snapshot();
    const std::set<std::string> recent = RecentlyPlayedKeys(now);
    std::vector<std::string> dirs;
    std::set<std::string> seen;
    for (Game& g : games) {
      for (App& a : g.Apps) {
        if (a.Status != kAppInstalled) continue;
        // A fresh launch counts as playing without a process check, since the game's process may
        // take some seconds to appear.
        if (recent.count(NormalizeAppRef(a.Ref)) != 0) {
          a.Status = std::string(kAppPlaying);
          a.Progress.reset();
          continue;
        }
        const std::string dir = internal::ResolveInstallDir(a.install_dir);
        // A folder that fails this test is not asked about, and its app keeps the installed
        // status.
        if (!platform::processwatch::DirectoryIsSafe(dir)) continue;
        // Apps that share a folder cause one query entry, and the second pass below applies the
        // answer to each of them.
        if (seen.insert(dir).second) dirs.push_back(dir);
      }
    }
    if (dirs.empty()) return games;
    auto running = processes->RunningInDirectories(Context::Background(), dirs);
    // Failing to look at processes does not fail the list; apps are then returned with the status
    // known so far.
    if (!running) return games;
    for (Game& g : games) {
      for (App& a : g.Apps) {
        if (a.Status != kAppInstalled) continue;
        // The lookup must go through ResolveInstallDir as the query did, or a linked folder would
        // not match its key.
        auto it = running->find(internal::ResolveInstallDir(a.install_dir));
        if (it != running->end() && it->second) {
          a.Status = std::string(kAppPlaying);
          a.Progress.reset();
        }
      }
    }
    return games;
  }

  // ---- lookups

  Result<Game> GetLocal(std::string_view ns) {
    const std::string trimmed = core::textx::TrimmedSpace(ns);
    if (trimmed.empty()) return Fail(errors::New("empty Epic namespace"));
    auto installed = Installed();
    if (!installed) return Fail(installed.error());
    if (!*installed) return Fail(ErrClientNotInstalled);
    auto games = ListRegistered();
    if (!games) return Fail(games.error());
    const std::string lower = AsciiLower(trimmed);
    for (Game& g : *games) {
      if (AsciiLower(g.Namespace) == lower) return std::move(g);
    }
    // An unknown namespace is no error but a game without apps; Get and OpenFolderForNamespace
    // rely on that.
    return Game{trimmed, {}};
  }

  Result<std::vector<Game>> ListLocal() {
    auto installed = Installed();
    if (!installed) return Fail(installed.error());
    // A missing client gives an empty list here, whereas GetLocal reports it as an error.
    if (!*installed) return std::vector<Game>{};
    return ListRegistered();
  }

  // ---- URLs

  Error OpenScheme(std::string_view raw) {
    const std::string url = core::textx::TrimmedSpace(raw);
    // The scheme is checked before the client is queried or started, so a URL for another program
    // has no effect at all.
    auto scheme = URLScheme(url);
    if (!scheme) return errors::Wrap(scheme.error(), "invalid Epic URL scheme");
    if (AsciiLower(*scheme) != kScheme) {
      return errors::Newf("unsupported Epic URL scheme {}", core::jsonquote::Quote(*scheme));
    }
    auto status = client_status();
    if (!status) return status.error();
    if (status->Status == kClientNotInstalled) return ErrClientNotInstalled;
    // The launcher is started with CDP before the URL is opened, as opening the URL could start it
    // without. A failed start is only logged, and the URL is opened regardless.
    if (status->Status == kClientNotRunning && start_cdp) {
      if (auto port = start_cdp(); !port) {
        Log().Debugw("start Epic with CDP before opening scheme failed", "error", port.error());
      }
    }
    if (!open_url) return errors::New("Epic open URL function is nil");
    return open_url(url);
  }

  Error OpenAppURL(const AppRef& ref, std::string_view action, bool silent, bool refresh) {
    if (Error err = ValidateAppRef(ref)) return err;
    auto installed = Installed();
    if (!installed) return installed.error();
    if (!*installed) return ErrClientNotInstalled;
    if (!open_url) return errors::New("Epic open URL function is nil");
    // Done before the URL is opened, so a list requested right after this call already rescans.
    if (refresh) BeginActionRefresh();
    return OpenScheme(EpicAppURL(ref, action, silent));
  }

  Error Wake() {
    auto installed = Installed();
    if (!installed) return installed.error();
    if (!*installed) return ErrClientNotInstalled;
    if (Error err = OpenScheme(internal::kLibraryWakeURL)) return err;
    // The status from before the wake may be cached; it is dropped so that WaitForClientRunning
    // sees the launcher come up.
    if (invalidate_status) invalidate_status();
    return nullptr;
  }

  bool WaitForClientRunning() {
    const TimePoint deadline = Now() + kWaitRunning;
    for (;;) {
      auto status = client_status();
      // The status is asked before the deadline is tested, and the last sleep is cut to end at the
      // deadline, so there is still one check at 15 s. A failed status query counts as not running
      // yet.
      if (status && status->Status == kClientRunning) return true;
      const TimePoint now = Now();
      if (now >= deadline) return false;
      const TimePoint next = std::min(deadline, now + kWaitRunningPoll);
      clock->SleepUntil(Context::Background(), next);
    }
  }

  InstallViaCDPFunc InstallFlow() const {
    if (install_cdp) return install_cdp;
    if (!use_default_install) return nullptr;
    // The hook is read at install time and returned as a copy, so one set after this library was
    // built is still found, and replacing it does not disturb an install under way.
    std::lock_guard lock(g_install_mu);
    return DefaultInstallHook();
  }
};

Library::Library(LibraryOptions o) : s_(std::make_unique<State>()) {
  State& s = *s_;
  s.manifest_dirs = o.manifest_dirs ? std::move(o.manifest_dirs) : DiscoverManifestDirs;
  s.client_installed = o.client_installed
                           ? std::move(o.client_installed)
                           : std::function<Result<bool>()>(internal::GetClientInstalled);
  s.client_status = o.client_status ? std::move(o.client_status)
                                    : std::function<Result<ClientStatus>()>(GetClientStatus);
  // A caller that brings its own opener gets neither the default CDP start nor the process-wide
  // install hook; it must pass start_cdp and install_cdp itself to have them.
  const bool own_opener = o.open_url.has_value();
  s.open_url = own_opener ? std::move(*o.open_url) : OpenURLFunc([](std::string_view t) {
    return platform::execx::ShellOpenPath(t);
  });
  s.open_path = o.open_path ? std::move(o.open_path) : OpenURLFunc([](std::string_view t) {
    return platform::execx::ShellOpenPath(t);
  });
  if (o.start_cdp) {
    s.start_cdp = std::move(o.start_cdp);
  } else if (!own_opener) {
    s.start_cdp = StartWithCDP;
  }
  s.install_cdp = std::move(o.install_cdp);
  s.use_default_install = !s.install_cdp && !own_opener;
  s.supplement = o.supplement_progress ? std::move(o.supplement_progress)
                                       : std::function<std::vector<Game>(std::vector<Game>)>(
                                             internal::SupplementGamesWithRuntime);
  s.open_downloads_cdp = o.open_downloads_cdp
                             ? std::move(o.open_downloads_cdp)
                             : std::function<Error(int)>(internal::OpenDownloadsWithCDP);
  s.invalidate_status = o.invalidate_status
                            ? std::move(o.invalidate_status)
                            : std::function<void()>(internal::InvalidateClientStatusCache);
  s.processes = o.processes ? o.processes : &platform::processwatch::DefaultDirectoryManager();
  s.clock = o.clock ? o.clock : &core::clock::Real();
}

Library::~Library() = default;

Result<Game> Library::Get(std::string_view ns) {
  auto game = s_->GetLocal(ns);
  // Progress is added only when there are apps to add it to; errors and empty games go straight
  // back.
  if (!game || game->Apps.empty()) return game;
  std::vector<Game> merged = s_->supplement({std::move(*game)});
  if (merged.empty()) return Game{core::textx::TrimmedSpace(ns), {}};
  return std::move(merged.front());
}

Result<std::vector<Game>> Library::ListLocal() { return s_->ListLocal(); }

Result<std::vector<Game>> Library::List() {
  auto games = s_->ListLocal();
  if (!games || games->empty()) return games;
  return s_->supplement(std::move(*games));
}

Error Library::Play(const AppRef& ref) {
  if (Error err = ValidateAppRef(ref)) return err;
  auto installed = s_->Installed();
  if (!installed) return installed.error();
  if (!*installed) return ErrClientNotInstalled;
  if (Error err = s_->OpenAppURL(ref, "launch", true, false)) return err;
  // Marked after the URL was opened, so a failed launch does not show the app as playing.
  s_->MarkRecentlyPlayed(ref);
  return nullptr;
}

Error Library::StopContext(const Context& ctx, const AppRef& ref) {
  if (Error err = ValidateAppRef(ref)) return err;
  auto installed = s_->Installed();
  if (!installed) return installed.error();
  if (!*installed) return ErrClientNotInstalled;
  // Brings the index up to date if a scan is due, so the folder is taken from a recent manifest.
  if (Error err = s_->RefreshManifests()) return err;
  std::string dir;
  {
    std::lock_guard lock(s_->mu);
    auto p = s_->path_by_key.find(NormalizeAppRef(ref));
    if (p != s_->path_by_key.end()) {
      auto c = s_->cache_by_path.find(p->second);
      if (c != s_->cache_by_path.end())
        dir = core::textx::TrimmedSpace(c->second.manifest.install_dir);
    }
  }
  // An app without an indexed folder has nothing to stop; the call still clears its playing mark
  // and succeeds.
  if (!dir.empty()) {
    const std::string resolved = internal::ResolveInstallDir(dir);
    // Every process found under the folder would be stopped, so a folder that the process watcher
    // deems unsafe is refused with an error that carries the path.
    if (!platform::processwatch::DirectoryIsSafe(resolved)) {
      return errors::WithCause(
          fmt::format("{}: {}", platform::processwatch::ErrUnsafeDirectory.message(),
                      core::jsonquote::Quote(resolved, core::jsonquote::Style::kLogSafe)),
          platform::processwatch::ErrUnsafeDirectory);
    }
    if (Error err = s_->processes->StopProcessesInDirectory(ctx, resolved)) return err;
  }
  // Reached only if stopping succeeded; otherwise the app keeps its mark until that expires.
  s_->ClearRecentlyPlayed(ref);
  return nullptr;
}

InstallResult Library::InstallWithOptionsContext(const Context& ctx, const AppRef& ref,
                                                 LibraryInstallOptions options) {
  const std::string unknown(kRouteUnknown);
  if (Error err = ValidateAppRef(ref)) return {unknown, err};
  auto installed = s_->Installed();
  if (!installed) return {unknown, installed.error()};
  if (!*installed) return {unknown, ErrClientNotInstalled};
  InstallViaCDPFunc flow = s_->InstallFlow();
  // With no CDP flow at hand, the launcher's own installer page is opened by URL.
  if (!flow) {
    if (Error err = s_->OpenAppURL(ref, "installer", false, true)) return {unknown, err};
    return {std::string(kRouteSchema), nullptr};
  }
  State* s = s_.get();
  // The callback holds a bare pointer to the state, so the flow may use it only while this library
  // exists. It replaces any OpenURL that the caller set.
  options.OpenURL = [s](std::string_view url) { return s->OpenScheme(url); };
  Error err = flow(ctx, ref, options);
  if (!err) {
    s_->BeginActionRefresh();
    return {std::string(kRouteCDP), nullptr};
  }
  // An automatic install cannot be finished through the installer URL, which only opens the
  // launcher's page, so the flow's error is returned instead of falling back.
  if (options.AutoInstall) return {unknown, err};
  // This error means that the flow has already woken the library, so a second wake is left out.
  if (!errors::Is(err, ErrEpicLibraryWakeSucceeded)) {
    if (Error werr = s_->Wake()) return {unknown, werr};
  }
  if (!s_->WaitForClientRunning()) return {std::string(kRouteWakeOnly), nullptr};
  // From here on the launcher is at least awake, so failing to open the installer is reported as
  // the wake-only route and not as an error.
  if (s_->OpenAppURL(ref, "installer", false, true)) return {std::string(kRouteWakeOnly), nullptr};
  return {std::string(kRouteSchema), nullptr};
}

Error Library::OpenFolderForNamespace(std::string_view ns) {
  if (core::textx::TrimmedSpace(ns).empty()) return errors::New("empty Epic namespace");
  auto game = s_->GetLocal(ns);
  if (!game) return game.error();
  // The first app in key order that is present and has a usable folder decides which folder opens.
  for (const App& a : game->Apps) {
    if (a.Status != kAppInstalled && a.Status != kAppPlaying) continue;
    const std::string dir = core::textx::TrimmedSpace(a.install_dir);
    // Only an absolute folder is handed to the system's opener: a relative
    // location (say "-a Something") would reach it as an option.
    if (dir.empty() || dir.front() != '/') continue;
    return s_->open_path(dir);
  }
  return ErrGameNotInstalled;
}

Error Library::OpenDownloads() {
  if (Error err = s_->OpenScheme(internal::kLibraryWakeURL)) return err;
  auto status = s_->client_status();
  if (!status) return status.error();
  // A running launcher without a CDP port cannot be steered further; the library link opened above
  // is then the whole result.
  if (status->Status == kClientRunning && status->CDPPort <= 0) return nullptr;
  // Any other status (a launcher that still does not run after the library
  // link included) goes to the download-page opener with its port, which
  // reports a port of 0 as a launcher without DevTools.
  return s_->open_downloads_cdp(status->CDPPort);
}

std::vector<LocalAppName> Library::DebugLocalAppNames(const std::vector<AppRef>& refs) {
  std::vector<std::pair<AppRef, std::string>> found;
  {
    std::lock_guard lock(s_->mu);
    for (const AppRef& ref : refs) {
      auto p = s_->path_by_key.find(NormalizeAppRef(ref));
      if (p != s_->path_by_key.end()) found.emplace_back(NormalizeRef(ref), p->second);
    }
  }
  std::vector<LocalAppName> out;
  for (auto& [ref, path] : found) {
    // The text is read again because the cached manifest does not keep AppName by itself: it holds
    // ArtifactId whenever that is not blank.
    Result<std::string> text = core::filex::ReadForeignFile(path, core::filex::kMaxTextManifestSize,
                                                            core::filex::Links::kFollow);
    if (!text) continue;
    std::string ns, cat, art, name, loc;
    bool inc = false;
    if (!DecodeManifest(*text, &ns, &cat, &art, &name, &loc, &inc)) continue;
    if (core::textx::TrimmedSpace(name).empty()) continue;
    out.push_back({ref, core::textx::TrimmedSpace(name)});
  }
  return out;
}

Error Library::OpenScheme(std::string_view url) { return s_->OpenScheme(url); }

void Library::RescanForTesting() {
  std::lock_guard lock(s_->mu);
  // Forces a full scan on the next list, though manifests with the same size and time are still
  // not parsed again.
  s_->list_refreshed_at.reset();
}

Library& DefaultLibrary() {
  // Built on first use, which the language makes thread-safe, and not destroyed, so references to
  // it stay good until the process ends.
  static Library* lib = new Library();
  return *lib;
}

void SetDefaultInstallViaCDP(InstallViaCDPFunc fn) {
  // Takes effect for installs that start later; libraries with their own install flow or URL
  // opener do not consult the hook.
  std::lock_guard lock(g_install_mu);
  DefaultInstallHook() = std::move(fn);
}

}  // namespace lumora::stores::epic
