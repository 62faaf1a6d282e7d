// For tests and benchmarks: an in-process emulator backend.
//
// `FakeInstance` answers from a script: the app state GetAppState reports,
// the "pidof" output and exit status, the installed apps, the results of
// Start and InstallApp; Start, Shutdown, InstallApp and Show can be held at a
// latch until the test releases them. Every call is logged ("Start", "Shutdown",
// "Hide", "Show", "LaunchApp <pkg>", "CloseApp <pkg>", "GetAppState <pkg>",
// "ExecShell <command>", "InstallApp <path>", "GetInstalledApps") and can be
// waited for. It offers the optional operations of an Orvex instance: the
// force-close retirement flag, the process-start hook (called in Start
// before its latch, or at once while started), the game-profile and
// key-mapping pushes (logged as "SetGameProfileBundle <json>" and
// "SetEncryptedKeymapping <bytes> <mode>:<scheme id>" or "<bytes> none",
// answering a scripted error). SendConnectorMessage keeps every payload
// (`ConnectorSent`), logs "SendConnectorMessage", waits at `send_latch` and
// answers a scripted error; `Deliver` hands a connector event to the handler
// as the instance's event reader would.
//
// `FakeEngine` keeps fake instances by index (CreateInstance makes the next
// one), answers "instance <n> not found" for an unknown index, can answer
// ErrInstanceStillExiting, logs its calls ("Init", "Uninit", "Update <dir>",
// "Uninstall", "CreateInstance <name>", "GetInstance <n>", "DeleteInstance
// <n>", "ForceKillAll", "CompatHook <on> <old> <new>") and offers the
// compatibility-hook controls and the force-close observation.
//
// `FakePlayer` is a Player whose progress, idle state and index the test
// sets, for the facade's readers of its player table; it counts its
// ShutdownIdle calls and does nothing else.
//
// `Eventually` waits for a condition that another thread brings about.
//
// Thread-safe.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "android/emulator/orvex_player.h"
#include "android/emulator/player.h"
#include "core/errors/error.h"
#include "emulator/emulator/emulator.h"

namespace lumora::android::emulator::testing {

namespace emu = ::lumora::emulator;

// Options of a player that reads no game records for its window.
inline PlayerOptions QuietPlayerOptions(PlayerOptions o = {}) {
  o.window_props = [](std::uint64_t) { return std::pair<std::string, std::string>(); };
  return o;
}

// Waits, in real time (at most a minute), until `pred` holds.
template <typename Pred>
bool Eventually(Pred pred) {
  for (int i = 0; i < 60000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

// The log of calls of a fake, with a wait for a count of matching calls.
class CallLog {
 public:
  void Add(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
    cv_.notify_all();
  }
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Calls equal to `call`, or starting with it when it ends with "*".
  std::size_t Count(const std::string& call) const {
    std::lock_guard lock(mu_);
    return CountLocked(call);
  }
  bool WaitFor(const std::string& call, std::size_t n,
               std::chrono::seconds limit = std::chrono::seconds(60)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return CountLocked(call) >= n; });
  }

 private:
  std::size_t CountLocked(const std::string& call) const {
    const bool prefix = !call.empty() && call.back() == '*';
    const std::string head = prefix ? call.substr(0, call.size() - 1) : call;
    return static_cast<std::size_t>(std::count_if(calls_.begin(), calls_.end(), [&](auto& c) {
      return prefix ? c.rfind(head, 0) == 0 : c == call;
    }));
  }
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> calls_;
};

// A gate a call waits at while it is held.
class Latch {
 public:
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    held_ = false;
    cv_.notify_all();
  }
  // Counts the caller in, then waits while held.
  void Pass() {
    std::unique_lock lock(mu_);
    ++arrived_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !held_; });
  }
  bool WaitArrived(int n, std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return arrived_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  int arrived_ = 0;
};

