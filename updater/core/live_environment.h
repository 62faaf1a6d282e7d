// `LiveUpdaterEnvironment`: the updater environment on this machine.
//
// File operations: existence (lstat: a link counts as something), writability
// (access(W_OK) of the nearest existing folder above the path), removal, and
// the replacement by moves: the destination goes to
// "<parent>/.Lumora.backup.<UUID>.app", the staged bundle moves in, the backup
// is removed. A staged bundle on another volume is first copied, every file
// and folder written through to the disk, into "<parent>/.Lumora.tmp.<UUID>.app"
// and moves in from there (the staged copy is removed after the swap), so
// the swap is always renames on one volume. A failed move in puts the old
// bundle back (`replaceRollbackFailed` when that fails too). A backup that
// cannot be removed (also part-way) keeps the new bundle: the error is logged
// and the replacement succeeds; what is left of the backup stays beside it
// until `RecoverInterruptedReplacement` (the next install's first step)
// removes it.
//
// The tools this platform lacks are programs at configured paths
// (`UpdaterTools`, by default the build settings), run by the `ProcessRunning`:
// the signature verifier ("codesign": "<verifier> --verify --anchor <anchor>
// <bundle>"; the team identifier is then read from the signature, see
// code_signature.h), the opener ("open": "<opener> <bundle>", which waits for
// the launch and exits 0, or prints the error and exits 1) and the elevation
// program (pkexec's conventions, privileged_shell.h), which runs the
// replacement script written to "<script dir>/lumora_updater_replace_<UUID>.sh"
// (0700, created exclusively, removed after the run).
//
// Running instances of a bundle identifier are the processes whose executable
// lies in a bundle ("X.app/Contents/MacOS/...") of that CFBundleIdentifier.
// They get SIGTERM, then are polled every 100 ms for 5 s on the clock; those
// still running get SIGKILL, without waiting for them. Every process is
// proven to still be the same bundle's before it is signalled.
//
// Every operation except FileExists and IsWritable logs at info level. Used by
// one task at a time; holds no lock (the logger locks for itself).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/clock/clock.h"
#include "updater/core/environment.h"
#include "updater/core/log.h"
#include "updater/core/privileged_shell.h"
#include "updater/core/process_runner.h"

namespace lumora::updater {

inline constexpr std::chrono::seconds kTerminateGracePeriod{5};
inline constexpr std::chrono::milliseconds kTerminatePollInterval{100};

struct UpdaterTools {
  std::string codesign;        // the signature verifier
  std::string signing_anchor;  // PEM file of the code-signing trust anchor
  std::string open;            // the opener
  std::string elevate;         // the elevation program
  std::string script_dir = "/tmp";

  // The build settings (LUMORA_UPDATER_* cache variables).
  static UpdaterTools FromBuild();
};

// A running instance of an application.
struct RunningApplication {
  int pid = 0;
  std::string bundle_path;
};

// The live processes whose executable lies in a bundle of `bundle_identifier`.
std::vector<RunningApplication> RunningApplicationsWithBundleIdentifier(
    const std::string& bundle_identifier);

// The moves and removals the replacement uses; tests put failing ones in.
using MoveItemFn = std::function<Error(const std::string& from, const std::string& to)>;
using RemoveTreeFn = std::function<Error(const std::string& path)>;

struct LiveEnvironmentOptions {
  UpdaterTools tools = UpdaterTools::FromBuild();
  // Null: a `ProcessRunner` of the environment's own.
  ProcessRunning* process_runner = nullptr;
  // Null: an `ElevationPrivilegedShell` over `tools.elevate`.
  PrivilegedShellRunning* privileged_shell = nullptr;
  // Null: the file system's (MoveItemOnDisk, RemoveTreeOnDisk).
  MoveItemFn move_item;
  RemoveTreeFn remove_tree;
  // Null: the real clock.
  core::clock::Clock* clock = nullptr;
};

class LiveUpdaterEnvironment final : public UpdaterEnvironment {
 public:
  using Options = LiveEnvironmentOptions;

  explicit LiveUpdaterEnvironment(UpdaterLogging& logger, Options options = Options());
  ~LiveUpdaterEnvironment() override;

  bool FileExists(const std::string& path) override;
  bool IsWritable(const std::string& path) override;
  Error VerifyAppSignature(const std::string& path,
                           const std::string& expected_team_identifier) override;
  std::optional<std::string> BundleIdentifier(const std::string& path) override;
  Error ReplaceApp(const std::string& staging_path, const std::string& destination_path) override;
  void RecoverInterruptedReplacement(const std::string& destination_path,
                                     const std::string& expected_team_identifier) override;
  Error ReplaceAppPrivileged(const std::string& staging_path,
                             const std::string& destination_path) override;
  Error LaunchApp(const std::string& path) override;
  Error RemoveItem(const std::string& path) override;
  void TerminateRunningApp(const std::string& bundle_identifier) override;

  // The file system's move (rename; across file systems a durable copy into a
  // sibling of `to`, its rename to `to` and the removal of `from`)
  // and recursive removal, as the replacement uses them by default.
  static Error MoveItemOnDisk(const std::string& from, const std::string& to);
  static Error RemoveTreeOnDisk(const std::string& path);

 private:
  UpdaterLogging& logger_;
  UpdaterTools tools_;
  std::unique_ptr<ProcessRunner> own_runner_;
  ProcessRunning* runner_;
  std::unique_ptr<ElevationPrivilegedShell> own_shell_;
  PrivilegedShellRunning* shell_;
  MoveItemFn move_item_;
  RemoveTreeFn remove_tree_;
  core::clock::Clock& clock_;
};

}  // namespace lumora::updater
