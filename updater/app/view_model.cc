/*
 * Turns the phases of an install into the state the window draws: progress, status text, failure
 * message and the flag that ends the program. Start shows a startup error or a preview at once, or
 * else runs the blocking install on a thread of its own. Phases reported there pass through
 * PhaseUpdateQueue, which applies them one after another on the main loop, and the install's
 * result follows the last of them. UpdatePhase sets the displayed fields together and then tells
 * the observers.
 */
#include "updater/app/view_model.h"

#include <cmath>
#include "core/tasks/tasks.h"

namespace lumora::updater {

const std::string& OfficialDownloadURL() {
  static const std::string* url = new std::string(std::string(LUMORA_UPDATER_WEBSITE) + "/mobile");
  return *url;
}

// The fraction x is held to 0 to 1 and shown as a whole percentage: 0.256 gives 26%, 1.7 gives
// 100%, and a negative value or NaN fails the x > 0 test and gives 0%.
std::string StatusText(const UpdaterPhase& phase, double x) {
  switch (phase.kind()) {
    case UpdaterPhase::Kind::kFailed: return "更新失败";
    case UpdaterPhase::Kind::kCompleted: return "更新完成";
    default: break;
  }
  long p = 0;
  if (x > 0) p = std::lround(std::min(x, 1.0) * 100);  // halves away from zero
  return "正在更新 " + std::to_string(p) + "%";
}

// One queued phase: done once applied; `next` runs then.
struct PhaseUpdateQueue::Task {
  std::mutex mu;
  bool done = false;
  // There is room for one follower: a second Then before MarkDone replaces the first.
  std::function<void()> next;  // guarded by mu

  // Runs `fn` now when done, else when it becomes done.
  void Then(std::function<void()> fn) {
    std::unique_lock<std::mutex> l(mu);
    if (!done) {
      next = std::move(fn);
      return;
    }
    l.unlock();
    fn();
  }
  void MarkDone() {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> l(mu);
      done = true;
      // Taken under the lock but run outside it. A concurrent Then either stored its function
      // before this point or sees done and runs it itself, so it runs once.
      fn = std::move(next);
    }
    if (fn) fn();
  }
};

void PhaseUpdateQueue::Enqueue(UpdaterPhase phase, std::function<void(const UpdaterPhase&)> apply) {
  auto task = std::make_shared<Task>();
  std::shared_ptr<Task> previous;
  {
    std::lock_guard<std::mutex> l(lock_);
    // Reading and replacing the tail under one lock gives each task a distinct predecessor.
    previous = pending_;
    pending_ = task;
  }
  // The closures hold the MainThread and not the queue, so the MainThread has to outlive all
  // posted work.
  MainThread* main = &main_;
  auto run = [main, task, phase = std::move(phase), apply = std::move(apply)] {
    main->Post([task, phase, apply] {
      apply(phase);
      task->MarkDone();
    });
  };
  // The next phase is posted only from its predecessor's MarkDone, so the order holds even if Post
  // itself promises none.
  if (previous) {
    previous->Then(std::move(run));
  } else {
    run();
  }
}

// The function does not become the new tail, so a later Enqueue would not wait for it; call this
// after the last Enqueue.
void PhaseUpdateQueue::AfterPending(std::function<void()> fn) {
  std::shared_ptr<Task> pending;
  {
    std::lock_guard<std::mutex> l(lock_);
    pending = pending_;
  }
  MainThread* main = &main_;
  if (!pending) {
    main->Post(std::move(fn));
    return;
  }
  pending->Then([main, fn = std::move(fn)] { main->Post(fn); });
}

std::shared_ptr<UpdaterViewModel> UpdaterViewModel::New(const UpdaterArguments& arguments,
                                                        Options options) {
  return New(arguments.staged_app_path.value_or(""), arguments.preview, std::move(options));
}

std::shared_ptr<UpdaterViewModel> UpdaterViewModel::New(
    std::string staged_app_path, std::optional<UpdaterPreviewConfiguration> preview,
    Options options) {
  return std::shared_ptr<UpdaterViewModel>(
      new UpdaterViewModel(std::move(staged_app_path), std::move(preview), std::move(options)));
}

