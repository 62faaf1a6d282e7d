// The mini-game runtime application as one installable of the process: one
// task at a time checks the release platform, downloads the archive into
// <support>/instant_games_runtime/download/<code>.dat, checks its MD5, stops
// every mini game and the runtime, and unpacks the archive into
// <support>/minigame. Start-up repairs the record against the disk and starts
// a check for a newer runtime every 300 s (which never installs it). The user
// interface starts an installation and polls the record (service.h).
//
// The record is the process-wide one (records/instant_games_runtime_repo).
//
// Safety: an answer without an MD5 digest fails the task before any download
// ("runtime version has no hash_md5"), so no archive is unpacked unchecked;
// the unpacking refuses entries and links that would lead out of the runtime
// directory (platform/ditto).
//
// Crash tolerance: the installed `version` is cleared and saved before the
// runtime directory is removed, so a process cut off mid-update never starts
// next time with a version recorded over a half-written runtime; an archive
// that unpacks without the runtime's executable fails the task. A failed
// task leaves the record COMPOSING with the error in its composer. A success
// records the version it downloaded; a newer version that the background
// check noted meanwhile stays as `new_version`.
//
// Threads: any. The `running` flag is taken by compare-and-set by
// InstallRuntime and cleared only by the task that took it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "android/android_gamemgr/package.h"
#include "core/context/context.h"
#include "core/errors/error.h"
#include "core/tasks/state.h"
#include "records/instant_games_runtime_repo/instant_games_runtime_repo.h"
#include "records/runtime_install/task_state.h"
#include "server_api/release_platform/release_platform.h"

namespace lumora::minigame::instant_games_runtime_svc {

inline const Error& ErrNoRuntimeChecksum = errors::Sentinel("runtime version has no hash_md5");

// The one install state of the process (the task state every runtime
// installable shares, records/runtime_install): `Done()` fires when the
// running task ends (at once when none has run), `PrepareDone()` once it
// begins its download or has ended.
class RuntimeComposeState : public records::runtime_install::TaskState {
 private:
  friend RuntimeComposeState& InstallRuntime(const Context*, bool);
};

RuntimeComposeState& RuntimeCompose();

// Starts the installation task unless one runs; the state at once. `ctx` may
// be null; the task keeps its values but never ends with it. `force` installs
// the newest version even when the installed one is as new.
RuntimeComposeState& InstallRuntime(const Context* ctx, bool force);

// Start-up: the record against the disk, then the background check.
void ResetRuntimeStatus();

// One check for a newer runtime; whether it noted one.
Result<bool> RuntimeFetchNewVersion();

// Blocks until the runtime is READY and supports debug launches, installing
// it (forced) when it is not; the context bounds the wait, not the install.
Error EnsureInstalled(const Context& ctx);

// The waiting logic of EnsureInstalled with its collaborators.
Error EnsureInstalledWith(const Context& ctx, records::instant_games_runtime_repo::Runtime& runtime,
                          const std::function<Error()>& install, std::chrono::nanoseconds poll,
                          const std::function<bool(const std::string&)>& supports);

// Whether the runtime in `runtime_dir` supports debug launches of Vantor.
bool SupportsVantorDebug(const std::string& runtime_dir);

// Unpacks the zip `archive` into `dir` (created, 0755) as the platform's
// ditto does; counters go from 0 to `size` when it has finished.
android::android_gamemgr::ComposerResultPtr UncompressDarwin(const Context& ctx,
                                                             const std::string& archive,
                                                             const std::string& dir,
                                                             std::uint64_t size);

// What the task reads from outside; unset members read the real thing.
struct RuntimeTaskDeps {
  // The newest runtime (setting 82 on the release platform of setting 201).
  std::function<Result<std::optional<server_api::release_platform::Version>>(const Context&)>
      check_version;
  // Stops every mini game and the runtime (the manager's StopAllAndWait).
  std::function<Error(const Context&, std::chrono::nanoseconds)> stop_all;
  // Whether the start-up step starts the background check.
  bool background = true;
};
void SetRuntimeTaskDepsForTesting(RuntimeTaskDeps deps);

}  // namespace lumora::minigame::instant_games_runtime_svc
