/*
 * Force-closes the whole emulator: it finds the processes that belong to the runtime directory,
 * kills them and checks that they are gone. ForceCloser carries out the steps on the facade's own
 * state, which mu_ guards, and gives the lock up around slow observations. Two counters, the
 * launch generation and the force-close generation, tell it afterwards whether someone else
 * changed that state. If the exit cannot be confirmed, the observer stays in place and a
 * background watcher goes on probing it. The next initialisation then settles what is left, either
 * releasing the old players or carrying on beside them.
 */
#include "android/emulator/force_close.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <typeinfo>

#include "android/emulator/engine.h"
#include "core/logging/logging.h"
#include "core/platformpath/platformpath.h"
#include "core/scopex/scope_exit.h"
#include "core/tasks/tasks.h"

namespace lumora::android::emulator {

namespace procx = platform::procx;
namespace fs = std::filesystem;
using procx::ExitObserver;
using procx::ForceCloseTargets;
using TargetsPtr = std::shared_ptr<ForceCloseTargets>;
using SteadyClock = std::chrono::steady_clock;

namespace {

const logging::Logger& ForceCloseLog() {
  // Allocated and not freed, so that a task still running while the process exits can log.
  static const auto* log = new logging::Logger(logging::Named("emulator"));
  return *log;
}

const Error& ErrObservationClosed() {
  static const Error& err = errors::Sentinel("process exit observation is closed");
  return err;
}

// The capture slot: one process observation of this package at a time.
std::atomic<bool> g_capture_taken{false};

// Brings paths to one spelling so they can be compared as strings: /a/b/../c/ becomes /a/c. It
// works on the text alone and follows no links; a lone / is kept.
std::string Clean(const std::string& dir) {
  if (dir.empty()) return dir;
  std::string out = fs::path(dir).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// A target set made of target sets, usable as one.
class TargetGroup final : public ForceCloseTargets {
 public:
  explicit TargetGroup(std::vector<TargetsPtr> targets) : targets_(std::move(targets)) {}

  // Stops at the first member that fails or still runs. A group with no members counts as exited,
  // and null members are skipped.
  Result<bool> Exited() override {
    std::vector<TargetsPtr> members;
    {
      // The lock covers the copy alone. Probing and killing run without it, so a slow member does
      // not hold up Append or Close.
      std::lock_guard lock(mu_);
      if (closed_) return tl::unexpected(ErrObservationClosed());
      members = targets_;
    }
    for (const TargetsPtr& t : members) {
      if (!t) continue;
      Result<bool> r = t->Exited();
      if (!r) return r;
      if (!*r) return false;
    }
    return true;
  }

  // A member that cannot be killed does not stop the others; its error is collected. When the
  // context ends, its error is added and the remaining members are left as they are.
  Error Kill(const Context& ctx) override {
    std::vector<TargetsPtr> members;
    {
      std::lock_guard lock(mu_);
      if (closed_) return ErrObservationClosed();
      members = targets_;
    }
    std::vector<Error> errs;
    for (const TargetsPtr& t : members) {
      if (!t) continue;
      if (ctx.Done()) {
        errs.push_back(ctx.Err());
        break;
      }
      errs.push_back(t->Kill(ctx));
    }
    return errors::Join(std::move(errs));
  }

  void Close() override {
    std::vector<TargetsPtr> members;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      // Set before the members are closed, so a second call returns early and does not close them
      // again.
      closed_ = true;
      members = targets_;
    }
    for (const TargetsPtr& t : members) {
      if (t) t->Close();
    }
  }

  // A null target is accepted, because the loops over the members skip nulls.
  void Append(TargetsPtr t) {
    std::lock_guard lock(mu_);
    targets_.push_back(std::move(t));
  }

  // The members, taken out; the group is closed and no member is.
  std::vector<TargetsPtr> TakeMembers() {
    std::lock_guard lock(mu_);
    closed_ = true;
    // The caller now owns the targets. With the flag set, a later Close of this group returns at
    // once and leaves them open.
    return std::exchange(targets_, {});
  }

  std::vector<TargetsPtr> Members() const {
    std::lock_guard lock(mu_);
    return targets_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<TargetsPtr> targets_;  // guarded by mu_
  bool closed_ = false;              // guarded by mu_
};

// The group, then the backend's own view of its force-killed instances.
class BackendObservation final : public ExitObserver {
 public:
  BackendObservation(std::shared_ptr<TargetGroup> group,
                     std::function<Result<bool>()> backend_exited)
      : group_(std::move(group)), backend_exited_(std::move(backend_exited)) {}

  Result<bool> Exited() override {
    // The backend is asked once the captured processes are gone; a failure or a process still
    // running is passed on as it is.
    Result<bool> r = group_->Exited();
    if (!r || !*r) return r;
    return backend_exited_();
  }
  void Close() override { group_->Close(); }
  const std::shared_ptr<TargetGroup>& Group() const { return group_; }

 private:
  std::shared_ptr<TargetGroup> group_;
  std::function<Result<bool>()> backend_exited_;
};

// Replaces nested groups by their members at any depth and drops nulls. The nested groups are read
// and not closed.
void Flatten(const TargetsPtr& t, std::vector<TargetsPtr>& out) {
  if (!t) return;
  if (auto group = std::dynamic_pointer_cast<TargetGroup>(t)) {
    for (const TargetsPtr& m : group->Members()) Flatten(m, out);
    return;
  }
  out.push_back(t);
}

// The observer's known targets: a group's members (taken out, which closes
// the group), flattened.
std::vector<TargetsPtr> TakeKnownTargets(const std::shared_ptr<ExitObserver>& observer) {
  std::shared_ptr<TargetGroup> group;
  if (auto b = std::dynamic_pointer_cast<BackendObservation>(observer)) {
    group = b->Group();
  } else {
    group = std::dynamic_pointer_cast<TargetGroup>(observer);
  }
  std::vector<TargetsPtr> out;
  // An observer of another kind has no targets that can be taken out, so the caller gets an empty
  // list.
  if (!group) return out;
  for (const TargetsPtr& m : group->TakeMembers()) Flatten(m, out);
  return out;
}

// Tells a plain join of errors from an error that wraps others with text of its own. Causes a and
// b with the message "a\nb" are a join; with "x: a" they are not. Derived error types are refused,
// because taking them apart would lose what they add.
bool IsJoined(const Error& err) {
  const errors::ErrorInfo* info = err.info();
  if (info == nullptr || typeid(*info) != typeid(errors::ErrorInfo)) return false;
  const auto& causes = info->causes();
  if (causes.size() < 2) return false;
  std::string text;
  for (const Error& c : causes) {
    if (!text.empty()) text += '\n';
    text += c.message();
  }
  return text == err.message();
}

// Waits until the probe answers exited, fails, or the context ends.
Error WaitForceCloseExit(const Context& ctx, std::chrono::milliseconds tick,
                         const std::function<Result<bool>()>& exited) {
  for (;;) {
    // Probes before it waits, so processes that are already gone cost no tick, and at least one
    // probe is made even when the context has ended.
    Result<bool> r = exited();
    if (!r) return r.error();
    if (*r) return nullptr;
    if (ctx.WaitFor(tick)) return ctx.Err();
  }
}

bool HasExitWaiters(const std::shared_ptr<Player>& player) {
  auto orvex = std::dynamic_pointer_cast<OrvexPlayer>(player);
  // A player of another type cannot be asked, so it counts as having waiters. That keeps the old
  // state longer instead of releasing it too early.
  return !orvex || orvex->HasExitWaiters();
}

}  // namespace

// ---- free functions

std::vector<std::string> ForceCloseProcessRootsWith(const std::string& dir,
                                                    const ResolveLinkFunc& resolve) {
  // The result keeps its order and holds no duplicates. If /r/current links to /r/versions/2 and
  // /r/versions also holds 1, it is /r/current and /r/versions/2, followed by /r/versions/1.
  std::vector<std::string> roots;
  auto add = [&roots](const std::string& d) {
    if (d.empty()) return;
    if (std::find(roots.begin(), roots.end(), d) == roots.end()) roots.push_back(d);
  };
  const std::string clean = Clean(dir);
  add(clean);
  if (resolve) {
    // A link that cannot be resolved is no failure; the cleaned path stays as a root.
    if (Result<std::string> target = resolve(clean); target) {
      if (std::string t = Clean(*target); t != clean) add(t);
    }
  }
  const fs::path p(clean);
  // The link may have moved on while processes still run from another version, so the directories
  // under versions count as roots too.
  if (p.filename() == "current") {
    // The error_code forms do not throw: a missing versions directory just ends the loop, and an
    // entry that cannot be read is left out.
    std::error_code ec;
    for (fs::directory_iterator it(p.parent_path() / "versions", ec), end; !ec && it != end;
         it.increment(ec)) {
      std::error_code dec;
      if (it->is_directory(dec)) add(Clean(it->path().string()));
    }
  }
  return roots;
}

Result<TargetsPtr> ObserveForceCloseTargets(const std::vector<std::string>& roots) {
  bool expected = false;
  // Takes the slot or gives up at once. A second caller gets the busy error and does not wait for
  // the first capture to finish.
  if (!g_capture_taken.compare_exchange_strong(expected, true)) {
    return tl::unexpected(ErrForceCloseCaptureBusy);
  }
  Result<TargetsPtr> out = procx::ObserveForceCloseTargets(roots);
  g_capture_taken.store(false);
  return out;
}

// Removes the incomplete-kill error wherever it sits in nested joins and keeps the rest. Run
// applies this after the exit has been verified, when a kill that reported an incomplete tree no
// longer matters.
Error WithoutIncompleteExit(const Error& err) {
  if (!err) return nullptr;
  if (IsJoined(err)) {
    std::vector<Error> kept;
    for (const Error& c : err.info()->causes()) kept.push_back(WithoutIncompleteExit(c));
    return errors::Join(std::move(kept));
  }
  if (errors::Is(err, procx::ErrForceKillTreeIncomplete)) return nullptr;
  return err;
}

// ---- the facade's force close

// The force close's steps on the facade; every *Locked step runs with the
// facade's `mu_` held.
class ForceCloser {
 public:
  // Holds references into the facade, so it is made for one call or one pass and must not outlive
  // the facade.
  explicit ForceCloser(EmulatorEngine& e)
      : e_(e), fc_(e.force_close_), o_(e.options_.force_close) {}

