// A bounded executor for work per call, per event or per item.
//
// `Executor` runs posted functions on at most `max_workers` threads, with at
// most `max_queued` functions waiting. `Post` never blocks: when every worker
// is busy and the queue is full it refuses (returns false) and drops the
// function uncalled, so a flood of calls can neither grow the threads nor the
// memory. Callers answer a refusal at once with an error of their own
// ("busy"), or log and drop an event.
//
// Workers are started through `tasks::Go` when work arrives and no idle worker
// can take it, and end after `idle_linger` without work, so a quiet executor
// holds no thread and a busy one makes no thread per item:
// `tasks::StartedTotal()` grows by at most `max_workers` during a flood.
//
// `Sequence` is an ordered lane on an executor: functions posted to one
// sequence run one at a time, in order, on the executor's workers; different
// sequences run side by side. Its own queue bound refuses like `Post`.
//
// An exception that escapes a function is logged at ERROR ("executor task
// failed", field "executor") and ends only that function. The destructor
// drops what is still queued and waits for the running functions; executors
// that live for the process are made with `new` and never destroyed.
//
// All members are safe to call from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace lumora::core::tasks {

class Executor {
 public:
  struct Options {
    std::size_t max_workers = 4;
    std::size_t max_queued = 256;
    std::chrono::milliseconds idle_linger = std::chrono::seconds(30);
  };

  Executor(std::string_view name, Options options);
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Queues fn; false (fn dropped uncalled) when the queue is full or the
  // executor is being destroyed.
  [[nodiscard]] bool Post(std::function<void()> fn);

  // Functions queued or running.
  std::size_t Pending() const;
  // Threads of this executor alive now (busy or lingering).
  std::size_t Workers() const;
  // Waits until nothing is queued or running; false when `limit` passed first.
  bool WaitIdle(std::chrono::nanoseconds limit) const;

  const std::string& Name() const { return name_; }
  const Options& GetOptions() const { return options_; }

 private:
  void Loop();

  const std::string name_;
  Options options_;
  mutable std::mutex mu_;
  mutable std::condition_variable work_;  // a worker waits for work here
  mutable std::condition_variable idle_;  // WaitIdle and the destructor wait here
  std::deque<std::function<void()>> queue_;
  std::size_t workers_ = 0;
  std::size_t waiting_ = 0;  // workers waiting for work
  std::size_t running_ = 0;  // functions being run
  bool closing_ = false;
};

class Sequence {
 public:
  // `max_queued` bounds what waits in this lane (the function running is not
  // counted). The executor must outlive the sequence.
  Sequence(Executor& executor, std::size_t max_queued);
  ~Sequence();
  Sequence(const Sequence&) = delete;
  Sequence& operator=(const Sequence&) = delete;

  // Queues fn behind what this sequence already has; false (fn dropped) when
  // the lane is full or the executor refuses to take the lane's next turn.
  [[nodiscard]] bool Post(std::function<void()> fn);

  std::size_t Pending() const;

 private:
  struct State;
  static void Drain(const std::shared_ptr<State>& state);
  std::shared_ptr<State> state_;
};

}  // namespace lumora::core::tasks
