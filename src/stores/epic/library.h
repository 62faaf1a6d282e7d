// The games installed with the Epic Games Launcher: read from the launcher's
// own per-app manifests ("*.item" in
// "<HOME>/Library/Application Support/Epic/EpicGamesLauncher/Data/Manifests"
// and its "Pending" folder), with live status ("installing" while the
// manifest says the install is unfinished, "installed" while the install
// folder exists, "playing" for 10 s after a launch from here or while a
// process runs from the install folder) and the download progress of the
// launcher's pages merged in; launched, installed and revealed through the
// launcher's URL scheme "com.epicgames.launcher".
//
// Listing: two manifests of one app (key: namespace, catalog item and
// artifact, trimmed and lower-cased) — an unfinished one wins over a finished
// one, else the later modification time, else the later path. A manifest
// without namespace, catalog item, artifact (or "AppName") or install
// location is not listed, nor is a finished one whose folder is gone. Files
// whose size and modification time did not change are not read again; the
// folders are scanned at most every 10 s (every 1 s for 20 s after an install
// request), and between scans only installing apps' manifests are read
// again, at most once a second each.
//
// The install location decides which processes count as the game's and what
// a stop ends: it is cleaned and its symbolic links resolved first, and a
// folder that processwatch's `DirectoryIsSafe` refuses (the root, a home
// folder, a system folder, a relative path) is never matched against
// processes, and a stop of it fails with ErrUnsafeDirectory.
//
// Installs go "by the best available route": with a DevTools install flow
// (a `LibraryOptions::install_cdp`, else the process-wide one set with
// `SetDefaultInstallViaCDP`) the flow runs first; without one the launcher's
// installer link is opened (route "schema"). A failed flow with AutoInstall
// gives "unknown" and its error; otherwise the launcher is woken and the
// installer link opened once it runs ("schema"), or not ("wake_only").
//
// A `Library` is safe to use from any number of threads; the records it hands
// out are copies. Everything runs on the caller's thread; time is read from
// the library's clock (core/clock), so tests drive it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock/clock.h"
#include "core/context/context.h"
#include "core/errors/error.h"
#include "platform/processwatch/directory.h"
#include "stores/epic/epic.h"

