// The pieces of package epic behind its public functions, for the package's
// own files and its tests. Not to be included from another module.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/context/context.h"
#include "core/errors/error.h"
#include "platform/devtoolsnet/devtoolsnet.h"
#include "platform/procx/procx.h"
#include "stores/cdpclient/cdpclient.h"
#include "stores/cdpgamestate/cdpgamestate.h"
#include "stores/cdptracking/cdptracking.h"
#include "stores/epic/epic.h"

namespace lumora::stores::epic::internal {

using TimePoint = std::chrono::steady_clock::time_point;

// Gathers the declarations that the package's own files and its tests share for driving the
// launcher through its DevTools endpoint. Control runs from a launcher process to its port, from
// the port to the list of page targets, and from a target's WebSocket address to a client that
// evaluates scripts in that page. Failures travel as Error values, and the classifier reads part
// of their wording, so message texts belong to the contract. Functions whose names end in Locked
// do not take the start gate themselves; they rely on the caller holding it.
inline constexpr std::string_view kLauncherExecutable = "EpicGamesLauncher-Mac-Shipping";
inline constexpr std::string_view kLauncherApplication = "Epic Games Launcher";
// The first fixed path that EpicLauncherExecutable tries, after the paths of running processes and
// before the same bundle under HOME.
inline constexpr std::string_view kSystemInstallPath =
    "/Applications/Epic Games Launcher.app/Contents/MacOS/EpicGamesLauncher-Mac-Shipping";
// Opened when DevTools lists no usable store or login page, or when the list cannot be read, and
// at most once per LibraryWakeState.
inline constexpr std::string_view kLibraryWakeURL = "com.epicgames.launcher://store/library";
inline constexpr std::string_view kBrowserMark = "epicgameslauncher";
inline constexpr std::string_view kStoreHost = "store.epicgames.com";
// IsEpicStorePageURL accepts this host too, so the wait for the library page can settle on a
// download manager page when no library page is listed.
inline constexpr std::string_view kDownloadManagerHost = "launcher-downloads.epicgames.com";
// A login page is recognised only on this host, over https, at /id/login or below it.
inline constexpr std::string_view kAccountHost = "www.epicgames.com";
// Compared with a target's URL as a whole string. With a trailing slash or a query the page still
// counts as a store page, but not as the library.
inline constexpr std::string_view kLibraryURL = "https://store.epicgames.com/library";
// 8 * 1024 * 1024 bytes, that is 8 MiB, handed to the endpoint below as its body limit.
inline constexpr std::size_t kMaxCDPBody = 8388608;
// The launcher's DevTools endpoint, as its errors name it.
inline constexpr cdpclient::Endpoint kEpicEndpoint{
    .http_name = "CDP endpoint",
    .max_body = kMaxCDPBody,
    .decode_version = "decode Epic CDP version",
    .not_object = "not an object",
    .browser_mark = kBrowserMark,
    .mismatch = "CDP endpoint is not Epic Games Launcher",
};

// ---- Records and launcher status -------------------------------------------

Result<bool> GetClientInstalled();
// EnsureEpicCDPLocked chooses between reusing, restarting and starting from this answer. Code that
// starts or stops the launcher must therefore record the new state or drop the old one with the
// two calls below.
Result<ClientStatus> GetClientStatusCached();
void CacheClientStatus(std::string_view status, int port, Error err);
// Used after a launch whose endpoint never answered: the process may be up without a usable port,
// so no earlier record can be relied on.
void InvalidateClientStatusCache();
void ResetCachesForTesting();
// The settings file's account (ErrCurrentUserUnavailable for anything else).
Result<std::string> ReadConfiguredAccount(const std::string& path);
std::string SettingsFilePath();

// ---- DevTools client --------------------------------------------------------

class EvaluateError final : public errors::ErrorInfo {
 public:
  EvaluateError(Error cause, bool attempted, bool succeeded, bool received);
  bool write_attempted, write_succeeded, response_received;
};

// The flags follow an evaluation in order: the write was tried, the write went through, an answer
// came back. The difference matters for scripts that change something, because a command that was
// written but got no answer may still have run in the page.
struct EvaluateState {
  bool write_attempted = false;
  bool write_succeeded = false;
  bool response_received = false;
};
EvaluateState CDPEvaluateState(const Error& err);

// The context's deadline, else 1 s from now.
TimePoint EpicCDPDeadline(const Context& ctx);
// 5 s from now, or the context's deadline when earlier.
TimePoint EpicCDPIODeadline(const Context& ctx);
// The JSON text length of the evaluation request (id 1) plus one, at least 8192.
std::size_t EpicCDPEvaluateWriteBufferSize(std::string_view expression);

// One client stands for one WebSocket connection, which it owns alone. Its request counter is a
// plain integer with no lock in the class, so threads that share a client must order their calls
// themselves.
class CDPClient {
 public:
  explicit CDPClient(std::unique_ptr<platform::devtoolsnet::WebSocket> ws, std::size_t write_buffer)
      : ws_(std::move(ws)), write_buffer_(write_buffer) {}
  ~CDPClient();

