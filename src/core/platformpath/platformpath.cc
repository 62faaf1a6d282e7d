/*
 * Builds the directory layout as text. CurrentInputs gathers the data root, home directory and
 * region into one record, and Resolve joins fixed names below those roots, with later entries
 * building on earlier ones. The joins go through CleanJoin and end in pathx::Clean. CurrentChecked
 * takes the same path but refuses a missing or relative root before it resolves.
 */
#include "core/platformpath/platformpath.h"

#include "core/pathx/pathx.h"

#include <vector>

#include "core/buildinfo/buildinfo.h"
#include "core/procself/procself.h"
#include "core/version/version.h"

namespace lumora::core::platformpath {
namespace {

constexpr std::string_view kDarwin = "darwin";
constexpr std::string_view kDefaultSupportName = "support";
constexpr std::string_view kDefaultGamesName = "games";
constexpr std::string_view kDefaultMiniappName = "miniapp";

// Empty text counts as blank, since the loop finds no character to reject.
bool IsBlank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
  }
  return true;
}

// The result is a view of `name` or of the fallback, so the string passed in must outlive it. A
// name that is not blank is used as it stands, surrounding spaces included.
std::string_view NameOr(const std::string& name, std::string_view fallback) {
  return IsBlank(name) ? fallback : std::string_view(name);
}

std::string Join(std::initializer_list<std::string_view> parts) {
  return CleanJoin(kDarwin, parts);
}

bool IsAbsolute(std::string_view p) { return !p.empty() && p.front() == '/'; }

}  // namespace

// Unlike pathx::Clean, keeps empty text empty; "." would turn an unknown path into the working
// directory.
std::string Clean(std::string_view path) {
  if (path.empty()) return "";
  return pathx::Clean(path);
}

std::string CleanJoin(std::string_view /*os*/, std::span<const std::string_view> parts) {
  std::string joined;
  for (std::string_view part : parts) {
    // An empty first part leaves no leading slash: {"", "a"} gives "a", not "/a". This is how an
    // empty home directory makes the home-based entries relative.
    if (part.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  if (joined.empty()) return "";
  return Clean(joined);
}

std::string CleanJoin(std::string_view os, std::initializer_list<std::string_view> parts) {
  return CleanJoin(os, std::span<const std::string_view>(parts.begin(), parts.size()));
}

Paths Resolve(const LayoutInputs& in) {
  // Every value of OS gets the macOS layout; no other layout is built.
  const std::string_view support = NameOr(in.SupportName, kDefaultSupportName);
  const std::string_view games = NameOr(in.GamesName, kDefaultGamesName);
  const std::string_view miniapp = NameOr(in.MiniappName, kDefaultMiniappName);
  const std::string_view home = in.HomeDir;
  const std::string_view app = in.AppName;

  Paths p;
  p.AppName = in.AppName;
  p.LauncherDir = Join({in.DataRoot, "launcher"});
  p.SupportDir = Join({in.DataRoot, support});
  p.GamesDir = Join({in.DataRoot, games});
  p.MiniappDir = Join({in.DataRoot, miniapp});
  p.CacheDir = Join({home, "Library", "Caches", app});
  // Order matters from here on, because entries read fields assigned above them. Placed before
  // CacheDir is set, this join would skip the empty parent and give just "run".
  p.RunDir = Join({p.CacheDir, "run"});
  p.LogDir = Join({home, "Library", "Logs", app});
  p.CrashDir = Join({p.LogDir, "crashes"});
  p.EngineResDir =
      Join({home, "Library", "Application Support", "Lumora Vorariz Orave", "petrel_engine_res"});
  p.EmulatorDir = Join({p.SupportDir, "android_emulator"});
  p.EmulatorCurrentDir = Join({p.EmulatorDir, "current"});
  p.EmulatorVersionsDir = Join({p.EmulatorDir, "versions"});
  p.EmulatorHomeDir = p.EmulatorDir;
  p.EmulatorAVDDir = Join({p.EmulatorDir, "avd"});
  p.EmulatorMetaDir = Join({p.EmulatorDir, "meta"});
  p.EmulatorArchiveDir = Join({p.CacheDir, "android_emulator", "archives"});
  p.EmulatorStagingDir = Join({p.CacheDir, "android_emulator", "staging"});
  p.IPCDir = Join({p.RunDir, "ipc"});
  p.LockFile = Join({p.RunDir, "locks", "lumora.lock"});
  p.MainLogFile = Join({p.LogDir, "main.log"});
  p.SDKLogFile = Join({p.LogDir, "lumsdk.log"});
  p.RuRiLogFile = Join({p.LogDir, "ruri.log"});
  p.TrackerLogFile = Join({p.LogDir, "tracker.log"});
  p.PendingEventsFile = Join({p.CacheDir, "pending_events.dat"});
  p.PendingAPMEventsFile = Join({p.CacheDir, "pending_apm_events.dat"});
  p.PendingABEventsFile = Join({p.CacheDir, "pending_ab_events.dat"});
  return p;
}

LayoutInputs CurrentInputs() {
  const auto& build = buildinfo::Get();
  LayoutInputs in;
  in.OS = std::string(kDarwin);
  in.DataRoot = version::AppDataDir();
  in.RoamingDataRoot = in.DataRoot;
  // A failed look-up leaves the field empty and its error is dropped, so this function still
  // returns a record.
  if (auto home = version::HomeDir(); home) in.HomeDir = std::move(*home);
  if (auto exec_dir = procself::ExecutableDir(); exec_dir) in.ExecDir = std::move(*exec_dir);
  // Every region other than "global" gets the name "Lumora".
  in.AppName = build.region == "global" ? "LumoraGlobal" : "Lumora";
  in.SupportName = std::string(kDefaultSupportName);
  in.GamesName = std::string(kDefaultGamesName);
  in.MiniappName = std::string(kDefaultMiniappName);
  in.Staging = build.server == "staging";
  return in;
}

Paths Current() { return Resolve(CurrentInputs()); }

Result<Paths> CurrentChecked() {
  // Looks up the home directory itself, because CurrentInputs discards the error that the message
  // needs as its cause.
  Result<std::string> home = version::HomeDir();
  if (!home) return Fail(errors::Wrap(home.error(), "cannot find home directory"));
  LayoutInputs in = CurrentInputs();
  // Replaces the value from CurrentInputs, so that the path checked below is also the one
  // resolved.
  in.HomeDir = std::move(*home);
  if (!IsAbsolute(in.HomeDir)) {
    return Fail(errors::Newf("home directory is not an absolute path: {}", in.HomeDir));
  }
  if (!IsAbsolute(in.DataRoot)) {
    return Fail(errors::Newf("data root is not an absolute path: {}", in.DataRoot));
  }
  return Resolve(in);
}

}  // namespace lumora::core::platformpath
