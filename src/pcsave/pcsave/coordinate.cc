// The coordination of syncs: one shared flight per (user, app), joiners,
// cancellation, quiesce holds and the event queue of the status push.

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/tasks/tasks.h"
#include "pcsave/pcsave/log.h"
#include "pcsave/pcsave/service.h"
#include "pcsave/pcsave/status.h"
#include "settings/settings/account_session.h"

namespace lumora::pcsave {

namespace {

// For calls that end without a result from a run: only the outcome and the error are set, the
// other result fields keep their defaults.
SyncOutcome FailedWith(Error err) {
  SyncOutcome out;
  out.result.Outcome = kOutcomeFailed;
  out.err = std::move(err);
  return out;
}

}  // namespace

// Joins or starts the pair's flight under the lock, waits for it without the lock, then copies its
// result. The loop repeats only after waiting for a flight that could not be shared.
SyncOutcome Service::Sync(const Context& ctx, const SyncRequest& req) {
  const PairKey key{req.UserID, req.AppID};
  while (true) {
    if (ctx.Done()) return FailedWith(ctx.Err());
    std::shared_ptr<Flight> flight;
    std::optional<core::tasks::Signal> wait_other;
    {
      std::unique_lock lock(mu_);
      // Checked on every turn, so a hold placed while this call waited for another flight still
      // stops it.
      if (blocked_all_ > 0 || blocked_.count(req.AppID) != 0) {
        lock.unlock();
        PackageLogger().Infow("sync blocked", "app_id", req.AppID, "phase", req.Phase.str(),
                              "reason", "quiesced");
        return FailedWith(ErrQuiesced);
      }
      auto it = flights_.find(key);
      if (it != flights_.end()) {
        const Flight& f = *it->second;
        // A shared result must fit both requests, so directory, session and scope have to match;
        // the phase may differ. Zero waiters means that the last caller has left and the flight is
        // being cancelled, so a joiner would get a cancelled run.
        if (f.req.InstallDir != req.InstallDir || !settings::Same(f.req.Session, req.Session) ||
            f.req.Scope != req.Scope || f.waiters == 0) {
          wait_other.emplace(f.done.Done());
        } else {
          flight = it->second;
        }
      } else {
        flight = std::make_shared<Flight>();
        flight->req = req;
        // The run does not use the starter's context, because joiners may still need the result
        // after the starter has given up.
        auto [run_ctx, cancel] = context::WithCancel(Context::Background());
        flight->cancel = cancel;
        // The lock stays held from here until the waiter is counted, so no other caller sees the
        // new flight with zero waiters.
        flights_[key] = flight;
        if (!tasks::Go("pcsave-sync",
                       [this, flight, run_ctx = run_ctx] { RunFlight(flight, run_ctx); })) {
          // Without this, later requests for the pair would find a flight that no task ever
          // finishes.
          flights_.erase(key);
          cancel();
          flight->done.Close();
          lock.unlock();
          return FailedWith(errors::New("cloud save sync could not start"));
        }
      }
      if (flight) {
        if (flight->waiters > 0) {
          PackageLogger().Infow("sync joined", "app_id", req.AppID, "phase", req.Phase.str(),
                                "running_phase", flight->req.Phase.str());
        }
        flight->waiters++;
      }
    }
    if (wait_other) {
      if (!wait_other->Wait(ctx)) return FailedWith(ctx.Err());
      continue;
    }

    const bool finished = flight->done.Done().Wait(ctx);
    bool last = false;
    {
      std::lock_guard lock(mu_);
      // With two callers, the first to leave takes the count from 2 to 1 and the run goes on; the
      // second takes it to 0 and cancels it.
      if (--flight->waiters == 0) last = true;
    }
    if (last) flight->cancel();
    // The caller's own cancellation wins, even when the flight finished at the same time.
    if (!finished || ctx.Done()) {
      // Waits without a context on purpose: when the last caller returns, the cancelled run has
      // really ended.
      if (last) flight->done.Done().Wait();
      return FailedWith(ctx.Err());
    }
    return SyncOutcome{flight->result, flight->err};
  }
}

void Service::RunFlight(const std::shared_ptr<Flight>& flight, const Context& ctx) {
  const SyncRequest& req = flight->req;
  SyncOutcome out;
  bool admitted = true;
  Context run_ctx = ctx;
  settings::account_repo::Release release;
  // A request that is not enabled needs no session and goes to `Run` with the flight's own
  // context.
  if (req.Enabled) {
    Error admission;
    if (!req.Session || req.Session->UserID() != req.UserID) {
      admission = settings::ErrAccountChanged;
    } else {
      auto held = req.Session->Acquire(ctx);
      if (held) {
        run_ctx = held->first;
        release = std::move(held->second);
      } else {
        admission = held.error();
      }
    }
    if (admission) {
      admitted = false;
      // A refused admission is still begun and finished as an operation. The stage is set before
      // the reason because FailureReasonOf receives the result, and the message is built from the
      // reason.
      std::shared_ptr<Operation> op = Begin(req);
      LogFailure(op->log, "sync admission failed", admission,
                 {{"app_id", req.AppID}, {"phase", req.Phase.str()}});
      SyncResult r;
      r.Outcome = kOutcomeFailed;
      r.Stage = kStageMetadata;
      r.AllowLaunch = false;
      r.Reason = FailureReasonOf(r, admission);
      r.Message = FailureMessage(r.Reason);
      Finish(*op, r);
      out.result = r;
      out.err = admission;
    }
  }
  if (admitted) out = Run(run_ctx, req);
  if (release) release();
  // Written without the lock: callers read these fields only after `done` closes.
  flight->result = std::move(out.result);
  flight->err = std::move(out.err);
  std::lock_guard lock(mu_);
  auto it = flights_.find({req.UserID, req.AppID});
  if (it != flights_.end() && it->second == flight) flights_.erase(it);
  // Closed after the entry is erased and under the same lock, so a request that waited for this
  // flight does not find it again on its next turn.
  flight->done.Close();
}

// Only requests the cancellation: it neither waits for the flights nor blocks new ones. The
// functions are called after the lock is dropped.
void Service::CancelUser(std::uint64_t user_id) {
  std::vector<std::function<void()>> cancels;
  {
    std::lock_guard lock(mu_);
    for (const auto& [key, flight] : flights_) {
      if (key.first == user_id) cancels.push_back(flight->cancel);
    }
  }
  for (auto& c : cancels) c();
}

Result<std::function<void()>> Service::Quiesce(const Context& ctx, std::uint64_t app_id) {
  return QuiesceImpl(ctx, app_id, false);
}

Result<std::function<void()>> Service::QuiesceAll(const Context& ctx) {
  return QuiesceImpl(ctx, 0, true);
}

Result<std::function<void()>> Service::QuiesceImpl(const Context& ctx, std::uint64_t app_id,
                                                   bool all) {
  std::vector<core::tasks::Signal> running;
  std::vector<std::function<void()>> cancels;
  {
    // The hold and the list of running flights are made under one lock, so no flight can start
    // between them. Holds are counted: with two on one app, the first release leaves 1 and the app
    // stays blocked.
    std::lock_guard lock(mu_);
    if (all) {
      blocked_all_++;
    } else {
      blocked_[app_id]++;
    }
    for (const auto& [key, flight] : flights_) {
      if (!all && key.second != app_id) continue;
      cancels.push_back(flight->cancel);
      running.push_back(flight->done.Done());
    }
  }
  // Shared because copies of the release function must count as one release, however often they
  // are called.
  auto once = std::make_shared<std::once_flag>();
  std::function<void()> release = [this, once, app_id, all] {
    std::call_once(*once, [&] {
      std::lock_guard lock(mu_);
      if (all) {
        blocked_all_--;
      } else if (auto it = blocked_.find(app_id); it != blocked_.end() && --it->second <= 0) {
        blocked_.erase(it);
      }
    });
  };
  for (auto& c : cancels) c();
  for (const core::tasks::Signal& done : running) {
    if (!done.Wait(ctx)) {
      // A failed quiesce leaves no hold behind, though the flights it cancelled stay cancelled.
      release();
      return Fail(ctx.Err());
    }
  }
  return release;
}

Result<Event> Service::NextEvent(const Context& ctx) {
  while (true) {
    if (ctx.Done()) return Fail(ctx.Err());
    {
      std::lock_guard lock(mu_);
      auto best = pending_events_.end();
      std::uint64_t best_seq = 0;
      for (auto it = pending_events_.begin(); it != pending_events_.end(); ++it) {
        auto st = statuses_.find(*it);
        // Of sequences 9 and 4, 4 goes first. A pair without a status counts as 0, so it is picked
        // early, removed and skipped.
        const std::uint64_t seq = st == statuses_.end() ? 0 : st->second.Sequence;
        if (best == pending_events_.end() || seq < best_seq) {
          best = it;
          best_seq = seq;
        }
      }
      if (best != pending_events_.end()) {
        const PairKey key = *best;
        pending_events_.erase(best);
        auto st = statuses_.find(key);
        // Returns the status as it is now, which may be newer than the change that queued the
        // pair.
        if (st != statuses_.end()) return Event{key.first, key.second, st->second};
        continue;
      }
    }
    if (!event_ready_.Receive(ctx)) return Fail(ctx.Err());
  }
}

}  // namespace lumora::pcsave