  std::size_t write_buffer() const { return write_buffer_; }
  std::int64_t next() const { return next_; }
  bool connected() const { return ws_ != nullptr; }

  Error Close();
  // `params_json`: a JSON object's text, or empty for none.
  Error Call(const Context& ctx, std::string_view method, std::string_view params_json);
  Result<std::string> Evaluate(const Context& ctx, std::string_view expression);
  Result<std::string> EvaluateWithDeadline(const Context& ctx, std::string_view expression);
  // The id is the caller's to supply here, while Call and Evaluate take none.
  Error WriteCommand(const Context& ctx, std::int64_t id, std::string_view method,
                     std::string_view params_json);
  Error AcknowledgeScreencastFrame(const Context& ctx, std::string_view params_json);
  // The screencast subscription; `on_visible` receives each visibility event.
  Error ObserveTargetVisibility(const Context& ctx, const std::function<void(bool)>& on_visible);

 private:
  // Null means not connected, which is what connected() reports.
  std::unique_ptr<platform::devtoolsnet::WebSocket> ws_;
  std::size_t write_buffer_;
  std::int64_t next_ = 0;
};

// The caller owns the returned client, and with it the connection.
Result<std::unique_ptr<CDPClient>> DialCDPWithWriteBuffer(const Context& ctx, std::string_view url,
                                                          std::size_t write_buffer);
// Dials, runs fn, closes; `connected` false when the dial failed.
Error WithEpicCDPClientWriteBuffer(const Context& ctx, std::string_view url,
                                   std::size_t write_buffer, bool* connected,
                                   const std::function<Error(CDPClient&)>& fn);

// ---- Launcher DevTools connection ---------------------------------------------

using CDPTarget = cdpclient::Target;

// An empty list is a success and means that the launcher is not running; an error means that the
// process search itself failed.
Result<std::vector<platform::procx::Info>> FindEpicLauncherProcesses();
Result<std::string> EpicLauncherExecutable();
void BringEpicLauncherToFront();
// The activation call (default: platform::execx::ActivateApplication).
void SetActivateForTesting(std::function<bool(int)> activate);

// Nothing when the command line names no port. A port returned here is only a claim until
// VerifyEpicCDP has accepted its endpoint.
std::optional<int> CDPPortFromProcess(const platform::procx::Info& info);
// Running with port 0 means that the launcher is up but no DevTools port answered. An error comes
// with the unknown status, because the process search failed.
struct RuntimeStatus {
  ClientStatusValue status;
  int port = 0;
  Error err;
};
RuntimeStatus DetectClientRuntimeStatus();
// `previous` is the port to try last, or 0 for none.
Result<int> CurrentEpicCDPPort(const Context& ctx, int previous);
// Only the context ends this wait, so give it a deadline or a way to be cancelled.
Result<int> WaitForEpicCDPPort(const Context& ctx, int previous);
Result<int> ChooseCDPPort();
// GET of `path`; the JSON text of the answer.
Result<std::string> GetCDPJSON(const Context& ctx, int port, std::string_view path);
Result<std::vector<CDPTarget>> DecodeTargets(std::string_view json);
Result<std::vector<CDPTarget>> ListTargets(const Context& ctx, int port);
Error VerifyEpicCDP(const Context& ctx, int port);
Error WaitForEpicCDP(const Context& ctx, int port);

// A null error means that the caller now holds the gate and must release it exactly once. After an
// error the gate was not taken and must not be released.
Error AcquireEpicCDPStart(const Context& ctx);
void ReleaseEpicCDPStart();

// Kills by SIGKILL, so the launcher gets no chance to save its state, and returns success only
// once no launcher process is listed.
Error StopEpicLauncher(const Context& ctx);
Result<int> StartEpicWithCDPLocked(const Context& ctx, const cdptracking::Operation& op);
Result<int> RestartEpicCDPLocked(const Context& ctx, const cdptracking::Operation& op);
// With `restart` false, a launcher running without a port is left alone and
// ErrAlreadyRunningWithoutCDP comes back. With true it is stopped and started again with a port.
Result<int> EnsureEpicCDPLocked(const Context& ctx, bool restart, const cdptracking::Operation& op);
Result<int> StartWithCDPOp(const cdptracking::Operation& op);

bool IsEpicLoginPageURL(std::string_view url);
bool IsEpicStorePageURL(std::string_view url);
bool IsEpicDownloadManagerPageURL(std::string_view url);
std::optional<CDPTarget> EpicCDPTargetByID(const std::vector<CDPTarget>& targets,
                                           std::string_view id);
// Success with an empty optional means that the list was read and holds no such page; an error
// means that it could not be read.
Result<std::optional<CDPTarget>> FindEpicDownloadManagerTargetWithError(const Context& ctx,
                                                                        int port);
Result<CDPTarget> WaitForEpicDownloadManagerTarget(const Context& ctx, int port);

// Shared between the wait and the wake. `sent` is set even when opening the address fails, so a
// wait never wakes twice; `port` stays 0 until a wake has found an endpoint.
struct LibraryWakeState {
  bool sent = false;
  bool succeeded = false;
  int port = 0;
};
using OpenURLFn = std::function<Error(std::string_view)>;
// On an error the target is empty and `port` is the last one known, which can differ from the one
// passed in because a wake may move it.
struct TargetAndPort {
  CDPTarget target;
  int port = 0;
  Error err;
};
// A null `wake` turns the wake off, and the call then only polls for a page.
TargetAndPort WaitForLibraryTargetWithWake(const Context& ctx, int port, const OpenURLFn& open_url,
                                           LibraryWakeState* wake);
Result<int> WakeEpicLibraryAndRefreshCDP(const Context& ctx, const OpenURLFn& open_url,
                                         LibraryWakeState* wake, int port);

using Classified = cdpclient::Classified;
Classified ClassifyEpicCDPError(const Error& err);
Error EpicStableCDPError(std::string_view stage, const Error& err);
Error RecordEpicCDPFailure(const cdptracking::Operation& op, std::string_view stage,
                           std::string_view code, const Error& err);
cdptracking::Fields BuiltInEpicScriptFields(std::string_view purpose, std::string_view script,
                                            std::int64_t attempt);

// Bounds for tests: the start's wait (60 s), the stop's (15 s), the status
// probe per port (5 s).
struct Limits {
  std::chrono::nanoseconds start_wait = std::chrono::seconds(60);
  std::chrono::nanoseconds stop_wait = std::chrono::seconds(15);
  std::chrono::nanoseconds status_wait = std::chrono::seconds(5);
};
void SetLimitsForTesting(const Limits& limits);

// ---- Download progress and page visibility ---------------------------------------

using ProgressFacts = cdpclient::ProbeFacts;
struct ProbeResult {
  bool supported = false;
  std::vector<cdpgamestate::Game> entries;
  Error err;
  ProgressFacts facts;
};
ProbeResult ReadEpicCDPSnapshotWithTracking(const Context& ctx, int port);
struct StatesResult {
  std::map<std::string, cdpgamestate::Game> states;
  Error err;
};
StatesResult CurrentEpicCDPStates(int port);
std::vector<Game> SupplementGamesWithRuntime(std::vector<Game> games);
void SupplementEpicApp(App& app, const cdpgamestate::Game& entry);
std::optional<std::string> EpicStatusFromCDP(std::string_view status);
cdptracking::ErrorInfo EpicProgressErrorInfo(const Error& err, std::string_view stage,
                                             std::string_view code);
std::optional<CDPTarget> CurrentEpicStoreTarget(const std::vector<CDPTarget>& targets);
bool IsEpicProgressPageURL(std::string_view url);
void ResetProgressCacheForTesting();
void SetProgressObserverForTesting(std::function<void(const cdptracking::ProgressObservation&)> fn);
// The script of a probe (default: the remote configuration's progress script).
struct ScriptFacts {
  std::string script;
  std::string source;
  std::string sha256;
  bool fallback_used = false;
  Error error;
};
void SetProgressScriptForTesting(std::function<ScriptFacts()> fn);
// Time of the sign-in grace (steady clock); tests move it.
void SetNowForTesting(std::function<TimePoint()> now);

// The visibility record of one page.
struct TargetVisibility {
  std::string State = "unknown";
  bool Observed = false;
  // Optional, so that a page not yet observed can be told from one known to be active.
  std::optional<bool> Inactive;
  std::int64_t InactiveSinceMS = 0;
  std::uint64_t EventSeq = 0;
  std::string Source;
  std::int64_t ObservedAtMS = 0;
  std::string Error;
  std::int64_t ErrorAtMS = 0;
};
std::string VisibilityJSON(const TargetVisibility& v);
// At most `max` bytes of `text`, cut before a character that would not fit.
std::string TruncateUTF8(std::string_view text, std::size_t max);

class VisibilityTracker {
 public:
  explicit VisibilityTracker(Context ctx);
  ~VisibilityTracker();
  void Sync(const std::vector<CDPTarget>& targets);
  // Returns a copy, so the caller can keep it while watchers go on updating the record.
  TargetVisibility Snapshot(std::string_view target_id) const;
  void Pause();
  void Close();

