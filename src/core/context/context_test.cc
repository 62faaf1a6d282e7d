/*
 * Tests how contexts end, what they report afterwards and who is told. Ends come from cancels on
 * this or another thread, from real timers and from ended parents, and a table of ways to end a
 * context puts the same checks to a chain of four. Other tests cover deadlines, timers given back,
 * callbacks, values and detached contexts. Flags and counters that callbacks write are declared
 * before their registrations, so they are destroyed after them.
 */
#include "core/context/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/context/without_cancel.h"
#include "core/logging/logging.h"
#include "core/timers/timers.h"
#include "testing/log_capture/log_capture.h"

namespace lumora::core::context {
namespace {

using namespace std::chrono_literals;

const Key<std::string> kUserKey("user");
const Key<std::string> kOtherUserKey("user");  // same name, another key
const Key<int> kCountKey("count");

TEST(ContextTest, BackgroundNeverEnds) {
  const Context bg;
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Cause());
  EXPECT_FALSE(bg.Deadline());
  // With no cancel state there is no stop source behind the token, so a wait on it can never be
  // stopped.
  EXPECT_FALSE(bg.StopToken().stop_possible());
  EXPECT_FALSE(bg.WaitFor(10ms));
  EXPECT_EQ(bg.Value(kUserKey), nullptr);
  bool called = false;
  // A context that cannot end drops the callback and returns an empty registration, which tests as
  // false.
  Registration r = bg.OnDone([&] { called = true; });
  EXPECT_FALSE(r);
  EXPECT_FALSE(called);
}

// How a context is made and ended, and what it reports afterwards.
struct EndCase {
  std::string name;
  // Makes a child of the given context and returns it with a function that ends it and returns
  // only once it is done. The test calls that function twice, so it must bear a repeat.
  std::function<std::pair<Context, std::function<void()>>(const Context&)> make;
  Error want_err;
  Error want_cause;
};

const Error kCustomCause = errors::New("user went away");

std::vector<EndCase> EndCases() {
  return {
      {"cancel",
       [](const Context& p) {
         auto [c, cancel] = WithCancel(p);
         return std::pair<Context, std::function<void()>>(c, cancel);
       },
       ErrCanceled, ErrCanceled},
      {"cancel with cause",
       [](const Context& p) {
         auto [c, cancel] = WithCancelCause(p);
         return std::pair<Context, std::function<void()>>(
             c, [cancel = cancel] { cancel(kCustomCause); });
       },
       ErrCanceled, kCustomCause},
      {"cancel with null cause",
       [](const Context& p) {
         // End puts its error in place of the null cause, so Err and Cause both give ErrCanceled.
         auto [c, cancel] = WithCancelCause(p);
         return std::pair<Context, std::function<void()>>(c,
                                                          [cancel = cancel] { cancel(nullptr); });
       },
       ErrCanceled, ErrCanceled},
      {"deadline reached",
       [](const Context& p) {
         // Long enough that the checks before the end always run before the
         // deadline, however slow the machine.
         auto [c, cancel] = WithTimeout(p, 2s);
         // Ending is waiting for the deadline; the cancel afterwards is late.
         return std::pair<Context, std::function<void()>>(c, [c = c, cancel = cancel] {
           c.Wait();
           cancel();
         });
       },
       ErrDeadlineExceeded, ErrDeadlineExceeded},
  };
}

TEST(ContextTest, EndingSetsErrAndCauseAndEndsEveryDescendant) {
  for (const EndCase& tc : EndCases()) {
    SCOPED_TRACE(tc.name);
    auto [ctx, end] = tc.make(Context::Background());
    // The chain mixes the kinds of link: a cancel child with its own state, a value child that
    // shares that state, and a timed child whose own hour must never come into play.
    auto [child, child_cancel] = WithCancel(ctx);
    Context grandchild = WithValue(child, kCountKey, 3);
    auto [timed, timed_cancel] = WithTimeout(grandchild, 1h);
    EXPECT_FALSE(ctx.Done());
    EXPECT_FALSE(ctx.Err());
    EXPECT_FALSE(ctx.Cause());

    std::atomic<int> calls{0};
    // Registered on the deepest context, so a call proves that the end has passed through the
    // whole chain.
    Registration reg = timed.OnDone([&] { ++calls; });
    end();

    // A deadline ends the context on the timer thread: its waiters wake
    // first, then its callbacks run and its descendants end. The callback of
    // the deepest one runs last.
    for (int i = 0; i < 5000 && calls == 0; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(calls.load(), 1);
    for (const Context& c : {ctx, child, grandchild, timed}) {
      EXPECT_TRUE(c.WaitFor(5s));
      EXPECT_TRUE(c.Done());
      EXPECT_TRUE(errors::Is(c.Err(), tc.want_err)) << c.Err().message();
      EXPECT_TRUE(errors::Is(c.Cause(), tc.want_cause)) << c.Cause().message();
      EXPECT_TRUE(c.StopToken().stop_requested());
    }
    // Later ends change nothing.
    end();
    child_cancel();
    timed_cancel();
    // On a running context timed_cancel would set ErrCanceled as the cause, so a rewrite by a late
    // cancel would show here in the custom-cause and deadline cases.
    EXPECT_TRUE(errors::Is(timed.Cause(), tc.want_cause));
    EXPECT_EQ(calls.load(), 1);
  }
}

TEST(ContextTest, EndingAChildLeavesItsParent) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancelCause(parent);
  cancel_child(kCustomCause);
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(parent.Err());
  // The parent ending later does not rewrite the child's cause.
  cancel_parent();
  // Ending the child also removed its link, so the parent's end no longer reaches it.
  EXPECT_TRUE(errors::Is(child.Cause(), kCustomCause));
}

TEST(ContextTest, ChildOfAnEndedParentHasEndedAtOnceWithItsCause) {
  auto [parent, cancel] = WithCancelCause(Context::Background());
  cancel(kCustomCause);
  // Linking to a source that has already stopped runs the link's callback inside its constructor,
  // so the child is done before WithCancel returns.
  auto [a, ca] = WithCancel(parent);
  auto [b, cb] = WithTimeout(parent, 1h);
  // Two ends compete here: the parent's, applied while the state is built, and the passed
  // deadline's, tried afterwards. The first one wins, so this child reports the parent's cancel
  // and cause and not a deadline error.
  auto [c, cc] = WithDeadline(parent, Clock::now() - 1s);
  for (const Context& x : {a, b, c}) {
    EXPECT_TRUE(x.Done());
    EXPECT_TRUE(errors::Is(x.Err(), ErrCanceled));
    EXPECT_TRUE(errors::Is(x.Cause(), kCustomCause));
  }
}

TEST(ContextTest, DeadlinesTakeTheEarliestOfTheChain) {
  const Clock::time_point now = Clock::now();
  auto [outer, c1] = WithDeadline(Context::Background(), now + 10h);
  // 20 h is later than the parent's 10 h, so this is a plain cancel child that reports the
  // inherited 10 h.
  auto [later, c2] = WithDeadline(outer, now + 20h);
  auto [earlier, c3] = WithDeadline(later, now + 5h);
  Context valued = WithValue(earlier, kCountKey, 1);
  EXPECT_EQ(outer.Deadline(), now + 10h);
  EXPECT_EQ(later.Deadline(), now + 10h);
  EXPECT_EQ(earlier.Deadline(), now + 5h);
  EXPECT_EQ(valued.Deadline(), now + 5h);
  // Detaching must drop the deadline too, or later children would still be timed by the scope they
  // were cut from.
  EXPECT_FALSE(WithoutCancel(earlier).Deadline());
}

TEST(ContextTest, TimeoutEndsWithDeadlineExceededNotBefore) {
  const Clock::time_point start = Clock::now();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 60ms);
  EXPECT_TRUE(ctx.WaitFor(5s));
  // The start is read before the deadline is worked out, so a slow machine can only lengthen the
  // measured time.
  EXPECT_GE(Clock::now() - start, 60ms);
  EXPECT_TRUE(errors::Is(ctx.Err(), ErrDeadlineExceeded));
  EXPECT_EQ(ctx.Err().message(), "context deadline exceeded");

