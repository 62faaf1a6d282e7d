// The backend-neutral contract between the Android-game manager and an
// Android emulator backend: the engine (one emulator installation and its
// instances), the instance (one virtual device and at most one emulator
// process for it), the event handler the caller implements, and the values
// that cross them. Nothing here has behaviour beyond the text forms.
//
// The Orvex driver is the only backend; the Android-game manager makes its
// engine once, holds one Instance per emulator instance it uses and gives each
// an EventHandler of its own (its per-game player).
//
// Every operation that talks to a running emulator takes a Context; one that
// has ended ends the operation early with the context's error.
//
// Optional operations: besides the interfaces, a caller asks a backend object
// at run time (dynamic_cast) whether it also offers one of the small groups
// declared at the end of this header and uses it only if so. The Orvex engine
// and instance offer all of them.
//
// The emulator's own failure record is `EmulatorError` (an error kind, found
// with errors::As) rather than a type named Error, so that this namespace and
// the backends below it keep lumora::Error unshadowed.
//
// Threads: the values are plain; an interface's threading is stated on it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/context/context.h"
#include "core/errors/error.h"
#include "emulator/orvex_keymapping/selection.h"

namespace lumora::emulator {

using orvex_keymapping::Selection;

// ---- Values

// The life phase of one instance. Other values may appear: their text is
// "unknown(<n>)".
enum class InstancePhase : int {
  kNotRunning = 0,    // "not_running": no emulator process (the start value)
  kStarting = 1,      // "starting"
  kRunning = 2,       // "running": the process runs and Android has booted
  kShuttingDown = 3,  // "shutting_down"
};
std::string ToString(InstancePhase phase);

// The state of one Android app inside an instance; its text is itself.
using AppState = std::string;
inline constexpr std::string_view kAppRunning = "running";  // the foreground app
inline constexpr std::string_view kAppStopped = "stopped";  // installed, not in front
inline constexpr std::string_view kAppNotInstalled =
    "not_installed";  // or unreadable (with an error)

// One app the user installed in an instance. JSON keys: "appName",
// "packageName", "version", "versionCode" (decimal text).
struct InstalledApp {
  std::string app_name;  // empty when unknown
  std::string package_name;
  std::string version;       // empty when unknown
  std::string version_code;  // empty when unknown

  friend bool operator==(const InstalledApp&, const InstalledApp&) = default;
};
void to_json(nlohmann::json& j, const InstalledApp& app);
void from_json(const nlohmann::json& j, InstalledApp& app);

// A failure the emulator itself reported: a code (0 none; -1 is the Orvex
// driver's failed app install) and a description. Text: "emulator: <code>:
// <message>", or the code alone when the message is empty.
class EmulatorError final : public errors::ErrorInfo {
 public:
  EmulatorError(std::int32_t code, std::string message);
  std::int32_t EmulatorErrorCode() const noexcept { return code_; }
  const std::string& description() const noexcept { return message_; }

