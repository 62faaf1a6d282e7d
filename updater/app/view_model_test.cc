/*
 * Runs a real `UpdaterViewModel` against scripted installers and checks what it shows, logs and
 * opens. The installer reports phases on a worker thread, the view model posts them to
 * `QueueMain`, and the test's own thread runs them through `RunUntil`, so an install changes
 * properties only while the test drains the queue. The fixture's observer takes a snapshot after
 * each change, which lets tests compare the whole sequence and not just the end state. The last
 * tests look at the edges of a run: an install held open halfway, and a view model destroyed
 * before its phases are applied.
 */
#include "updater/app/view_model.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>

namespace lumora::updater {
namespace {

using namespace std::chrono_literals;

// The test's main thread: posted work waits in a queue until the test
// drains it.
class QueueMain final : public MainThread {
 public:
  void Post(std::function<void()> fn) override {
    std::lock_guard<std::mutex> l(mu_);
    q_.push_back(std::move(fn));
    ++posts_;
    cv_.notify_all();
  }
  // Counts all posts so far, including work already run; together with `empty` it shows that a
  // known number of tasks has come and gone.
  int posts() {
    std::lock_guard<std::mutex> l(mu_);
    return posts_;
  }
  bool empty() {
    std::lock_guard<std::mutex> l(mu_);
    return q_.empty();
  }
  // Runs posted work until `done` holds (false after 60 s without it).
  template <class F>
  bool RunUntil(F done) {
    // Fixed once for the whole call, but it matters only while the queue is empty: with work
    // waiting, the wait below returns at once even past the deadline.
    const auto until = std::chrono::steady_clock::now() + 60s;
    // `done` is tested before the first task and after each one, on the test's thread, so it may
    // read main-thread properties without a lock. A condition that turns true without a new post
    // goes unnoticed while the wait sleeps.
    while (!done()) {
      std::function<void()> fn;
      {
        std::unique_lock<std::mutex> l(mu_);
        if (!cv_.wait_until(l, until, [&] { return !q_.empty(); })) return false;
        fn = std::move(q_.front());
        q_.pop_front();
      }
      // Runs with the lock released, because a task may call `Post` itself and `mu_` is not
      // recursive.
      fn();
    }
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
  int posts_ = 0;
};

class RecordingLog final : public UpdaterLogging {
 public:
  // The level goes in front of the text, so one list keeps the order across both levels and a test
  // can pick out errors by their prefix.
  void Info(std::string_view m) override { Add("INFO " + std::string(m)); }
  void Error(std::string_view m) override { Add("ERROR " + std::string(m)); }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> l(mu_);
    return lines_;
  }