  // Observes, takes the lock, kills, observes again for newcomers and verifies. Until the old
  // state is taken over, a refusal leaves the engine untouched; after that, errors are collected
  // and the steps go on.
  Error Run(const Context& ctx, const std::string& dir_in) {
    const std::string dir = Clean(dir_in);
    // The directory decides which processes are killed, so a relative path or the file system root
    // is refused before anything is looked at.
    if (dir.empty() || !fs::path(dir).is_absolute() || dir == "/") {
      return ErrForceCloseNoRuntimeDir;
    }
    std::uint64_t g = 0;
    {
      // Does not wait for a running engine operation. The lock is held just long enough to read
      // the launch generation, so the observation below runs without it.
      std::unique_lock lock(e_.mu_, std::try_to_lock);
      if (!lock.owns_lock()) return ErrEngineBusy;
      g = e_.launch_generation_;
    }
    if (ctx.Done()) return ctx.Err();
    const logging::Logger log = ForceCloseLog().Named("ForceCloseProcesses");
    log.Info("explicit whole-engine force close requested");

    // The processes are captured before the first kill. If that fails there is nothing reliable to
    // act on, and the call ends with no process touched.
    Result<TargetsPtr> first = Observe(dir);
    if (!first) return errors::Join({ErrForceCloseIdentityUnknown, first.error()});
    // Until the group has become the facade's observer, an early return has to close this capture;
    // afterwards the observer owns it.
    bool handed_over = false;
    core::scopex::ScopeExit close_first{[&first, &handed_over] {
      if (!handed_over && *first) (*first)->Close();
    }};

    if (ctx.Done()) return ctx.Err();
    std::unique_lock lock(e_.mu_, std::try_to_lock);
    if (!lock.owns_lock()) return ErrEngineBusy;
    // A launch since the capture may have started processes that it does not contain.
    if (e_.launch_generation_ != g) return ErrEngineOperationChanged;

    // Targets left over from earlier force closes join this one, so they are killed and verified
    // together with the new capture.
    std::vector<TargetsPtr> retained = std::exchange(fc_.retained, {});
    if (fc_.observer) {
      // Taken out before the watcher is stopped: a stopped watcher closes its
      // observer at once, and would close these with it.
      for (TargetsPtr& t : TakeKnownTargets(fc_.observer)) retained.push_back(std::move(t));
      StopWatcherLocked();
      // Tells the stopped watcher that the state has moved on, so its late clean-up leaves the new
      // observer alone.
      ++fc_.generation;
      fc_.observer->Close();
      fc_.observer.reset();
    }
    const std::uint64_t f = fc_.generation;
    // An error here is kept and not returned yet, because killing the captured processes can still
    // succeed.
    const Error kill_all = e_.backend_->ForceKillAll();

    std::vector<TargetsPtr> members{*first};
    for (TargetsPtr& t : retained) members.push_back(std::move(t));
    auto group = std::make_shared<TargetGroup>(procx::ConsolidateForceCloseTargets(members));
    std::shared_ptr<ExitObserver> observer = group;
    // A backend that can report on its own instances adds a second condition for exit; otherwise
    // the processes alone decide.
    if (auto* b = dynamic_cast<::lumora::emulator::ForceCloseExitObserver*>(e_.backend_.get())) {
      observer = std::make_shared<BackendObservation>(group, b->ObserveForceCloseExit());
    }
    RememberPlayersLocked();
    fc_.observer = observer;
    handed_over = true;
    // The backend's instances have been killed, so the next use has to initialise it again
    // whatever the steps below return.
    if (!kill_all) e_.inited_ = false;

    const Error killed = group->Kill(ctx);
    const Error finalized = FinalizeLocked(lock, *group, dir);

    // FinalizeLocked gives up the lock while it observes, so another operation may have stepped
    // in. If the observer is still this one, its targets that have not exited are kept for the
    // next force close; otherwise the newer owner is left alone.
    if (e_.launch_generation_ != g || fc_.generation != f || fc_.observer != observer) {
      if (fc_.observer == observer) {
        RetainTargetsLocked(observer);
        fc_.observer.reset();
        fc_.old_players.clear();
        fc_.pending = false;
      }
      return errors::Join({kill_all, killed, finalized, ErrEngineOperationChanged});
    }
    // Built on a fresh context: a caller that cancels now must not cut the check short, and the
    // limit bounds it instead. The lock stays held meanwhile, so no launch can slip in.
    auto [vctx, cancel] = context::WithTimeout(Context::Background(), o_.verify_limit);
    const Error verified =
        WaitForceCloseExit(vctx, o_.verify_tick, [&observer] { return observer->Exited(); });
    cancel();
    if (verified) {
      MarkPendingLocked(observer);
      return errors::Join({kill_all, killed, finalized, verified});
    }
    // Run again for players that entered the table while the finalisation had given up the lock.
    RememberPlayersLocked();
    ReleasePendingLocked();
    e_.inited_ = false;
    return errors::Join(
        {kill_all, WithoutIncompleteExit(killed), WithoutIncompleteExit(finalized)});
  }