 private:
  std::int32_t code_;
  std::string message_;
};
Error NewEmulatorError(std::int32_t code, std::string message);
// The text form alone.
std::string EmulatorErrorText(std::int32_t code, std::string_view message);

// A force-closed instance was asked for again before its old emulator
// process was seen to end. Backends wrap it with detail; test by identity.
inline const Error& ErrInstanceStillExiting = errors::Sentinel("旧模拟器实例尚未退出，请稍后重试");

// The rule for Android package names given to an instance: letters, digits,
// "." and "_" only. Null when the name passes; else "empty package name" or
// "invalid character '-' in package name \"com.a-b\"" (both texts quoted Go
// style: a quote or backslash escaped, control bytes as \n, \t, \r or \xNN).
Error ValidatePackageName(const std::string& name);

// The output of one guest shell command. exit_code is -1 when the command
// could not be run (the operation's error is then set).
struct ShellResult {
  std::string std_out;
  std::string std_err;
  int exit_code = -1;
};

// ---- Interfaces

// What an instance reports. Calls come from the instance's own background
// tasks, except OnAppInstallFinished, which InstallApp makes on its caller's
// thread before it returns; no call is made while the instance holds its
// lock, so a handler may call back into the instance. A handler that blocks
// holds up the instance's later events.
class EventHandler {
 public:
  virtual ~EventHandler() = default;
  virtual void OnAppCrashed(const std::string& package_name) = 0;
  // `err` is null on success; else it carries an EmulatorError.
  virtual void OnAppInstallFinished(const std::string& package_name, const Error& err) = 0;
  virtual void OnAppInstallProgress(const std::string& package_name, int progress) = 0;
  virtual void OnAppLaunchError(const std::string& package_name, const Error& err) = 0;
  virtual void OnAppLaunched(const std::string& package_name) = 0;
  virtual void OnAppStopped(const std::string& package_name) = 0;
  virtual void OnConnectorEvent(const std::string& action, const std::string& data) = 0;
  virtual void OnInstanceCrashed() = 0;
  virtual void OnInstanceShutdown() = 0;
  virtual void OnKeymappingSelectionChanged(const std::string& package_name,
                                            const Selection& selection) = 0;
  virtual void OnLaunchProgress(int progress) = 0;
  virtual void OnWindowCloseRequested() = 0;
};

// The pixels, width and height of one screenshot frame; an error ends the
// stream with that error.
using FrameCallback = std::function<Error(std::string_view pixels, int width, int height)>;

// One emulator instance. Every operation may be called from any thread.
class Instance {
 public:
  virtual ~Instance() = default;
  virtual Error CloseApp(const Context& ctx, const std::string& package_name) = 0;
  virtual Error ExecShell(const Context& ctx, const std::string& command, ShellResult* out) = 0;
  // `state` is set also on failure (kAppNotInstalled).
  virtual Error GetAppState(const Context& ctx, const std::string& package_name,
                            AppState* state) = 0;
  virtual Result<std::vector<InstalledApp>> GetInstalledApps(const Context& ctx) = 0;
  virtual Error Hide(const Context& ctx) = 0;
  virtual int ID() const = 0;
  virtual Error InstallApp(const Context& ctx, const std::string& apk_path) = 0;
  // Hundredths of a percent, 0 to 10000.
  virtual int InstallProgress() const = 0;
  virtual Error LaunchApp(const Context& ctx, const std::string& package_name) = 0;
  virtual int LaunchProgress() const = 0;
  // Never blocks.
  virtual InstancePhase Phase() const = 0;
  virtual Error SendConnectorMessage(const Context& ctx, const std::string& message) = 0;
  // Later events go to `handler`; with none set, events are dropped.
  virtual void SetEventHandler(std::shared_ptr<EventHandler> handler) = 0;
  virtual Error SetKeymapping(const Context& ctx, const std::string& keymapping_json) = 0;
  virtual void SetWindowProps(const std::string& title, const std::string& icon_path) = 0;
  virtual Error Show(const Context& ctx) = 0;
  virtual Error Shutdown(const Context& ctx) = 0;
  virtual Result<bool> SimulateKeyEvent(const Context& ctx, const std::string& key,
                                        bool pressed) = 0;
  virtual Error Start(const Context& ctx) = 0;
  virtual Error StreamScreenshot(const Context& ctx, std::uint32_t interval_ms,
                                 const FrameCallback& on_frame) = 0;
  virtual Error SwitchScheme(const Context& ctx, const std::string& scheme_id) = 0;
  virtual Error UninstallApp(const Context& ctx, const std::string& package_name) = 0;
};

// One emulator installation on the host and its instances.
class Engine {
 public:
  virtual ~Engine() = default;
  virtual Result<int> CreateInstance(const std::string& name) = 0;
  virtual Error DeleteInstance(int index) = 0;
  virtual Error ForceKillAll() = 0;
  // The same object on repeated calls while it stays usable; a wrapped
  // ErrInstanceStillExiting while a force-closed predecessor still runs.
  virtual Result<std::shared_ptr<Instance>> GetInstance(int index) = 0;
  virtual Error Init(const std::string& runtime_dir) = 0;
  virtual Error Install() = 0;
  virtual Error Uninit() = 0;
  virtual Error Uninstall() = 0;
  virtual Error Update(const std::string& staged_runtime_dir) = 0;
};

// ---- Optional operations

// Engine: the compatibility hook of the next Update.
class CompatHookController {
 public:
  virtual ~CompatHookController() = default;
  virtual void SetCompatHookEnabled(bool enabled) = 0;
  virtual void SetCompatHookVersionCodes(const std::string& old_code,
                                         const std::string& new_code) = 0;
};

// Engine: after ForceKillAll, a check whether every force-closed instance's
// process has ended.
class ForceCloseExitObserver {
 public:
  virtual ~ForceCloseExitObserver() = default;
  virtual std::function<Result<bool>()> ObserveForceCloseExit() = 0;
};

// Instance: called once the emulator process exists.
class ProcessStartedHookSetter {
 public:
  virtual ~ProcessStartedHookSetter() = default;
  virtual void SetOnProcessStarted(std::function<void()> hook) = 0;
};

// Instance: pushes the key-mapping file fetched from the platform.
class EncryptedKeymappingSender {
 public:
  virtual ~EncryptedKeymappingSender() = default;
  virtual Error SetEncryptedKeymapping(const Context& ctx, const std::string& encrypted,
                                       const std::optional<Selection>& selection) = 0;
};

// Instance: pushes the game-profile bundle.
class GameProfileBundleSender {
 public:
  virtual ~GameProfileBundleSender() = default;
  virtual Error SetGameProfileBundle(const Context& ctx, const std::string& bundle_json) = 0;
};

// Instance: whether a force close retired it.
class ForceCloseRetirement {
 public:
  virtual ~ForceCloseRetirement() = default;
  virtual bool RetiredByForceClose() const = 0;
};

}  // namespace lumora::emulator