class FakeInstance final : public emu::Instance,
                           public emu::ForceCloseRetirement,
                           public emu::ProcessStartedHookSetter,
                           public emu::GameProfileBundleSender,
                           public emu::EncryptedKeymappingSender {
 public:
  explicit FakeInstance(int index) : index_(index) {}

  CallLog log;
  Latch start_latch;
  Latch shutdown_latch;
  Latch install_latch;
  Latch send_latch;
  Latch show_latch;

  // ---- the optional operations and the connector
  void SetSendError(Error err) {
    std::lock_guard lock(mu_);
    send_err_ = std::move(err);
  }
  void SetProfileError(Error err) {
    std::lock_guard lock(mu_);
    profile_err_ = std::move(err);
  }
  void SetKeymappingError(Error err) {
    std::lock_guard lock(mu_);
    keymapping_err_ = std::move(err);
  }
  std::vector<std::string> ConnectorSent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  void Deliver(const std::string& action, const std::string& payload) {
    if (auto h = Handler()) h->OnConnectorEvent(action, payload);
  }
  void SetOnProcessStarted(std::function<void()> hook) override {
    log.Add("SetOnProcessStarted");
    std::unique_lock lock(mu_);
    if (started_) {
      lock.unlock();
      if (hook) hook();
      return;
    }
    on_started_ = std::move(hook);
  }
  Error SetGameProfileBundle(const Context&, const std::string& bundle_json) override {
    log.Add("SetGameProfileBundle " + bundle_json);
    std::lock_guard lock(mu_);
    return profile_err_;
  }
  Error SetEncryptedKeymapping(const Context&, const std::string& encrypted,
                               const std::optional<emu::Selection>& selection) override {
    log.Add("SetEncryptedKeymapping " + encrypted + " " +
            (selection ? selection->mode + ":" + selection->scheme_id : std::string("none")));
    std::lock_guard lock(mu_);
    return keymapping_err_;
  }

  // ---- the script
  void SetAppState(std::string state, Error err = nullptr) {
    std::lock_guard lock(mu_);
    app_state_ = std::move(state);
    app_state_err_ = std::move(err);
  }
  void SetPidof(std::string out, int exit_code = 0, Error err = nullptr) {
    std::lock_guard lock(mu_);
    pidof_out_ = std::move(out);
    pidof_exit_ = exit_code;
    pidof_err_ = std::move(err);
  }
  void SetInstalledApps(std::vector<emu::InstalledApp> apps) {
    std::lock_guard lock(mu_);
    apps_ = std::move(apps);
  }
  void SetStartError(Error err) {
    std::lock_guard lock(mu_);
    start_err_ = std::move(err);
  }
  void SetInstallError(Error err) {
    std::lock_guard lock(mu_);
    install_err_ = std::move(err);
  }
  void SetRetired(bool retired) {
    std::lock_guard lock(mu_);
    retired_ = retired;
  }
  std::shared_ptr<emu::EventHandler> Handler() const {
    std::lock_guard lock(mu_);
    return handler_;
  }

  // ---- emu::Instance
  Error CloseApp(const Context&, const std::string& package_name) override {
    log.Add("CloseApp " + package_name);
    return nullptr;
  }
  Error ExecShell(const Context&, const std::string& command, emu::ShellResult* out) override {
    log.Add("ExecShell " + command);
    std::lock_guard lock(mu_);
    *out = emu::ShellResult{};
    if (command.rfind("pidof ", 0) == 0) {
      if (pidof_err_) return pidof_err_;
      out->std_out = pidof_out_;
      out->exit_code = pidof_exit_;
      return nullptr;
    }
    out->exit_code = 0;
    return nullptr;
  }
  Error GetAppState(const Context&, const std::string& package_name,
                    emu::AppState* state) override {
    log.Add("GetAppState " + package_name);
    std::lock_guard lock(mu_);
    *state = app_state_;
    return app_state_err_;
  }
  Result<std::vector<emu::InstalledApp>> GetInstalledApps(const Context&) override {
    log.Add("GetInstalledApps");
    std::lock_guard lock(mu_);
    return apps_;
  }
  Error Hide(const Context&) override {
    log.Add("Hide");
    return nullptr;
  }
  int ID() const override { return index_; }
  Error InstallApp(const Context&, const std::string& apk_path) override {
    log.Add("InstallApp " + apk_path);
    install_latch.Pass();
    std::lock_guard lock(mu_);
    return install_err_;
  }
  int InstallProgress() const override { return 0; }
  Error LaunchApp(const Context&, const std::string& package_name) override {
    log.Add("LaunchApp " + package_name);
    return nullptr;
  }
  int LaunchProgress() const override { return 0; }
  emu::InstancePhase Phase() const override { return emu::InstancePhase::kNotRunning; }
  Error SendConnectorMessage(const Context&, const std::string& message) override {
    log.Add("SendConnectorMessage");
    send_latch.Pass();
    std::lock_guard lock(mu_);
    sent_.push_back(message);
    return send_err_;
  }
  void SetEventHandler(std::shared_ptr<emu::EventHandler> handler) override {
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
  }
  Error SetKeymapping(const Context&, const std::string&) override { return nullptr; }
  void SetWindowProps(const std::string& title, const std::string& icon_path) override {
    log.Add("SetWindowProps " + title + " " + icon_path);
  }
  Error Show(const Context&) override {
    log.Add("Show");
    show_latch.Pass();
    return nullptr;
  }
  Error Shutdown(const Context&) override {
    log.Add("Shutdown");
    shutdown_latch.Pass();
    std::lock_guard lock(mu_);
    started_ = false;
    return nullptr;
  }
  Result<bool> SimulateKeyEvent(const Context&, const std::string&, bool) override { return true; }
  Error Start(const Context&) override {
    log.Add("Start");
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      if (!start_err_) started_ = true;
      hook = std::move(on_started_);
      on_started_ = nullptr;
    }
    if (hook) hook();
    start_latch.Pass();
    std::lock_guard lock(mu_);
    return start_err_;
  }
  Error StreamScreenshot(const Context&, std::uint32_t, const emu::FrameCallback&) override {
    return nullptr;
  }
  Error SwitchScheme(const Context&, const std::string&) override { return nullptr; }
  Error UninstallApp(const Context&, const std::string&) override { return nullptr; }

  bool RetiredByForceClose() const override {
    std::lock_guard lock(mu_);
    return retired_;
  }

 private:
  const int index_;
  mutable std::mutex mu_;
  std::string app_state_ = std::string(emu::kAppNotInstalled);
  Error app_state_err_;
  std::string pidof_out_;
  int pidof_exit_ = 1;
  Error pidof_err_;
  std::vector<emu::InstalledApp> apps_;
  Error start_err_;
  Error install_err_;
  bool retired_ = false;
  std::shared_ptr<emu::EventHandler> handler_;
  bool started_ = false;
  std::function<void()> on_started_;
  Error send_err_;
  Error profile_err_;
  Error keymapping_err_;
  std::vector<std::string> sent_;
};