  // Ended inside WithDeadline without arming a timer, so it is done with no wait.
  auto [past, cancel2] = WithDeadline(Context::Background(), Clock::now() - 1ms);
  EXPECT_TRUE(past.Done()) << "a passed deadline ends at once";
  EXPECT_TRUE(errors::Is(past.Err(), ErrDeadlineExceeded));
}

TEST(ContextTest, CancelStopsTheDeadlineTimer) {
  // Other code may hold timers already, so the checks below compare with this count and not with
  // zero.
  const std::size_t before = timers::PendingCount();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 1h);
  EXPECT_EQ(timers::PendingCount(), before + 1);
  cancel();
  // The cancel stops the timer before it returns, so the count is back without any waiting.
  EXPECT_EQ(timers::PendingCount(), before);
  EXPECT_EQ(ctx.Err().message(), "context canceled");
  {
    auto [dropped, drop_cancel] = WithTimeout(Context::Background(), 1h);
    auto [parent, cancel_parent] = WithCancel(Context::Background());
    auto [child, cancel_child] = WithTimeout(parent, 1h);
    // Two more than at the start: one timer each for dropped and child, none for the parent, which
    // has no deadline.
    EXPECT_EQ(timers::PendingCount(), before + 2);
    cancel_parent();
    EXPECT_EQ(timers::PendingCount(), before + 1) << "ending through the parent stops it too";
    drop_cancel();
  }
  {
    auto [dropped, unused_cancel] = WithTimeout(Context::Background(), 1h);
    EXPECT_EQ(timers::PendingCount(), before + 1);
  }
  // Leaving the block destroys the context and its cancel, which both own the state. The timer's
  // callback holds it only weakly and so cannot keep it alive.
  EXPECT_EQ(timers::PendingCount(), before) << "a dropped context gives its timer back";
}

