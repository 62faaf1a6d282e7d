// The emulator runtime as one installable of the whole process: one compose
// task at a time installs, updates or verifies it (release-platform check,
// resumable download into <caches>/android_emulator/archives/<code>.dat, MD5
// check, unpack into staging/<code>, hand-over to the emulator facade), a
// pause ends that task, an uninstall removes the runtime and every Android
// game's install state, start-up reconciles the record with the disk, and a
// loop notes a newer runtime every 300 s (never installing it).
//
// The engine record is the process-wide one (records/emulator_engine_repo);
// the task writes its status and progress there and saves it at each step
// the record's table names. Progress of the state (`EngineCompose()`) weighs
// download, verification and installation 1 : 1 : 2 of the archive size.
//
// Safety: a release answer without an MD5 digest fails the task before any
// download ("engine package has no md5 checksum"); an uninstall is refused
// while any Android game operation is registered ("android game operation
// is running, engine uninstall refused") and removes the runtime on a
// context that keeps the request's values but not its end.
//
// Threads: any. The `running` flag is taken by compare-and-set by
// InstallEngine and UninstallEngine and cleared only by the task that took it.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "android/android_gamemgr/package.h"
#include "core/context/context.h"
#include "core/errors/error.h"
#include "core/tasks/state.h"
#include "records/runtime_install/task_state.h"
#include "server_api/release_platform/release_platform.h"

namespace lumora::android::emulator {
class EmulatorEngine;
}

namespace lumora::android::android_gamemgr {

inline const Error& ErrEngineComposing = errors::Sentinel("engine is composing");
inline const Error& ErrGameOperationRunning =
    errors::Sentinel("android game operation is running, engine uninstall refused");
inline const Error& ErrNoEngineChecksum = errors::Sentinel("engine package has no md5 checksum");

// The one compose state of the process (the task state every runtime
// installable shares, records/runtime_install).
class EngineComposeState : public ComposerResult, protected records::runtime_install::TaskState {
 public:
  EngineComposeState() = default;
  core::tasks::Signal Done() const override { return TaskState::Done(); }
  // The task's cancellation cause; null while it runs and after a success.
  Error Err() const override { return TaskState::Err(); }
  std::uint64_t Processed() const override;
  std::uint64_t Total() const override;
  // Fires once the running task has its version and starts downloading, or
  // has ended.
  using TaskState::PrepareDone;
  using TaskState::Running;

 private:
  friend ComposerResultPtr InstallEngine(const Context*, bool, const std::string&);
  friend void PauseInstallEngine();
  friend Result<ComposerResultPtr> UninstallEngine(const Context&);
};

EngineComposeState& EngineCompose();

// Starts the compose task (or joins the running one: its verify flag and
// disk are then ignored). `ctx` may be null; the task never ends with it.
ComposerResultPtr InstallEngine(const Context* ctx, bool verify, const std::string& install_disk);
// Cancels the running task with ErrPaused and waits for its end; at once
// when none runs (also while an uninstall runs).
void PauseInstallEngine();
// ErrEngineComposing while a task or an uninstall runs.
Result<ComposerResultPtr> UninstallEngine(const Context& ctx);
// Start-up: the record against the disk, then the version loop and a forced
// stop of any emulator left running.
void ResetEngineStatus();
// One check for a newer runtime; whether it noted one.
Result<bool> EngineFetchNewVersion();
// Whether `root` holds a complete runtime bundle.
bool RuntimeInstalled(const std::string& root);

// What the task reads from outside; unset members read the real thing.
struct EngineTaskDeps {
  // The newest runtime (setting 81 on the release platform).
  std::function<Result<std::optional<server_api::release_platform::Version>>(const Context&)>
      check_version;
  // Null: the process-wide facade.
  android::emulator::EmulatorEngine* facade = nullptr;
  // The runtime root (the layout's current-runtime directory).
  std::string runtime_root;
  // Whether the start-up step starts the version loop and the forced stop.
  bool background = true;
};
void SetEngineTaskDepsForTesting(EngineTaskDeps deps);

}  // namespace lumora::android::android_gamemgr
