/*
 * Runs functions on threads of their own: Go detaches its thread and counts it as live, GoAndWait
 * joins its threads before it returns. Both catch and log an exception that escapes a function. Go
 * raises the live count before the thread exists and the thread lowers it last, which is what
 * WaitForIdle sleeps on; GoAndWait's threads enter only the started total.
 */
#include "core/tasks/tasks.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "core/api_errors/recover.h"
#include "core/errors/error.h"
#include "core/logging/logging.h"
#include "core/tasks/tasks_testing.h"
#include "core/timers/timers.h"

namespace lumora::core::tasks {

namespace {

// Never destroyed: detached tasks may still end while the process exits.
struct LiveCount {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t live = 0;  // guarded by mu

  void Add() {
    std::lock_guard<std::mutex> lock(mu);
    ++live;
  }
  void Done() {
    bool idle;
    {
      std::lock_guard<std::mutex> lock(mu);
      idle = --live == 0;
    }
    if (idle) cv.notify_all();
  }
};

std::atomic<std::size_t> started_total{0};

LiveCount& Live() {
  static LiveCount* const live = new LiveCount();
  return *live;
}

void SetThreadName(std::string_view name) {
  // Linux allows 15 characters and a terminator, and refuses a longer name outright:
  // "background-refresh" is set as "background-refr".
  constexpr std::size_t kMaxName = 15;
  std::string text(name.substr(0, kMaxName));
  if (text.empty()) text = "task";
  pthread_setname_np(pthread_self(), text.c_str());
}

// Runs fn and logs an escaping exception; then drops fn (and what it holds).
void RunGuarded(std::string_view name, std::function<void()>& fn) {
  try {
    fn();
  } catch (...) {
    // Logging may throw too, and an exception that leaves a thread's function ends the process.
    try {
      errors::Error err = api_errors::Recover(std::current_exception());
      logging::WithError(err).Errorw("background task panicked", "task", name);
    } catch (...) {
    }
  }
  // Dropped here, before Go's thread lowers the live count, so a count of zero also means the
  // captures are gone.
  fn = nullptr;
}

void LogStartFailure(std::string_view name, const std::system_error& e) {
  try {
    logging::WithError(errors::FromErrorCode(e.code()))
        .Errorw("failed to start background task", "task", name);
  } catch (...) {
  }
}

}  // namespace

namespace {
std::atomic<bool> g_refuse_for_testing{false};
}  // namespace

bool Go(std::string_view name, std::function<void()> fn) {
  if (!fn) return false;
  LiveCount& live = Live();
  // Counted first: a quick task could otherwise lower the count below zero, and WaitForIdle could
  // miss a task just started.
  live.Add();
  try {
    if (g_refuse_for_testing.load(std::memory_order_relaxed)) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    std::thread worker([name = std::string(name), fn = std::move(fn), &live]() mutable {
      SetThreadName(name);
      RunGuarded(name, fn);
      live.Done();
    });
    started_total.fetch_add(1, std::memory_order_relaxed);
    worker.detach();
    return true;
  } catch (const std::system_error& e) {
    live.Done();
    LogStartFailure(name, e);
    return false;
  }
}

void GoAndWait(std::vector<std::function<void()>> fns, std::string_view name) {
  std::vector<std::thread> workers;
  // Reserved so that growth cannot throw while started threads are unjoined; destroying a joinable
  // std::thread terminates the process.
  workers.reserve(fns.size());
  const std::string thread_name(name);
  for (std::function<void()>& fn : fns) {
    if (!fn) continue;
    try {
      workers.emplace_back([&thread_name, &fn] {
        SetThreadName(thread_name);
        RunGuarded(thread_name, fn);
      });
      started_total.fetch_add(1, std::memory_order_relaxed);
    } catch (const std::system_error& e) {
      LogStartFailure(thread_name, e);
      // Runs on the caller's thread instead, so the work is still done; later functions are
      // started only once it returns.
      RunGuarded(thread_name, fn);
    }
  }
  for (std::thread& w : workers) w.join();
}

std::size_t LiveTasks() {
  LiveCount& live = Live();
  std::lock_guard<std::mutex> lock(live.mu);
  return live.live;
}

std::size_t StartedTotal() { return started_total.load(std::memory_order_relaxed); }

bool WaitForIdle(std::chrono::nanoseconds timeout) {
  LiveCount& live = Live();
  std::unique_lock<std::mutex> lock(live.mu);
  return live.cv.wait_until(lock, timers::SaturatingAdd(timers::Clock::now(), timeout),
                            [&live] { return live.live == 0; });
}

namespace internal {
void RefuseNewTasksForTesting(bool refuse) { g_refuse_for_testing.store(refuse); }
}  // namespace internal

}  // namespace lumora::core::tasks
