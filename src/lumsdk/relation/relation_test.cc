#include "lumsdk/relation/relation.h"

#include <gtest/gtest.h>

namespace lumora::lumsdk::relation {
namespace {

TEST(ParseInviteScheme, ReadsClientActionAndQuery) {
  auto inv = ParseInviteScheme("  kvq123abc://invite_team?open_id=o1&union_id=u%202&team_id=t3 \n");
  ASSERT_TRUE(inv);
  EXPECT_EQ(inv->Scheme, "kvq123abc://invite_team?open_id=o1&union_id=u%202&team_id=t3");
  EXPECT_EQ(inv->ClientId, "123abc");
  EXPECT_EQ(inv->Action, "invite_team");
  EXPECT_EQ(inv->OpenId, "o1");
  EXPECT_EQ(inv->UnionId, "u 2");
  EXPECT_EQ(inv->TeamId, "t3");
}

TEST(ParseInviteScheme, RefusesOtherLinks) {
  EXPECT_FALSE(ParseInviteScheme(""));
  EXPECT_FALSE(ParseInviteScheme("   "));
  EXPECT_FALSE(ParseInviteScheme("kvq://invite_game?open_id=1"));
  EXPECT_FALSE(ParseInviteScheme("https://invite_game?open_id=1"));
  EXPECT_FALSE(ParseInviteScheme("not a link"));
}

TEST(SendInviteReceived, PicksTheEventAndCountsReceivers) {
  EXPECT_EQ(SendInviteReceived("c", 1, "o", "u", ""), 0);  // no SDK service yet
  int seen = 0;
  SetInviteSender([&](int event, const std::string& client, std::uint64_t user,
                      const std::string&, const std::string&, const std::string&) {
    seen = event;
    EXPECT_EQ(client, "c");
    EXPECT_EQ(user, 7u);
    return 2;
  });
  EXPECT_EQ(SendInviteReceived("c", 7, "o", "u", ""), 2);
  EXPECT_EQ(seen, kEventGameInviteReceived);
  EXPECT_EQ(SendInviteReceived("c", 7, "o", "u", "t"), 2);
  EXPECT_EQ(seen, kEventTeamInviteReceived);
  SetInviteSender(nullptr);
}

TEST(MaskInviteScheme, HidesQueryValues) {
  EXPECT_EQ(MaskInviteScheme("kvq1://invite_team?open_id=o1&union_id=u2&team_id=t3"),
            "kvq1://invite_team?open_id=***&union_id=***&team_id=***");
  EXPECT_EQ(MaskInviteScheme("kvq1://invite_game"), "kvq1://invite_game");
}

}  // namespace
}  // namespace lumora::lumsdk::relation