UpdaterViewModel::UpdaterViewModel(std::string staged_app_path,
                                   std::optional<UpdaterPreviewConfiguration> preview,
                                   Options options)
    : staged_app_path_(std::move(staged_app_path)),
      preview_(std::move(preview)),
      options_(std::move(options)) {}

void UpdaterViewModel::Observe(std::function<void()> observer) {
  observers_.push_back(std::move(observer));
}

void UpdaterViewModel::Changed() {
  // An observer must not call Observe from here, as growing the vector would invalidate this loop.
  for (const auto& o : observers_) o();
}

bool UpdaterViewModel::InstallRunning() const {
  std::lock_guard<std::mutex> l(run_mu_);
  return install_running_;
}

void UpdaterViewModel::OpenDownloadPage() const {
  if (options_.open_url) options_.open_url(OfficialDownloadURL());
}

void UpdaterViewModel::Start() {
  // The window can be mapped again, for instance when restored after minimising, and that must not
  // start a second install.
  if (has_started_) return;
  has_started_ = true;
  auto queue = std::make_shared<PhaseUpdateQueue>(*options_.main);

  if (options_.startup_error) {
    options_.logger->Error("Updater failed to start: " + options_.startup_error.message());
    UpdatePhase(UpdaterPhase::Failed(options_.startup_error.message()));
    return;
  }
  if (preview_) {
    options_.logger->Info(std::string("Updater preview started with phase ") +
                          preview_->phase.Title());
    UpdatePhase(preview_->phase);
    return;
  }
  options_.logger->Info("UpdaterViewModel started for stagedAppPath=" + staged_app_path_);
  {
    std::lock_guard<std::mutex> l(run_mu_);
    // Set before the thread exists, so that a close request arriving right away is already held.
    install_running_ = true;
  }
  // The thread does not keep the view model alive; phases arriving after it is gone are dropped.
  std::weak_ptr<UpdaterViewModel> weak = weak_from_this();
  std::shared_ptr<UpdaterInstalling> installer = options_.installer;
  const std::string staged = staged_app_path_;
  // The install blocks; it runs on a thread of its own so that the main loop
  // goes on drawing. The thread ends with the install.
  tasks::Go("updater-install", [weak, installer, staged, queue] {
    auto apply = [weak](const UpdaterPhase& p) {
      if (auto self = weak.lock()) self->UpdatePhase(p);
    };
    Result<InstallResult> result = installer->Install(
        staged, [queue, apply](const UpdaterPhase& p) { queue->Enqueue(p, apply); });
    const UpdaterPhase final_phase =
        result ? result->final_phase : UpdaterPhase::Failed(result.error().message());
    // Going through the queue keeps a progress phase still waiting from overwriting the final one.
    queue->AfterPending([weak, final_phase] {
      auto self = weak.lock();
      if (!self) return;
      {
        std::lock_guard<std::mutex> l(self->run_mu_);
        // Cleared before UpdatePhase, because its observers ask InstallRunning to decide whether a
        // held close request can now end the program.
        self->install_running_ = false;
      }
      self->UpdatePhase(final_phase);
    });
  });
}

void UpdaterViewModel::UpdatePhase(const UpdaterPhase& phase) {
  options_.logger->Info(std::string("Updater phase changed to ") + phase.Title());
  phase_ = phase;
  progress_value_ = (preview_ && preview_->progress_override) ? *preview_->progress_override
                                                              : phase.ProgressValue();
  status_text_ = StatusText(phase, progress_value_);
  if (phase.kind() == UpdaterPhase::Kind::kFailed) {
    failure_message_ = phase.message();
    shows_failure_confirmation_ = true;
    should_terminate_ = false;
  } else {
    failure_message_.reset();
    shows_failure_confirmation_ = false;
    // A preview of the completed phase leaves the window open.
    if (phase.kind() == UpdaterPhase::Kind::kCompleted && !preview_) should_terminate_ = true;
  }
  Changed();
}

}  // namespace lumora::updater
