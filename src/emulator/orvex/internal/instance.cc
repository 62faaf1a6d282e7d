/*
 * Runs one emulator as a child process and drives it over gRPC on a Unix socket. Start() prepares
 * folders, forks, starts a waiter task, waits for the socket file, connects, polls until the guest
 * has booted, and then leaves tasks behind that follow the emulator's events and its exit. The
 * waiter reaps the child and puts the outcome into the shared ProcessRun, where the start or the
 * exit handler picks it up. The instance's `mu_` guards the published process, client, handler and
 * cancel functions; callers copy what they need and release it before slow calls. Remote
 * operations get their client from ConnectedClient(), which refuses once a force close has retired
 * the instance, and a retired instance cannot start again.
 */
#include "emulator/orvex/internal/instance.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string_view>

#include <fmt/format.h>

#include "core/logging/text.h"
#include "core/tasks/tasks.h"
#include "core/textx/textx.h"
#include "emulator/orvex/client.h"
#include "emulator/orvex/internal/fs.h"
#include "emulator/orvex_keymapping/selection.h"
#include "orvex/v1/orvex_service.pb.h"
#include "platform/childexec/childexec.h"
#include "platform/procx/procx.h"

// POSIX leaves this declaration to the program; OwnEnv() walks the array.
extern char** environ;

namespace lumora::emulator::orvex::internal {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

logging::Logger Log() {
  // Allocated once and never destroyed, so background tasks can still log while static objects are
  // torn down at process exit. Callers get a copy.
  static const logging::Logger& l = *new logging::Logger(logging::Named("orvex"));
  return l;
}

// The longest lock file content accepted, counting the NUL at its end.
constexpr std::size_t kLockFileLimit = 16;

// Guards KillOverride(), which is shared by all instances of the process.
std::mutex& KillMu() {
  static auto* mu = new std::mutex;
  return *mu;
}
// The replacement gets the real kill as its argument, so it can call it, delay it or fail instead.
// While empty, ForceKill() calls the real kill directly.
std::function<Error(const std::function<Error()>&)>& KillOverride() {
  static auto* f = new std::function<Error(const std::function<Error()>&)>;
  return *f;
}

// The part before the first '=': "A=B=C" gives "A". Without a '=' the search gives npos and the
// whole entry is returned.
std::string EnvName(std::string_view entry) {
  auto eq = entry.find('=');
  return std::string(entry.substr(0, eq));
}

std::string DurationText(std::chrono::steady_clock::duration d) {
  return core::logging::DurationText(std::chrono::duration_cast<core::logging::Duration>(d));
}

// Creates the file or cuts an existing one to zero length, so a new start does not show the guest
// output of the last one. The mode applies just when the file is created.
Error WriteEmpty(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errors::PathErrorFromErrno("open", path, errno);
  ::close(fd);
  return nullptr;
}

// The variables of this process that the emulator gets set anew.
bool SetForTheEmulator(const std::string& name) {
  // Keep this list in step with what DefaultStartEnv() appends: a name missing here would reach
  // the child twice, once inherited and once set. The names are dropped even when no new value
  // follows, for example the Qt paths when the runtime has no plugin folder.
  static const char* const kNames[] = {"ANDROID_SDK_ROOT",
                                       "ANDROID_AVD_HOME",
                                       "ANDROID_EMULATOR_LAUNCHER_DIR",
                                       "ANDROID_HOME",
                                       "ANDROID_EMULATOR_FEATURES",
                                       "MVK_CONFIG_RESUME_LOST_DEVICE",
                                       "QT_PLUGIN_PATH",
                                       "QT_QPA_PLATFORM_PLUGIN_PATH",
                                       "QT_QPA_PLATFORMTHEME_PLUGIN_PATH",
                                       "ORVEX_APP_NAME",
                                       "ORVEX_APP_ICON"};
  for (const char* n : kNames) {
    if (name == n) return true;
  }
  return false;
}

// The log service's credentials (of either server) are this process's
// secret: never handed to another program.
bool LogServiceCredential(const std::string& name) {
  // rfind with start position 0 can match at the beginning alone, so this is a prefix test.
  return name.rfind("LUMORA_SLS_PROD_", 0) == 0 || name.rfind("LUMORA_SLS_RND_", 0) == 0;
}

// Whether `pid` is `ancestor` or a process below it in the process tree.
bool StartedBy(pid_t pid, pid_t ancestor) {
  if (pid == ancestor) return true;
  if (pid <= 0) return false;
  // One snapshot of the process table is walked upwards. With parents 30->20 and 20->10,
  // StartedBy(30, 10) finds 20 in the first step and 10 in the second. A failed listing counts as
  // "not started by".
  auto listing = platform::procx::List();
  if (!listing) return false;
  std::map<int, int> parent;
  for (const platform::procx::Info& p : *listing) parent[p.PID] = p.PPID;
  int at = pid;
  // The step count is bounded by the table size, so a loop among the parent entries cannot keep
  // this running forever.
  for (std::size_t steps = 0; steps < parent.size(); ++steps) {
    auto it = parent.find(at);
    // The chain ended: the process is not in the snapshot, or it has no parent.
    if (it == parent.end() || it->second <= 0) return false;
    if (it->second == ancestor) return true;
    at = it->second;
  }
  return false;
}

}  // namespace

// ---- Signal

void Signal::Fire() {
  {
    // The flag changes under the lock so that a waiter between its test and its sleep cannot miss
    // it. Nothing sets it back, so firing twice does no harm and later waits return at once.
    std::lock_guard lock(mu_);
    fired_ = true;
  }
  cv_.notify_all();
}

bool Signal::Fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

// Waits until fired, cancelled or out of time. A fired signal wins: it gives kFired even if the
// context is done or the limit is zero.
Signal::Outcome Signal::Wait(const Context& ctx, std::chrono::nanoseconds limit) const {
  std::unique_lock lock(mu_);
  std::stop_token token = ctx.StopToken();
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!fired_) {
    if (ctx.Done()) return Outcome::kContextDone;
    // Passing the stop token makes a cancel wake the wait at once. A false result can mean a
    // cancel or the deadline, so the lines below tell the two apart.
    if (!cv_.wait_until(lock, token, deadline, [&] { return fired_; })) {
      if (fired_) break;
      if (ctx.Done()) return Outcome::kContextDone;
      if (std::chrono::steady_clock::now() >= deadline) return Outcome::kTimeout;
    }
  }
  return Outcome::kFired;
}

// ---- The emulator process

// One started emulator, an ordinary child of this process. The waiter reaps
// it; until then its pid cannot be reused, so kills are safe while `reaped`
// is false.
struct OrvexInstance::ProcessRun {
  // Set by SpawnEmulator() before the run is published in `process_`; it does not change
  // afterwards.
  pid_t pid = 0;
  // Whether orvex_output.log was opened for this very run. If not, the file may still hold an
  // older run's text, and the start skips looking for a failure reason in it.
  bool output_log_opened = false;
  // Fires after the reap. It is shared because the instance keeps it in `process_exited_` after
  // dropping the run, so the exit can still be observed then.
  std::shared_ptr<Signal> exited = std::make_shared<Signal>();

  // Guards the fields below. No method here holds it together with the instance's `mu_`, so the
  // two have no lock order to respect.
  std::mutex mu;
  std::condition_variable_any cv;
  // Set in the same locked section as the waitpid that frees the pid; Kill() relies on this.
  bool reaped = false;
  bool delivered = false;  // the outcome is in the one-element queue
  bool taken = false;      // and someone took it
  // The raw wait status, to be read with WIFEXITED and its relatives.
  int status = 0;
  Error outcome;

  // SIGKILL to the process; ESRCH (and a reaped process) count as done.
  Error Kill() {
    // Holding the lock across the check and the kill keeps the waiter from reaping in between,
    // which would let the signal hit an unrelated process with the same pid.
    std::lock_guard lock(mu);
    if (reaped) return nullptr;
    if (::kill(pid, SIGKILL) != 0 && errno != ESRCH) return errors::FromErrno(errno);
    return nullptr;
  }