class FakeEngine final : public emu::Engine,
                         public emu::CompatHookController,
                         public emu::ForceCloseExitObserver {
 public:
  CallLog log;

  // An instance the engine knows (as if its folder existed).
  std::shared_ptr<FakeInstance> AddInstance(int index) {
    std::lock_guard lock(mu_);
    auto inst = std::make_shared<FakeInstance>(index);
    instances_[index] = inst;
    next_ = std::max(next_, index + 1);
    return inst;
  }
  std::shared_ptr<FakeInstance> At(int index) const {
    std::lock_guard lock(mu_);
    auto it = instances_.find(index);
    return it == instances_.end() ? nullptr : it->second;
  }
  void Forget(int index) {
    std::lock_guard lock(mu_);
    instances_.erase(index);
  }
  void SetStillExiting(bool on) {
    std::lock_guard lock(mu_);
    still_exiting_ = on;
  }
  void SetInitError(Error err) {
    std::lock_guard lock(mu_);
    init_err_ = std::move(err);
  }
  void SetDeleteError(Error err) {
    std::lock_guard lock(mu_);
    delete_err_ = std::move(err);
  }
  // GetInstance fails for newly created instances until allowed again.
  void SetGetInstanceError(Error err) {
    std::lock_guard lock(mu_);
    get_err_ = std::move(err);
  }

  Result<int> CreateInstance(const std::string& name) override {
    log.Add("CreateInstance " + name);
    std::lock_guard lock(mu_);
    const int index = next_++;
    instances_[index] = std::make_shared<FakeInstance>(index);
    return index;
  }
  Error DeleteInstance(int index) override {
    log.Add(fmt::format("DeleteInstance {}", index));
    std::lock_guard lock(mu_);
    instances_.erase(index);
    return delete_err_;
  }
  Error ForceKillAll() override {
    log.Add("ForceKillAll");
    std::lock_guard lock(mu_);
    for (auto& [index, inst] : instances_) inst->SetRetired(true);
    return nullptr;
  }
  Result<std::shared_ptr<emu::Instance>> GetInstance(int index) override {
    log.Add(fmt::format("GetInstance {}", index));
    std::lock_guard lock(mu_);
    if (still_exiting_) {
      return tl::unexpected(
          errors::Wrap(emu::ErrInstanceStillExiting, fmt::format("instance {}", index)));
    }
    if (get_err_) return tl::unexpected(get_err_);
    auto it = instances_.find(index);
    if (it == instances_.end()) {
      return tl::unexpected(errors::New(fmt::format("instance {} not found", index)));
    }
    return std::shared_ptr<emu::Instance>(it->second);
  }
  Error Init(const std::string& dir) override {
    log.Add("Init " + dir);
    std::lock_guard lock(mu_);
    return init_err_;
  }
  Error Install() override {
    return errors::New("orvex install requires a staged runtime directory");
  }
  Error Uninit() override {
    log.Add("Uninit");
    return nullptr;
  }
  Error Uninstall() override {
    log.Add("Uninstall");
    return nullptr;
  }
  Error Update(const std::string& dir) override {
    log.Add("Update " + dir);
    return nullptr;
  }

  void SetCompatHookEnabled(bool enabled) override {
    std::lock_guard lock(mu_);
    hook_enabled_ = enabled;
  }
  void SetCompatHookVersionCodes(const std::string& old_code,
                                 const std::string& new_code) override {
    bool enabled;
    {
      std::lock_guard lock(mu_);
      enabled = hook_enabled_;
    }
    log.Add(fmt::format("CompatHook {} {} {}", enabled ? "on" : "off", old_code, new_code));
  }
  std::function<Result<bool>()> ObserveForceCloseExit() override {
    std::vector<std::shared_ptr<FakeInstance>> captured;
    {
      std::lock_guard lock(mu_);
      for (auto& [index, inst] : instances_) captured.push_back(inst);
    }
    return [captured]() -> Result<bool> {
      for (auto& inst : captured) {
        if (!inst->RetiredByForceClose()) return false;
      }
      return true;
    };
  }

 private:
  mutable std::mutex mu_;
  std::map<int, std::shared_ptr<FakeInstance>> instances_;
  int next_ = 1;
  bool still_exiting_ = false;
  bool hook_enabled_ = true;
  Error init_err_;
  Error delete_err_;
  Error get_err_;
};