  // The one-time initialisation's steps 1 to 3.
  void OnInitLocked() {
    // The watcher has ended, so its state is logged and dropped once.
    if (fc_.pending_done && fc_.pending_done->Done().Fired()) {
      LogStateLocked("observer_finished");
      fc_.pending_done.reset();
    }
    // Settled before the line below: a release can add targets to the retained ones, and that call
    // then closes those that have exited.
    if (fc_.observer) ReconcileLocked();
    RetainTargetsLocked(nullptr);
  }

  ForceCloseSnapshot Snapshot() const {
    ForceCloseSnapshot s;
    s.pending = fc_.pending;
    // Differs from pending: after the diagnostic window pending is cleared while the watcher goes
    // on.
    s.watching = fc_.pending_done && !fc_.pending_done->Done().Fired();
    s.observing = fc_.observer != nullptr;
    s.old_players = fc_.old_players.size();
    s.retained = fc_.retained.size();
    s.generation = fc_.generation;
    return s;
  }

  // The watcher of a pending force close with generation `w`.
  static void Watch(std::weak_ptr<EmulatorEngine> weak, const Context& ctx, std::uint64_t w,
                    std::shared_ptr<ExitObserver> observer) {
    // The facade is held for parts of a pass and released before each sleep, so a waiting watcher
    // does not keep it alive. The options are copied for the same reason.
    std::shared_ptr<EmulatorEngine> self = weak.lock();
    if (!self) return;
    const ForceCloseOptions opts = self->options_.force_close;
    core::clock::Clock& clock = self->clock_;
    self.reset();
    std::chrono::milliseconds interval = opts.probe_interval;
    const core::clock::TimePoint timer_at = clock.Now() + opts.diagnostic_window;
    bool timer_enabled = true;
    bool timer_fired = false;
    for (;;) {
      self = weak.lock();
      if (!self) break;
      ForceCloser fc(*self);
      {
        std::lock_guard lock(self->mu_);
        // Once the window has passed, the watch is worth keeping just as long as someone still
        // waits for an old player's exit.
        if (timer_fired && fc.fc_.generation == w && !fc.HasExitWaitersLocked()) {
          fc.ReleasePendingLocked();
          break;
        }
        if (fc.fc_.generation != w) break;
      }
      // Probed without the facade's lock, as it may be slow. A failed probe proves no exit, so it
      // is logged and tried again at the next pass.
      if (Result<bool> r = observer->Exited(); !r) {
        ForceCloseLog().WithError(r.error()).Debug("captured force-close exit probe failed");
      } else if (*r) {
        std::lock_guard lock(self->mu_);
        // Checked again under the lock: a force close that took over during the probe has changed
        // the generation, and its state must not be released here.
        if (!ctx.Done() && fc.fc_.generation == w) fc.ReleasePendingLocked();
        break;
      }
      self.reset();
      core::clock::TimePoint next = clock.Now() + interval;
      // The sleep is cut short at the end of the window. With 200 ms left and an interval of 1 s,
      // the watcher wakes after 200 ms.
      if (timer_enabled) next = std::min(next, timer_at);
      if (!clock.SleepUntil(ctx, next)) break;
      if (timer_enabled && clock.Now() >= timer_at) {
        timer_enabled = false;
        timer_fired = true;
        self = weak.lock();
        if (!self) break;
        ForceCloser expired(*self);
        {
          std::lock_guard lock(self->mu_);
          if (expired.fc_.generation == w && !expired.HasExitWaitersLocked()) {
            expired.ReleasePendingLocked();
            break;
          }
          // The engine no longer counts as pending, but the observer and the generation stay, so
          // the watch goes on at the slower interval.
          expired.fc_.pending = false;
          expired.LogStateLocked("diagnostic_expired");
        }
        self.reset();
        ForceCloseLog().Warn(
            "force-close diagnostic expired; retaining old Play exit evidence with slower "
            "read-only probes");
        interval = opts.slow_probe_interval;
      }
    }
    self.reset();
    observer->Close();
    // The other ways out of the loop have released the state already, found a newer generation or
    // lost the facade; a stopped watcher is the case that may leave state behind.
    if (!ctx.Done()) return;
    if (opts.interleave) opts.interleave("watcher_cleanup");
    self = weak.lock();
    if (!self) return;
    ForceCloser fc(*self);
    std::lock_guard lock(self->mu_);
    // The methods that stop a watcher advance the generation under the same lock, so a difference
    // means the state now belongs to someone else.
    if (fc.fc_.generation != w) return;
    fc.fc_.pending = false;
    fc.fc_.old_players.clear();
    fc.fc_.pending_cancel = nullptr;
    fc.fc_.observer.reset();
  }