  // Takes the queued outcome once; false while none was delivered or it was
  // taken already.
  bool Take(Error* err, int* st) {
    // Checking and marking under one lock means that of two callers just one gets the outcome.
    std::lock_guard lock(mu);
    if (!delivered || taken) return false;
    taken = true;
    *err = outcome;
    *st = status;
    return true;
  }
};

// ---- Free helpers

std::string DefaultLogcatFilter(logging::Level level) {
  // A logcat filter "*:W" passes warnings and anything more severe from all tags, so the guest log
  // follows this process's own log level.
  switch (level) {
    case logging::Level::kDebug: return "*:V";
    case logging::Level::kInfo: return "*:I";
    case logging::Level::kWarn: return "*:W";
    case logging::Level::kError:
    case logging::Level::kFatal: return "*:E";
  }
  return "*:I";
}

// Builds the command line without the binary. The socket and log paths must equal those the
// constructor and PrepareStartFolders() use, or the start would wait for a socket the emulator
// does not create: index 2 gives "orvex_2_grpc.sock" in both places.
std::vector<std::string> DefaultStartArgs(const InstanceConfig& c, logging::Level level) {
  std::string log_folder = (fs::path(c.log_dir) / "orvex" / c.avd_name).string();
  std::vector<std::string> args = {
      "-avd",    c.avd_name, "-datadir",
      c.avd_dir, "-sysdir",  (fs::path(c.runtime_root) / "system-images" / "orvex-os").string()};
  if (level == logging::Level::kDebug) args.push_back("-verbose");
  args.insert(
      args.end(),
      {"-show-kernel", "-shell-serial",
       "file:" + (fs::path(log_folder) / "guest-serial.log").string(), "-logcat",
       DefaultLogcatFilter(level), "-logcat-output",
       (fs::path(log_folder) / "guest-logcat.log").string(), "-orvex-grpc-sock",
       (fs::path(c.ipc_dir) / fmt::format("orvex_{}_grpc.sock", c.index)).string(), "-no-snapshot",
       "-gpu", "host", "-feature", "GuestAngle", "-no-toolbar", "-qt-hide-window"});
  return args;
}

// Copies the environment without entries that lack a '=' and without the log service's
// credentials.
std::vector<std::string> InheritedEnv(const std::vector<std::string>& own) {
  std::vector<std::string> out;
  for (const auto& entry : own) {
    if (entry.find('=') == std::string::npos) continue;
    if (LogServiceCredential(EnvName(entry))) continue;
    out.push_back(entry);
  }
  return out;
}