class FakePlayer final : public Player {
 public:
  explicit FakePlayer(std::int64_t index = 7) : index_(index) {}

  std::atomic<std::uint64_t> launch{0};
  std::atomic<std::uint64_t> install{0};
  std::atomic<bool> idle{false};
  std::atomic<core::clock::TimePoint::rep> idled_at{0};
  std::atomic<int> shutdown_idle_calls{0};

  Error Delete(const Context&) override { return nullptr; }
  ::lumora::android::emulator::DeviceIdentifiers DeviceIdentifiers() const override {
    return {"oaid-" + std::to_string(index_), "vdid-" + std::to_string(index_)};
  }
  std::vector<App> GetInstalledApps() const override { return {}; }
  std::pair<bool, core::clock::TimePoint> IdledAt() const override {
    if (!idle) return {false, {}};
    return {true, core::clock::TimePoint(core::clock::TimePoint::duration(idled_at.load()))};
  }
  std::int64_t Index() const override { return index_; }
  Error Install(const Context&, const std::string&) override { return nullptr; }
  std::uint64_t InstallProgress() const override { return install; }
  bool IsIdle() const override { return idle; }
  std::uint64_t LaunchProgress() const override { return launch; }
  Result<std::string> MockOnAppCallHost(const std::string&, const std::string&,
                                        const std::string&) override {
    return std::string();
  }
  std::string PackageName() const override { return "com.fake"; }
  Result<core::tasks::Signal> Play(const Context&) override { return core::tasks::ClosedSignal(); }
  Error SetPlayerName(const Context&, const std::string&) override { return nullptr; }
  Error Show(const Context&) override { return nullptr; }
  void Shutdown(const Context&) override {}
  void ShutdownIdle(const Context&) override { ++shutdown_idle_calls; }
  Error Start(const Context&) override { return nullptr; }
  PlayerStatus Status() const override { return PlayerStatus::kNotRunning; }
  Error Stop(const Context&) override { return nullptr; }
  std::string GameID() const override { return ""; }
  void SetPackageName(const std::string&) override {}
  void SendCommand(std::vector<ConnectorOutgoingCommand>) override {}

 private:
  const std::int64_t index_;
};

}  // namespace lumora::android::emulator::testing
