/*
 * Checks the default configuration, the layout of store directories and the one-value Mailbox that
 * carries prompt answers and event wake-ups.
 */
#include "pcsave/pcsave/service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/version/version.h"
#include "pcsave/pcsave/test_tree.h"

namespace lumora::pcsave {
namespace {

TEST(ServiceTest, DefaultDataDirIsUnderTheDataRootNotBesideTheExecutable) {
  const std::string dir = DefaultDataDir();
  EXPECT_EQ(dir, core::version::AppDataDir() + "/userdata");
  // An empty factory is accepted at construction and stays empty.
  auto service = NewDefaultService(nullptr);
  EXPECT_EQ(service->DataDir(), dir);
  EXPECT_FALSE(service->remote_factory());
  EXPECT_FALSE(service->recovery_hooks().after_operation);
  EXPECT_FALSE(service->recovery_hooks().cleanup);
}

TEST(ServiceTest, StoreOfOneAccountAndGame) {
  test::TempTree tree;
  Service service(ServiceOptions{tree.path("userdata"), nullptr, {}});
  auto store = service.StoreFor(42, 1001);
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_EQ(store->dir(), tree.path("userdata/42/1001"));
  // A zero in either position is refused even though the other id is valid.
  EXPECT_FALSE(service.StoreFor(0, 1));
  EXPECT_FALSE(service.StoreFor(1, 0));
}

TEST(MailboxTest, HoldsOneValue) {
  Mailbox<int> box;
  EXPECT_TRUE(box.TrySend(1));
  // The box still holds 1, so this send is refused and 2 is lost; receiving 1 makes room for 3.
  EXPECT_FALSE(box.TrySend(2));
  EXPECT_EQ(box.Receive(Context::Background()), 1);
  EXPECT_TRUE(box.TrySend(3));
  EXPECT_EQ(box.Receive(Context::Background()), 3);

  auto [ctx, cancel] = context::WithCancel(Context::Background());
  cancel();
  EXPECT_EQ(box.Receive(ctx), std::nullopt);
}

TEST(MailboxTest, ReceiveWaitsForASender) {
  Mailbox<int> box;
  // Either thread may come first: the value waits in the box, or the receiver waits for it.
  std::thread sender([&] { EXPECT_TRUE(box.TrySend(9)); });
  EXPECT_EQ(box.Receive(Context::Background()), 9);
  sender.join();
}

}  // namespace
}  // namespace lumora::pcsave
