/*
 * Runs submitted functions on sets of threads that grow on demand and shrink when idle. A
 * submission passes through Workers to Impl, which queues it and decides under one mutex whether
 * another thread is needed; each thread then takes functions from the front of the queue until it
 * finds none for the idle time or the set stops. The threads share ownership of Impl with the
 * Workers object. RunAllOnCpu builds a blocking batch on top, using a latch that counts wrappers
 * destroyed rather than functions returned.
 */
#include "composer/dyconc/workers.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

#include "core/api_errors/recover.h"
#include "core/logging/logging.h"
#include "core/tasks/tasks.h"

namespace lumora::composer::dyconc {

namespace {

// The set whose Loop runs on this thread, null elsewhere; OnCpuWorker compares it by address.
thread_local const Workers::Impl* current_set = nullptr;

void RunGuarded(const std::string& name, std::function<void()>& fn) {
  try {
    fn();
  } catch (...) {
    // Recovering or logging the error may itself throw; the inner try keeps that from ending the
    // worker thread.
    try {
      errors::Error err = core::api_errors::Recover(std::current_exception());
      logging::WithError(err).Errorw("background task panicked", "task", name);
    } catch (...) {
    }
  }
  // Destroys the captures here, while Loop does not hold mu, so a capture's destructor may take
  // locks or submit more work.
  fn = nullptr;
}

}  // namespace

struct Workers::Impl : std::enable_shared_from_this<Workers::Impl> {
  Impl(std::string n, int m, std::chrono::nanoseconds i)
      : name(std::move(n)), max(m), idle_time(i) {}

  const std::string name;
  const int max;
  const std::chrono::nanoseconds idle_time;

  mutable std::mutex mu;
  std::condition_variable cv;               // work arrived, or the set stops
  std::condition_variable ended_cv;         // a thread ended
  std::deque<std::function<void()>> queue;  // guarded by mu
  int threads = 0;                          // guarded by mu: started and not ended
  int idle = 0;                             // guarded by mu: waiting for work
  bool stopping = false;                    // guarded by mu

  void Submit(std::function<void()> fn) {
    bool start = false;
    {
      std::lock_guard lock(mu);
      queue.push_back(std::move(fn));
      // An idle thread stays counted until it wakes, so the queue length is compared with it. With
      // one idle thread, a first function leaves 1 > 1 false and starts nothing; a second one
      // arriving before the wake-up gives 2 > 1 and starts a thread. Counting the thread here,
      // before it exists, keeps simultaneous submitters within max.
      if (queue.size() > static_cast<std::size_t>(idle) && (max <= 0 || threads < max)) {
        ++threads;
        start = true;
      }
    }
    cv.notify_one();
    // Must come after mu is released: a refused start can lead to StartFailed, which locks mu.
    if (start) StartThread();
  }

  // Notices a thread that the system refused: its function is dropped unrun.
  struct StartGuard {
    std::shared_ptr<Impl> impl;
    bool ran = false;
    ~StartGuard() {
      if (!ran) impl->StartFailed();
    }
  };

  void StartThread() {
    // Shared, so copies of the task's function refer to one guard, whose destructor runs when the
    // last copy goes.
    auto guard = std::make_shared<StartGuard>();
    guard->impl = shared_from_this();
    core::tasks::Go(name, [guard] {
      guard->ran = true;
      guard->impl->Loop();
    });
  }

  void StartFailed() {
    std::deque<std::function<void()>> orphans;
    {
      std::lock_guard lock(mu);
      --threads;
      // While other threads remain they will drain the queue, so it is taken over only at zero.
      if (threads == 0) orphans.swap(queue);
      ended_cv.notify_all();
    }
    // No thread is left to take them: run them here rather than lose them.
    for (std::function<void()>& fn : orphans) RunGuarded(name, fn);
  }

  void Loop() {
    current_set = this;
    std::unique_lock lock(mu);
    for (;;) {
      while (queue.empty()) {
        // Tested only when the queue is empty, so functions already queued still run after
        // stopping is set.
        if (stopping) return Exit();
        ++idle;
        const std::cv_status st = cv.wait_for(lock, idle_time);
        --idle;
        // A timeout that coincides with new work takes the work; a wake-up that finds the queue
        // empty waits a full idle time again.
        if (queue.empty() && st == std::cv_status::timeout) return Exit();
      }
      std::function<void()> fn = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      RunGuarded(name, fn);
      lock.lock();
    }
  }

  // Under mu.
  void Exit() {
    --threads;
    current_set = nullptr;
    ended_cv.notify_all();
  }
};

Workers::Workers(std::string name, int max_threads, std::chrono::nanoseconds idle)
    : impl_(std::make_shared<Impl>(std::move(name), max_threads, idle)) {}

Workers::~Workers() {
  std::unique_lock lock(impl_->mu);
  impl_->stopping = true;
  // Wakes idle threads at once instead of after their idle time. Destroying a set from one of its
  // own threads would wait for itself forever.
  impl_->cv.notify_all();
  impl_->ended_cv.wait(lock, [this] { return impl_->threads == 0; });
}

void Workers::Submit(std::function<void()> fn) {
  if (fn) impl_->Submit(std::move(fn));
}

int Workers::MaxThreads() const { return impl_->max; }

int Workers::Threads() const {
  std::lock_guard lock(impl_->mu);
  return impl_->threads;
}

int UsableCores() {
  static const int cores = [] {
    int n = 0;
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) n = CPU_COUNT(&set);
#endif
    // hardware_concurrency may return 0 when the count is unknown; the lower bound covers that
    // too.
    if (n <= 0) n = static_cast<int>(std::thread::hardware_concurrency());
    return std::max(n, 2);
  }();
  return cores;
}

// Both never destroyed: their threads may still be ending while the process exits.
Workers& TaskThreads() {
  static Workers* const set = new Workers("dyconc-task", 0);
  return *set;
}

Workers& CpuWorkers() {
  static Workers* const set = new Workers("dyconc-cpu", UsableCores());
  return *set;
}

// The null test comes first, so asking from a thread of no set does not create the CPU set.
bool OnCpuWorker() { return current_set != nullptr && current_set == CpuWorkers().impl(); }

void RunAllOnCpu(std::vector<std::function<void()>> fns) {
  if (OnCpuWorker()) {
    for (std::function<void()>& fn : fns) {
      if (fn) fn();
    }
    return;
  }
  struct Latch {
    std::mutex mu;
    std::condition_variable cv;
    int left = 0;
  };
  // Shared, because the last Down may still be unlocking the mutex when the waiter has already
  // returned.
  auto latch = std::make_shared<Latch>();
  // Counts one function down when its copy goes: after it ran, or unrun.
  struct Down {
    std::shared_ptr<Latch> latch;
    ~Down() {
      std::lock_guard lock(latch->mu);
      if (--latch->left == 0) latch->cv.notify_all();
    }
  };
  for (std::function<void()>& fn : fns) {
    if (!fn) continue;
    {
      std::lock_guard lock(latch->mu);
      // Counted before Submit, or a fast function could count down first. Reaching 0 between two
      // submissions does no harm, since waiting starts after the loop.
      ++latch->left;
    }
    auto down = std::make_shared<Down>();
    down->latch = latch;
    CpuWorkers().Submit([down = std::move(down), fn = std::move(fn)]() mutable {
      fn();
      // Releases the function's captures before down counts, so after a normal return they are
      // gone by the time the caller wakes.
      fn = nullptr;
    });
  }
  std::unique_lock lock(latch->mu);
  latch->cv.wait(lock, [&] { return latch->left == 0; });
}

}  // namespace lumora::composer::dyconc
