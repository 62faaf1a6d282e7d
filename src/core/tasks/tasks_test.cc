/*
 * Exercises background threads and the periodic runner through their visible effects: counters,
 * gates and captured log records. The fixture swaps the global log output for a recording writer
 * before each test; afterwards it waits for the started tasks and only then puts the saved output
 * back. Tests hold a task at a known point with a gate, or meet on a condition variable, and wait
 * with time limits there. Failures are judged by the records' message, level, task name and
 * attached error.
 */
#include "core/tasks/tasks.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/api_errors/recover.h"
#include "core/context/context.h"
#include "core/logging/logging.h"
#include "core/tasks/ticker.h"
#include "testing/log_capture/log_capture.h"

namespace lumora::core::tasks {
namespace {

using namespace std::chrono_literals;
using context::Clock;

using RecordingWriter = log_capture::CaptureWriter;

// The records of one message that `out` received.
std::vector<logging::Log> WithMessage(const RecordingWriter& out, const std::string& message) {
  std::vector<logging::Log> found;
  for (logging::Log& r : out.Records()) {
    if (r.message == message) found.push_back(std::move(r));
  }
  return found;
}

// Puts a recording writer in place of the global output for one test.
class TasksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = logging::Global().Output();
    logging::Global().SetOutput(out_);
  }
  void TearDown() override {
    // Waiting comes before the restore so that a late task still logs to the recorder. It also
    // lets the next test count live tasks from zero.
    EXPECT_TRUE(WaitForIdle(10s));
    logging::Global().SetOutput(saved_);
  }

  std::string TaskField(const logging::Log& r) {
    // A missing field and a field of another type give different markers, so a failed comparison
    // shows which of the two happened.
    auto it = r.fields.find("task");
    if (it == r.fields.end()) return "<none>";
    const std::string* s = std::get_if<std::string>(&it->second);
    return s ? *s : "<not text>";
  }

  // GoogleTest builds a new fixture for each test, so no records carry over from one test to the
  // next.
  std::shared_ptr<RecordingWriter> out_ = std::make_shared<RecordingWriter>();
  std::shared_ptr<logging::Writer> saved_;
};

