#include "lumsdk/relation/relation.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace lumora::lumsdk::relation {
namespace {

struct ParseCase {
  std::string link;
  std::optional<Invite> want;  // none: no invite
};

TEST(ParseInviteScheme, Table) {
  const std::vector<ParseCase> cases = {
      {"  kvq123abc://invite_team?open_id=o1&union_id=u%202&team_id=t3 \n",
       Invite{"kvq123abc://invite_team?open_id=o1&union_id=u%202&team_id=t3", "123abc",
              "invite_team", "o1", "u 2", "t3"}},
      {"kvqc9://invite_team?team_id=t",
       Invite{"kvqc9://invite_team?team_id=t", "c9", "invite_team", "", "", "t"}},
      // The scheme is read in lower case.
      {"KVQAbC://invite_game", Invite{"KVQAbC://invite_game", "abc", "invite_game", "", "", ""}},
      // A plus sign stays a plus sign, escaped or not.
      {"kvq1://invite_game?open_id=%2B",
       Invite{"kvq1://invite_game?open_id=%2B", "1", "invite_game", "+", "", ""}},
      {"kvq1://invite_game?open_id=+",
       Invite{"kvq1://invite_game?open_id=+", "1", "invite_game", "+", "", ""}},
      // Empty parts are skipped, a key without "=" is empty, a later key wins.
      {"kvq1://invite_game?&open_id&open_id=a&union_id=u&team_id=1&team_id=2",
       Invite{"kvq1://invite_game?&open_id&open_id=a&union_id=u&team_id=1&team_id=2", "1",
              "invite_game", "a", "u", "2"}},
      // A part whose escape does not decode keeps its raw text; the others
      // are still decoded.
      {"kvq1://invite_game?open_id=%zz",
       Invite{"kvq1://invite_game?open_id=%zz", "1", "invite_game", "%zz", "", ""}},
      {"kvq1://invite_team?open_id=a%2&union_id=u%202&team_id=%#f",
       Invite{"kvq1://invite_team?open_id=a%2&union_id=u%202&team_id=%#f", "1", "invite_team",
              "a%2", "u 2", "%"}},
      // The rest of the link is read strictly.
      {"kvq1://invite%zz?open_id=1", std::nullopt},
      {"kvq1://invite_game?open_id=1#%zz", std::nullopt},
      {"kvq1://invite_game?open_id=a\001b", std::nullopt},
      {"kvq", std::nullopt},
      {"kvq://invite_game?open_id=1", std::nullopt},
      {"KVQ://invite_game", std::nullopt},
      {"https://invite_game?open_id=1", std::nullopt},
      {"kv://invite_game", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"not a link", std::nullopt},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.link);
    std::optional<Invite> got = ParseInviteScheme(c.link);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->Scheme, c.want->Scheme);
    EXPECT_EQ(got->ClientId, c.want->ClientId);
    EXPECT_EQ(got->Action, c.want->Action);
    EXPECT_EQ(got->OpenId, c.want->OpenId);
    EXPECT_EQ(got->UnionId, c.want->UnionId);
    EXPECT_EQ(got->TeamId, c.want->TeamId);
  }
}

TEST(SendInviteReceived, PicksTheEventAndCountsReceivers) {
  // No SDK stream of the client is open.
  EXPECT_EQ(SendInviteReceived("c", 1, "o", "u", ""), 0);
  int seen = 0;
  SetInviteSender([&](int event, const std::string& client, std::uint64_t user, const std::string&,
                      const std::string&, const std::string&) {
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
  EXPECT_EQ(SendInviteReceived("c", 7, "o", "u", "t"), 0);
}

TEST(MaskInviteScheme, HidesQueryValues) {
  EXPECT_EQ(MaskInviteScheme("kvq1://invite_team?open_id=o1&union_id=u2&team_id=t3"),
            "kvq1://invite_team?open_id=***&union_id=***&team_id=***");
  EXPECT_EQ(MaskInviteScheme("kvq1://invite_game"), "kvq1://invite_game");
}

}  // namespace
}  // namespace lumora::lumsdk::relation
