/*
 * Exercises the process-wide timer service against the real steady clock. Callbacks run on the
 * service's worker thread and report back through a Recorder or atomics, on which the test thread
 * waits before it checks results. The service and its counters outlive each test, so pending
 * counts are compared with a value read at the start of the test. Locals captured by reference
 * must stay alive until their timers have run or been cancelled.
 */
#include "core/timers/timers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/logging/logging.h"
#include "testing/log_capture/log_capture.h"

namespace lumora::core::timers {
namespace {

using namespace std::chrono_literals;

// Collects what timer callbacks report, for the test thread to wait on.
class Recorder {
 public:
  void Add(int v) {
    // Notified under the lock: the waiter may destroy the recorder right after.
    std::lock_guard<std::mutex> lock(mu_);
    values_.push_back(v);
    cv_.notify_all();
  }
  // Waits until `n` values have arrived (or 10 s have passed) and returns them.
  std::vector<int> WaitFor(std::size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    // The time limit turns a lost callback into a failed comparison instead of a hang. The result
    // may hold fewer than `n` values after a time-out, or more when several arrived together.
    cv_.wait_for(lock, 10s, [&] { return values_.size() >= n; });
    return values_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> values_;
};

using RecordingWriter = log_capture::CaptureWriter;

// The start is read before any timer is set, so a delay counted from a later clock reading cannot
// make the lower bound fail. Sorted by due time, 400, 800 and 1200 ms belong to indexes 1, 2 and
// 0.
TEST(TimersTest, RunInDueOrderAndNeverEarly) {
  Recorder rec;
  const Clock::time_point start = Clock::now();
  std::vector<Clock::duration> ran_after(3);
  // Far enough apart that every timer is queued before the first is due,
  // however slow the machine.
  const std::chrono::milliseconds delays[] = {1200ms, 400ms, 800ms};
  std::vector<TimerHandle> handles;
  handles.push_back(After(delays[0], [&] {
    // Written before rec.Add, whose mutex makes the value visible to the test thread once WaitFor
    // returns.
    ran_after[0] = Clock::now() - start;
    rec.Add(0);
  }));
  for (int i = 1; i < 3; ++i) {
    handles.push_back(At(start + delays[i], [&, i] {
      ran_after[i] = Clock::now() - start;
      rec.Add(i);
    }));
  }
  EXPECT_EQ(rec.WaitFor(3), (std::vector<int>{1, 2, 0}));
  for (int i = 0; i < 3; ++i) {
    EXPECT_GE(ran_after[i], delays[i]) << i;
    EXPECT_LT(ran_after[i], delays[i] + 30s) << i;
    EXPECT_FALSE(handles[i].Pending());
    // Holds even if the worker has not yet marked the last entry done: Cancel succeeds only from
    // the pending state, which the entry left before its callback began.
    EXPECT_FALSE(handles[i].Cancel()) << "a timer that ran cannot be cancelled";
  }
}

TEST(TimersTest, CancelStopsTheTimerAndReleasesItsCallbackAtOnce) {
  auto captured = std::make_shared<int>(7);
  std::atomic<bool> ran{false};
  const std::size_t pending_before = PendingCount();
  TimerHandle h = After(1h, [captured, &ran] { ran = true; });
  TimerHandle copy = h;
  EXPECT_TRUE(copy.Pending());
  EXPECT_EQ(PendingCount(), pending_before + 1);
  // One reference is the test's own and one sits in the stored callback. Copying the handle shares
  // the entry, not the callback, so it adds none.
  EXPECT_EQ(captured.use_count(), 2);

  EXPECT_TRUE(h.Cancel());
  EXPECT_EQ(captured.use_count(), 1) << "the callback is dropped by the cancel";
  EXPECT_FALSE(copy.Cancel()) << "only the first cancel stops it";
  EXPECT_FALSE(copy.Pending());
  EXPECT_EQ(PendingCount(), pending_before);

  EXPECT_FALSE(ran);
  EXPECT_FALSE(TimerHandle().Cancel());

  {
    ScopedTimer scoped(After(1h, [captured] {}));
    EXPECT_EQ(PendingCount(), pending_before + 1);
    // The move empties the source handle, so only `moved` cancels the timer at the end of the
    // scope.
    ScopedTimer moved = std::move(scoped);
    EXPECT_EQ(PendingCount(), pending_before + 1);
  }
  EXPECT_EQ(PendingCount(), pending_before) << "a scoped timer is cancelled when it goes";
  EXPECT_EQ(captured.use_count(), 1);
}

TEST(TimersTest, ZeroAndNegativeDelaysRunOnTheTimerThread) {
  Recorder rec;
  std::thread::id ran_on[2];
  TimerHandle a = After(0ns, [&] {
    ran_on[0] = std::this_thread::get_id();
    rec.Add(0);
  });
  // A negative delay gives a due time already past, which the worker treats as due at once. The
  // order of the two callbacks is not checked, since the first may run before the second is set.
  TimerHandle b = After(-5s, [&] {
    ran_on[1] = std::this_thread::get_id();
    rec.Add(1);
  });
  ASSERT_EQ(rec.WaitFor(2).size(), 2u);
  EXPECT_NE(ran_on[0], std::this_thread::get_id());
  EXPECT_EQ(ran_on[0], ran_on[1]) << "one thread serves every timer";
}

TEST(TimersTest, CallbacksMayCancelAndSetOtherTimers) {
  Recorder rec;
  const Clock::time_point base = Clock::now();
  // Due long after the other one, which cancels it first.
  TimerHandle victim = At(base + 5s, [&rec] { rec.Add(-1); });
  // Cancelling and setting timers from a callback works because the worker releases the queue's
  // lock before it calls out. `victim` is assigned before this timer is set, so the callback sees
  // a complete handle.
  TimerHandle first = At(base + 10ms, [&] {
    rec.Add(victim.Cancel() ? 1 : 0);
    // Left pending on purpose: the handle is dropped, the timer still runs.
    (void)After(10ms, [&rec] { rec.Add(2); });
  });
  // The 1 says the cancel came first and the 2 comes from the nested timer; a -1 would mean the
  // victim ran.
  EXPECT_EQ(rec.WaitFor(2), (std::vector<int>{1, 2}));
}

TEST(TimersTest, ManyCancelledTimersLeaveTheRestInOrder) {
  // Enough cancelled entries to make the service rebuild its queue.
  const std::size_t pending_before = PendingCount();
  std::vector<TimerHandle> far;
  for (int i = 0; i < 4000; ++i) far.push_back(After(1h + std::chrono::seconds(i), [] {}));
  for (std::size_t i = 0; i < far.size(); ++i) {
    // Cancels 3000 of the 4000 and keeps 1000. The queue is rebuilt only when a timer is added, so
    // the first of the near timers below triggers it: 3000 cancelled entries are at least half of
    // about 4000.
    if (i % 4 != 0) {
      EXPECT_TRUE(far[i].Cancel());
    }
  }
  Recorder rec;
  std::vector<TimerHandle> near;
  const Clock::time_point base = Clock::now();
  for (int i = 0; i < 5; ++i) {
    // Set in reverse due order, from 300 ms for 0 down to 100 ms for 4, so the rebuilt heap has to
    // sort them.
    near.push_back(At(base + std::chrono::milliseconds(300 - 50 * i), [&rec, i] { rec.Add(i); }));
  }
  EXPECT_EQ(rec.WaitFor(5), (std::vector<int>{4, 3, 2, 1, 0}));
  // The worker lowers the count before it runs a callback, so the five near timers are already
  // gone from it here.
  EXPECT_EQ(PendingCount(), pending_before + 1000);
  for (std::size_t i = 0; i < far.size(); i += 4) EXPECT_TRUE(far[i].Pending());
  for (std::size_t i = 0; i < far.size(); i += 4) EXPECT_TRUE(far[i].Cancel());
  EXPECT_EQ(PendingCount(), pending_before);
}

TEST(TimersTest, CancelRacingTheTimerHasExactlyOneWinner) {
  constexpr int kTimers = 2000;
  // Atomic because the worker writes the flags while the test thread polls them; `cancelled` below
  // is touched by the test thread alone.
  std::vector<std::atomic<bool>> ran(kTimers);
  std::vector<TimerHandle> handles;
  handles.reserve(kTimers);
  for (int i = 0; i < kTimers; ++i) {
    // Delays of 0 to 199 microseconds make many timers come due while the cancel loop is running.
    handles.push_back(After(std::chrono::microseconds(i % 200), [&ran, i] { ran[i] = true; }));
  }
  std::vector<bool> cancelled(kTimers);
  for (int i = 0; i < kTimers; ++i) cancelled[i] = handles[i].Cancel();
  // Whatever was not cancelled has run, or runs shortly.
  for (int i = 0; i < kTimers; ++i) {
    if (cancelled[i]) continue;
    for (int tries = 0; !ran[i] && tries < 1000; ++tries) std::this_thread::sleep_for(1ms);
  }
  for (int i = 0; i < kTimers; ++i) {
    // Equal values would mean a callback that ran despite a successful cancel, or one that was
    // neither run nor cancelled.
    EXPECT_NE(cancelled[i], ran[i].load()) << i;
  }
}

TEST(TimersTest, ThrowingCallbackIsLoggedAndTheServiceGoesOn) {
  auto out = std::make_shared<RecordingWriter>();
  std::shared_ptr<logging::Writer> saved = logging::Global().Output();
  logging::Global().SetOutput(out);

  Recorder rec;
  TimerHandle bad = After(1ms, [] { throw std::runtime_error("boom"); });
  TimerHandle good = After(20ms, [&rec] { rec.Add(1); });
  // The single worker takes the 1 ms timer before the 20 ms one, so the exception has been handled
  // by the time this value arrives.
  EXPECT_EQ(rec.WaitFor(1).size(), 1u);
  // Restored before the checks, because a failing ASSERT_EQ leaves the test at once.
  logging::Global().SetOutput(saved);

  std::vector<logging::Log> records = out->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, logging::Level::kError);
  EXPECT_EQ(records[0].message, "timer callback panicked");
  EXPECT_EQ(records[0].error.message(), "panic: boom");
}

TEST(TimersTest, SaturatingAddStaysInRange) {
  const Clock::time_point now = Clock::now();
  EXPECT_EQ(SaturatingAdd(now, std::chrono::nanoseconds::max()), Clock::time_point::max());
  // The true sum lies one second below the minimum. The guard compares min + 1 s with min + 2 s
  // and returns the minimum without computing the sum.
  EXPECT_EQ(SaturatingAdd(Clock::time_point::min() + 1s, -2s), Clock::time_point::min());
  EXPECT_EQ(SaturatingAdd(now, 5ms), now + 5ms);
  EXPECT_EQ(SaturatingAdd(now, -5ms), now - 5ms);
}

}  // namespace
}  // namespace lumora::core::timers
