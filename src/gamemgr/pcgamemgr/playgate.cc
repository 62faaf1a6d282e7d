/*
 * Serializes work on a game by passing a held gate straight from the caller that releases it to
 * the first waiter, so no newcomer can slip in between. Lock takes a free gate at once or queues a
 * waiter and blocks on its signal; Release signals the next waiter or frees the gate. The manager
 * methods further down forward to these gates and wait for the after-exit save step of games in
 * the playing table.
 */
#include "gamemgr/pcgamemgr/playgate.h"

#include <deque>

#include "core/tasks/state.h"

namespace lumora::gamemgr::pcgamemgr {

struct PlayGates::Gate {
  struct Waiter {
    core::tasks::State admitted;
    bool granted = false;  // guarded by PlayGates::mu_
  };

  bool held = false;
  // Counts the holder and the waiters. With one holder and two waiters it is 3, and three releases
  // take it to 0, when the gate leaves the table.
  int refs = 0;
  std::deque<std::shared_ptr<Waiter>> queue;
};

Result<std::function<void()>> PlayGates::Lock(const Context& ctx, std::uint64_t app_id) {
  std::shared_ptr<Gate> gate;
  std::shared_ptr<Gate::Waiter> waiter;
  {
    std::lock_guard lock(mu_);
    std::shared_ptr<Gate>& slot = gates_[app_id];
    if (!slot) slot = std::make_shared<Gate>();
    gate = slot;
    gate->refs++;
    if (!gate->held && gate->queue.empty()) {
      gate->held = true;
    } else {
      waiter = std::make_shared<Gate::Waiter>();
      gate->queue.push_back(waiter);
    }
  }
  // Copies of a std::function must share one flag, so it lives behind a shared pointer.
  auto make_release = [this, app_id, gate] {
    auto once = std::make_shared<std::once_flag>();
    return std::function<void()>(
        [this, app_id, gate, once] { std::call_once(*once, [&] { Release(app_id, gate); }); });
  };
  if (!waiter) return make_release();
  if (waiter->admitted.Done().Wait(ctx)) return make_release();

  // The context ended first; a grant that raced with it is passed on.
  bool granted = false;
  {
    // Release pops a waiter and sets granted under this same mutex, so here the waiter is either
    // still queued or already the holder.
    std::lock_guard lock(mu_);
    granted = waiter->granted;
    if (!granted) {
      for (auto it = gate->queue.begin(); it != gate->queue.end(); ++it) {
        if (*it == waiter) {
          gate->queue.erase(it);
          break;
        }
      }
      if (--gate->refs == 0) gates_.erase(app_id);
    }
  }
  if (granted) Release(app_id, gate);
  return Fail(ctx.Err());
}

void PlayGates::Release(std::uint64_t app_id, const std::shared_ptr<Gate>& gate) {
  std::lock_guard lock(mu_);
  if (!gate->queue.empty()) {
    std::shared_ptr<Gate::Waiter> next = gate->queue.front();
    gate->queue.pop_front();
    next->granted = true;
    next->admitted.Close();
  } else {
    gate->held = false;
  }
  // held stays true across a hand-over; the reference dropped here is that of the caller who
  // leaves.
  if (--gate->refs == 0) {
    auto it = gates_.find(app_id);
    if (it != gates_.end() && it->second == gate) gates_.erase(it);
  }
}

std::size_t PlayGates::WaitersForTesting(std::uint64_t app_id) const {
  std::lock_guard lock(mu_);
  auto it = gates_.find(app_id);
  return it == gates_.end() ? 0 : it->second->queue.size();
}

std::size_t PlayGates::GatesInUse() const {
  std::lock_guard lock(mu_);
  return gates_.size();
}

}  // namespace lumora::gamemgr::pcgamemgr

// The manager's gate and the waits for a running after-exit step.

#include "gamemgr/pcgamemgr/cloudsave.h"
#include "gamemgr/pcgamemgr/pcgamemgr.h"

namespace lumora::gamemgr::pcgamemgr {

Result<std::function<void()>> Manager::LockPlay(const Context& ctx, std::uint64_t app_id) {
  return gates_->Lock(ctx, app_id);
}

Error Manager::WaitSaveExit(const Context& ctx, std::uint64_t app_id) {
  PlayingGameEntryPtr e = GetPlaying(app_id);
  // Returns at once unless the save step has begun and both signals exist.
  if (!e || !e->save_done || !e->exit_handled || !e->save_exited.load()) return Error();
  if (!e->save_done->Done().Wait(ctx)) return ctx.Err();
  return Error();
}

bool Manager::SaveExitPending(std::uint64_t app_id) const {
  PlayingGameEntryPtr e = GetPlaying(app_id);
  return e && e->save_done && e->exit_handled && e->save_exited.load() &&
         !e->save_done->Done().Fired();
}

Error Manager::WaitLegacySaveExitForUser(const Context& ctx, std::uint64_t user_id) {
  // Signals are collected first and waited for after the walk, so no wait runs inside the table
  // callback.
  std::vector<core::tasks::Signal> waits;
  ForEachPlaying([&](std::uint64_t, const PlayingGameEntryPtr& e) {
    if (e->account_user_id == user_id && e->save_exited.load() && e->save_done && e->exit_handled) {
      waits.push_back(e->save_done->Done());
    }
  });
  for (const core::tasks::Signal& s : waits) {
    if (!s.Wait(ctx)) return ctx.Err();
  }
  return Error();
}

void Manager::OnAccountChange(std::uint64_t user_id, bool needs_relogin) {
  if (needs_relogin) saves_->CancelUser(user_id);
}

}  // namespace lumora::gamemgr::pcgamemgr