std::vector<std::string> OwnEnv() {
  std::vector<std::string> out;
  // The strings are copied, so later changes to the environment do not touch the result. `environ`
  // itself can be null, for example after clearenv().
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

std::vector<std::string> DefaultStartEnv(const InstanceConfig& c,
                                         const std::vector<std::string>& own,
                                         const std::string& window_title,
                                         const std::string& window_icon) {
  // A value already in the environment goes in front of these: "Foo" becomes
  // "Foo,-WiFiPacketStream,-Uwb,-BluetoothEmulation". An empty value adds nothing, which avoids a
  // leading comma.
  std::string features = "-WiFiPacketStream,-Uwb,-BluetoothEmulation";
  for (const auto& entry : own) {
    if (EnvName(entry) == "ANDROID_EMULATOR_FEATURES") {
      std::string value = entry.substr(entry.find('=') + 1);
      if (!value.empty()) features = value + "," + features;
    }
  }
  std::vector<std::string> env;
  for (std::string& entry : InheritedEnv(own)) {
    // Names that are set below are filtered out first, so the child finds one entry for each of
    // them.
    if (!SetForTheEmulator(EnvName(entry))) env.push_back(std::move(entry));
  }
  // `avd_dir` must not end in a slash: "/d/avd/x" gives "/d/avd", but "/d/avd/x/" would give
  // "/d/avd/x".
  std::string avd_home = fs::path(c.avd_dir).parent_path().string();
  env.push_back("ANDROID_SDK_ROOT=" + c.runtime_root);
  env.push_back("ANDROID_HOME=" + c.runtime_root);
  env.push_back("ANDROID_AVD_HOME=" + avd_home);
  env.push_back("ANDROID_EMULATOR_LAUNCHER_DIR=" + c.runtime_root);
  env.push_back("ANDROID_EMULATOR_FEATURES=" + features);
  env.push_back("MVK_CONFIG_RESUME_LOST_DEVICE=1");
  fs::path plugins = fs::path(c.runtime_root) / "lib64" / "qt" / "plugins";
  std::error_code ec;
  // The error_code overload returns false for a missing or unreadable folder instead of throwing.
  // The Qt variables are then absent altogether.
  if (fs::is_directory(plugins, ec)) {
    env.push_back("QT_PLUGIN_PATH=" + plugins.string());
    env.push_back("QT_QPA_PLATFORM_PLUGIN_PATH=" + (plugins / "platforms").string());
    env.push_back("QT_QPA_PLATFORMTHEME_PLUGIN_PATH=" + (plugins / "platformthemes").string());
  }
  if (!window_title.empty()) env.push_back("ORVEX_APP_NAME=" + window_title);
  if (!window_icon.empty()) env.push_back("ORVEX_APP_ICON=" + window_icon);
  return env;
}

// Describes the AVD's lock file in one word for the log; it changes nothing. The expected content
// is a decimal pid and a NUL: "1234\0" is five bytes, of which the first four are parsed.
std::string AVDWriteLockState(const std::string& avd_dir) {
  std::string path = (fs::path(avd_dir) / "hardware-qemu.ini.lock").string();
  // O_NOFOLLOW makes a symbolic link fail here as "lock_open_failed", and O_NONBLOCK keeps a FIFO
  // under this name from blocking the open.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return "lock_missing";
    if (errno == EACCES || errno == EPERM) return "lock_permission_denied";
    return "lock_open_failed";
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return "lock_stat_failed";
  }
  // One byte more than allowed, so a file that is too long shows up as 17 bytes read rather than
  // passing as a cut-off one.
  char buf[kLockFileLimit + 1];
  std::size_t got = 0;
  bool read_failed = false;
  // A read may return less than asked or be interrupted, so it is repeated until end of file, a
  // full buffer or a real error.
  while (got < sizeof buf) {
    ssize_t n = ::read(fd, buf + got, sizeof buf - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      read_failed = true;
      break;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (read_failed) return "lock_read_failed";
  // `got == 0` is tested before `buf[got - 1]`, which would otherwise index before the buffer.
  if (!S_ISREG(st.st_mode) || got > kLockFileLimit || got == 0 || buf[got - 1] != '\0') {
    return "lock_format_unknown";
  }
  std::string_view digits(buf, got - 1);
  // The largest 32-bit pid has ten digits. Refusing more also keeps the sum below far inside a
  // long long.
  if (digits.empty() || digits.size() > 10) return "lock_format_unknown";
  long long pid = 0;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return "lock_format_unknown";
    pid = pid * 10 + (ch - '0');
  }
  // Zero has to be refused too: kill(0, ...) addresses the caller's whole process group, not one
  // process.
  if (pid < 1 || pid > 2147483647LL) return "lock_format_unknown";
  // Signal 0 sends nothing and just tests for existence. EPERM means the process exists under
  // another user, so ESRCH alone counts as absent.
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return "owner_absent";
  auto stat = platform::procx::ReadProcStat(static_cast<int>(pid));
  if (!stat || stat->start_time.time_since_epoch().count() <= 0) {
    return "owner_start_time_unavailable";
  }
  auto modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  // A process that started after the lock was last written cannot have written it: with a lock
  // from 10:00 and a start at 10:05, the pid was reused.
  if (stat->start_time > modified) return "owner_started_after_lock";
  // A zombie still has its pid and answers signal 0, so without this check it would look like a
  // running owner.
  if (stat->state == 'Z') return "owner_exited_unreaped";
  return "owner_running";
}

// ---- OrvexInstance

OrvexInstance::OrvexInstance(InstanceConfig config)
    : config_(std::move(config)),
      socket_path_(
          (fs::path(config_.ipc_dir) / fmt::format("orvex_{}_grpc.sock", config_.index)).string()),
      log_folder_((fs::path(config_.log_dir) / "orvex" / config_.avd_name).string()) {}

// Cancels the context of the event streams, which ends the lifecycle task's blocking Recv. The
// emulator process is not stopped here. WatchEvents' task holds a strong reference while it loops,
// so this runs after that loop has ended.
OrvexInstance::~OrvexInstance() {
  context::CancelFunc watch;
  {
    std::lock_guard lock(mu_);
    watch = std::move(watch_cancel_);
  }
  if (watch) watch();
}

// Applies to every instance in the process until it is set again; an empty function restores the
// real kill.
void OrvexInstance::SetForceKillFunctionForTesting(
    std::function<Error(const std::function<Error()>&)> kill) {
  std::lock_guard lock(KillMu());
  KillOverride() = std::move(kill);
}

pid_t OrvexInstance::ProcessIDForTesting() const {
  std::lock_guard lock(mu_);
  return process_ ? process_->pid : 0;
}

// Whether no emulator of this instance can be left. Needs `mu_`. A start in progress gives false,
// as it may still fork; otherwise the exit signal decides.
bool OrvexInstance::ExitObservedLocked() const {
  bool no_start = !startup_done_ || startup_done_->Fired();
  if (!no_start) return false;
  if (process_exited_) return process_exited_->Fired();
  // There is no exit signal when no process was ever published. That counts as exited, unless a
  // force close saw a process or one is present.
  return !retired_had_process_ && !process_;
}

// Drops everything that belongs to one run; needs `mu_` and may be repeated. `process_exited_` and
// `startup_done_` stay on purpose, because ExitObservedLocked() reads them afterwards. Tasks with
// their own pointer to the run keep it alive.
void OrvexInstance::CleanupLocked() {
  if (watch_cancel_) {
    watch_cancel_();
    watch_cancel_ = nullptr;
  }
  client_.reset();
  process_.reset();
  process_started_ = nullptr;
  wait_done_.reset();
  if (retired_.load()) retirement_complete_ = true;
}

// Returns whether the instance is retired, and catches up on a late exit: if a force close was
// tried but its kill failed, the instance retires as soon as the process is seen to be gone. Needs
// `mu_` and can change state.
bool OrvexInstance::ReconcileRetirementLocked() {
  if (retired_.load()) return true;
  if (!force_close_attempted_.load()) return false;
  if (ExitObservedLocked()) {
    retired_ = true;
    CleanupLocked();
    phase_ = static_cast<int>(InstancePhase::kNotRunning);
    return true;
  }
  return false;
}

bool OrvexInstance::RetiredByForceClose() const {
  std::lock_guard lock(mu_);
  // The cast is needed because asking may itself complete the retirement.
  return const_cast<OrvexInstance*>(this)->ReconcileRetirementLocked();
}

// Looks at the exit alone and does not ask whether a force close took place, so an instance that
// was never started also gives true.
bool OrvexInstance::ObservedForceCloseExit() {
  std::lock_guard lock(mu_);
  return ExitObservedLocked();
}

// Both parts are needed: cleanup can mark the retirement complete right after SIGKILL was sent,
// while the exit signal fires once the process has been reaped.
bool OrvexInstance::RetiredProcessExited() {
  std::lock_guard lock(mu_);
  return retirement_complete_ && ExitObservedLocked();
}

// The caller gets its own reference, so a cleanup during a remote call does not destroy the client
// under it. A client exists before the boot is finished, so this can succeed while the phase is
// still starting.
Result<std::shared_ptr<OrvexServiceClient>> OrvexInstance::ConnectedClient() {
  std::lock_guard lock(mu_);
  if (ReconcileRetirementLocked() || !client_) return Fail(errors::New("instance not connected"));
  return client_;
}

// Tasks copy the handler under `mu_` and call it without the lock, so a call already under way can
// still reach the old handler after this returns.
void OrvexInstance::SetEventHandler(std::shared_ptr<EventHandler> handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

// The values travel in the child's environment, so they take effect at the next start and not in a
// running emulator.
void OrvexInstance::SetWindowProps(const std::string& title, const std::string& icon_path) {
  std::lock_guard lock(mu_);
  window_title_ = title;
  window_icon_ = icon_path;
}

// With a process present the hook runs at once on this thread; otherwise it waits for
// SpawnEmulator() to take it, and a cleanup before that discards it.
void OrvexInstance::SetOnProcessStarted(std::function<void()> hook) {
  std::unique_lock lock(mu_);
  if (!process_) {
    process_started_ = std::move(hook);
    return;
  }
  // Unlocked first, so that the hook may call back into this instance.
  lock.unlock();
  if (hook) hook();
}

// ---- Start

Error OrvexInstance::Start(const Context& ctx) {
  // The state is claimed under `mu_`, the long work runs without it, and `done` marks the end
  // whatever the result.
  std::shared_ptr<Signal> done;
  Context s;
  {
    std::lock_guard lock(mu_);
    if (ReconcileRetirementLocked()) return ErrInstanceRetired;
    // A process outside the running phase belongs to another start or is on its way out; a second
    // one would use the same socket and AVD.
    if (process_ && Phase() != InstancePhase::kRunning) {
      return errors::New("ORVEX previous process is still starting or exiting");
    }
    // Starting a running instance succeeds and does nothing.
    if (Phase() == InstancePhase::kRunning) return nullptr;
    // Covers the time before the other start has published its process, when `process_` is still
    // null.
    if (startup_done_ && !startup_done_->Fired()) {
      return errors::New("ORVEX instance startup is already in progress");
    }
    done = std::make_shared<Signal>();
    startup_done_ = done;
    // The start can be ended by the caller's context, by ForceKill(), or by the waiter when the
    // emulator dies.
    auto [sctx, cancel] = context::WithCancel(ctx);
    s = sctx;
    startup_cancel_ = cancel;
    phase_ = static_cast<int>(InstancePhase::kStarting);
    launch_progress_ = 0;
    // Clears what an earlier Shutdown() or ForceStop() left behind; otherwise a crash of the new
    // process would be reported as a normal shutdown.
    expected_exit_ = false;
  }
  Error err = BootEmulator(s);
  context::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    cancel = std::move(startup_cancel_);
    startup_cancel_ = nullptr;
  }
  if (cancel) cancel();
  // Fired last, since ExitObservedLocked() and the next Start() take it as proof that this start
  // no longer touches the instance.
  done->Fire();
  return err;
}

// The runtime's folders, the instance's fresh logs and the sockets' directory.
Error OrvexInstance::PrepareStartFolders() {
  for (const char* sub : {"platform-tools", "platforms"}) {
    if (Error e = MkdirAll((fs::path(config_.runtime_root) / sub).string())) {
      return errors::Wrap(e, "prepare runtime layout failed");
    }
  }
  {
    // Each step runs just if the one before it succeeded, and the first error is kept.
    Error e = MkdirAll(log_folder_);
    if (!e) e = WriteEmpty((fs::path(log_folder_) / "guest-serial.log").string());
    if (!e) e = WriteEmpty((fs::path(log_folder_) / "guest-logcat.log").string());
    if (e) return errors::Wrap(e, "prepare startup logs failed");
  }
  // The trimmed copy decides only whether the path counts as empty; the directory is taken from
  // the untrimmed path.
  const std::string trimmed(core::textx::TrimLeftAny(socket_path_, core::textx::kLineBlanks));
  Error e;
  if (trimmed.empty()) {
    e = errors::New("orvex socket path is empty");
  } else {
    std::string dir = fs::path(socket_path_).parent_path().string();
    e = MkdirAll(dir);
    // The control sockets are for this user alone.
    if (!e && ::chmod(dir.c_str(), 0700) != 0) e = errors::PathErrorFromErrno("chmod", dir, errno);
  }
  if (e) return errors::Wrap(e, "prepare socket dir failed");
  return nullptr;
}

// Forks and executes the emulator (in this process's group) and publishes its
// run; `mu_` is taken only to read the window properties and to
// check and publish the state, never across the fork, the child's report or
// the reap of a child that failed to start. An instance retired by a force
// close meanwhile gets no process: a child already started is ended.
Result<std::shared_ptr<OrvexInstance::ProcessRun>> OrvexInstance::SpawnEmulator(
    std::function<void()>* started_hook) {
  // The emulator runs in its binary's own folder.
  std::string dir = fs::path(config_.orvex_binary).parent_path().string();
  std::string out_path = (fs::path(log_folder_) / "orvex_output.log").string();
  // A failure here does not stop the start: the child then gets -1 as its output and the run is
  // marked as having no output log.
  int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  logging::Level level = logging::Global().level();
  std::vector<std::string> args = DefaultStartArgs(config_, level);
  Log().Infow("starting ORVEX process", "binary", config_.orvex_binary, "cmd_path",
              config_.orvex_binary, "dir", dir, "avd", config_.avd_name, "datadir", config_.avd_dir,
              "sysdir", (fs::path(config_.runtime_root) / "system-images" / "orvex-os").string(),
              "orvex_socket", socket_path_, "ANDROID_SDK_ROOT", config_.runtime_root,
              "ANDROID_AVD_HOME", fs::path(config_.avd_dir).parent_path().string());
  std::string title, icon;
  bool retired = false;
  {
    std::lock_guard lock(mu_);
    title = window_title_;
    icon = window_icon_;
    retired = retired_.load();
  }
  std::vector<std::string> env = DefaultStartEnv(config_, OwnEnv(), title, icon);
  if (retired) {
    if (out_fd >= 0) ::close(out_fd);
    return Fail(ErrInstanceRetired);
  }

  // Everything the child needs, made before fork.
  std::vector<std::string> argv_s = {config_.orvex_binary};
  // argv[0] is the binary path. The pointers below refer into `argv_s` and `env`, so neither may
  // change before the execve.
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  // The unlink below removes a socket file left by an earlier run; WaitForSocket() would otherwise
  // take it for the new emulator's.
  auto run = std::make_shared<ProcessRun>();
  run->output_log_opened = out_fd >= 0;
  ::unlink(socket_path_.c_str());
  Error start_err;
  pid_t pid = -1;
  // The child uses this pipe to say that chdir (stage 1) or execve (stage 2) failed; the parent
  // turns the stage into the operation and path of the error.
  int report[2];
  if (Error e = platform::childexec::MakeReportPipe(report)) {
    start_err = e;
  } else {
    pid = ::fork();
    // After a fork the child has just this one thread, and another thread may have held the
    // allocator's or a logger's lock. The child therefore uses what was prepared above and neither
    // allocates nor logs.
    if (pid == 0) {
      ::close(report[0]);
      platform::childexec::WithOutput(out_fd);
      // This comes before execve, so `orvex_binary` has to be absolute: "a/emu" would be looked up
      // as "a/a/emu". A bare name gives an empty `dir`, which chdir refuses.
      if (::chdir(dir.c_str()) != 0) platform::childexec::ReportAndExit(report[1], 1, errno);
      ::execve(argv[0], argv.data(), envp.data());
      platform::childexec::ReportAndExit(report[1], 2, errno);
    }
    ::close(report[1]);
    if (pid < 0) {
      start_err = errors::FromErrno(errno);
    } else {
      platform::childexec::ChildReport rep{};
      // The parent has closed its own write end by now, so the read can reach end of file.
      if (platform::childexec::ReadReport(report[0], &rep)) {
        // No waiter task exists for a child that failed to start, so it is reaped here.
        platform::childexec::WaitBlocking(pid);
        start_err =
            errors::PathErrorFromErrno(rep.stage == 1 ? "chdir" : "fork/exec",
                                       rep.stage == 1 ? dir : config_.orvex_binary, rep.number);
      }
    }
    ::close(report[0]);
  }
  if (out_fd >= 0) ::close(out_fd);
  if (start_err) return Fail(errors::Wrap(start_err, "start ORVEX process failed"));

  {
    std::lock_guard lock(mu_);
    // Checked under the same lock that publishes the process. ForceKill() thus either finds
    // `process_` and kills it, or has set `retired_` before and is noticed here; no child slips
    // between the two.
    retired = retired_.load();
    if (!retired) {
      run->pid = pid;
      process_ = run;
      // From now on ExitObservedLocked() follows this process, even after `process_` is reset.
      process_exited_ = run->exited;
      *started_hook = std::move(process_started_);
      process_started_ = nullptr;
    }
  }
  if (retired) {
    // Retired while the child started: no one else knows of it.
    ::kill(pid, SIGKILL);
    platform::childexec::WaitBlocking(pid);
    return Fail(ErrInstanceRetired);
  }
  return run;
}

// The process waiter: reaps the emulator, queues the outcome, ends the start
// context and fires the signal.
void OrvexInstance::StartProcessWaiter(const std::shared_ptr<ProcessRun>& run) {
  context::CancelFunc s_cancel;
  {
    // Copied, not moved: ForceKill() and the end of Start() need the function as well.
    std::lock_guard lock(mu_);
    s_cancel = startup_cancel_;
  }
  tasks::Go("orvex-process-waiter", [run, s_cancel] {
    siginfo_t info{};
    // WNOWAIT waits for the exit but leaves the zombie in place, so the pid stays taken. The long
    // wait thus happens without `run->mu`, and Kill() is not blocked by it.
    while (::waitid(P_PID, static_cast<id_t>(run->pid), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    int status = 0;
    {
      // The process has already ended, so this waitpid returns at once. Reaping and setting
      // `reaped` form one step for anyone who takes the lock.
      std::lock_guard lock(run->mu);
      while (::waitpid(run->pid, &status, 0) < 0 && errno == EINTR) {
      }
      run->reaped = true;
      run->status = status;
      run->outcome = platform::childexec::StatusError(status);
      run->delivered = true;
    }
    run->cv.notify_all();
    // Cancelled after the outcome was delivered: a start woken by this cancel can then find the
    // exit status and report that instead of a bare cancellation. Once the start is over, the call
    // has no effect.
    if (s_cancel) s_cancel();
    run->exited->Fire();
  });
}

// The whole start after the state was set to starting: the folders, the
// emulator process, the socket, the client, the boot, the running state and
// the tasks that follow the running emulator. Called without `mu_`.
Error OrvexInstance::BootEmulator(const Context& s) {
  // Each failing path goes through this, so a failed start does not leave the phase at starting.
  auto not_running = [&](Error e) {
    phase_ = static_cast<int>(InstancePhase::kNotRunning);
    return e;
  };
  if (Error e = PrepareStartFolders()) return not_running(e);
  std::function<void()> started_hook;
  auto spawned = SpawnEmulator(&started_hook);
  if (!spawned) return not_running(spawned.error());
  std::shared_ptr<ProcessRun> run = *spawned;

  // Called without `mu_`, so the hook may use the instance.
  if (started_hook) started_hook();
  // Progress goes up in fixed steps of 1000, 3000, 5000 and ends at 10000 when the emulator runs.
  launch_progress_ = 1000;
  auto t0 = std::chrono::steady_clock::now();

  // Must come before any ForceStop() below, which waits for the exit signal that this task fires.
  StartProcessWaiter(run);

  if (Error e = WaitForSocket(s, run)) {
    // The output is read before ForceStop(), which drops the published run.
    if (run->output_log_opened) LogWriteLockFailure(e, run);
    ForceStop();
    return not_running(errors::Wrap(e, "wait for socket failed"));
  }
  Log().Infow("waitForSocket done", "cost", DurationText(std::chrono::steady_clock::now() - t0));
  launch_progress_ = 3000;

  auto client = DialChecked(s, run);
  if (!client) {
    ForceStop();
    return not_running(errors::Wrap(client.error(), "gRPC dial failed"));
  }
  {
    // Published before the boot is awaited, so remote operations can already reach the emulator.
    std::lock_guard lock(mu_);
    client_ = *client;
  }
  launch_progress_ = 5000;

  if (Error e = WaitForBoot(s, *client)) {
    ForceStop();
    return not_running(errors::Wrap(e, "wait for PHASE_RUNNING/TSS_RUNNING failed"));
  }
  Log().Infow("waitForBoot done", "cost", DurationText(std::chrono::steady_clock::now() - t0));

  // Based on the background context and not on `s`: Start() cancels `s` when it returns, and the
  // event streams have to outlive it.
  auto [w, w_cancel] = context::WithCancel(Context::Background());
  auto wait_done = std::make_shared<Signal>();
  {
    std::unique_lock lock(mu_);
    bool retired = retired_.load();
    // The last check before running, under the lock that sets the phase. A done `s` means that the
    // caller gave up, the emulator exited or a force close came in.
    if (retired || s.Done()) {
      // ForceStop() takes `mu_` itself, and std::mutex is not recursive.
      lock.unlock();
      w_cancel();
      Error s_err = s.Err();
      ForceStop();
      if (!retired) return not_running(s_err);
      return not_running(s_err ? errors::Join({ErrInstanceRetired, s_err}) : ErrInstanceRetired);
    }
    phase_ = static_cast<int>(InstancePhase::kRunning);
    launch_progress_ = 10000;
    // Shutdown() waits for `wait_done_`, and CleanupLocked() ends the streams through
    // `watch_cancel_`.
    watch_cancel_ = w_cancel;
    wait_done_ = wait_done;
  }
  if (Error e = StartLifecycleTakeover(w)) {
    w_cancel();
    ForceStop();
    return not_running(errors::Wrap(e, "start lifecycle takeover failed"));
  }
  // The tasks hold weak references, so a waiting task does not keep the instance alive.
  std::weak_ptr<OrvexInstance> weak = weak_from_this();
  tasks::Go("orvex-watch-events", [weak, w = w] {
    if (auto self = weak.lock()) self->WatchEvents(w);
  });
  tasks::Go("orvex-exit-handler", [weak, run, wait_done] {
    {
      std::unique_lock lock(run->mu);
      // `delivered` is a lasting state, so an emulator that died before this task began is handled
      // at once.
      run->cv.wait(lock, [&] { return run->delivered; });
      run->taken = true;
    }
    if (auto self = weak.lock()) {
      self->HandleProcessExit(run, wait_done);
    } else {
      // With the instance gone there is no state to clean up, but anyone waiting on the signal
      // must still be released.
      wait_done->Fire();
    }
  });
  return nullptr;
}

// Polls for the socket file for up to 60 seconds and gives up early when the process exits or the
// start is cancelled.
Error OrvexInstance::WaitForSocket(const Context& s, const std::shared_ptr<ProcessRun>& run) {
  auto exists = [&] {
    struct stat st {};
    return ::stat(socket_path_.c_str(), &st) == 0;
  };
  // Turns an exit into the result. A socket file that exists counts as success even then, and the
  // dial decides. Exit code 0 carries no error of its own, so one is made here; otherwise the
  // start would seem to have succeeded.
  auto from_outcome = [&](const Error& err, int status) -> Error {
    if (exists()) return nullptr;
    if (!err && WIFEXITED(status)) {
      return errors::New("ORVEX process exited unexpectedly (exit code 0)");
    }
    return errors::Wrap(err, "ORVEX process exited");
  };
  auto limit = std::chrono::steady_clock::now() + 60s;
  std::stop_token token = s.StopToken();
  while (true) {
    {
      std::unique_lock lock(run->mu);
      // Sleeps 200 ms at most; an exit or a cancel ends the sleep early.
      run->cv.wait_for(lock, token, 200ms, [&] { return run->delivered; });
    }
    Error err;
    int status = 0;
    if (run->Take(&err, &status)) return from_outcome(err, status);
    if (exists()) return nullptr;
    if (s.Done()) {
      // Asked a second time because the waiter may have delivered the outcome and then cancelled
      // `s` since the first look. The exit says more than the cancellation it caused.
      if (run->Take(&err, &status)) return from_outcome(err, status);
      return s.Err();
    }
    if (std::chrono::steady_clock::now() >= limit) {
      return errors::New("timeout waiting for socket: " + socket_path_);
    }
  }
}

Result<std::shared_ptr<OrvexServiceClient>> OrvexInstance::DialChecked(
    const Context& s, const std::shared_ptr<ProcessRun>& run) {
  const pid_t emulator = run->pid;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path and its NUL must both fit. On Linux sun_path has 108 bytes, so 107 characters pass
  // and 108 are refused.
  if (socket_path_.size() >= sizeof addr.sun_path) {
    return Fail(errors::New("socket path too long: " + socket_path_));
  }
  std::memcpy(addr.sun_path, socket_path_.c_str(), socket_path_.size() + 1);
  // The socket file appears when the emulator binds it, a moment before it
  // listens; until then a connect is refused. Try again while the emulator
  // runs and the start is wanted, as a client that connects on its first
  // call would.
  auto limit = std::chrono::steady_clock::now() + 60s;
  int fd = -1;
  while (true) {
    // Each attempt gets a new socket; the one that was refused is closed below.
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Fail(errors::FromErrno(errno));
    int rc;
    do {
      rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) break;
    // Saved before close(), which may change errno.
    int e = errno;
    ::close(fd);
    bool exited;
    {
      std::lock_guard lock(run->mu);
      // Looks at the flag without Take(), so the outcome stays in the queue.
      exited = run->delivered;
    }
    // A refused connection is the one error worth waiting for; any other, such as a missing file,
    // ends the dial at once.
    if (e != ECONNREFUSED || exited || std::chrono::steady_clock::now() >= limit) {
      return Fail(errors::PathErrorFromErrno("dial unix", socket_path_, e));
    }
    if (s.WaitFor(20ms)) return Fail(s.Err());
  }
  // Only the emulator we started (or a process it started) may answer.
  ucred cred{};
  // The kernel fills in these credentials, so the pid does not depend on anything the peer sends.
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(errors::Wrap(errors::FromErrno(e), "read socket peer"));
  }
  // If emulator 500 started process 510 and that one serves the socket, 510 is accepted. When the
  // process table cannot be read, just the emulator's own pid passes.
  if (!StartedBy(cred.pid, emulator)) {
    ::close(fd);
    return Fail(errors::New(
        fmt::format("socket peer pid {} is not the emulator (pid {})", cred.pid, emulator)));
  }
  // The client gets the very connection that was checked; dialling again could reach another
  // process.
  auto client = OrvexServiceClient::FromConnectedFd(fd);
  if (!client) return Fail(client.error());
  return std::shared_ptr<OrvexServiceClient>(std::move(*client));
}

Error OrvexInstance::WaitForBoot(const Context& s,
                                 const std::shared_ptr<OrvexServiceClient>& client) {
  if (!client) return errors::New("not connected");
  // The 120 seconds lie inside `s`, so a cancelled start or a dead emulator ends the polling
  // sooner.
  auto [d, cancel] = context::WithTimeout(s, 120s);
  auto begin = std::chrono::steady_clock::now();
  Error result;
  while (true) {
    if (d.Done()) {
      result = d.Err();
      break;
    }
    pb::EmulatorStatus status;
    Error err = client->GetStatus(d, Empty(), &status);
    // Both states must be running in the same answer. A failed call counts as "not yet", since the
    // server may not answer while the guest boots.
    if (!err && status.phase() == pb::PHASE_RUNNING && status.tss_state() == pb::TSS_RUNNING) break;
    Log().Debugw("waitForBoot: polling", "phase",
                 err ? std::string("error") : pb::EmulatorPhase_Name(status.phase()), "tss",
                 err ? std::string("error") : pb::TssState_Name(status.tss_state()), "elapsed",
                 DurationText(std::chrono::steady_clock::now() - begin));
    // Pauses a second between polls; true means the context ended during the pause.
    if (d.WaitFor(1s)) {
      result = d.Err();
      break;
    }
  }
  cancel();
  return result;
}

void OrvexInstance::LogWriteLockFailure(const Error& err, const std::shared_ptr<ProcessRun>& run) {
  {
    std::lock_guard lock(run->mu);
    // The process must have ended by itself with exit code 1; a signal or another code is not
    // looked into.
    if (!run->delivered || !WIFEXITED(run->status) || WEXITSTATUS(run->status) != 1) return;
  }
  if (!err) return;
  std::string path = (fs::path(log_folder_) / "orvex_output.log").string();
  // With these flags a symbolic link is refused and a FIFO cannot block the open.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 1) {
    ::close(fd);
    return;
  }
  // Reads at most the last 8192 bytes: a file of 10000 bytes is read from 1808, one of 5000 from
  // the start.
  off_t from = st.st_size > 8192 ? st.st_size - 8192 : 0;
  std::string tail(static_cast<std::size_t>(st.st_size - from), '\0');
  ssize_t n = ::pread(fd, tail.data(), tail.size(), from);
  ::close(fd);
  if (n <= 0) return;
  // pread may return less than asked; cutting the string removes the zero bytes it was filled
  // with.
  tail.resize(static_cast<std::size_t>(n));
  if (tail.find("Running multiple emulators with the same AVD") == std::string::npos) return;
  // The lock is examined after the exit, so it shows who holds the AVD now, which may differ from
  // the moment of the failure.
  Log().Named("Start").Warnw("AVD write lock acquisition failed", "avd", config_.avd_name,
                             "lock_state_after_exit", AVDWriteLockState(config_.avd_dir));
}

// ---- Lifecycle and events

Error OrvexInstance::StartLifecycleTakeover(const Context& w) {
  auto client = ConnectedClient();
  if (!client) return client.error();
  Log().Infow("lifecycle: acquiring gRPC takeover stream");
  auto stream = (*client)->TakeOverLifecycle(w, pb::TakeOverLifecycleRequest());
  // If `w` was cancelled, its error is the true reason and the stream's is a consequence.
  if (!stream) return w.Done() ? w.Err() : stream.error();
  Log().Infow("lifecycle: takeover stream connected");
  std::shared_ptr<ClientStream<pb::LifecycleEvent>> reader(std::move(*stream));
  std::weak_ptr<OrvexInstance> weak = weak_from_this();
  // The task owns the stream and a reference to the client, so both live as long as it reads, even
  // after a cleanup drops `client_`.
  tasks::Go("orvex-lifecycle", [weak, reader, w, client = *client] {
    while (true) {
      pb::LifecycleEvent event;
      Error err = reader->Recv(&event);
      if (err) {
        if (!w.Done()) Log().WithError(err).Warnw("lifecycle: recv failed");
        return;
      }
      // Locked anew for each event and released before the next Recv, so a quiet stream does not
      // keep the instance alive.
      auto self = weak.lock();
      if (!self) return;
      if (event.type() != pb::LIFECYCLE_EVENT_EXIT_REQUESTED) {
        Log().Debugw("lifecycle: ignore event", "type", pb::LifecycleEventType_Name(event.type()));
        continue;
      }
      std::string reason = pb::LifecycleExitReason_Name(event.exit_reason());
      Log().Infow("lifecycle: exit requested", "reason", reason);
      // A stop is already under way, so the emulator's request is an echo of it and the handler
      // need not be asked again.
      if (self->expected_exit_.load() || self->force_exit_expected_.load()) {
        Log().Debugw("lifecycle: exit already expected, ignore request", "reason", reason);
        continue;
      }
      std::shared_ptr<EventHandler> handler;
      {
        std::lock_guard lock(self->mu_);
        handler = self->handler_;
      }
      if (handler) {
        // Called without `mu_`, so the handler may start a shutdown from here.
        handler->OnWindowCloseRequested();
      } else {
        Log().Warnw("lifecycle: handler is nil, skipping exit request");
      }
    }
  });
  return nullptr;
}

void OrvexInstance::WatchEvents(Context w) {
  while (true) {
    if (w.Done()) return;
    std::shared_ptr<OrvexServiceClient> client;
    {
      // Fetched again for each connection: after a cleanup it is null and the loop ends.
      std::lock_guard lock(mu_);
      client = client_;
    }
    if (!client) return;
    Log().Infow("watch events: subscribing to gRPC stream");
    auto stream = client->WatchEvents(w, pb::WatchEventsRequest());
    if (!stream) {
      if (w.Done()) return;
      Log().WithError(stream.error()).Warnw("watch events: connect failed, retrying");
    } else {
      Log().Infow("watch events: stream connected, consuming events");
      while (true) {
        pb::EmulatorEvent event;
        Error err = (*stream)->Recv(&event);
        if (err) {
          if (w.Done()) return;
          Log().WithError(err).Warnw("watch events: recv failed");
          break;
        }
        Log().Debugw("watch events: received event", "type", pb::EventType_Name(event.type()));
        // Fetched for each event, so a handler set while the stream is open takes effect with the
        // next one. Handlers run on this task, and a slow one delays the following events.
        std::shared_ptr<EventHandler> handler;
        {
          std::lock_guard lock(mu_);
          handler = handler_;
        }
        if (!handler) {
          Log().Warnw("watch events: handler is nil, skipping event");
          continue;
        }
        switch (event.type()) {
          case pb::EVENT_STATUS_CHANGED:
            if (event.has_status_changed() &&
                event.status_changed().new_phase() == pb::PHASE_STOPPED) {
              // This announces the guest's stop. If the process then exits as expected,
              // HandleProcessExit() calls the same method, so a handler must cope with two calls.
              handler->OnInstanceShutdown();
            }
            break;
          case pb::EVENT_APP_STATE:
            if (!event.has_app_state()) break;
            switch (event.app_state().state()) {
              case pb::AppStateEvent::RESUMED:
                // Sent for every resume, so an app that returns to the foreground is reported as
                // launched again.
                handler->OnAppLaunched(event.app_state().package_name());
                break;
              case pb::AppStateEvent::PAUSED:
                Log().Debugw("app paused", "package", event.app_state().package_name());
                break;
              case pb::AppStateEvent::STOPPED:
                handler->OnAppStopped(event.app_state().package_name());
                break;
              default: break;
            }
            break;
          case pb::EVENT_CONNECTOR:
            if (event.has_connector()) {
              handler->OnConnectorEvent(event.connector().action(), event.connector().data());
            }
            break;
          case pb::EVENT_KEYMAPPING_SELECTION: {
            if (!event.has_keymapping_selection() || !event.keymapping_selection().has_selection())
              break;
            auto sel = orvex_keymapping::FromProto(&event.keymapping_selection().selection());
            if (sel)
              handler->OnKeymappingSelectionChanged(event.keymapping_selection().package_name(),
                                                    *sel);
            break;
          }
          default: break;
        }
      }
      if (w.Done()) return;
      Log().Warnw("watch events: stream ended, reconnecting");
    }
    // The pause keeps a server that fails at once from causing a busy loop; true means `w` was
    // cancelled.
    if (w.WaitFor(2s)) return;
  }
}

void OrvexInstance::HandleProcessExit(const std::shared_ptr<ProcessRun>& run,
                                      const std::shared_ptr<Signal>& wait_done) {
  std::shared_ptr<EventHandler> handler;
  bool expected = false;
  {
    std::lock_guard lock(mu_);
    // A force close whose kill failed did not retire the instance; the exit seen now completes it,
    // before the cleanup that checks the flag.
    if (force_close_attempted_.load()) retired_ = true;
    // A later start's process is not this one's to clean up.
    if (!process_ || process_ == run) {
      CleanupLocked();
      phase_ = static_cast<int>(InstancePhase::kNotRunning);
    }
    // Read under the lock together with the handler, then used after it is released.
    expected = expected_exit_.load() || force_exit_expected_.load();
    handler = handler_;
  }
  // Fired after the cleanup, so Shutdown() wakes to a finished state, and before the handler, so a
  // slow handler does not hold Shutdown() up.
  wait_done->Fire();
  if (!handler) return;
  if (expected) {
    handler->OnInstanceShutdown();
  } else {
    handler->OnInstanceCrashed();
  }
}

// ---- Stopping

Error OrvexInstance::Shutdown(const Context& ctx) {
  // Set before the request goes out, because the emulator may exit before the call returns and
  // would then be reported as crashed.
  expected_exit_ = true;
  std::shared_ptr<OrvexServiceClient> client;
  {
    // The phase leaves running before the request, while the client is copied for use without the
    // lock.
    std::lock_guard lock(mu_);
    client = client_;
    phase_ = static_cast<int>(InstancePhase::kShuttingDown);
  }
  if (client) {
    pb::ShutdownRequest request;
    request.set_force(false);
    Empty response;
    (void)client->Shutdown(ctx, request, &response);
  }
  std::shared_ptr<ProcessRun> run;
  std::shared_ptr<Signal> done;
  {
    std::lock_guard lock(mu_);
    run = process_;
    done = wait_done_;
  }
  // `wait_done_` exists once the start has reached the running phase; the exit handler fires it.
  if (run && done) {
    // A cancelled `ctx` counts like the time limit: in both cases the process is killed. The
    // waiter task reaps it afterwards; this method does not wait for that.
    if (done->Wait(ctx, shutdown_limit_) != Signal::Outcome::kFired) {
      Log().Warnw("shutdown: emulator did not exit in time, killing it", "avd", config_.avd_name);
      (void)run->Kill();
    }
  }
  {
    std::lock_guard lock(mu_);
    CleanupLocked();
    phase_ = static_cast<int>(InstancePhase::kNotRunning);
  }
  return nullptr;
}

// Kills the process and waits until it has been reaped, so no emulator of this run is left on
// return. Must be called without `mu_` and after the waiter task was started.
void OrvexInstance::ForceStop() {
  expected_exit_ = true;
  std::shared_ptr<ProcessRun> run;
  context::CancelFunc watch;
  {
    std::lock_guard lock(mu_);
    run = process_;
    watch = watch_cancel_;
  }
  if (watch) watch();
  if (run) {
    (void)run->Kill();
    // The background context is used because the start's own is often cancelled by now and would
    // end the wait at once. A year is about 3.2e16 ns, which still fits when Signal::Wait() adds
    // it to the clock; the largest duration would overflow there.
    run->exited->Wait(Context::Background(), std::chrono::hours(24 * 365));
  }
  std::lock_guard lock(mu_);
  CleanupLocked();
  phase_ = static_cast<int>(InstancePhase::kNotRunning);
}

// Kills the emulator and retires the instance for good. It returns without waiting for the exit;
// RetiredProcessExited() tells when that has happened.
Error OrvexInstance::ForceKill() {
  // A second caller gets an error at once instead of waiting behind the first kill.
  std::unique_lock kill_lock(force_kill_mu_, std::try_to_lock);
  if (!kill_lock.owns_lock()) {
    return errors::WithCause(ErrInstanceStillExiting.message() + ": force close is in progress",
                             ErrInstanceStillExiting);
  }
  std::shared_ptr<ProcessRun> run;
  {
    std::lock_guard lock(mu_);
    // Set before the kill, so that even if it fails, a later exit of the process still retires the
    // instance.
    force_close_attempted_ = true;
    if (retired_.load()) return nullptr;
    // Set before the kill as well, so the exit handler reports a shutdown and not a crash.
    force_exit_expected_ = true;
    run = process_;
    // With no process to kill, the instance is retired in the same locked section. A start that is
    // forking right now sees this in SpawnEmulator() and ends its child.
    if (!run) retired_ = true;
    retired_had_process_ = static_cast<bool>(run);
  }
  if (run) {
    std::function<Error()> kill = [run] { return run->Kill(); };
    std::function<Error(const std::function<Error()>&)> override_kill;
    {
      std::lock_guard lock(KillMu());
      override_kill = KillOverride();
    }
    Error err = override_kill ? override_kill(kill) : kill();
    // ESRCH means that the process is already gone, which is the wanted result. Any other error
    // leaves the instance unretired, so the call can be repeated.
    if (err && errors::ErrnoOf(err) != ESRCH) {
      std::lock_guard lock(mu_);
      // The emulator goes on running, so a later crash must be reported as one.
      force_exit_expected_ = false;
      return err;
    }
  }
  context::CancelFunc startup_cancel;
  {
    std::lock_guard lock(mu_);
    retired_ = true;
    startup_cancel = startup_cancel_;
  }
  // Ends the waits of a start in progress. It is called after `retired_` was set, so
  // BootEmulator() sees the retirement when it wakes.
  if (startup_cancel) startup_cancel();
  std::lock_guard lock(mu_);
  CleanupLocked();
  phase_ = static_cast<int>(InstancePhase::kNotRunning);
  return nullptr;
}

// ---- Remote operations

Error OrvexInstance::RunShell(const Context& ctx, const std::string& command, ShellResult* out) {
  *out = ShellResult{};
  // `out` was emptied before this, so a failed call does not leave an older result in it. A null
  // error means that the command ran; whether it succeeded is in `exit_code`.
  auto client = ConnectedClient();
  if (!client) return client.error();
  pb::ExecShellRequest request;
  request.set_command(command);
  request.set_timeout_ms(30000);
  pb::ExecShellResponse response;
  if (Error e = (*client)->ExecShell(ctx, request, &response)) return e;
  out->std_out = response.stdout();
  out->std_err = response.stderr();
  out->exit_code = response.exit_code();
  return nullptr;
}

Error OrvexInstance::ExecShell(const Context& ctx, const std::string& command, ShellResult* out) {
  return RunShell(ctx, command, out);
}

Error OrvexInstance::InstallApp(const Context& ctx, const std::string& apk_path) {
  install_progress_ = 0;
  // Emptiness is tested before the first character is read. This failure and a missing client
  // return without calling the handler.
  if (apk_path.empty() || apk_path[0] != '/') {
    return errors::New("apk path must be absolute: " + apk_path);
  }
  auto client = ConnectedClient();
  if (!client) return client.error();
  pb::InstallAppRequest request;
  request.set_apk_path(apk_path);
  // Allows an installed app to be replaced, also by an older version.
  request.set_reinstall(true);
  request.set_downgrade(true);
  Empty response;
  Error err = (*client)->InstallApp(ctx, request, &response);
  std::shared_ptr<EventHandler> handler;
  {
    std::lock_guard lock(mu_);
    handler = handler_;
  }
  if (err) {
    install_progress_ = 0;
    // The package name is empty because only the file's path is known here.
    if (handler) handler->OnAppInstallFinished("", NewEmulatorError(-1, err.message()));
    return err;
  }
  install_progress_ = 10000;
  if (handler) handler->OnAppInstallFinished("", nullptr);
  return nullptr;
}

Error OrvexInstance::UninstallApp(const Context& ctx, const std::string& package_name) {
  // The name becomes part of a shell command line, so it has to pass the check before it is
  // joined. The same holds for the other commands below that take a package name.
  RETURN_IF_ERROR(ValidatePackageName(package_name));
  ShellResult out;
  // Null means that the command ran; unlike in LaunchApp(), its exit code is not turned into an
  // error.
  return RunShell(ctx, "pm uninstall " + package_name, &out);
}

Error OrvexInstance::LaunchApp(const Context& ctx, const std::string& package_name) {
  RETURN_IF_ERROR(ValidatePackageName(package_name));
  ShellResult out;
  // monkey sends a single event to the package's launcher activity, which starts the app without
  // its activity name being known.
  RETURN_IF_ERROR(RunShell(
      ctx, fmt::format("monkey -p {} -c android.intent.category.LAUNCHER 1", package_name), &out));
  if (out.exit_code != 0) {
    return errors::New(fmt::format("launch app failed (exit {}): {}", out.exit_code, out.std_err));
  }
  return nullptr;
}

Error OrvexInstance::CloseApp(const Context& ctx, const std::string& package_name) {
  RETURN_IF_ERROR(ValidatePackageName(package_name));
  ShellResult out;
  return RunShell(ctx, "am force-stop " + package_name, &out);
}

// Until something better is found the state is "not installed", and it stays so when a call fails;
// the error tells the two cases apart.
Error OrvexInstance::GetAppState(const Context& ctx, const std::string& package_name,
                                 AppState* state) {
  *state = std::string(kAppNotInstalled);
  RETURN_IF_ERROR(ValidatePackageName(package_name));
  auto client = ConnectedClient();
  if (!client) return client.error();
  pb::EmulatorStatus status;
  RETURN_IF_ERROR((*client)->GetStatus(ctx, Empty(), &status));
  // Running means being in the foreground: an installed app in the background is reported as
  // stopped further down.
  if (status.has_foreground_app() && status.foreground_app().package_name() == package_name) {
    *state = std::string(kAppRunning);
    return nullptr;
  }
  ShellResult out;
  RETURN_IF_ERROR(RunShell(ctx, "pm list packages " + package_name, &out));
  // "pm list packages X" lists every package that contains X: only a whole
  // line names this one.
  std::string wanted = "package:" + package_name;
  std::size_t pos = 0;
  const std::string& text = out.std_out;
  // Goes through the output by lines; the last one need not end in a newline. For "com.a", the
  // line "package:com.a" matches and "package:com.a.b" does not.
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string line(
        core::textx::TrimAny(std::string_view(text).substr(pos, end - pos), " \t\r"));
    if (line == wanted) {
      *state = std::string(kAppStopped);
      return nullptr;
    }
    pos = end + 1;
  }
  return nullptr;
}

