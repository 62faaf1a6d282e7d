/*
 * Takes the bounded queue through its ends: a close, an ended context and a cancelled wait, then a
 * long run between two threads. The first test stays on one thread and never blocks, the second
 * cancels the context under a thread parked in a send and then in a receive, and the third passes
 * a thousand move-only values through three slots.
 */
#include "composer/ctxx/ctxx.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace lumora::composer::ctxx {
namespace {

using namespace std::chrono_literals;

TEST(CtxxTest, ReceiveEndsOnCloseOrEndedContext) {
  Chan<std::string> q(2);
  auto [ctx, cancel] = context::WithCancel(Context::Background());
  ASSERT_FALSE(ChanSend(ctx, q, "a"));
  q.Close();
  EXPECT_EQ(ChanReceive(ctx, q).value_or(""), "a");  // drained after close
  EXPECT_FALSE(ChanReceive(ctx, q).has_value());     // closed and empty: at once
  EXPECT_TRUE(errors::Is(ChanSend(ctx, q, "b"), ErrClosedChan));

  Chan<int> r(1);
  ASSERT_TRUE(r.TrySend(1));
  cancel();
  EXPECT_FALSE(ChanReceive(ctx, r).has_value());  // a value waits, but the context has ended
  // Receive looks at the context before it takes anything, so the value stays queued here instead
  // of being dropped.
  EXPECT_EQ(r.Len(), 1u);
}

TEST(CtxxTest, BlockedSendAndReceiveGiveUpWithTheCause) {
  Chan<int> q(1);
  ASSERT_TRUE(q.TrySend(1));
  const Error cause = errors::New("stage failed");
  auto [ctx, cancel] = context::WithCancelCause(Context::Background());
  std::thread t([&, ctx = ctx] { EXPECT_EQ(ChanSend(ctx, q, 2), cause); });
  // Gives the thread time to reach its wait. If it is late, the send finds the context ended and
  // returns the same cause, so the result does not hang on timing.
  std::this_thread::sleep_for(20ms);
  cancel(cause);
  t.join();
  EXPECT_EQ(q.Len(), 1u);

  Chan<int> empty(1);
  auto [ctx2, cancel2] = context::WithCancel(Context::Background());
  std::thread u([&, ctx2 = ctx2] { EXPECT_FALSE(ChanReceive(ctx2, empty).has_value()); });
  std::this_thread::sleep_for(20ms);
  cancel2();
  u.join();
}

TEST(CtxxTest, ValuesPassInOrderBetweenThreads) {
  Chan<std::unique_ptr<int>> q(3);
  std::thread producer([&] {
    for (int i = 0; i < 1000; ++i)
      ASSERT_FALSE(q.Send(Context::Background(), std::make_unique<int>(i)));
    // Without the close, the loop below would wait for ever after the last value.
    q.Close();
  });
  int next = 0;
  while (auto v = ChanReceive(Context::Background(), q)) EXPECT_EQ(**v, next++);
  producer.join();
  EXPECT_EQ(next, 1000);
}

}  // namespace
}  // namespace lumora::composer::ctxx