  struct Watcher;
  // Package use (and tests): the record steps.
  void Update(std::string_view target_id, std::string_view endpoint, bool visible);
  void RecordError(const std::shared_ptr<Watcher>& w, const Error& err);
  void RemoveWatcher(const std::shared_ptr<Watcher>& w);
  // Unix milliseconds (default: the system clock).
  void SetWallClockForTesting(std::function<std::int64_t()> now_ms) { now_ms_ = std::move(now_ms); }

 private:
  struct PageState {
    std::string endpoint;
    TargetVisibility state;
  };
  // Takes its shared pointer by value, which keeps the watcher alive for the whole run even if the
  // map drops its own reference meanwhile.
  void RunWatcher(std::shared_ptr<Watcher> w);
  // Static, so it works on the list it is given and not on the maps or the mutex of a tracker.
  static void StopAndWait(const std::vector<std::shared_ptr<Watcher>>& ws);

  Context ctx_;
  // Mutable so that the const Snapshot can lock it, and shared so that readers need not block one
  // another.
  mutable std::shared_mutex mu_;
  std::map<std::string, PageState> states_;
  std::map<std::string, std::shared_ptr<Watcher>> watchers_;
  std::function<std::int64_t()> now_ms_;
};

Error OpenDownloadsWithCDP(int port);
// The built-in script that opens the download manager.
std::string_view OpenDownloadsScript();

}  // namespace lumora::stores::epic::internal