namespace lumora::stores::epic {

inline const Error& ErrClientNotRunning = errors::Sentinel("Epic Games Launcher is not running");
inline const Error& ErrGameNotInstalled = errors::Sentinel("Epic game is not installed");

using OpenURLFunc = std::function<Error(std::string_view)>;

// The options of one install, as the DevTools install flow takes them.
struct LibraryInstallOptions {
  bool RestartEpic = false;  // a launcher without a DevTools port may be restarted
  std::string DriveKey{};    // handed to the page script unchanged
  bool AutoInstall = false;  // nobody is at the launcher: steps needing the user fail
  std::uint64_t TaskID = 0;  // the remote-download task, 0 for none
  // How the flow opens links; the library sets its own launcher-URL opener.
  OpenURLFunc OpenURL{};
};

// The DevTools install flow: drives the install in the launcher's pages.
using InstallViaCDPFunc =
    std::function<Error(const Context&, const AppRef&, const LibraryInstallOptions&)>;

struct InstallResult {
  InstallRoute Route;  // "cdp", "schema", "wake_only" or "unknown"
  Error Err;
};

struct LocalAppName {
  AppRef Ref;  // trimmed
  std::string Name;
};

// What a library is built from; empty members take the defaults.
struct LibraryOptions {
  // Default: the one manifest folder under the home directory (none without one).
  std::function<std::vector<std::string>()> manifest_dirs;
  // Default: whether the system knows the launcher application (cached 10 s).
  std::function<Result<bool>()> client_installed;
  // Default: GetClientStatus.
  std::function<Result<ClientStatus>()> client_status;
  // The launcher-URL opener; default the system's "open" (execx::ShellOpenPath).
  // Given (even as a null function), it turns off the default launcher start
  // and the default install flow, so that a library with its own opener
  // never starts the real launcher.
  std::optional<OpenURLFunc> open_url;
  // Reveals a folder; default execx::ShellOpenPath.
  OpenURLFunc open_path;
  // Starts the launcher with a DevTools port; default StartWithCDP (unless
  // open_url was given).
  std::function<Result<int>()> start_cdp;
  // The DevTools install flow; default the process-wide one (unless open_url
  // was given).
  InstallViaCDPFunc install_cdp;
  // Merges the download progress of the launcher's pages; default the
  // package's own merge.
  std::function<std::vector<Game>(std::vector<Game>)> supplement_progress;
  // Opens the download manager in the launcher's pages; default the package's.
  std::function<Error(int port)> open_downloads_cdp;
  // Forgets the cached launcher status; default the package's cache.
  std::function<void()> invalidate_status;
  // Default: processwatch::DefaultDirectoryManager().
  const platform::processwatch::DirectoryManager* processes = nullptr;
  // Default: core::clock::Real().
  core::clock::Clock* clock = nullptr;
};

class Library {
 public:
  explicit Library(LibraryOptions options = {});
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // The game of a namespace (matched without regard to case; answered as the
  // manifests spell it) with progress; an unknown namespace gives the trimmed
  // text and no apps. Errors: "empty Epic namespace", ErrClientNotInstalled,
  // those of the launcher check and of reading manifests.
  Result<Game> Get(std::string_view ns);
  // Every game with progress; an empty list without the launcher.
  Result<std::vector<Game>> List();
  // As List, without progress.
  Result<std::vector<Game>> ListLocal();
  // Opens "com.epicgames.launcher://apps/<ns%3Acat%3Aart>?action=launch&silent=true"
  // and marks the app "playing" for 10 s.
  Error Play(const AppRef& ref);
  // Stops every process running from the app's install folder and clears the
  // mark; an app without a known folder is only unmarked.
  Error StopContext(const Context& ctx, const AppRef& ref);
  InstallResult InstallWithOptionsContext(const Context& ctx, const AppRef& ref,
                                          LibraryInstallOptions options);
  // Reveals the install folder of the namespace's first installed app (only
  // an absolute one).
  Error OpenFolderForNamespace(std::string_view ns);
  // Opens the launcher's library, then its download manager. A launcher
  // running without a DevTools port only gets the library page; one that is
  // still not running gives ErrClientNotRunning.
  Error OpenDownloads();
  // The "AppName" of each given app's manifest of the last listing.
  std::vector<LocalAppName> DebugLocalAppNames(const std::vector<AppRef>& refs);

  // The launcher-URL opener (checks the scheme and the launcher first).
  Error OpenScheme(std::string_view url);

  // Tests: the next listing scans the manifest folders again, however recent
  // the last scan (the process-wide library outlives each test's folders).
  void RescanForTesting();

  struct State;

 private:
  std::unique_ptr<State> s_;
};

// "com.epicgames.launcher://apps/<escaped ns:cat:art>?action=<action>[&silent=true]".
std::string EpicAppURL(const AppRef& ref, std::string_view action, bool silent);

// The process-wide library (built on first use with the defaults).
Library& DefaultLibrary();
// The DevTools install flow of libraries built without one (none: installs
// open the installer link). Read at each install.
void SetDefaultInstallViaCDP(InstallViaCDPFunc fn);

namespace internal {
// The manifest folders that exist, cleaned, without repeats (case aside).
std::vector<std::string> ExistingDirectories(const std::vector<std::string>& dirs);
// The "*.item" files (any case) of the folders and their "Pending" folders, sorted.
std::vector<std::string> ManifestPaths(const std::vector<std::string>& dirs);
// The install folder as processes are matched against it: trimmed, cleaned,
// links resolved (as cleaned when it cannot be resolved).
std::string ResolveInstallDir(std::string_view dir);
}  // namespace internal

}  // namespace lumora::stores::epic