TEST(ContextTest, OnDoneRunsOnceOnTheEndingThreadOrAtOnce) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> calls{0};
  // Needs no atomic: it is written on the ending thread and read after the join, which orders the
  // two.
  std::thread::id ran_on;
  Registration reg = ctx.OnDone([&] {
    ran_on = std::this_thread::get_id();
    ++calls;
  });
  EXPECT_TRUE(reg);
  std::thread ender([&cancel = cancel] { cancel(); });
  // Taken before the join, after which get_id gives the id of no thread.
  const std::thread::id ender_id = ender.get_id();
  ender.join();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(ran_on, ender_id);

  bool late = false;
  Registration late_reg = ctx.OnDone([&] { late = true; });
  EXPECT_TRUE(late) << "registered after the end: runs at once";
}

TEST(ContextTest, ADestroyedRegistrationIsNeverCalled) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> kept{0}, dropped{0}, reset{0};
  // Stays registered, so its count proves that the cancel did run callbacks and gives the two
  // zeros below their meaning.
  Registration keep = ctx.OnDone([&] { ++kept; });
  {
    Registration gone = ctx.OnDone([&] { ++dropped; });
  }
  Registration moved_from = ctx.OnDone([&] { ++reset; });
  // The move hands the callback to moved_to, so the reset must deregister it there; moved_from has
  // nothing left to release.
  Registration moved_to = std::move(moved_from);
  moved_to.Reset();
  cancel();
  EXPECT_EQ(kept.load(), 1);
  EXPECT_EQ(dropped.load(), 0);
  EXPECT_EQ(reset.load(), 0);
}

using RecordingWriter = log_capture::CaptureWriter;

TEST(ContextTest, AThrowingCallbackIsLoggedAndTheEndGoesOn) {
  auto out = std::make_shared<RecordingWriter>();
  // The global logger is shared by the whole process, so its writer is kept here and put back
  // after the cancel.
  std::shared_ptr<logging::Writer> saved = logging::Global().Output();
  logging::Global().SetOutput(out);
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(ctx);
  bool later_ran = false;
  // It shares one stop source with the next callback and the child's link. All of them must still
  // be served after this one throws.
  Registration bad = ctx.OnDone([] { throw std::runtime_error("bad callback"); });
  Registration good = ctx.OnDone([&] { later_ran = true; });
  cancel();
  // The callbacks have run inside cancel on this thread, so the error is already recorded when the
  // writer is swapped back.
  logging::Global().SetOutput(saved);

  EXPECT_TRUE(later_ran);
  EXPECT_TRUE(child.Done());
  const std::vector<logging::Log> records = out->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "context done callback panicked");
  EXPECT_EQ(records[0].error.message(), "panic: bad callback");
}

TEST(ContextTest, WaitersWakeWhenAnotherThreadEndsTheContext) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Context value_child = WithValue(ctx, kCountKey, 1);
  const Clock::time_point start = Clock::now();
  // Ends the context from the timer thread in 50 ms, which gives both waiters time to block first.
  timers::TimerHandle t = timers::After(50ms, cancel);

  std::mutex mu;
  std::condition_variable_any cv;
  std::atomic<bool> token_woke{false};
  std::thread token_waiter([&, token = value_child.StopToken()] {
    std::unique_lock<std::mutex> lock(mu);
    // The predicate is always false and nothing notifies cv, so only the token's stop can end this
    // wait.
    cv.wait(lock, token, [] { return false; });
    token_woke = true;
  });
  value_child.Wait();
  EXPECT_GE(Clock::now() - start, 50ms);
  token_waiter.join();
  EXPECT_TRUE(token_woke);
  // Returns at once, because the end is checked before waiting; otherwise the test would hang for
  // an hour.
  EXPECT_TRUE(ctx.WaitFor(1h));
}