// A gate that the test opens; tasks wait on it with a bound.
class Gate {
 public:
  void Open() {
    // Notified under the lock: the waiter may destroy the gate right after.
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool WaitOpen(std::chrono::nanoseconds d = 10s) {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate makes an `Open` that came before the wait count, and ignores spurious
    // wake-ups. The result is false when `d` passes with the gate still shut.
    return cv_.wait_for(lock, d, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST_F(TasksTest, GoReturnsAtOnceAndRunsOnANamedThread) {
  Gate gate, finished;
  std::string thread_name;
  Go("a-rather-long-task-name", [&] {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    // Written before `finished.Open()`, whose mutex makes the value visible to the test thread
    // once `WaitOpen` returns.
    thread_name = buf;
    gate.WaitOpen();
    finished.Open();
  });
  EXPECT_EQ(LiveTasks(), 1u) << "Go returned while the task is still waiting";
  EXPECT_FALSE(WaitForIdle(20ms));
  gate.Open();
  ASSERT_TRUE(finished.WaitOpen());
  EXPECT_TRUE(WaitForIdle(10s));
  // The first 15 characters of the 23-character name given to `Go`.
  EXPECT_EQ(thread_name, "a-rather-long-t");
}

TEST_F(TasksTest, StartedTotalCountsEveryThread) {
  const std::size_t before = StartedTotal();
  Go("counted", [] {});
  GoAndWait({[] {}, [] {}});
  ASSERT_TRUE(WaitForIdle(10s));
  // One thread from `Go` and two from `GoAndWait` make three.
  EXPECT_GE(StartedTotal() - before, 3u);
}

TEST_F(TasksTest, AFailingTaskIsLoggedAndOnlyItEnds) {
  Go("thrower", [] { throw std::runtime_error("disk on fire"); });
  Go("panicker", [] { api_errors::Panic("bad state"); });
  // An int is no std::exception and carries no text, so further down only the "panic: " prefix is
  // checked for this task.
  Go("odd-thrower", [] { throw 42; });
  std::atomic<bool> survivor_ran{false};
  Go("survivor", [&] { survivor_ran = true; });
  ASSERT_TRUE(WaitForIdle(10s));
  EXPECT_TRUE(survivor_ran);

  std::vector<logging::Log> records = WithMessage(*out_, "background task panicked");
  ASSERT_EQ(records.size(), 3u);
  // Keyed by task name because the three threads may log in any order.
  std::map<std::string, std::string> by_task;
  for (const logging::Log& r : records) {
    EXPECT_EQ(r.level, logging::Level::kError);
    EXPECT_EQ(r.name, "") << "a fresh unnamed logger";
    // Stops the test here when no error is attached, since the next lines read from it.
    ASSERT_TRUE(r.error);
    EXPECT_NE(errors::FindStack(r.error), nullptr) << "the error carries a stack";
    by_task[TaskField(r)] = r.error.message();
  }
  EXPECT_EQ(by_task["thrower"], "panic: disk on fire");
  EXPECT_EQ(by_task["panicker"], "panic: bad state");
  EXPECT_EQ(by_task["odd-thrower"].rfind("panic: ", 0), 0u) << by_task["odd-thrower"];
}

TEST_F(TasksTest, GoAndWaitRunsSideBySideAndWaitsForAll) {
  constexpr int kFns = 4;
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  std::atomic<int> done{0};
  std::vector<std::function<void()>> fns;
  for (int i = 0; i < kFns; ++i) {
    fns.push_back([&, i] {
      // Every function waits for all the others to have started: only
      // functions that run side by side get past this.
      std::unique_lock<std::mutex> lock(mu);
      ++arrived;
      cv.notify_all();
      // Run one after another, the first function would see `arrived` at 1, time out after 10 s
      // and fail here.
      EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return arrived == kFns; }));
      // Released before the sleep, as the other functions need the mutex to leave their own wait.
      lock.unlock();
      // The finishing times are spread over 0, 10, 20 and 30 ms, so a `GoAndWait` that returned
      // early would leave `done` below 4.
      std::this_thread::sleep_for(std::chrono::milliseconds(10 * i));
      ++done;
    });
  }
  fns.push_back([] { throw std::runtime_error("one of them fails"); });
  GoAndWait(std::move(fns));
  EXPECT_EQ(done.load(), kFns);
  EXPECT_EQ(WithMessage(*out_, "background task panicked").size(), 1u);
  // An empty list has nothing to wait for and must simply return.
  GoAndWait({});
}

TEST_F(TasksTest, EveryTicksUntilItsContextEnds) {
  auto [ctx, cancel] = context::WithCancel(context::Context::Background());
  std::atomic<int> ticks{0};
  Gate returned;
  const Clock::time_point start = Clock::now();
  // The init capture gives the task a context object of its own, while the counter and gate are
  // shared by reference.
  Go("ticker", [&, ctx = ctx] {
    Every(ctx, 20ms, [&] { ++ticks; });
    returned.Open();
  });
  while (ticks < 3 && Clock::now() - start < 10s) std::this_thread::sleep_for(5ms);
  // Due times count from the start of `Every`, which is later than `start`: the third call comes
  // no sooner than 20 + 20 + 20 ms.
  EXPECT_GE(Clock::now() - start, 60ms) << "one period before each call";
  cancel();
  ASSERT_TRUE(returned.WaitOpen());
  // Read only after `Every` has returned, so no call can still be in progress; the 60 ms pause
  // would fit three more.
  const int at_end = ticks;
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(ticks.load(), at_end);
}

TEST_F(TasksTest, EveryWithALongPeriodReturnsWhenTheContextEnds) {
  auto [ctx, cancel] = context::WithTimeout(context::Context::Background(), 50ms);
  int ticks = 0;
  const Clock::time_point start = Clock::now();
  // The first call is due in an hour, so only the context's 50 ms limit can end this wait. `Every`
  // runs on the test's own thread, which is why a plain int will do.
  Every(ctx, 1h, [&] { ++ticks; });
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(ticks, 0);
  Every(ctx, 1ms, [&] { ++ticks; });
  EXPECT_EQ(ticks, 0) << "an ended context: no call at all";
}

TEST_F(TasksTest, EveryRefusesANonPositivePeriod) {
  int ticks = 0;
  Every(context::Context::Background(), 0ns, [&] { ++ticks; });
  Every(context::Context::Background(), -1s, [&] { ++ticks; });
  EXPECT_EQ(ticks, 0);
  // One record for the zero period and one for the negative period.
  EXPECT_EQ(WithMessage(*out_, "ticker period must be positive").size(), 2u);
}

}  // namespace
}  // namespace lumora::core::tasks