 private:
  Result<TargetsPtr> Observe(const std::string& dir) {
    ResolveLinkFunc resolve = o_.resolve_link;
    if (!resolve) {
      resolve = [](const std::string& d) -> Result<std::string> {
        std::error_code ec;
        fs::path p = fs::canonical(d, ec);
        if (ec) return tl::unexpected(errors::New(ec.message()));
        return p.string();
      };
    }
    const std::vector<std::string> roots = ForceCloseProcessRootsWith(dir, resolve);
    return o_.observe ? o_.observe(roots) : ObserveForceCloseTargets(roots);
  }

  // Looks again for processes that appeared during the kill, adds them to the group and kills
  // again. Expects the lock held and returns with it held, but releases it in between, so the
  // caller must check the state afresh.
  Error FinalizeLocked(std::unique_lock<std::mutex>& lock, TargetGroup& group,
                       const std::string& dir) {
    const std::uint64_t f = fc_.generation;
    const std::uint64_t g = e_.launch_generation_;
    const std::shared_ptr<ExitObserver> observer = fc_.observer;
    auto [ctx, cancel] = context::WithTimeout(Context::Background(), o_.finalize_limit);
    std::vector<Error> errs;
    int attempts = 0;
    for (;;) {
      lock.unlock();
      if (o_.interleave) o_.interleave("finalize_observe");
      Result<TargetsPtr> next = Observe(dir);
      lock.lock();
      if (fc_.generation != f || e_.launch_generation_ != g || fc_.observer != observer) {
        // Not yet part of the group, so nobody else would close it.
        if (next && *next) (*next)->Close();
        errs.push_back(ErrEngineOperationChanged);
        break;
      }
      if (!next) {
        errs.push_back(next.error());
        break;
      }
      const bool roots = *next && procx::HasRootCandidates(**next);
      group.Append(*next);
      Result<bool> exited = group.Exited();
      if (!exited) {
        errs.push_back(exited.error());
        break;
      }
      // Both are needed: the known targets have exited, and the latest observation found no
      // further root candidates.
      if (*exited && !roots) break;
      // Allows three kills and so at most four observations: attempts 0, 1 and 2 kill and look
      // again, and a fourth look that still finds something ends as incomplete.
      if (attempts < 3 && !ctx.Done()) {
        errs.push_back(group.Kill(ctx));
        ++attempts;
        continue;
      }
      errs.push_back(ErrForceCloseFinalizationIncomplete);
      break;
    }
    cancel();
    return errors::Join(std::move(errs));
  }

