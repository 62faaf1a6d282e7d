#include "core/tasks/executor.h"

#include <exception>
#include <utility>

#include "core/api_errors/recover.h"
#include "core/errors/error.h"
#include "core/logging/logging.h"
#include "core/tasks/tasks.h"

namespace lumora::core::tasks {

namespace {

void RunLogged(const std::string& name, std::function<void()>& fn) {
  try {
    fn();
  } catch (...) {
    try {
      errors::Error err = api_errors::Recover(std::current_exception());
      logging::WithError(err).Errorw("executor task failed", "executor", name);
    } catch (...) {
    }
  }
  fn = nullptr;
}

}  // namespace

Executor::Executor(std::string_view name, Options options) : name_(name), options_(options) {
  if (options_.max_workers == 0) options_.max_workers = 1;
}

Executor::~Executor() {
  std::unique_lock lock(mu_);
  closing_ = true;
  std::deque<std::function<void()>> dropped;
  dropped.swap(queue_);
  work_.notify_all();
  idle_.wait(lock, [&] { return workers_ == 0; });
  lock.unlock();
  dropped.clear();
}

bool Executor::Post(std::function<void()> fn) {
  if (!fn) return false;
  std::unique_lock lock(mu_);
  if (closing_) return false;
  // Workers that run nothing (waiting, or started and not yet at the queue)
  // take what is queued at once; the bound is for what waits beyond them.
  const std::size_t takers = workers_ - running_;
  if (queue_.size() >= takers + options_.max_queued) return false;
  queue_.push_back(std::move(fn));
  if (waiting_ > 0) work_.notify_one();
  if (queue_.size() <= takers || workers_ >= options_.max_workers) return true;
  ++workers_;
  lock.unlock();
  if (Go(name_, [this] { Loop(); })) return true;
  lock.lock();
  --workers_;
  // No worker could be started: keep the function only if another worker
  // will get to it.
  if (workers_ > 0) return true;
  std::function<void()> last = std::move(queue_.back());
  queue_.pop_back();
  idle_.notify_all();
  lock.unlock();
  return false;
}

void Executor::Loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (queue_.empty()) {
      if (closing_) break;
      ++waiting_;
      bool got =
          work_.wait_for(lock, options_.idle_linger, [&] { return !queue_.empty() || closing_; });
      --waiting_;
      if (!got) break;  // lingered long enough without work
      continue;
    }
    std::function<void()> fn = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    RunLogged(name_, fn);
    lock.lock();
    --running_;
    if (queue_.empty() && running_ == 0) idle_.notify_all();
  }
  --workers_;
  // Notified under the lock: the destructor frees this executor only after it
  // has taken the lock again, so nothing here touches freed memory.
  idle_.notify_all();
}

std::size_t Executor::Pending() const {
  std::lock_guard lock(mu_);
  return queue_.size() + running_;
}

std::size_t Executor::Workers() const {
  std::lock_guard lock(mu_);
  return workers_;
}

bool Executor::WaitIdle(std::chrono::nanoseconds limit) const {
  std::unique_lock lock(mu_);
  return idle_.wait_for(lock, limit, [&] { return queue_.empty() && running_ == 0; });
}

struct Sequence::State {
  explicit State(Executor& e, std::size_t max) : executor(e), max_queued(max) {}
  Executor& executor;
  const std::size_t max_queued;
  std::mutex mu;
  std::deque<std::function<void()>> queue;  // guarded by mu
  bool scheduled = false;                   // a drain is posted or running
  bool closed = false;
};

Sequence::Sequence(Executor& executor, std::size_t max_queued)
    : state_(std::make_shared<State>(executor, max_queued == 0 ? 1 : max_queued)) {}

Sequence::~Sequence() {
  std::deque<std::function<void()>> dropped;
  std::lock_guard lock(state_->mu);
  state_->closed = true;
  dropped.swap(state_->queue);
}

bool Sequence::Post(std::function<void()> fn) {
  if (!fn) return false;
  std::lock_guard lock(state_->mu);
  if (state_->closed || state_->queue.size() >= state_->max_queued) return false;
  state_->queue.push_back(std::move(fn));
  if (state_->scheduled) return true;
  // The lane's turn is posted under its lock, so no other caller can queue
  // behind a turn that the executor then refuses.
  std::shared_ptr<State> state = state_;
  if (state_->executor.Post([state] { Drain(state); })) {
    state_->scheduled = true;
    return true;
  }
  state_->queue.pop_back();
  return false;
}

std::size_t Sequence::Pending() const {
  std::lock_guard lock(state_->mu);
  return state_->queue.size() + (state_->scheduled ? 1 : 0);
}

void Sequence::Drain(const std::shared_ptr<State>& state) {
  std::unique_lock lock(state->mu);
  while (!state->queue.empty()) {
    std::function<void()> fn = std::move(state->queue.front());
    state->queue.pop_front();
    lock.unlock();
    RunLogged(state->executor.Name(), fn);
    lock.lock();
  }
  state->scheduled = false;
}

}  // namespace lumora::core::tasks
