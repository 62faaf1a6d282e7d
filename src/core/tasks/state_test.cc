#include "core/tasks/state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/timers/timers.h"

namespace lumora::core::tasks {
namespace {

using namespace std::chrono_literals;

TEST(StateTest, StartsOpenAndCloseFiresOnce) {
  State s;
  Signal first = s.Done();
  EXPECT_FALSE(first.Fired());
  EXPECT_FALSE(first.WaitFor(10ms));
  s.Close();
  EXPECT_TRUE(first.Fired());
  s.Close();
  EXPECT_TRUE(s.Done() == first) << "a closed state stays as it is";
  EXPECT_TRUE(first.WaitFor(0ns));
}

TEST(StateTest, OpenOnAnOpenStateKeepsItsSignal) {
  State s;
  Signal before = s.Done();
  s.Open();
  EXPECT_TRUE(s.Done() == before);
  EXPECT_FALSE(before.Fired());
}

TEST(StateTest, CloseOpenCloseFiresTwoDifferentSignals) {
  State s;
  Signal a = s.Done();
  s.Close();
  s.Open();
  Signal b = s.Done();
  EXPECT_FALSE(a == b);
  EXPECT_TRUE(a.Fired());
  EXPECT_FALSE(b.Fired()) << "re-armed with a fresh signal";
  s.Close();
  EXPECT_TRUE(b.Fired());
}

TEST(StateTest, CloseReleasesWaitersThatTookTheSignalBefore) {
  State s;
  std::vector<std::thread> waiters;
  std::atomic<int> released{0};
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&, signal = s.Done()] {
      signal.Wait();
      ++released;
    });
  }
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(released.load(), 0);
  s.Close();
  s.Open();  // re-arming at once must not strand them
  for (std::thread& t : waiters) t.join();
  EXPECT_EQ(released.load(), 4);
}

TEST(StateTest, WaitWithAContextTellsWhichCameFirst) {
  State s;
  auto [ctx, cancel] = context::WithCancel(context::Context::Background());
  timers::TimerHandle t = timers::After(30ms, cancel);
  EXPECT_FALSE(s.Done().Wait(ctx)) << "the context ended first";

  State fired;
  timers::TimerHandle t2 = timers::After(30ms, [&fired] { fired.Close(); });
  EXPECT_TRUE(fired.Done().Wait(context::Context::Background()));
  EXPECT_TRUE(fired.Done().Wait(ctx)) << "both: a fired signal counts";
}

TEST(StateTest, ClosedSignalHasFiredAndIsOne) {
  EXPECT_TRUE(ClosedSignal().Fired());
  EXPECT_TRUE(ClosedSignal() == ClosedSignal());
  ClosedSignal().Wait();
}

TEST(StateTest, DoneWhileAnotherThreadReArms) {
  State s;
  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    for (int i = 0; i < 2000; ++i) {
      s.Close();
      s.Open();
    }
    s.Close();
    stop = true;
  });
  // Every signal handed out is either fired or firing soon; none is lost.
  while (!stop) {
    Signal sig = s.Done();
    EXPECT_TRUE(sig.WaitFor(10s));
  }
  flipper.join();
  EXPECT_TRUE(s.Done().Fired());
}

// The owner frees the state as soon as its wait returns, as a task's owner
// does: Close must not touch the state after the signal has fired (a
// sanitizer build reports the use of freed memory otherwise).
TEST(StateTest, TheOwnerMayFreeTheStateOnceTheWaitReturns) {
  for (int round = 0; round < 1000; ++round) {
    auto* s = new State;
    const Signal done = s->Done();
    std::thread closer([s] { s->Close(); });
    done.Wait();
    delete s;
    closer.join();
  }
}

}  // namespace
}  // namespace lumora::core::tasks