  void StopWatcherLocked() {
    // Cleared before the call, so stopping twice cancels once.
    if (fc_.pending_cancel) std::exchange(fc_.pending_cancel, nullptr)();
  }

  void RememberPlayersLocked() {
    for (std::shared_ptr<Player>& p : e_.players_.Values()) {
      if (!p) continue;
      // Compared by identity, as one force close can call this more than once with the same
      // players in the table.
      if (std::find(fc_.old_players.begin(), fc_.old_players.end(), p) == fc_.old_players.end()) {
        fc_.old_players.push_back(std::move(p));
      }
    }
  }

  bool HasExitWaitersLocked() const {
    return std::any_of(fc_.old_players.begin(), fc_.old_players.end(), HasExitWaiters);
  }

  // Sorts the observer's targets and those retained earlier: exited ones are closed, the others
  // stay open for a later force close. Taking the targets out also closes the observer's group.
  void RetainTargetsLocked(const std::shared_ptr<ExitObserver>& observer) {
    if (!observer && fc_.retained.empty()) return;
    std::vector<TargetsPtr> all;
    if (observer) all = TakeKnownTargets(observer);
    for (TargetsPtr& t : fc_.retained) all.push_back(std::move(t));
    fc_.retained.clear();
    std::vector<TargetsPtr> open;
    for (TargetsPtr& t : all) {
      if (!t) continue;
      Result<bool> r = t->Exited();
      // A probe that fails counts as still running, so the target is not lost on a passing error.
      if (r && *r) {
        t->Close();
      } else {
        open.push_back(std::move(t));
      }
    }
    fc_.retained = procx::ConsolidateForceCloseTargets(open);
  }

