#include "core/logging/background.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/logging/logging.h"
#include "core/logging/text.h"
#include "core/stacktrace/resolver.h"

namespace lumora::core::logging {
namespace {

using namespace std::chrono_literals;

// How long an idle logging thread waits for work before it ends.
constexpr auto kStackThreadIdleEnd = 30s;

struct WaitingEntry {
  std::shared_ptr<const Log> record;
  std::shared_ptr<Writer> out;
  std::uint64_t seq = 0;  // hand-off order over all threads
};

// One thread's records that wait, oldest first.
struct ThreadQueue {
  std::thread::id thread;
  // The front record stays here while a logging thread resolves its stack,
  // so that the end of the output can take it instead (WriteWaitingUnresolved).
  std::deque<std::shared_ptr<WaitingEntry>> entries;  // guarded by HandOffState::mu
  bool scheduled = false;  // in HandOffState::ready or being served; guarded by HandOffState::mu
  // Held while a record is taken off the front and written, by a logging
  // thread (after the resolution, never during it) or by the end of the
  // output: whoever writes, the records go out one at a time, in order, once.
  std::mutex write_mu;
  // Handed off and not yet written: read without the lock by the thread
  // itself, lowered only once a record is written.
  std::atomic<std::size_t> waiting{0};
};

struct HandOffState {
  std::mutex mu;
  std::condition_variable work_cv;                 // a queue became ready
  std::condition_variable written_cv;              // a record was written
  std::deque<std::shared_ptr<ThreadQueue>> ready;  // guarded by mu
  // Every scheduled queue (ready or being served); guarded by mu.
  std::vector<std::shared_ptr<ThreadQueue>> scheduled;
  std::size_t threads = 0;     // guarded by mu
  std::size_t idle = 0;        // guarded by mu
  std::size_t waiting = 0;     // handed off, not yet written; guarded by mu
  std::uint64_t next_seq = 0;  // guarded by mu
};

std::atomic<bool> g_on{false};
// Never destroyed: logging threads may still run at exit. Replaced (the old
// one left) in a child after fork, which has none of the parent's threads.
// (Made on first use: a record may be logged during static initialisation.)
std::atomic<HandOffState*>& StateSlot() {
  static std::atomic<HandOffState*> slot{new HandOffState};
  return slot;
}

thread_local std::shared_ptr<ThreadQueue> t_queue;
thread_local bool t_stack_thread = false;

void ResetStacksAfterFork() {
  StateSlot().store(new HandOffState, std::memory_order_release);
  t_queue.reset();
}

HandOffState& TheHandOffState() { return *StateSlot().load(std::memory_order_acquire); }

// Takes `e` off the front of `q` when it is still there (nobody else took
// it). The caller holds q.write_mu.
bool TakeFront(HandOffState& s, ThreadQueue& q, const WaitingEntry* e) {
  std::lock_guard lock(s.mu);
  if (q.entries.empty() || q.entries.front().get() != e) return false;
  q.entries.pop_front();
  return true;
}

// Counts one taken record of `q` as written.
void CountWritten(HandOffState& s, ThreadQueue& q) {
  q.waiting.fetch_sub(1, std::memory_order_release);
  std::lock_guard lock(s.mu);
  --s.waiting;
  s.written_cv.notify_all();
}

// Writes the records of the ready queues, one queue at a time. A logging
// thread waits for more and ends after kStackThreadIdleEnd without any; `once` (a
// caller that could not start a thread) returns when nothing is ready.
void ServeQueues(HandOffState& s, bool once) {
  std::unique_lock lock(s.mu);
  for (;;) {
    if (s.ready.empty()) {
      if (once) return;
      ++s.idle;
      const bool work =
          s.work_cv.wait_for(lock, kStackThreadIdleEnd, [&] { return !s.ready.empty(); });
      --s.idle;
      if (!work) {
        --s.threads;
        return;
      }
    }
    std::shared_ptr<ThreadQueue> q = std::move(s.ready.front());
    s.ready.pop_front();
    while (!q->entries.empty()) {
      std::shared_ptr<WaitingEntry> e = q->entries.front();
      lock.unlock();
      bool taken = false;
      {
        // Resolved here, so that the writers find the frames cached (the
        // tee) or made (a plain writer); a test seam sees the thread the
        // record came from.
        const stacktrace::ScopedResolvingFor for_thread(q->thread);
        try {
          const ScopedResolvedStack resolved(*e->record);
          std::lock_guard write(q->write_mu);
          // The end of the output may have written it meanwhile.
          taken = TakeFront(s, *q, e.get());
          // The names were just cached: the writers read no debug
          // information while write_mu is held.
          const stacktrace::ScopedAddressesOnly cached_only;
          if (taken) e->out->Write(*e->record);
        } catch (...) {  // out of memory while writing: the record is lost, not the others
          if (!taken) {
            std::lock_guard write(q->write_mu);
            taken = TakeFront(s, *q, e.get());
          }
        }
      }
      if (taken) CountWritten(s, *q);
      e.reset();
      lock.lock();
    }
    q->scheduled = false;
    std::erase(s.scheduled, q);
  }
}

void StartStackThread(HandOffState& s) {
  try {
    std::thread([&s] {
      t_stack_thread = true;
      ::pthread_setname_np(::pthread_self(), "log-stacks");
      ServeQueues(s, false);
    }).detach();
    return;
  } catch (...) {
  }
  bool none;
  {
    std::lock_guard lock(s.mu);
    none = --s.threads == 0;
  }
  // No logging thread to write them: the caller does.
  if (none) ServeQueues(s, true);
}

}  // namespace

void SetBackgroundStacks(bool on) {
  // At exit, what waits is written first (the writers made before this call
  // are still there; those made later may be gone, as with any thread that
  // logs during exit).
  static const bool registered = ::pthread_atfork(nullptr, nullptr, &ResetStacksAfterFork) == 0 &&
                                 std::atexit([] { (void)WaitWritten(kWaitAtEnd); }) == 0;
  (void)registered;
  g_on.store(on, std::memory_order_relaxed);
}

bool WaitWritten(std::chrono::nanoseconds limit) {
  HandOffState& s = TheHandOffState();
  std::unique_lock lock(s.mu);
  return s.written_cv.wait_for(lock, limit, [&] { return s.waiting == 0; });
}

std::size_t WriteWaitingUnresolved() {
  HandOffState& s = TheHandOffState();
  std::vector<std::pair<std::shared_ptr<ThreadQueue>, std::shared_ptr<WaitingEntry>>> waiting;
  {
    std::lock_guard lock(s.mu);
    for (const auto& q : s.scheduled) {
      for (const auto& e : q->entries) waiting.emplace_back(q, e);
    }
  }
  // In the order they were handed off (each thread's are in order already).
  std::sort(waiting.begin(), waiting.end(),
            [](const auto& a, const auto& b) { return a.second->seq < b.second->seq; });
  const stacktrace::ScopedAddressesOnly addresses;
  std::size_t written = 0;
  for (const auto& [q, e] : waiting) {
    bool taken = false;
    {
      // Waits at most for a Write under way, never for a resolution.
      std::lock_guard write(q->write_mu);
      taken = TakeFront(s, *q, e.get());
      if (taken) {
        try {
          e->out->Write(*e->record);
        } catch (...) {  // out of memory while writing: the record is lost, not the others
        }
      }
    }
    if (taken) {
      CountWritten(s, *q);
      ++written;
    }
  }
  return written;
}

std::size_t WaitingRecords() {
  HandOffState& s = TheHandOffState();
  std::lock_guard lock(s.mu);
  return s.waiting;
}

namespace internal {

bool HandOffNeeded(const Log& record) {
  if (!g_on.load(std::memory_order_relaxed) || t_stack_thread) return false;
  // Acquire: once the count reads 0, the thread's earlier records are
  // written, so this one follows them.
  if (t_queue && t_queue->waiting.load(std::memory_order_acquire) > 0) return true;
  return !record.stack_trace.empty() && !stacktrace::AllCached(record.stack_trace);
}

void HandOff(std::shared_ptr<const Log> record, std::shared_ptr<Writer> out) {
  HandOffState& s = TheHandOffState();
  if (!t_queue) {
    t_queue = std::make_shared<ThreadQueue>();
    t_queue->thread = std::this_thread::get_id();
  }
  bool start = false;
  {
    std::unique_lock lock(s.mu);
    s.written_cv.wait(lock, [&] { return s.waiting < kMaxWaiting; });
    t_queue->entries.push_back(std::make_shared<WaitingEntry>(
        WaitingEntry{std::move(record), std::move(out), s.next_seq++}));
    t_queue->waiting.fetch_add(1, std::memory_order_relaxed);
    ++s.waiting;
    if (!t_queue->scheduled) {
      t_queue->scheduled = true;
      s.ready.push_back(t_queue);
      s.scheduled.push_back(t_queue);
    }
    // More ready queues than idle threads: one more thread, up to the bound.
    if (s.ready.size() > s.idle && s.threads < kStackThreads) {
      ++s.threads;
      start = true;
    }
    s.work_cv.notify_one();
  }
  if (start) StartStackThread(s);
}

}  // namespace internal
}  // namespace lumora::core::logging
