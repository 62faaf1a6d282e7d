/*
 * Hands out pool slots and runs group functions on shared threads. A slot taken in Go travels with
 * a TaskEnd, whose destructor gives it back and reports the result to the group's State. State
 * keeps the first failure and counts running tasks, and Wait sleeps until that count is zero.
 */
#include "composer/dyconc/dyconc.h"

#include <exception>

#include "composer/dyconc/workers.h"
#include "core/api_errors/recover.h"

namespace lumora::composer::dyconc {

// ---------------------------------------------------------------- pool

bool ConcurrencyPool::FreeLocked() const {
  const std::int32_t max = Max();
  // After a lowering Curr may stand above max, for example 101 against 0, so nobody enters until
  // enough slots are back.
  return max < 0 || Curr() < max;
}

bool ConcurrencyPool::TryTakeLocked() {
  if (!FreeLocked()) return false;
  curr_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

bool ConcurrencyPool::SetMax(std::int32_t max) {
  std::int32_t old;
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    old = max_.exchange(max, std::memory_order_relaxed);
    // Going from 4 to -1 is a smaller number yet lifts the limit, hence the second test.
    if (max > old || max < 0) wake = PostLocked();
  }
  if (wake) changed_.notify_one();
  return old != max;
}

bool ConcurrencyPool::PostLocked() {
  if (wake_pending_) return false;
  wake_pending_ = true;
  return true;
}

Error ConcurrencyPool::Acquire(const Context& ctx) {
  if (ctx.Done()) return ctx.Err();
  std::unique_lock lock(mu_);
  for (;;) {
    if (TryTakeLocked()) return nullptr;
    // The wait returns the predicate's value even when the context has ended. A waiter that stops
    // with a wake-up pending therefore still takes it and tries for the slot, and leaves only when
    // none is posted.
    if (!changed_.wait(lock, ctx.StopToken(), [this] { return wake_pending_; })) {
      return ctx.Err();
    }
    wake_pending_ = false;  // taken: this waiter tries again
  }
}

void ConcurrencyPool::Release() {
  bool wake;
  {
    std::lock_guard lock(mu_);
    curr_.fetch_sub(1, std::memory_order_relaxed);
    wake = PostLocked();
  }
  if (wake) changed_.notify_one();
}

// ---------------------------------------------------------------- groups

struct ConcurrentGroup::State {
  Context ctx;
  context::CancelCauseFunc cancel;
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;  // guarded by mu
  Error first;      // guarded by mu

  void Finish(Error err) {
    bool first_failure = false;
    {
      std::lock_guard lock(mu);
      if (err && !first) {
        first = err;
        first_failure = true;
      }
    }
    if (first_failure) cancel(err);
    {
      std::lock_guard lock(mu);
      --running;
    }
    cv.notify_all();
  }
};

namespace {

const Error& ErrTaskNotStarted = errors::Sentinel("group task could not be started");

// Ends one task of a group when the last copy of the task's function goes:
// after the function ran, or when the task could not be started at all.
struct TaskEnd {
  TaskEnd(std::shared_ptr<ConcurrentGroup::State> s, ConcurrencyPool* p)
      : state(std::move(s)), pool(p) {}
  TaskEnd(const TaskEnd&) = delete;
  TaskEnd& operator=(const TaskEnd&) = delete;
  std::shared_ptr<ConcurrentGroup::State> state;
  ConcurrencyPool* pool;
  Error result = ErrTaskNotStarted;
  ~TaskEnd() {
    // The slot goes back before Finish: once the count is zero, Wait may return and the caller may
    // destroy the pool, as GoChan does with its local one.
    pool->Release();
    state->Finish(result);
  }
};

}  // namespace

std::pair<ConcurrentGroup, Context> ConcurrencyPool::Group(const Context& ctx) {
  auto state = std::make_shared<ConcurrentGroup::State>();
  auto [gctx, cancel] = context::WithCancelCause(ctx);
  state->ctx = gctx;
  state->cancel = std::move(cancel);
  return {ConcurrentGroup(state, this), gctx};
}

const Context& ConcurrentGroup::context() const { return state_->ctx; }

void ConcurrentGroup::Go(std::function<Error()> fn) {
  if (!fn || pool_->Acquire(state_->ctx)) return;
  {
    // Counted before Submit, so Wait cannot see zero while this task is still on its way to a
    // thread.
    std::lock_guard lock(state_->mu);
    ++state_->running;
  }
  auto end = std::make_shared<TaskEnd>(state_, pool_);
  TaskThreads().Submit([end = std::move(end), fn = std::move(fn)]() mutable {
    try {
      end->result = fn();
    } catch (...) {
      end->result = core::api_errors::Recover(std::current_exception());
    }
    // Destroys this function object and its captures while end still keeps the group waiting.
    fn = nullptr;
  });
}

Error ConcurrentGroup::Wait() {
  if (state_ == nullptr) return nullptr;
  Error first;
  {
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, [this] { return state_->running == 0; });
    first = state_->first;
  }
  state_->cancel(first);
  return first;
}

ConcurrentGroup::~ConcurrentGroup() {
  if (state_ != nullptr) (void)Wait();
}

}  // namespace lumora::composer::dyconc
