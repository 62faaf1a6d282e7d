// Where every file and directory of the back end lives.
//
// The layout hangs off four roots: the data root (durable data, from
// version::AppDataDir()), the caches directory (run-time state, sockets, the
// single-instance lock, pending telemetry, emulator archives), the logs
// directory, and the mini-game engine's resource directory. `Resolve` computes
// all of them into one `Paths` record from a `LayoutInputs` record; `Current`
// fills the inputs from the system and this build's constants.
//
// Only the macOS layout exists (Library/Caches, Library/Logs and Library/
// Application Support under the home directory); it is used whatever `OS` says.
// Nothing here creates, checks or removes anything on disk: the layout is pure
// computation, and each user creates what it writes into.
//
// No home directory: the home-based entries would lose their leading root and
// silently become relative to the working directory. `Current` still returns
// that record (it never fails), so start-up must call `CurrentChecked` once,
// before anything writes a file, and stop when it fails; after it has
// succeeded the home directory is known and `Current` gives absolute paths.
//
// Every function is safe to call from any thread; nothing is cached between
// calls, so two calls give equal records.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "core/errors/error.h"

namespace lumora::core::platformpath {

// What `Resolve` computes the layout from.
struct LayoutInputs {
  std::string OS;               // "darwin"
  std::string DataRoot;         // version::AppDataDir()
  std::string RoamingDataRoot;  // the data root as well (unused by this layout)
  std::string HomeDir;          // the user's home directory; empty when unknown
  std::string ExecDir;          // the running executable's directory (unused by this layout)
  std::string AppName;          // "Lumora" (region cn) or "LumoraGlobal" (region global)
  std::string SupportName;      // "support"; empty or blank falls back to it
  std::string GamesName;        // "games"; empty or blank falls back to it
  std::string MiniappName;      // "miniapp"; empty or blank falls back to it
  bool Staging = false;         // server "staging" (changes no path here)

  bool operator==(const LayoutInputs&) const = default;
};

// The layout: 27 paths, absolute when the home directory and data root are.
struct Paths {
  std::string AppName;               // "Lumora" or "LumoraGlobal"
  std::string LauncherDir;           // <data root>/launcher
  std::string SupportDir;            // <data root>/support
  std::string GamesDir;              // <data root>/games
  std::string MiniappDir;            // <data root>/miniapp
  std::string CacheDir;              // <home>/Library/Caches/<AppName>
  std::string RunDir;                // <CacheDir>/run
  std::string LogDir;                // <home>/Library/Logs/<AppName>
  std::string CrashDir;              // <LogDir>/crashes
  std::string EngineResDir;          // <home>/Library/Application Support/Lumora Vorariz Orave/
                                     //   petrel_engine_res (same in both regions)
  std::string EmulatorDir;           // <SupportDir>/android_emulator
  std::string EmulatorCurrentDir;    // <EmulatorDir>/current
  std::string EmulatorVersionsDir;   // <EmulatorDir>/versions
  std::string EmulatorHomeDir;       // <EmulatorDir> (the same path)
  std::string EmulatorAVDDir;        // <EmulatorDir>/avd
  std::string EmulatorMetaDir;       // <EmulatorDir>/meta
  std::string EmulatorArchiveDir;    // <CacheDir>/android_emulator/archives
  std::string EmulatorStagingDir;    // <CacheDir>/android_emulator/staging
  std::string IPCDir;                // <RunDir>/ipc
  std::string LockFile;              // <RunDir>/locks/lumora.lock
  std::string MainLogFile;           // <LogDir>/main.log
  std::string SDKLogFile;            // <LogDir>/lumsdk.log
  std::string RuRiLogFile;           // <LogDir>/ruri.log
  std::string TrackerLogFile;        // <LogDir>/tracker.log
  std::string PendingEventsFile;     // <CacheDir>/pending_events.dat
  std::string PendingAPMEventsFile;  // <CacheDir>/pending_apm_events.dat
  std::string PendingABEventsFile;   // <CacheDir>/pending_ab_events.dat

  bool operator==(const Paths&) const = default;
};

// Computes the layout from the inputs. Never fails.
Paths Resolve(const LayoutInputs& in);

// The inputs for this build and user: OS "darwin", the data root, the home
// directory (version::HomeDir(); empty when unknown), the executable's directory (empty when
// unknown), the product directory name by region, the three fixed names and
// the staging flag.
LayoutInputs CurrentInputs();

// Resolve(CurrentInputs()). May hold relative home-based paths when no home
// directory can be found; see CurrentChecked.
Paths Current();

// Current(), or an error when the layout would not be rooted: no home
// directory ("cannot find home directory: <cause>"), or a home directory or data root
// that is not an absolute path.
Result<Paths> CurrentChecked();

// Joins the non-empty parts with "/" and cleans the result: no doubled
// separators, no "." parts, ".." applied (and dropped at the root). All parts
// empty gives ""; parts that cancel out give ".". `os` names the separator
// convention; every system of this layout uses "/".
std::string CleanJoin(std::string_view os, std::span<const std::string_view> parts);
std::string CleanJoin(std::string_view os, std::initializer_list<std::string_view> parts);

// Cleans one path as CleanJoin does ("" stays "").
std::string Clean(std::string_view path);

}  // namespace lumora::core::platformpath