TEST(ContextTest, ValuesAreFoundThroughParentsByKeyIdentity) {
  Context base = WithValue(Context::Background(), kUserKey, std::string("ann"));
  // A cancel node carries no value, so a lookup passes through it to the parent's.
  auto [cancelable, cancel] = WithCancel(base);
  Context shadow = WithValue(cancelable, kUserKey, "bob");
  Context counted = WithValue(shadow, kCountKey, 42);

  ASSERT_NE(counted.Value(kUserKey), nullptr);
  EXPECT_EQ(*counted.Value(kUserKey), "bob");
  EXPECT_EQ(*cancelable.Value(kUserKey), "ann");
  EXPECT_EQ(*counted.Value(kCountKey), 42);
  // Lookups go only towards the parents, and the count was added below this context.
  EXPECT_EQ(cancelable.Value(kCountKey), nullptr);
  EXPECT_EQ(counted.Value(kOtherUserKey), nullptr) << "keys are told apart by identity";

  // A value outlives the contexts it was reached through while one holds it.
  const std::string* held = nullptr;
  Context keep;
  {
    Context tmp = WithValue(Context::Background(), kUserKey, "cy");
    // The new node holds its parent's node, which keeps the value alive after tmp is gone.
    // Throwing the cancel away does not end the context.
    keep = WithCancel(tmp).first;
    held = keep.Value(kUserKey);
  }
  EXPECT_EQ(*held, "cy");
  cancel();
  EXPECT_EQ(*counted.Value(kUserKey), "bob") << "values stay readable after the end";
}

TEST(ContextTest, WithoutCancelKeepsValuesButNeverEnds) {
  auto [request, end_request] = WithCancel(Context::Background());
  Context valued = WithValue(request, kUserKey, "ann");
  Context detached = WithoutCancel(valued);
  // Both children hang from the detached context, so their states have no link up to the request;
  // only their own timer or cancel can end them.
  auto [timed, cancel_timed] = WithTimeout(detached, 30ms);
  auto [child, cancel_child] = WithCancel(detached);

  end_request();
  EXPECT_TRUE(valued.Done());
  EXPECT_FALSE(detached.Done());
  EXPECT_FALSE(detached.Err());
  EXPECT_FALSE(detached.StopToken().stop_possible());
  EXPECT_FALSE(child.Done()) << "children of it do not end with the request";
  ASSERT_NE(detached.Value(kUserKey), nullptr);
  EXPECT_EQ(*detached.Value(kUserKey), "ann");
  EXPECT_EQ(*timed.Value(kUserKey), "ann");

  EXPECT_TRUE(timed.WaitFor(5s)) << "its own time-outs still end";
  // Had the request's end leaked through, the error would be ErrCanceled.
  EXPECT_TRUE(errors::Is(timed.Err(), ErrDeadlineExceeded));
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(detached.Done());
}

// Sets registering, cancelling and dropping registrations against each other, in twenty rounds of
// eight children. Even children cancel themselves while one thread and this one both cancel the
// root, so a child may end by its own cancel or through its parent.
TEST(ContextTest, ConcurrentEndsAndRegistrationsAreSafe) {
  for (int round = 0; round < 20; ++round) {
    auto [root, cancel_root_fn] = WithCancelCause(Context::Background());
    const CancelCauseFunc cancel_root = cancel_root_fn;
    std::vector<Context> children;
    std::vector<CancelFunc> cancels;
    for (int i = 0; i < 8; ++i) {
      auto [c, cancel] = WithCancel(root);
      children.push_back(c);
      cancels.push_back(cancel);
    }
    std::atomic<int> calls{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] {
        Registration r = children[i].OnDone([&] { ++calls; });
        if (i % 2 == 0) cancels[i]();
        if (i == 3) cancel_root(kCustomCause);
        children[i].Wait();
        // Dropping the registration here may race the callback; it must wait
        // for it, never lose or repeat it.
      });
    }
    cancel_root(kCustomCause);
    // Each thread destroys its registration before it finishes, so after the joins no callback is
    // running and the count is final.
    for (std::thread& t : threads) t.join();
    // Only an upper bound: Wait may return once done is set, and the thread may drop its
    // registration before the callback has started.
    EXPECT_LE(calls.load(), 8);
    for (int i = 0; i < 8; ++i) {
      EXPECT_TRUE(children[i].Done());
      // Both ways of ending give ErrCanceled. The cause depends on which came first, so it is not
      // checked for the children.
      EXPECT_TRUE(errors::Is(children[i].Err(), ErrCanceled));
    }
    // Both root cancels carry the same cause, so it does not matter which of them wins.
    EXPECT_TRUE(errors::Is(root.Cause(), kCustomCause));
  }
}

}  // namespace
}  // namespace lumora::core::context