Result<std::vector<InstalledApp>> OrvexInstance::GetInstalledApps(const Context& ctx) {
  ShellResult list;
  // The option -3 limits the list to third-party packages, so system apps are left out.
  RETURN_IF_ERROR(RunShell(ctx, "pm list packages -3", &list));
  std::vector<InstalledApp> apps;
  std::size_t pos = 0;
  const std::string& text = list.std_out;
  // Compiled once, on first use. For "versionCode=42 minSdk=28" the group holds "42".
  static const std::regex kCode(R"(versionCode=(\d+))");
  static const std::regex kName(R"(versionName=([^\s]+))");
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string line(
        core::textx::TrimAny(std::string_view(text).substr(pos, end - pos), " \t\r"));
    pos = end + 1;
    if (line.rfind("package:", 0) != 0) continue;
    InstalledApp app;
    // The prefix "package:" has eight characters, so "package:com.a" gives "com.a".
    app.package_name = line.substr(8);
    // A null error means that the name is valid. A name that fails the check is not put into a
    // command but is still listed, without version details.
    if (!ValidatePackageName(app.package_name)) {
      ShellResult dump;
      // One more shell call for each package. If it fails, the version fields stay empty and the
      // list goes on.
      if (!RunShell(ctx, "dumpsys package " + app.package_name, &dump)) {
        std::smatch m;
        if (std::regex_search(dump.std_out, m, kCode)) app.version_code = m[1];
        if (std::regex_search(dump.std_out, m, kName)) app.version = m[1];
      }
    }
    apps.push_back(std::move(app));
  }
  return apps;
}

