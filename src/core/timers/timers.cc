#include "core/timers/timers.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/api_errors/recover.h"
#include "core/logging/logging.h"

namespace lumora::core::timers {

namespace internal {

// One timer. `state` decides who owns `fn`: only the side that moves it out of
// kPending (the worker to kRunning, Cancel to kCancelled) touches `fn`.
struct Entry {
  enum : int { kPending, kRunning, kDone, kCancelled };
  std::atomic<int> state{kPending};
  std::function<void()> fn;
};

}  // namespace internal

namespace {

using internal::Entry;

// Counters live outside the service so that handles may be cancelled even
// while the service is being torn down at exit.
constinit std::atomic<std::int64_t> g_pending{0};
// Cancelled entries still sitting in the heap; the heap is rebuilt without
// them when they make up most of it.
constinit std::atomic<std::int64_t> g_cancelled_in_heap{0};
constinit std::atomic<bool> g_shut_down{false};

constexpr std::size_t kCompactMinimum = 1024;

struct Item {
  Clock::time_point when;
  std::uint64_t seq;
  std::shared_ptr<Entry> entry;
};

// Orders the heap so that the earliest (then the first set) item is on top.
struct Later {
  bool operator()(const Item& a, const Item& b) const {
    if (a.when != b.when) return a.when > b.when;
    return a.seq > b.seq;
  }
};

void RunGuarded(std::function<void()>& fn) {
  try {
    fn();
  } catch (...) {
    try {
      errors::Error err = api_errors::Recover(std::current_exception());
      logging::WithError(err).Errorw("timer callback panicked");
    } catch (...) {
    }
  }
}

class Service {
 public:
  Service() {
    Prepare();
    worker_ = std::thread([this] { Run(); });
  }

  ~Service() {
    g_shut_down.store(true);
    std::vector<Item> left;
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
      left.swap(heap_);
    }
    cv_.notify_all();
    if (worker_.get_id() == std::this_thread::get_id()) {
      // The process is exiting from inside a callback (a fatal record); the
      // thread cannot join itself, and it never returns to the loop.
      worker_.detach();
    } else {
      worker_.join();
    }
    // `left` drops the callbacks that never ran.
  }

  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // False when the service has stopped and the timer was not taken.
  bool Add(Clock::time_point when, std::shared_ptr<Entry> entry) {
    std::vector<Item> dropped;
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stop_) return false;
      MaybeCompact(dropped);
      heap_.push_back(Item{when, next_seq_++, std::move(entry)});
      std::push_heap(heap_.begin(), heap_.end(), Later{});
      wake = heap_.front().seq == next_seq_ - 1;
    }
    if (wake) cv_.notify_one();
    return true;
  }

 private:
  // Callbacks may log from the timer thread, so the logging globals must be
  // set up before this service and torn down after it.
  static void Prepare() { (void)logging::Global(); }

  // Lock held. Moves cancelled items out (they are destroyed by the caller,
  // outside the lock).
  void MaybeCompact(std::vector<Item>& dropped) {
    const std::int64_t cancelled = g_cancelled_in_heap.load(std::memory_order_relaxed);
    if (heap_.size() < kCompactMinimum || cancelled < static_cast<std::int64_t>(heap_.size() / 2)) {
      return;
    }
    auto keep_end = std::partition(heap_.begin(), heap_.end(), [](const Item& it) {
      return it.entry->state.load(std::memory_order_acquire) != Entry::kCancelled;
    });
    dropped.assign(std::make_move_iterator(keep_end), std::make_move_iterator(heap_.end()));
    heap_.erase(keep_end, heap_.end());
    std::make_heap(heap_.begin(), heap_.end(), Later{});
    g_cancelled_in_heap.fetch_sub(static_cast<std::int64_t>(dropped.size()),
                                  std::memory_order_relaxed);
  }

  void Run() {
    pthread_setname_np(pthread_self(), "lumora-timers");
    std::unique_lock<std::mutex> lock(mu_);
    while (!stop_) {
      if (heap_.empty()) {
        cv_.wait(lock);
        continue;
      }
      const Clock::time_point when = heap_.front().when;
      if (Clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      std::pop_heap(heap_.begin(), heap_.end(), Later{});
      std::shared_ptr<Entry> entry = std::move(heap_.back().entry);
      heap_.pop_back();
      lock.unlock();

      int expected = Entry::kPending;
      if (entry->state.compare_exchange_strong(expected, Entry::kRunning,
                                               std::memory_order_acq_rel)) {
        g_pending.fetch_sub(1, std::memory_order_relaxed);
        std::function<void()> fn = std::move(entry->fn);
        RunGuarded(fn);
        fn = nullptr;
        entry->state.store(Entry::kDone, std::memory_order_release);
      } else {
        g_cancelled_in_heap.fetch_sub(1, std::memory_order_relaxed);
      }
      entry.reset();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Item> heap_;      // guarded by mu_
  std::uint64_t next_seq_ = 0;  // guarded by mu_
  bool stop_ = false;           // guarded by mu_
  std::thread worker_;
};

Service& Instance() {
  static Service service;
  return service;
}

}  // namespace

bool TimerHandle::Cancel() const {
  if (!entry_) return false;
  int expected = Entry::kPending;
  if (!entry_->state.compare_exchange_strong(expected, Entry::kCancelled,
                                             std::memory_order_acq_rel)) {
    return false;
  }
  g_pending.fetch_sub(1, std::memory_order_relaxed);
  g_cancelled_in_heap.fetch_add(1, std::memory_order_relaxed);
  std::function<void()> fn = std::move(entry_->fn);
  return true;
}

bool TimerHandle::Pending() const {
  return entry_ && entry_->state.load(std::memory_order_acquire) == Entry::kPending;
}

TimerHandle At(Clock::time_point when, std::function<void()> fn) {
  if (!fn || g_shut_down.load()) return TimerHandle();
  auto entry = std::make_shared<Entry>();
  entry->fn = std::move(fn);
  g_pending.fetch_add(1, std::memory_order_relaxed);
  if (!Instance().Add(when, entry)) {
    g_pending.fetch_sub(1, std::memory_order_relaxed);
    return TimerHandle();
  }
  return TimerHandle(std::move(entry));
}

TimerHandle After(std::chrono::nanoseconds delay, std::function<void()> fn) {
  return At(SaturatingAdd(Clock::now(), delay), std::move(fn));
}

std::size_t PendingCount() {
  const std::int64_t n = g_pending.load(std::memory_order_relaxed);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

Clock::time_point SaturatingAdd(Clock::time_point t, std::chrono::nanoseconds d) {
  using D = Clock::duration;
  const D dd = std::chrono::duration_cast<D>(d);
  if (dd > D::zero() && t > Clock::time_point::max() - dd) return Clock::time_point::max();
  if (dd < D::zero() && t < Clock::time_point::min() - dd) return Clock::time_point::min();
  return t + dd;
}

}  // namespace lumora::core::timers