  void MarkPendingLocked(const std::shared_ptr<ExitObserver>& observer) {
    StopWatcherLocked();
    if (fc_.observer && fc_.observer != observer) fc_.observer->Close();
    RememberPlayersLocked();
    fc_.observer = observer;
    fc_.pending = true;
    // The watcher carries this value and treats a different one as a sign that it has been
    // replaced.
    const std::uint64_t w = ++fc_.generation;
    auto [ctx, cancel] = context::WithCancel(Context::Background());
    fc_.pending_cancel = cancel;
    auto done = std::make_shared<core::tasks::State>();
    fc_.pending_done = done;
    LogStateLocked("observing");
    // A strong pointer here would keep the facade alive for as long as the processes run.
    std::weak_ptr<EmulatorEngine> weak = e_.weak_from_this();
    if (!tasks::Go("emulator-force-close-watch", [weak, ctx = ctx, w, observer, done] {
          Watch(weak, ctx, w, observer);
          done->Close();
        })) {
      // If the task cannot start, the state is closed at once so that nothing counts as being
      // watched. Pending stays set, and the next initialisation settles it.
      done->Close();
    }
  }

  // Also advances the generation: a stopped watcher's clean-up, which runs
  // once it gets the lock, then leaves a newer force close alone.
  void ReleasePendingLocked() {
    // The unexited targets first, as in a force close's take-over.
    if (fc_.observer) RetainTargetsLocked(fc_.observer);
    StopWatcherLocked();
    if (fc_.observer) {
      fc_.observer->Close();
      fc_.observer.reset();
    }
    for (const std::shared_ptr<Player>& old : fc_.old_players) {
      for (std::int64_t index : e_.players_.Keys()) {
        auto [p, found] = e_.players_.Get(index);
        // Removes an entry if it still holds the old player; an index that has since been given a
        // new player keeps it.
        if (found && p == old) e_.players_.Del(index);
      }
    }
    fc_.old_players.clear();
    fc_.pending = false;
    ++fc_.generation;
    LogStateLocked("released");
  }