 private:
  void Add(std::string s) {
    std::lock_guard<std::mutex> l(mu_);
    lines_.push_back(std::move(s));
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Reports `phases` on the install's thread and answers `result`.
class ScriptedInstaller final : public UpdaterInstalling {
 public:
  ScriptedInstaller(std::vector<UpdaterPhase> phases, Result<InstallResult> result)
      : phases_(std::move(phases)), result_(std::move(result)) {}
  Result<InstallResult> Install(const std::string& staged, const PhaseCallback& on_phase) override {
    calls_++;
    // A plain string written on the install's thread. It is read only after the final phase has
    // come through the queue, whose mutex orders this write before the read.
    staged_ = staged;
    for (const UpdaterPhase& p : phases_) on_phase(p);
    return result_;
  }
  std::atomic<int> calls_{0};
  std::string staged_;

 private:
  std::vector<UpdaterPhase> phases_;
  Result<InstallResult> result_;
};

// The properties as one observer call saw them, copied out because the view model goes on changing
// them.
struct Seen {
  std::string text;
  double progress;
  bool terminate;
  bool failure;
};

class ViewModelTest : public ::testing::Test {
 protected:
  std::shared_ptr<UpdaterViewModel> Make(std::shared_ptr<UpdaterInstalling> installer,
                                         std::optional<UpdaterPreviewConfiguration> preview = {},
                                         Error startup = nullptr) {
    UpdaterViewModel::Options o;
    o.installer = std::move(installer);
    o.logger = log_;
    o.main = &main_;
    o.startup_error = startup;
    // Records the address; left empty, `open_url` would mean the system's handler.
    o.open_url = [this](const std::string& url) { urls_.push_back(url); };
    auto vm = UpdaterViewModel::New("/staged/Lumora.app", std::move(preview), std::move(o));
    // Captures a bare pointer: the view model stores this observer, so a shared pointer would form
    // a cycle and keep the view model alive. Attached after `New` and before `Start`, it records
    // the run but not the initial state.
    vm->Observe([this, raw = vm.get()] {
      seen_.push_back({raw->status_text(), raw->progress_value(), raw->should_terminate(),
                       raw->shows_failure_confirmation()});
    });
    return vm;
  }
  std::vector<std::string> Texts() const {
    std::vector<std::string> out;
    for (const Seen& s : seen_) out.push_back(s.text);
    return out;
  }

  // View models get a bare pointer to this queue, so tests that run an install drain it up to the
  // final phase before the fixture goes.
  QueueMain main_;
  std::shared_ptr<RecordingLog> log_ = std::make_shared<RecordingLog>();
  std::vector<Seen> seen_;
  std::vector<std::string> urls_;
};

TEST(StatusTextTest, NumbersAtTheEdges) {
  struct Case {
    UpdaterPhase phase;
    double x;
    std::string text;
  };
  // 0.005 * 100 is 0.5 and rounds away from zero to 1, while 0.004 gives 0.4 and so 0; -3.0 and
  // 7.5 are clamped to 0 and 100. The number comes from `x`, not from the phase, and the completed
  // and failed texts ignore `x`.
  const std::vector<Case> cases = {
      {UpdaterPhase::Preparing(), 0.1, "正在更新 10%"},
      {UpdaterPhase::Copying(1, 4), 0.005, "正在更新 1%"},
      {UpdaterPhase::Copying(1, 4), 0.004, "正在更新 0%"},
      {UpdaterPhase::Copying(1, 4), 0.0, "正在更新 0%"},
      {UpdaterPhase::Copying(1, 4), -3.0, "正在更新 0%"},
      {UpdaterPhase::Copying(1, 4), 1.0, "正在更新 100%"},
      {UpdaterPhase::Copying(1, 4), 7.5, "正在更新 100%"},
      {UpdaterPhase::Copying(1, 4), 0.25, "正在更新 25%"},
      {UpdaterPhase::Replacing(), 0.8, "正在更新 80%"},
      {UpdaterPhase::Completed(), 0.0, "更新完成"},
      {UpdaterPhase::Failed("x"), 0.5, "更新失败"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StatusText(c.phase, c.x), c.text) << c.phase.DebugString() << " " << c.x;
  }
}

TEST(StatusTextTest, TheDownloadPageIsHttpsMobile) {
  const std::string& url = OfficialDownloadURL();
  // A backward search from position 0 can match only at the very start, so this tests the prefix.
  EXPECT_EQ(url.rfind("https://", 0), 0u) << url;
  EXPECT_EQ(url.substr(url.size() - 7), "/mobile");
}

// Three reported phases and the result make four snapshots. `Preparing` is among them although it
// shows the same 10% as the initial state, so observers hear of it even when the text stays the
// same.
TEST_F(ViewModelTest, PhasesAreAppliedInOrderAndCompletionTerminates) {
  auto installer = std::make_shared<ScriptedInstaller>(
      std::vector<UpdaterPhase>{UpdaterPhase::Preparing(), UpdaterPhase::Replacing(),
                                UpdaterPhase::Launching()},
      InstallResult{UpdaterPhase::Completed()});
  auto vm = Make(installer);
  EXPECT_EQ(vm->status_text(), "正在更新 10%");
  EXPECT_DOUBLE_EQ(vm->progress_value(), 0.1);
  vm->Start();
  // The second call must not start another install; `calls_` is checked to be 1 below.
  vm->Start();
  ASSERT_TRUE(main_.RunUntil([&] { return vm->should_terminate(); }));
  EXPECT_EQ(installer->calls_.load(), 1);
  EXPECT_EQ(installer->staged_, "/staged/Lumora.app");
  EXPECT_EQ(Texts(),
            (std::vector<std::string>{"正在更新 10%", "正在更新 80%", "正在更新 90%", "更新完成"}));
  // Leaves out the last snapshot. The bound `i + 1 < size()` also holds up for an empty list,
  // where `size() - 1` would wrap to a huge number.
  for (std::size_t i = 0; i + 1 < seen_.size(); ++i) EXPECT_FALSE(seen_[i].terminate) << i;
  EXPECT_TRUE(seen_.back().terminate);
  EXPECT_FALSE(vm->InstallRunning());
  const auto lines = log_->lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "INFO UpdaterViewModel started for stagedAppPath=/staged/Lumora.app");
  EXPECT_EQ(lines.back(), "INFO Updater phase changed to 更新完成");
}

// The worker can report faster than the test drains, so this checks that a backlog neither
// reorders nor merges phases: 300 reports and the completed result must give 301 changes.
TEST_F(ViewModelTest, ManyPhasesKeepTheirOrder) {
  std::vector<UpdaterPhase> phases;
  for (int i = 1; i <= 300; ++i) phases.push_back(UpdaterPhase::Copying(i, 300));
  auto installer =
      std::make_shared<ScriptedInstaller>(phases, InstallResult{UpdaterPhase::Completed()});
  auto vm = Make(installer);
  vm->Start();
  ASSERT_TRUE(main_.RunUntil([&] { return vm->should_terminate(); }));
  ASSERT_EQ(seen_.size(), 301u);
  for (int i = 0; i < 300; ++i) {
    // The phases were numbered from 1, so snapshot 0 belongs to `Copying(1, 300)`.
    EXPECT_DOUBLE_EQ(seen_[i].progress, UpdaterPhase::Copying(i + 1, 300).ProgressValue()) << i;
  }
  EXPECT_EQ(seen_.back().text, "更新完成");
}

TEST_F(ViewModelTest, FailuresShowTheOverlay) {
  struct Case {
    const char* name;
    std::vector<UpdaterPhase> phases;
    Result<InstallResult> result;
    std::string message;
    std::size_t changes;
  };
  // An install fails either by a result holding a failed phase or by an error. The first case
  // makes three changes: `Preparing`, the reported `Failed` and the `Failed` result. The second
  // makes two, as the error becomes a failed phase only at the end.
  std::vector<Case> cases;
  cases.push_back({"a failed result",
                   {UpdaterPhase::Preparing(), UpdaterPhase::Failed("Staged app not found at /x")},
                   InstallResult{UpdaterPhase::Failed("Staged app not found at /x")},
                   "Staged app not found at /x",
                   3});
  cases.push_back({"an error",
                   {UpdaterPhase::Preparing()},
                   Fail(errors::New("launch app failed with exit status 1")),
                   "launch app failed with exit status 1",
                   2});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases share the fixture, so without this their change counts would add up.
    seen_.clear();
    auto installer = std::make_shared<ScriptedInstaller>(c.phases, c.result);
    auto vm = Make(installer);
    vm->Start();
    // Waits for the count and not for the overlay, which the first case already shows after its
    // second change; its third would then still be on the way during the checks.
    ASSERT_TRUE(main_.RunUntil([&] { return seen_.size() == c.changes; }));
    EXPECT_TRUE(vm->shows_failure_confirmation());
    EXPECT_EQ(vm->failure_message(), c.message);
    EXPECT_EQ(vm->status_text(), "更新失败");
    EXPECT_FALSE(vm->should_terminate());
    vm->OpenDownloadPage();
    ASSERT_FALSE(urls_.empty());
    EXPECT_EQ(urls_.back(), OfficialDownloadURL());
  }
}

TEST_F(ViewModelTest, PreviewsShowTheirPhaseOnly) {
  struct Case {
    UpdaterPreviewConfiguration preview;
    std::string text;
    double progress;
    bool failure;
  };
  // An override replaces the phase's own progress: `Copying(0, 0)` has no total to divide by, yet
  // 0.25 shows as 25%. `Completed` reaches 1.0 and still must not end the program.
  const std::vector<Case> cases = {
      {{UpdaterPhase::Completed(), std::nullopt}, "更新完成", 1.0, false},
      {{UpdaterPhase::Copying(0, 0), 0.25}, "正在更新 25%", 0.25, false},
      {{UpdaterPhase::Failed("模拟更新失败"), std::nullopt},
       "更新失败",
       UpdaterPhase::Failed("模拟更新失败").ProgressValue(),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto installer = std::make_shared<ScriptedInstaller>(std::vector<UpdaterPhase>{},
                                                         InstallResult{UpdaterPhase::Completed()});
    auto vm = Make(installer, c.preview);
    // Nothing is drained afterwards: a preview is applied inside `Start` itself, so its properties
    // can be read straight away.
    vm->Start();
    EXPECT_EQ(vm->status_text(), c.text);
    EXPECT_DOUBLE_EQ(vm->progress_value(), c.progress);
    EXPECT_EQ(vm->shows_failure_confirmation(), c.failure);
    EXPECT_FALSE(vm->should_terminate());
    EXPECT_EQ(installer->calls_.load(), 0);
    EXPECT_EQ(log_->lines().back(),
              std::string("INFO Updater phase changed to ") + c.preview.phase.Title());
  }
}

TEST_F(ViewModelTest, AStartupErrorIsOneErrorLineAndTheOverlay) {
  auto installer = std::make_shared<ScriptedInstaller>(std::vector<UpdaterPhase>{},
                                                       InstallResult{UpdaterPhase::Completed()});
  // Nothing follows the program path, so the staged app is missing and `Parse` supplies a genuine
  // error to pass on as the start-up error.
  Result<UpdaterArguments> parsed = UpdaterArguments::Parse({"/x/Lumora Updater"});
  ASSERT_FALSE(parsed);
  auto vm = Make(installer, std::nullopt, parsed.error());
  vm->Start();
  int errors = 0;
  for (const std::string& l : log_->lines()) {
    if (l.rfind("ERROR ", 0) == 0) {
      ++errors;
      EXPECT_EQ(l, "ERROR Updater failed to start: " + parsed.error().message());
    }
  }
  EXPECT_EQ(errors, 1);
  EXPECT_TRUE(vm->shows_failure_confirmation());
  EXPECT_EQ(vm->failure_message(), parsed.error().message());
  EXPECT_EQ(installer->calls_.load(), 0);
}

// A close request waits on `InstallRunning`: true from the start of the run
// until the final phase has been applied, also for a failed install.
TEST_F(ViewModelTest, TheInstallRunsUntilItsFinalPhaseIsApplied) {
  // Reports one phase and then blocks, which keeps the run open while the test looks at it from
  // outside.
  class HeldInstaller final : public UpdaterInstalling {
   public:
    Result<InstallResult> Install(const std::string&, const PhaseCallback& on_phase) override {
      on_phase(UpdaterPhase::Replacing());
      std::unique_lock<std::mutex> l(mu);
      // The predicate covers a spurious wake-up as well as a release that came before the wait.
      cv.wait(l, [&] { return released; });
      return Fail(errors::New("Replacing Lumora.app failed (x); rollback also failed (y)"));
    }
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
  };
  auto installer = std::make_shared<HeldInstaller>();
  auto vm = Make(installer);
  EXPECT_FALSE(vm->InstallRunning());
  vm->Start();
  ASSERT_TRUE(main_.RunUntil([&] { return vm->phase().kind() == UpdaterPhase::Kind::kReplacing; }));
  EXPECT_TRUE(vm->InstallRunning());
  {
    // Set under the installer's lock, so the change cannot fall between the worker's test of
    // `released` and its going to sleep, where the notification would be lost.
    std::lock_guard<std::mutex> l(installer->mu);
    installer->released = true;
  }
  installer->cv.notify_all();
  ASSERT_TRUE(main_.RunUntil([&] { return vm->shows_failure_confirmation(); }));
  EXPECT_FALSE(vm->InstallRunning());
  EXPECT_FALSE(vm->should_terminate());
}

TEST_F(ViewModelTest, QueuedPhasesOfAGoneViewModelAreDropped) {
  auto installer =
      std::make_shared<ScriptedInstaller>(std::vector<UpdaterPhase>{UpdaterPhase::Preparing()},
                                          InstallResult{UpdaterPhase::Completed()});
  {
    // Leaving the block drops the test's only reference before anything has been drained, so no
    // phase can have been applied yet.
    auto vm = Make(installer);
    vm->Start();
  }
  // The reported phase and the final one, both posted after the view model
  // went; the final one is posted only once the first has run.
  ASSERT_TRUE(main_.RunUntil([&] { return main_.posts() == 2 && main_.empty(); }));
  // An entry here would mean that the observer had run, through its bare pointer, after the view
  // model was gone.
  EXPECT_TRUE(seen_.empty());
}

}  // namespace
}  // namespace lumora::updater
