#include "gamemgr/store_bindings/store_bindings.h"

#include <gtest/gtest.h>

namespace lumora::gamemgr::store_bindings {
namespace {

TEST(StoreBindingsTest, EmptySlotsWaitForNothing) {
  SetSlots({});
  EXPECT_FALSE(WaitInitial(Context()));
  auto r = RunningGames(Context());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
}

TEST(StoreBindingsTest, EpicFirstThenSteam) {
  std::vector<std::string> order;
  Slots s;
  s.wait_epic = [&](const Context&) -> Error {
    order.push_back("epic");
    return nullptr;
  };
  s.wait_steam = [&](const Context& ctx) -> Error {
    order.push_back("steam");
    return ctx.Err();
  };
  s.running_epic = [](const Context&) {
    return Result<std::vector<std::pair<std::uint64_t, std::string>>>(
        std::vector<std::pair<std::uint64_t, std::string>>{{7, "fn"}});
  };
  s.running_steam = [](const Context&) {
    return Result<std::vector<std::pair<std::uint64_t, std::string>>>(
        std::vector<std::pair<std::uint64_t, std::string>>{{5, "/games/cs"}});
  };
  SetSlots(s);
  auto [ctx, cancel] = core::context::WithCancel(Context());
  cancel();
  EXPECT_EQ(WaitInitial(ctx), core::context::ErrCanceled);
  EXPECT_EQ(order, (std::vector<std::string>{"epic", "steam"}));
  auto r = RunningGames(Context());
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].game_type, 5);
  EXPECT_EQ((*r)[0].key, "fn");
  EXPECT_EQ((*r)[1].game_type, 6);
  EXPECT_EQ((*r)[1].app_id, 5u);
  SetSlots({});
}

}  // namespace
}  // namespace lumora::gamemgr::store_bindings
