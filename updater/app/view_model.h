// What the updater's window shows, and the one run of the program.
//
// `UpdaterViewModel` starts the install sequence when the window is first
// shown (`Start`), or shows the start-up error, or a preview; it turns each
// phase into a progress value and the status line, raises the failure
// overlay and sets `should_terminate` once the update has completed (never
// in a preview). Its properties change only on the main thread; observers
// (`Observe`) are called there after every change.
//
// `MainThread` is the hop to the main thread (the program's is a GLib idle
// callback; tests drain a queue of their own). `PhaseUpdateQueue` carries
// the phases the installer reports on its worker thread to the main thread,
// one after another in the order reported; nothing ever waits on it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/errors/error.h"
#include "updater/core/arguments.h"
#include "updater/core/installer.h"
#include "updater/core/log.h"
#include "updater/core/phase.h"

namespace lumora::updater {

class MainThread {
 public:
  virtual ~MainThread() = default;
  // Runs `fn` on the main thread later; any thread.
  virtual void Post(std::function<void()> fn) = 0;
};

// The platform website's download page (HTTPS, path "/mobile").
const std::string& OfficialDownloadURL();

// "更新失败", "更新完成", or "正在更新 <P>%" with P = 0 for x <= 0, else
// min(x, 1) * 100 rounded half away from zero.
std::string StatusText(const UpdaterPhase& phase, double progress);

class PhaseUpdateQueue : public std::enable_shared_from_this<PhaseUpdateQueue> {
 public:
  explicit PhaseUpdateQueue(MainThread& main) : main_(main) {}
  // Queues `apply(phase)` for the main thread after every phase queued
  // before it; returns at once. Any thread.
  void Enqueue(UpdaterPhase phase, std::function<void(const UpdaterPhase&)> apply);
  // Runs `fn` (on the main thread) once every phase queued so far has been
  // applied.
  void AfterPending(std::function<void()> fn);

 private:
  struct Task;
  MainThread& main_;
  std::mutex lock_;
  std::shared_ptr<Task> pending_;  // guarded by lock_
};

class UpdaterViewModel : public std::enable_shared_from_this<UpdaterViewModel> {
 public:
  using OpenURL = std::function<void(const std::string& url)>;

  struct Options {
    std::shared_ptr<UpdaterInstalling> installer;
    std::shared_ptr<UpdaterLogging> logger;
    MainThread* main = nullptr;
    Error startup_error;
    OpenURL open_url;  // empty: the system's handler
  };

  static std::shared_ptr<UpdaterViewModel> New(const UpdaterArguments& arguments, Options options);
  static std::shared_ptr<UpdaterViewModel> New(std::string staged_app_path,
                                               std::optional<UpdaterPreviewConfiguration> preview,
                                               Options options);

  // Main thread. The first call begins the run; later ones do nothing. The
  // install runs on a worker thread; its phases and the final one are
  // applied on the main thread, in order.
  void Start();

  // Observable properties (main thread).
  const UpdaterPhase& phase() const { return phase_; }
  const std::string& status_text() const { return status_text_; }
  double progress_value() const { return progress_value_; }
  const std::optional<std::string>& failure_message() const { return failure_message_; }
  bool shows_failure_confirmation() const { return shows_failure_confirmation_; }
  bool should_terminate() const { return should_terminate_; }
  bool is_preview() const { return preview_.has_value(); }

  // Called on the main thread after every change of a property.
  void Observe(std::function<void()> observer);
  // Opens the official download page (the failure overlay's button).
  void OpenDownloadPage() const;
  // True while the install runs on its worker (a close request waits).
  bool InstallRunning() const;

 private:
  UpdaterViewModel(std::string staged_app_path, std::optional<UpdaterPreviewConfiguration> preview,
                   Options options);
  void UpdatePhase(const UpdaterPhase& phase);
  void Changed();

  const std::string staged_app_path_;
  const std::optional<UpdaterPreviewConfiguration> preview_;
  const Options options_;
  bool has_started_ = false;

  UpdaterPhase phase_ = UpdaterPhase::Preparing();
  std::string status_text_ = "正在更新 10%";
  double progress_value_ = 0.1;
  std::optional<std::string> failure_message_;
  bool shows_failure_confirmation_ = false;
  bool should_terminate_ = false;
  std::vector<std::function<void()>> observers_;

  mutable std::mutex run_mu_;
  bool install_running_ = false;  // guarded by run_mu_
};

}  // namespace lumora::updater