Error OrvexInstance::Show(const Context& ctx) {
  ASSIGN_OR_RETURN(auto client, ConnectedClient());
  pb::SetWindowStateRequest request;
  request.set_visibility(pb::WINDOW_SHOW);
  pb::WindowState response;
  return client->SetWindowState(ctx, request, &response);
}

Error OrvexInstance::Hide(const Context& ctx) {
  ASSIGN_OR_RETURN(auto client, ConnectedClient());
  pb::SetWindowStateRequest request;
  request.set_visibility(pb::WINDOW_HIDE);
  pb::WindowState response;
  return client->SetWindowState(ctx, request, &response);
}

Error OrvexInstance::SendConnectorMessage(const Context& ctx, const std::string& message) {
  ASSIGN_OR_RETURN(auto client, ConnectedClient());
  pb::SendConnectorMessageRequest request;
  request.set_data(message);
  Empty response;
  return client->SendConnectorMessage(ctx, request, &response);
}

// Refuses each call without contacting the emulator.
Error OrvexInstance::SetKeymapping(const Context&, const std::string&) {
  return errors::New("legacy SetKeymapping(JSON) is deprecated, use SetKeymappingSet");
}

Error OrvexInstance::SetKeymappingSet(const Context& ctx, const pb::KeymappingSet& set,
                                      const std::optional<Selection>& selection) {
  ASSIGN_OR_RETURN(auto client, ConnectedClient());
  pb::SetKeymappingRequest request;
  *request.mutable_keymapping() = set;
  // Without a selection the field stays unset, which the receiver can tell from an empty one.
  if (auto sel = orvex_keymapping::ToProto(selection)) *request.mutable_initial_selection() = *sel;
  pb::SetKeymappingResponse response;
  RETURN_IF_ERROR(client->SetKeymapping(ctx, request, &response));
  // There are two levels of failure: the call itself, handled above, and a refusal that the
  // emulator reports in its answer.
  if (!response.success()) return errors::New("SetKeymapping failed: " + response.error());
  return nullptr;
}