  void ReconcileLocked() {
    Result<bool> r = fc_.observer->Exited();
    // Without waiters nobody depends on the exit, so the old state can go even if the processes
    // have not been seen to end. Targets still running are retained by the release.
    if ((r && *r) || !HasExitWaitersLocked()) {
      ReleasePendingLocked();
      return;
    }
    ForceCloseLog()
        .WithError(r ? nullptr : r.error())
        .Info("resuming ordinary initialization after failed force close");
    // Lets the initialisation go ahead while the observer and its watcher stay in place for those
    // who still wait.
    fc_.pending = false;
  }

  // Made at each call (rare): it follows the global level of the moment.
  void LogStateLocked(const char* stage) const {
    logging::Named("emulator")
        .Debugw("force-close recovery diagnostic", "stage", stage, "pending", fc_.pending,
                "watching", fc_.pending_done && !fc_.pending_done->Done().Fired(), "old_players",
                fc_.old_players.size(), "generation", fc_.generation);
  }

  EmulatorEngine& e_;
  ForceCloseState& fc_;
  const ForceCloseOptions& o_;
};

Error EmulatorEngine::ForceCloseProcesses(const Context& ctx) {
  if (ctx.Done()) return ctx.Err();
  std::string dir = options_.force_close.runtime_dir;
  // The configured directory takes precedence; the platform's current emulator directory is the
  // fallback.
  if (dir.empty()) dir = core::platformpath::Current().EmulatorCurrentDir;
  return ForceCloser(*this).Run(ctx, dir);
}

// The caller must already hold mu_, since the steps read and change the force-close state without
// taking it.
void EmulatorEngine::ForceCloseOnInitLocked() { ForceCloser(*this).OnInitLocked(); }

ForceCloseSnapshot EmulatorEngine::ForceCloseStateForTesting() const {
  std::lock_guard lock(mu_);
  // The cast serves the constructor, which wants a mutable facade; Snapshot itself is const and
  // just reads.
  return ForceCloser(const_cast<EmulatorEngine&>(*this)).Snapshot();
}

}  // namespace lumora::android::emulator
