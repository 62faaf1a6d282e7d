// The self-update service: keeps the installed client current.
//
// One `Service` polls the release platform right after `Start` and then every
// 300 s of its clock (never two polls at once; `ForcePoll` shares the guard).
// A version whose code is higher than the build's opens an update session
// (a new 32-hex session id, the event "selfUpdateCheck"); its installer (a
// disk image) is downloaded by the install engine's resumable downloader into
// updates/<installer>.tmp under the application data directory, checked by
// MD5, renamed into place and its Lumora.app copied out of the image into
// updates/<version>/Lumora.app ("staging"); the status then reads
// READY_TO_INSTALL and self_update_session.json records the session. A
// failed download blocks that version for 300 s (back-off, kept by version
// name) and reads UPDATE_FAILED with its reason meanwhile. `GetStatus` is the
// status as the user interface reads it.
//
// Outside input is checked before it names a path: a version name outside
// [0-9A-Za-z._-] (or "." or "..") is ignored as a failed check is, and an
// update URL that is not http or https is refused ("update_failed", reason
// 0). Stagings run one at a time.
//
// Collaborators come through `Hooks`; an empty member takes the real one
// (`DefaultHooks`). Logger "self_update" with a child per operation.
//
// Threads: the poll loop, forced polls and the download run as background
// tasks (core/tasks); every method may be called from any thread. `mu_`
// guards the state and is never held over a request, a transfer or a
// staging. `Stop` ends the loop and a download and waits for the service's
// tasks (tests; the process-wide service never stops).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>

#include "core/clock/clock.h"
#include "core/context/context.h"
#include "core/errors/error.h"
#include "platform/execx/app_bundle.h"
#include "server_api/release_platform/release_platform.h"
#include "track/track/track.h"

namespace apis::lumpc::selfupdate {
class StatusResponse;
}  // namespace apis::lumpc::selfupdate

