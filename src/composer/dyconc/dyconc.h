// Adjustable concurrency: a pool of slots whose maximum may change while tasks
// wait for it, task groups bound to such a pool, and GoChan, which runs a
// function for every value of a queue with a fixed number of parallel tasks.
//
//   ConcurrencyPool pool;  pool.SetMax(10);        // the owner sets the maximum
//   auto [group, gctx] = pool.Group(ctx);
//   for (auto& c : chunks) group.Go([&c, gctx = gctx] { return Fetch(gctx, c); });
//   if (Error err = group.Wait()) return err;
//
// The pool. `Max` is the number of slots (negative: no limit; 0 admits
// nothing); `Curr` the slots taken. `Acquire` takes a slot, waiting while the
// pool is full, and fails only with the context's error (Err) once the context
// has ended. `Release` gives one back. `SetMax` replaces the maximum at once
// and tells whether it changed; raising it (or making it negative) wakes a
// waiter at once, lowering it takes nothing from running tasks and only
// keeps new ones out until Curr falls below the new maximum.
//
// Wake-ups: the pool has room for one pending wake-up. Every release, and a
// raise of the maximum (or a negative one), posts it unless one is pending
// already; a waiter takes it and tries again, and waits again when the pool
// is still full. So a release or a raise wakes at most one waiter: two
// releases in a row may let only one in, and the other waits for the next
// release or raise.
//
// A group (`ConcurrentGroup`) runs each function of `Go` on a reused thread of
// `TaskThreads()` (composer/dyconc/workers.h) holding one slot of its pool,
// never on a thread made for it: `Go` first waits for the slot with
// the group's context (the caller blocks while the pool is full) and, when
// that wait fails because the context ended, drops the function without a
// word. The slot is released when the function returns, whatever it returns.
// The first failure (an error, or an exception turned into one) cancels the
// group's context with that failure as its cause. `Wait` waits for every task,
// cancels the group's context and gives the first failure or null. A group
// that is destroyed without Wait waits for its tasks first, so they never
// outlive what the caller lent them. A pool must outlive its groups.
//
// GoChan(ctx, queue, limit, fn): takes values from the queue with the
// group's context until the queue is closed and drained or that context ends,
// runs fn(gctx, value) for each with at most `limit` at once (`limit` <= 0: no
// limit), then waits for all. It returns the group context's cancellation
// cause when there is one (a task's failure or the caller's cancellation),
// else the first task error, else null. A failing task thus stops the reading
// of the queue and every other task sees the cancelled context.
//
// Threads and limits: a pool's maximum limits work in flight, not threads.
// Group tasks may block (on a queue, a slot, a download, another task), so
// they run on the unbounded, reused `TaskThreads()`: every admitted task has a
// thread while it runs, no wait can starve another task of one, and the
// threads alive stay at the peak number of tasks in flight (the sum of the
// pools' maximums), however many tasks a run starts. Per-byte work that never
// waits for another task goes to the fixed `CpuWorkers()` (one per usable
// core) through `OnCpu`/`RunAllOnCpu`, called from a group task or a stage:
// such work holds a CPU worker only while it computes or does file I/O, so
// the fixed set cannot deadlock however its callers block.
//
// Thread-safe: any thread may use a pool or a group (Wait from one thread).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "composer/ctxx/ctxx.h"
#include "core/context/context.h"
#include "core/errors/error.h"

namespace lumora::composer::dyconc {

class ConcurrentGroup;

class ConcurrencyPool {
 public:
  ConcurrencyPool() = default;
  ConcurrencyPool(const ConcurrencyPool&) = delete;
  ConcurrencyPool& operator=(const ConcurrencyPool&) = delete;

  std::int32_t Max() const { return max_.load(std::memory_order_relaxed); }
  std::int32_t Curr() const { return curr_.load(std::memory_order_relaxed); }
  bool SetMax(std::int32_t max);
  Error Acquire(const Context& ctx);
  void Release();

  // A group over `ctx` bound to this pool, and the group's context.
  std::pair<ConcurrentGroup, Context> Group(const Context& ctx);

 private:
  // Under mu_: takes a slot when one is free.
  bool TryTakeLocked();
  bool FreeLocked() const;
  // Under mu_: posts the one wake-up unless one is pending; whether it did.
  bool PostLocked();

  std::atomic<std::int32_t> max_{0};
  std::atomic<std::int32_t> curr_{0};
  std::mutex mu_;  // orders changes of max_/curr_ with the waiters
  std::condition_variable_any changed_;
  bool wake_pending_ = false;  // room for one wake-up; guarded by mu_
};

class ConcurrentGroup {
 public:
  ConcurrentGroup(ConcurrentGroup&&) noexcept = default;
  ConcurrentGroup& operator=(ConcurrentGroup&&) = delete;
  ConcurrentGroup(const ConcurrentGroup&) = delete;
  ~ConcurrentGroup();

  void Go(std::function<Error()> fn);
  Error Wait();

  const Context& context() const;
  std::int32_t Max() const { return pool_->Max(); }
  std::int32_t Curr() const { return pool_->Curr(); }
  bool SetMax(std::int32_t max) { return pool_->SetMax(max); }

  struct State;

 private:
  friend class ConcurrencyPool;
  ConcurrentGroup(std::shared_ptr<State> state, ConcurrencyPool* pool)
      : state_(std::move(state)), pool_(pool) {}

  std::shared_ptr<State> state_;
  ConcurrencyPool* pool_;
};

template <class T, class Fn>
Error GoChan(const Context& ctx, ctxx::Chan<T>& queue, int limit, Fn&& fn) {
  ConcurrencyPool pool;
  (void)pool.SetMax(limit > 0 ? limit : -1);
  auto [group, gctx] = pool.Group(ctx);
  while (std::optional<T> v = ctxx::ChanReceive(gctx, queue)) {
    auto value = std::make_shared<T>(std::move(*v));
    group.Go([&fn, gctx = gctx, value] { return fn(gctx, std::move(*value)); });
  }
  Error cause = gctx.Done() ? gctx.Cause() : nullptr;
  Error err = group.Wait();
  return cause ? cause : err;
}

}  // namespace lumora::composer::dyconc