Error OrvexInstance::SetEncryptedKeymapping(const Context& ctx, const std::string& encrypted,
                                            const std::optional<Selection>& selection) {
  ASSIGN_OR_RETURN(auto client, ConnectedClient());
  pb::SetKeymappingRequest request;
  // The text is passed on as it is; nothing here decrypts it.
  request.set_encrypted_keymapping(encrypted);
  if (auto sel = orvex_keymapping::ToProto(selection)) *request.mutable_initial_selection() = *sel;
  pb::SetKeymappingResponse response;
  RETURN_IF_ERROR(client->SetKeymapping(ctx, request, &response));
  if (!response.success()) return errors::New("SetKeymapping failed: " + response.error());
  return nullptr;
}

Error OrvexInstance::SetGameProfileBundle(const Context& ctx, const std::string& bundle_json) {
  ASSIGN_OR_RETURN(auto client, ConnectedClient());
  pb::SetGameProfileBundleRequest request;
  // The JSON is not parsed here; the emulator's answer tells whether it was accepted.
  request.set_bundle_json(bundle_json);
  pb::SetGameProfileBundleResponse response;
  RETURN_IF_ERROR(client->SetGameProfileBundle(ctx, request, &response));
  if (!response.success()) return errors::New("SetGameProfileBundle failed: " + response.error());
  return nullptr;
}