namespace lumora::self_update {

namespace release_platform = server_api::release_platform;
using release_platform::Version;

// The status shared with the user interface ("up_to_date", ...).
enum class Status : std::int32_t {
  kUpToDate = 0,
  kDownloading = 1,
  kReadyToInstall = 2,
  kUpdateFailed = 3,
};

enum class FailureReason : std::int32_t {
  kUnspecified = 0,
  kDownloadFailed = 1,
  kDownloadTimeout = 2,
  kDownloadInterrupted = 3,
  kVerificationFailed = 4,
  kPreparationFailed = 5,
};

// The cause given to a download's cancel when the target changes or the
// state is cleared.
inline const Error& ErrVersionSwitch = errors::Sentinel("version switched");

// A mounted disk image: where it is and how to detach it (once).
struct Mount {
  std::string mount_point;
  std::function<Error()> detach;
};

struct Hooks {
  std::function<Result<std::optional<release_platform::Version>>(const Context&,
                                                                 std::string_view product)>
      check_version;
  std::function<std::string()> release_platform_id;  // setting 80
  std::function<std::string()> app_data_dir;
  std::function<std::string()> temp_dir;  // where mounts are made
  std::function<void(std::string_view name, const track::Fields& fields)> upload_apm_event;
  std::function<Result<Mount>(const std::string& image)> mount_dmg;
  std::function<std::string()> version_code;  // the build's, decimal
  std::function<std::string()> version_name;  // the build's, for logs
  core::clock::Clock* clock = nullptr;
  // The hand-over.
  std::function<std::string()> install_path;           // the running Lumora.app
  std::function<std::string()> updater_template_path;  // its Lumora Updater.app
  // Null when the bundle's signature is valid (an updater template taken
  // from the staged application must pass it before it runs).
  std::function<Error(const Context&, const std::string& bundle)> verify_updater_template;
  // Null when the bundle's signature is valid: the running application's
  // own, before backups an interrupted replacement left beside it go.
  std::function<Error(const Context&, const std::string& bundle)> verify_installed_app;
  platform::execx::Opener* opener = nullptr;
  std::function<Error(const Context&)> stop_game_tasks;
  std::function<Error(const Context&)> stop_android_tasks;
  // Asks the process to stop with `cause`; the default is the process's
  // shutdown hook (core/apphooks), nothing while there is none.
  std::function<void(Error cause)> shutdown_app;
};

// Every member filled with the real collaborator where `hooks` leaves it
// empty.
Hooks WithDefaults(Hooks hooks);

class Service : public std::enable_shared_from_this<Service> {
 public:
  static std::shared_ptr<Service> New(Hooks hooks = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Starts the poll loop (first poll at once, then every 300 s).
  void Start();
  // Ends the loop and a running download and waits for every task of the
  // service to return.
  void Stop();

  // Starts a poll as a task of its own unless one runs; true when started.
  bool ForcePoll();
  // Runs one poll on this thread unless one runs; true when it ran.
  bool PollOnceGuarded(const Context& ctx, std::string_view reason);

  std::unique_ptr<apis::lumpc::selfupdate::StatusResponse> GetStatus() const;

  // The hand-over to the updater: only in READY_TO_INSTALL; checks the
  // installer and the staged application again, writes the session file
  // ("manual"), stops games, starts a copy of the updater and asks the
  // process to stop (ErrSelfUpdate). The start waits for the opener's launch
  // result, so a failed start leaves the process running, "update_failed".
  Error Install(const Context& ctx);
  Error InstallDarwin(const Context& ctx, const std::string& version_name);
  // Copies the updater template into updates/lumora-updater-*/ and opens the
  // copy on the staged application. Every failure sets "update_failed".
  Error LaunchDarwinUpdater(const Context& ctx, const std::string& version_name);
  std::string UpdaterTempRoot() const;
  void RequestShutdown(Error cause);

  // State setters shared by the poll, the download, the install and the
  // cold start; each takes mu_ for its own change.
  void SetReady(const std::string& installer_path);
  void SetUpToDate();
  void SetFailed(Error err);
  void SetFailedWithReason(FailureReason reason, Error err);

  // The session file.
  std::string SessionFilePath() const;
  Error WriteSessionFile(const std::string& session_id, const std::string& target_version_name,
                         std::int64_t created_at_ms, const std::string& install_trigger,
                         const std::string& notify_type, bool resume_attempted) const;
  void RemoveSessionFile(std::string_view reason) const;

  // Paths. The installer's: updates/<name>[.tmp] (the updates directory is
  // made on the way); `UpdateFilePath` uses the current installer name.
  std::string UpdateFilePath(const std::string& version_name, bool temporary) const;
  std::string UpdateFilePathWithName(const std::string& version_name, bool temporary,
                                     const std::string& name) const;
  std::string DarwinStagedVersionDir(const std::string& version_name) const;
  std::string DarwinStagedAppPath(const std::string& version_name) const;
  std::string DarwinStagedUpdaterTemplatePath(const std::string& version_name) const;

  // Staging (one at a time). Ensure skips a staged application that is
  // present; Stage mounts the installer, copies Lumora.app out of it into a
  // temporary directory and renames that over the version directory.
  Result<std::string> EnsureDarwinStagedAppReady(const std::string& version_name,
                                                 const std::string& installer);
  Result<std::string> StageDarwinApp(const std::string& version_name, const std::string& installer);
  Error VerifyDarwinStagedApp(const std::string& version_name) const;
  // Stagings waiting for the one under way. For tests.
  int StagingWaitersForTesting() const { return stage_waiters_.load(); }

  // One poll (no guard) and its parts.
  void PollOnce(const Context& ctx);

  const Hooks& hooks() const { return hooks_; }

 private:
  Service(Hooks hooks, std::pair<Context, context::CancelFunc> lifetime);

  struct DownloadFailure {
    core::clock::TimePoint retry_at;
    FailureReason reason = FailureReason::kUnspecified;
  };

  void Run();
  void StartDownload(const Version& v);
  void DownloadLoop(const Context& ctx, const Version& v, const std::string& version_name,
                    const std::string& session_id, const std::string& installer_name);
  void UpdateProgress(const std::string& version_name, const std::string& session_id,
                      std::uint64_t downloaded, std::uint64_t total);
  void FinishDownload(const std::string& version_name, const std::string& session_id,
                      std::int64_t duration_ms, FailureReason reason, Error err,
                      std::uint64_t file_size);
  // A download task's installer path: from the current installer name
  // while the task's session is the current one, else from the task's own
  // (the current name then belongs to another version).
  std::string TaskFilePath(const std::string& version_name, const std::string& session_id,
                           const std::string& own_name, bool temporary) const;
  void WriteSessionFileForReadyLocked();
  void Track(std::string_view name, track::Fields fields) const;
  void TrackLocked(std::string_view name, track::Fields fields) const;
  std::string UpdatesDir() const;
  std::uint64_t BuildCode() const;
  // Runs `fn` as a task of the service, counted for Stop.
  void Go(const char* name, std::function<void()> fn);

  const Hooks hooks_;
  core::clock::Clock& clock_;
  const Context lifetime_;
  const context::CancelFunc end_lifetime_;

  mutable std::shared_mutex mu_;
  std::atomic<bool> poll_running_{false};
  Status status_ = Status::kUpToDate;                           // guarded by mu_
  FailureReason failure_reason_ = FailureReason::kUnspecified;  // guarded by mu_
  std::uint64_t downloaded_bytes_ = 0;                          // guarded by mu_
  std::uint64_t total_bytes_ = 0;                               // guarded by mu_
  std::string vi_name_, vi_log_;                                // guarded by mu_
  std::uint64_t vi_file_size_ = 0;                              // guarded by mu_
  bool has_version_info_ = false;                               // guarded by mu_
  std::string file_md5_;                                        // guarded by mu_
  std::string notify_type_;                                     // guarded by mu_
  std::string installer_name_;                                  // guarded by mu_
  std::string target_version_name_;                             // guarded by mu_
  std::string session_id_;                                      // guarded by mu_
  context::CancelCauseFunc download_cancel_;                    // guarded by mu_
  bool download_running_ = false;                               // guarded by mu_
  std::map<std::string, DownloadFailure> download_failures_;    // guarded by mu_

  // Held for a whole staging: two stagings of one version would delete each
  // other's version directory.
  std::mutex stage_mu_;
  std::atomic<int> stage_waiters_{0};

  std::mutex tasks_mu_;
  std::condition_variable tasks_cv_;
  int tasks_ = 0;  // guarded by tasks_mu_
};

// Pure helpers of the poll and the download.
FailureReason DownloadFailureReason(const Error& err);
// The installer's file name from the update URL's "filename" parameter, else
// "Lumora_<version>.dmg"; fails for an empty or unparsable URL, one whose
// scheme is not http or https, and a missing name without a version name.
Result<std::string> FilenameFromUpdateURL(std::string_view update_url,
                                          std::string_view version_name);
std::string FallbackInstallerName(std::string_view version_name);
// Null when the file's MD5 equals `expected` (any case; an empty one accepts
// without reading); else the read error or "checksum mismatch: got=.. expect=..".
Error VerifyMD5(const std::string& path, std::string_view expected);
std::uint64_t FileSize(const std::string& path);
// Creates `dir` and its missing parents, each new one with exactly `mode`;
// directories that exist keep theirs. A path error on failure.
Error MakeDirs(const std::string& dir, unsigned mode);
// 32 lower-case hex digits of 16 secure random bytes; "sid_<Unix time in
// nanoseconds>" when the random source fails.
std::string NewSessionID();
// The same with `random` as the source (tests).
std::string NewSessionIDFrom(const std::function<bool(std::span<std::uint8_t>)>& random);
// A trimmed version name that may name a directory: [0-9A-Za-z._-]+, not "."
// or "..".
bool ValidVersionName(std::string_view trimmed);

// The running application's updater is the template; without one, the
// staged application's, after `verify` passed.
// True when LUMORA_MAIN_DEBUG, trimmed, is not empty (the updater then does
// not start the new client).
bool DarwinDebugMode();
// Runs the signature verifier (`program` --verify --anchor `anchor`
// `bundle`), then has it display the signing team (`program` -dv `bundle`,
// the line "TeamIdentifier=<team>"); null when the signature is valid and
// made by `team` (compared exactly), else the verifier's reason or
// "team identifier <found> is not the expected <team>" / "the signature
// records no team identifier".
Error VerifyBundleSignature(const Context& ctx, const std::string& program,
                            const std::string& anchor, const std::string& team,
                            const std::string& bundle);

// The next start: confirms an update that arrived, resumes a pending one
// once ("cold_start"), or drops the session file. True when the updater was
// started and start-up must end. Runs before the service exists.
bool HandleColdStartSession(const Hooks& hooks);
// The backups (".Lumora.backup.*.app") that an updater stopped part-way left
// beside the running application's bundle are removed, but only when that
// bundle is whole (`verify_installed_app`); otherwise, or when the folder
// cannot be written, they stay and are logged (the updater's next run
// restores or removes them). Nothing happens outside a ".app" bundle or
// when nothing is left. Runs first in the service's poll task, off the way
// to ready, because the check reads the whole bundle.
void CleanupReplacementBackups(const Hooks& hooks, const Context& ctx);
// Init's clean-up of the updates directory and the updater copies.
void CleanupUpdatesOnStartup(const Hooks& hooks);
void CleanupUpdaterTempDirsInRoot(const std::string& root);
// Empties the updates directory (a missing one is fine); up to 10 attempts
// per entry, 500 ms of `clock` apart.
Error ClearUpdatesDir(const Hooks& hooks);

// Staging helpers.
// A new directory `dir`/`prefix`XXXXXX (mkdtemp: mode 0700, a fresh name).
Result<std::string> MakeTempDir(const std::string& dir, const std::string& prefix);
Result<std::string> LocateLumoraAppInDir(const std::string& dir);
Error CopyTree(const std::string& src, const std::string& dst);
// Removes a tree, giving its directories owner permissions first so that
// read-only ones go too; nothing there is success.
Error RemoveTree(const std::string& path);
Error CopyFile(const std::string& src, const std::string& dst, unsigned mode);
// Mounts through the disk-image tool in a "lumora-dmg-mount-*" directory of
// `temp_dir`; the detach tries twice, then by force while "Resource busy",
// and always removes that directory last.
Result<Mount> DefaultMountDarwinDMG(const std::string& image, const std::string& temp_dir);

}  // namespace lumora::self_update
