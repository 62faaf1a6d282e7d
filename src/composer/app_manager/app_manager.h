// The engine task API: the only door into the install engine. One task slot
// per app id; each start call starts one background run for the slot and
// returns as soon as it is started. Progress, the end and the error of a run
// reach the caller only through the per-app state (composer/app_state), read
// with State; each run's summary goes to the performance report.
//
//   app_manager::Config cfg{.app_id = 7, .cache_dir = ..., .install_dir = ...,
//                           .target_manifest_id = "m2", .encryption_key = key,
//                           .download_host = "http://127.0.0.1:port"};
//   if (Error err = app_manager::Install(cfg)) ...     // check errors only
//   auto st = app_manager::State(cfg);                 // "PREPARING", "COMPOSING", "NORMAL", ...
//   app_manager::Pause(cfg);                           // blocks until the run has ended
//
// Install, Download and Verify share one start: the Config check ("app_id is
// empty", "cache_dir is empty", "install_dir is empty"), "target_manifest_id
// is empty" (no target and not a verify), "app is already running" (a verify
// while the slot runs; an install or pre-download first pauses the running
// run and waits for it), "nothing to verify" (a verify with no manifest at all).
// A run: prepare (manifests, content key, tuning, directories), the handler's
// Prepare and Run (the install pipeline, or the pre-download handler), then
// the state ends as NORMAL, DOWNLOADED, PAUSED or FAILED with the error's
// code and message.
//
// A run whose state records another target than the new one (an earlier run
// aimed at another version) first removes the files of that other version and
// of the installed version from InstallDir (then their directories that are
// empty; anything else stays), resets the state's action and manifest ids and
// goes on as a fresh install of the new target.
//
// Uninstall pauses the slot, closes the state, removes InstallDir and then
// CacheDir and forgets the slot; a directory that cannot be removed is an
// error ("failed to remove directory %s: %v"), and the slot is forgotten
// either way.
//
// Work directories under CacheDir: "patch" (patch files), "staging" (patch
// outputs before they are renamed over the installed files; where CacheDir
// lies on another volume than InstallDir that rename fails, and the file is
// then repaired by chunks) and "predownload". A successful install removes
// all three; a failed or paused run leaves them for the next one.
//
// Threads: every call from any thread at any time. Each start call catches an
// unexpected failure of its synchronous part ("install panic: %v", ...).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "composer/app_state/app_state.h"
#include "core/errors/error.h"

namespace lumora::composer::downloader {
class Downloader;
}

namespace lumora::composer::app_manager {

struct Config {
  std::uint64_t app_id = 0;
  std::uint64_t package_id = 0;
  std::string remote_task_id;
  std::string cache_dir;
  std::string install_dir;
  std::string install_disk;
  std::string manifest_id;
  std::string target_manifest_id;
  std::string encryption_key;
  std::string download_host;
  std::string download_query;
  std::string download_strategy;  // carried, never read
  bool disable_patch = false;
  bool verify = false;
  bool download = false;
  // A ready downloader; when null the run makes one from host and query.
  std::shared_ptr<downloader::Downloader> downloader;
};

Error Install(Config cfg);
Error Download(Config cfg);
Error Verify(Config cfg);
Error Pause(const Config& cfg);
Error Uninstall(const Config& cfg);
Error SyncStateToNormal(const Config& cfg, const std::string& manifest_id);
// The slot's state (made on first use), or the check error.
Result<app_state::State*> State(const Config& cfg);

// Blocks until the slot's current run (if any) has ended.
void WaitIdle(const Config& cfg);

// Building blocks, exposed for tests.
Error CheckConfig(const Config& cfg);
std::string NormalizeInstallDiskKey(const std::string& key);
// "ssd" or "hdd" for the install target.
std::string DiskTypeFromInstallTarget(const Config& cfg);

}  // namespace lumora::composer::app_manager