Error OrvexInstance::SwitchScheme(const Context& ctx, const std::string& scheme_id) {
  ASSIGN_OR_RETURN(auto client, ConnectedClient());
  pb::SwitchSchemeRequest request;
  request.set_scheme_id(scheme_id);
  pb::SwitchSchemeResponse response;
  RETURN_IF_ERROR(client->SwitchScheme(ctx, request, &response));
  if (!response.success()) return errors::New("SwitchScheme failed: " + response.error());
  return nullptr;
}

Result<bool> OrvexInstance::SimulateKeyEvent(const Context& ctx, const std::string& key,
                                             bool pressed) {
  ASSIGN_OR_RETURN(auto client, ConnectedClient());
  pb::SimulateKeyEventRequest request;
  request.set_key(key);
  request.set_pressed(pressed);
  pb::SimulateKeyEventResponse response;
  RETURN_IF_ERROR(client->SimulateKeyEvent(ctx, request, &response));
  // False is not an error: the event arrived but was not handled.
  return response.handled();
}

// Blocks the calling thread until the stream ends, which counts as success, or until the stream or
// the callback fails. The callback stops the stream by returning an error, which is passed on to
// the caller.
Error OrvexInstance::StreamScreenshot(const Context& ctx, std::uint32_t interval_ms,
                                      const FrameCallback& on_frame) {
  ASSIGN_OR_RETURN(auto client, ConnectedClient());
  pb::StreamScreenshotRequest request;
  request.set_interval_ms(interval_ms);
  ASSIGN_OR_RETURN(auto stream, client->StreamScreenshot(ctx, request));
  while (true) {
    // A new frame for each round: a callback that wants to keep the pixels must copy them before
    // it returns.
    pb::ScreenshotFrame frame;
    Error err = stream->Recv(&frame);
    if (errors::Is(err, ErrEndOfStream)) return nullptr;
    if (err) return err;
    RETURN_IF_ERROR(on_frame(frame.pixels(), static_cast<int>(frame.width()),
                             static_cast<int>(frame.height())));
  }
}

}  // namespace lumora::emulator::orvex::internal
