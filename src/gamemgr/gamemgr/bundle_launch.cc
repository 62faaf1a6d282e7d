/*
 * Opens, watches and stops macOS application bundles, with the system operations reached through a
 * replaceable set of hooks. Functions that need the hooks work on a copy from GetAppBundleHooks,
 * so the lock is held only while copying and not while a hook runs. Whether the application still
 * runs is asked through MacOSAppBundleExited and the running_pids hook, whose default looks at the
 * wrapper pid first and at the process listing second. WaitExit polls that answer, and
 * StopMacOSAppBundle places such waits between its stages. The mismatch error steers both the
 * listing and the stop, so it must stay recognisable by errors::Is on its way up.
 */
#include "gamemgr/gamemgr/bundle_launch.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "core/logging/logging.h"
#include "platform/execx/app_bundle.h"
#include "platform/processwatch/directory.h"
#include "platform/processwatch/monitor.h"

namespace lumora::gamemgr {
namespace {

const logging::Logger& BundleLaunchLog() {
  // Allocated on first use and never destroyed, so the reference stays valid while other statics
  // are torn down at exit.
  static const logging::Logger* l = new logging::Logger(logging::Named("gamemgr"));
  return *l;
}

constexpr std::chrono::nanoseconds kDefaultBundleWait = std::chrono::seconds(2);

// The error of an operation of the bundle bridge: the mismatch stays
// recognisable.
Error BridgeError(std::string_view op, const Error& err) {
  // A null error yields an empty text, as does an error without a message; both end as "<op>
  // failed" with no reason.
  const std::string text(err ? err.message() : std::string());
  if (text.empty()) return errors::Newf("{} failed", op);
  // The bridge's mismatch is recognised by its text alone, and the sentinel is then attached as
  // the cause. Without that, MacOSAppBundleRunningPIDs would return it as a plain failure instead
  // of going on to the process listing.
  if (text.find(platform::execx::kAppBundleMismatch) != std::string::npos) {
    return errors::WithCause(
        fmt::format("{} failed: {}: {}", op, ErrMacOSAppBundleMismatch.message(), text),
        ErrMacOSAppBundleMismatch);
  }
  return errors::Newf("{} failed: {}", op, text);
}

Result<OpenedAppBundle> DefaultOpen(const std::string& bundle, const std::vector<std::string>& args,
                                    const std::vector<std::string>& env) {
  Result<platform::execx::LaunchedApp> app =
      platform::execx::OpenAppBundle(platform::execx::DefaultOpener(), bundle, args, env);
  if (!app) return tl::unexpected(BridgeError("open macOS app bundle", app.error()));
  return OpenedAppBundle{app->pid, app->bundle_identifier};
}

Result<bool> DefaultTerminated(int pid, const std::string& bundle, const std::string& identifier) {
  Result<bool> done = platform::execx::AppBundleIsTerminated(pid, bundle, identifier);
  if (!done) return tl::unexpected(BridgeError("check macOS app bundle", done.error()));
  return *done;
}

Error DefaultTerminate(int pid, const std::string& bundle, const std::string& identifier,
                       bool force) {
  Error err = platform::execx::TerminateAppBundle(pid, bundle, identifier, force);
  if (err) return BridgeError("terminate macOS app bundle", err);
  return Error();
}

// Runs on a background context, so the ctx of a wait or a stop does not interrupt a listing that
// is under way.
Result<std::vector<std::pair<int, std::string>>> DefaultListProcesses() {
  Result<std::vector<platform::processwatch::Process>> procs =
      platform::processwatch::List(Context::Background());
  if (!procs) return tl::unexpected(procs.error());
  std::vector<std::pair<int, std::string>> out;
  out.reserve(procs->size());
  for (const auto& p : *procs) out.emplace_back(p.PID, p.ExecutablePath);
  return out;
}

std::mutex& BundleLaunchHooksMu() {
  // Guards the slot below. Like the slot it is never destroyed, so threads still running at exit
  // can use both.
  static auto* mu = new std::mutex;
  return *mu;
}
internal::AppBundleHooks& BundleLaunchHooksSlot() {
  static auto* h = new internal::AppBundleHooks;
  return *h;
}

std::chrono::nanoseconds OrDefault(std::chrono::nanoseconds v) {
  // Zero and negative durations both count as unset.
  return v > std::chrono::nanoseconds::zero() ? v : kDefaultBundleWait;
}

// Waits for the exit under a limit derived from `ctx`.
// Checks at once and every poll interval on the hooks' clock: true once
// nothing of the application runs; false without error when `ctx` ends or
// the clock reaches `deadline` (none: no limit).
Result<bool> WaitExit(const Context& ctx, std::optional<core::clock::TimePoint> deadline, int pid,
                      const std::string& bundle, const std::string& identifier) {
  // The clock and the poll interval are fixed here for the whole wait, while MacOSAppBundleExited
  // fetches the hooks anew in every round.
  const internal::AppBundleHooks h = internal::GetAppBundleHooks();
  core::clock::Clock& clock = *h.clock;
  for (;;) {
    Result<bool> exited = MacOSAppBundleExited(pid, bundle, identifier);
    if (!exited) return tl::unexpected(exited.error());
    if (*exited) return true;
    const core::clock::TimePoint next = clock.Now() + h.poll_interval;
    // When the next poll would not come before the deadline, the rest is slept out and false is
    // returned without another check. With the default 2 s poll and a 2 s limit there is one check
    // at the start, then a sleep to the deadline. False therefore doesn't prove that the
    // application still runs; a caller that needs to know must check again.
    if (deadline && next >= *deadline) {
      (void)clock.SleepUntil(ctx, *deadline);
      return false;
    }
    if (!clock.SleepUntil(ctx, next)) return false;
  }
}

Result<bool> WaitWithin(const Context& ctx, std::chrono::nanoseconds limit, int pid,
                        const std::string& bundle, const std::string& identifier) {
  // The deadline is set before the first check, so the time the checks take counts against the
  // limit. It must come from the same clock WaitExit reads.
  core::clock::Clock& clock = *internal::GetAppBundleHooks().clock;
  return WaitExit(ctx, clock.Now() + limit, pid, bundle, identifier);
}

// The path cleaned lexically, without a trailing separator (the root stays "/").
std::string CleanPath(std::string_view p) {
  // lexically_normal keeps a trailing separator ("/a/b/" stays so), which would make equal paths
  // compare as different; the loop below strips it.
  std::string s = std::filesystem::path(std::string(p)).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

namespace internal {

// Copies the stored hooks under the lock and fills the gaps in the copy, so the slot keeps its
// unset members and callers invoke the hooks without holding the lock.
AppBundleHooks GetAppBundleHooks() {
  AppBundleHooks h;
  {
    std::lock_guard lock(BundleLaunchHooksMu());
    h = BundleLaunchHooksSlot();
  }
  if (!h.open) h.open = DefaultOpen;
  if (!h.terminated) h.terminated = DefaultTerminated;
  if (!h.terminate) h.terminate = DefaultTerminate;
  // The default calls back into MacOSAppBundleRunningPIDs. That function uses the terminated and
  // list_processes hooks but must not use running_pids, or the two would call each other without
  // end.
  if (!h.running_pids)
    h.running_pids = [](int pid, const std::string& b, const std::string& id) {
      return MacOSAppBundleRunningPIDs(pid, b, id);
    };
  if (!h.list_processes) h.list_processes = DefaultListProcesses;
  if (!h.kill_tree) h.kill_tree = platform::processwatch::KillTree;
  h.poll_interval = OrDefault(h.poll_interval);
  h.stop_timeout = OrDefault(h.stop_timeout);
  h.force_stop_timeout = OrDefault(h.force_stop_timeout);
  h.kill_stop_timeout = OrDefault(h.kill_stop_timeout);
  if (h.clock == nullptr) h.clock = &core::clock::Real();
  return h;
}

// Replaces the whole set, not single members; a default-constructed value brings all defaults
// back.
void SetAppBundleHooks(AppBundleHooks hooks) {
  std::lock_guard lock(BundleLaunchHooksMu());
  BundleLaunchHooksSlot() = std::move(hooks);
}

}  // namespace internal

Result<OpenedAppBundle> OpenMacOSAppBundle(const std::string& bundle,
                                           const std::vector<std::string>& args,
                                           const std::vector<std::string>& env) {
  return internal::GetAppBundleHooks().open(bundle, args, env);
}

Result<bool> MacOSAppBundleTerminated(int pid, const std::string& bundle,
                                      const std::string& identifier) {
  return internal::GetAppBundleHooks().terminated(pid, bundle, identifier);
}

Error TerminateMacOSAppBundle(int pid, const std::string& bundle, const std::string& identifier,
                              bool force) {
  return internal::GetAppBundleHooks().terminate(pid, bundle, identifier, force);
}

bool MacOSAppBundleProcessPathMatches(std::string_view exe, std::string_view bundle) {
  if (exe.empty() || bundle.empty()) return false;
  const std::filesystem::path e(CleanPath(exe));
  const std::filesystem::path b(CleanPath(bundle));
  if (e == b) return true;
  // For the bundle "/A/Foo.app", "/A/Foo.app/Contents/MacOS/foo" gives "Contents/MacOS/foo" and
  // matches, while "/A/Foo.app2/x" gives "../Foo.app2/x" and does not, which a plain prefix test
  // would get wrong. The result is empty when one path is absolute and the other relative.
  const std::string rel = e.lexically_relative(b).string();
  return !rel.empty() && rel != "." && rel != ".." && !rel.starts_with("../");
}

// While the wrapper pid is still the application, the answer is that pid alone, without a listing;
// helper processes show up only after it has gone or been replaced.
Result<std::vector<int>> MacOSAppBundleRunningPIDs(int pid, const std::string& bundle,
                                                   const std::string& identifier) {
  const internal::AppBundleHooks h = internal::GetAppBundleHooks();
  Result<bool> terminated = h.terminated(pid, bundle, identifier);
  bool mismatch = false;
  if (!terminated) {
    // A mismatch only says that the pid is another application's now; processes of the bundle may
    // still run, so the listing decides. Other errors end the query.
    if (!errors::Is(terminated.error(), ErrMacOSAppBundleMismatch)) {
      return tl::unexpected(terminated.error());
    }
    mismatch = true;
  }
  // The mismatch test comes first because `terminated` holds no value in that case. A pid below 1
  // can't stand for a process and falls through to the listing.
  if (!mismatch && !*terminated && pid >= 1) return std::vector<int>{pid};
  auto procs = h.list_processes();
  if (!procs) return tl::unexpected(procs.error());
  // The set gives ascending order and drops duplicates.
  std::set<int> pids;
  for (const auto& [p, exe] : *procs) {
    if (p > 0 && MacOSAppBundleProcessPathMatches(exe, bundle)) pids.insert(p);
  }
  return std::vector<int>(pids.begin(), pids.end());
}

Result<bool> MacOSAppBundleExited(int pid, const std::string& bundle,
                                  const std::string& identifier) {
  // Asks the hook rather than MacOSAppBundleRunningPIDs directly, so a replaced running_pids also
  // governs the waits and the stop.
  auto pids = internal::GetAppBundleHooks().running_pids(pid, bundle, identifier);
  if (!pids) return tl::unexpected(pids.error());
  return pids->empty();
}

Result<bool> MacOSAppBundleHasRunningProcesses(int pid, const std::string& bundle,
                                               const std::string& identifier) {
  auto exited = MacOSAppBundleExited(pid, bundle, identifier);
  if (!exited) return tl::unexpected(exited.error());
  return !*exited;
}

Result<bool> WaitMacOSAppBundleExit(const Context& ctx, int pid, const std::string& bundle,
                                    const std::string& identifier) {
  // Without a deadline, the polling ends on exit, on a check error or when `ctx` ends.
  return WaitExit(ctx, std::nullopt, pid, bundle, identifier);
}

Error KillMacOSAppBundleRunningProcesses(int pid, const std::string& bundle,
                                         const std::string& identifier) {
  const internal::AppBundleHooks h = internal::GetAppBundleHooks();
  std::vector<int> pids;
  // A failed listing is not fatal: `pids` stays empty and the wrapper pid is tried instead.
  auto listed = h.running_pids(pid, bundle, identifier);
  if (!listed) {
    BundleLaunchLog().Warnw("list macOS app bundle processes failed, will kill wrapper pid", "pid",
                            pid, "bundle_path", bundle, "error", listed.error());
  } else {
    pids = *listed;
  }
  if (pids.empty() && pid > 0) pids.push_back(pid);
  Error first;
  for (int p : pids) {
    Error err = h.kill_tree(p);
    if (err && !first) first = err;
  }
  return first;
}

Error StopMacOSAppBundle(const Context& ctx, int pid, const std::string& bundle,
                         const std::string& identifier) {
  // Kills and quit requests need a real process id, so zero and negative values are refused before
  // any hook is called.
  if (pid <= 0) return errors::New("invalid macOS app bundle pid");
  const internal::AppBundleHooks h = internal::GetAppBundleHooks();
  auto warn = [&](std::string_view msg, const Error& err) {
    BundleLaunchLog().Warnw(msg, "pid", pid, "bundle_path", bundle, "error", err);
  };
  // A mismatch: the application has gone unless bundle processes still run.
  // Returns the error to end the stop with, or null to go on.
  auto on_mismatch = [&](std::string_view still_running_msg, const Error& err) -> Error {
    Result<bool> running = MacOSAppBundleHasRunningProcesses(pid, bundle, identifier);
    if (!running) return running.error();
    if (!*running) return err;
    warn(still_running_msg, err);
    return Error();
  };

  // 1. The polite quit.
  if (Error err = h.terminate(pid, bundle, identifier, false)) {
    // With nothing of the bundle left, the mismatch itself is returned, so the caller sees that
    // error and not success. With processes left, the stop goes on against them.
    if (errors::Is(err, ErrMacOSAppBundleMismatch)) {
      if (Error end = on_mismatch(
              "macOS app bundle wrapper pid mismatch, bundle processes still running", err)) {
        return end;
      }
    } else {
      warn("terminate macOS app bundle failed, will force terminate", err);
    }
  }
  // The result of the wait is not used, because false may mean a passed deadline or an ended
  // `ctx`; the check after it decides. An ended `ctx` thus shortens the waits but does not call
  // off the later stages.
  if (Result<bool> w = WaitWithin(ctx, h.stop_timeout, pid, bundle, identifier); !w) {
    if (errors::Is(w.error(), ErrMacOSAppBundleMismatch)) return w.error();
    warn("wait macOS app bundle graceful exit failed, will force terminate", w.error());
  }
  if (Result<bool> exited = MacOSAppBundleExited(pid, bundle, identifier); !exited) {
    // A mismatch from this check ends the stop, whereas after the forced quit any check error
    // leads on to the kill.
    if (errors::Is(exited.error(), ErrMacOSAppBundleMismatch)) return exited.error();
    warn("check macOS app bundle graceful termination failed, will force terminate",
         exited.error());
  } else if (*exited) {
    return Error();
  }

  // 2. The forced quit.
  if (Error err = h.terminate(pid, bundle, identifier, true)) {
    if (errors::Is(err, ErrMacOSAppBundleMismatch)) {
      if (Error end = on_mismatch(
              "macOS app bundle wrapper pid mismatch during force terminate, bundle processes "
              "still running",
              err)) {
        return end;
      }
    } else {
      warn("force terminate macOS app bundle failed, will kill process tree", err);
    }
  }
  if (Result<bool> w = WaitWithin(ctx, h.force_stop_timeout, pid, bundle, identifier); !w) {
    // From here errors of the wait are only logged, since the kill below is still to come.
    warn("wait macOS app bundle force exit failed, will kill process tree", w.error());
  }
  if (Result<bool> exited = MacOSAppBundleExited(pid, bundle, identifier); !exited) {
    warn("check macOS app bundle force termination failed, will kill process tree", exited.error());
  } else if (*exited) {
    return Error();
  } else {
    BundleLaunchLog().Warnw("force terminate macOS app bundle timed out, will kill process tree",
                            "pid", pid, "bundle_path", bundle);
  }

  // 3. The kill of every process of the bundle.
  if (Error err = KillMacOSAppBundleRunningProcesses(pid, bundle, identifier)) {
    // A failed kill ends the stop at once, without the last wait, even if other trees were killed.
    return errors::Wrap(err, "kill macOS app bundle process tree");
  }
  if (Result<bool> w = WaitWithin(ctx, h.kill_stop_timeout, pid, bundle, identifier); !w) {
    warn("wait macOS app bundle process tree exit failed", w.error());
  }
  // The last check alone decides between success, its own error and the timeout.
  Result<bool> exited = MacOSAppBundleExited(pid, bundle, identifier);
  if (!exited) return exited.error();
  if (*exited) return Error();
  return errors::New("kill macOS app bundle process tree timed out");
}

}  // namespace lumora::gamemgr
