// The unlock notification as the user interface receives it: the push
// envelope and its record, read from a connection of the process's push hub.
#include "lumsdk/achievement/achievement.h"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "lumsdk/lumsdk_session/lumsdk_session.h"
#include "server_api/server_api/identity.h"
#include "testing/ui_push_conn/ui_push_conn.h"
#include "ui_api/ws/hub.h"

namespace lumora::lumsdk::achievement {
namespace {

using json = nlohmann::json;

// Registers a fresh connection with the process-wide hub for each test and removes it afterwards,
// so pushes from one test do not reach the connection of another.
class AchievementNotification : public ::testing::Test {
 protected:
  void SetUp() override { ui_api::ws::DefaultHub().AddConn(conn_); }
  void TearDown() override { ui_api::ws::DefaultHub().ClearConn(conn_); }
  std::shared_ptr<ui_push_conn::UIConn> conn_ = std::make_shared<ui_push_conn::UIConn>(false);
};

TEST_F(AchievementNotification, WithoutASessionTheDetailsNameTheAppAndThePinnedUserTheUser) {
  const Context ctx = server_api::ContextWithUserID(Context(), 777);
  // Two records with different app ids show that only the front one is read: 31 must arrive, and
  // nothing of 99.
  SendUnlockNotification(ctx, "Dragon", true, {{31, "", "", 0}, {99, "other", "x", 5}});
  // Neither session, pinned user nor details, so both ids fall back to 0.
  SendUnlockNotification(Context(), "Plain", false);
  std::vector<json> got = conn_->Of("lumsdk_achievement_unlocked", 2);
  // Stops the test here on a short result, since got[0] and got[1] are indexed below.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0]["metadata"].is_null());
  // Keys in field order, numbers as decimal strings, no detail id for 0.
  EXPECT_EQ(
      got[0]["data"],
      R"({"achievement_name":"Dragon","is_platinum":true,"app_id":"31","achievement_id":"","icon":"","user_id":"777"})");
  // Zero app and user ids are still written as "0", unlike the detail id, whose key is absent.
  EXPECT_EQ(
      got[1]["data"],
      R"({"achievement_name":"Plain","is_platinum":false,"app_id":"0","achievement_id":"","icon":"","user_id":"0"})");
}

TEST_F(AchievementNotification, ASessionNamesAppUserAndMetadataAndTheDetailsFillTheRest) {
  lumsdk_session::Session s;
  s.SessionId = "achievement-test-session";
  s.ClientId = "client-9";
  s.AppId = 500;
  s.AccountUserID = 42;
  s.LoaderVersion = "1.0";
  s.CoreVersion = "2.0";
  lumsdk_session::InstallPushMetadata();
  const Context ctx = lumsdk_session::ToContext(Context(), s);
  // The details carry app id 31 while the session has 500. The session is applied first, so the
  // record is no longer 0 when the details are read and 500 stays.
  SendUnlockNotification(ctx, "Gold", false, {{31, "ach-1", "https://icons/1.png", 9001}});
  std::vector<json> got = conn_->Of("lumsdk_achievement_unlocked", 1);
  ASSERT_EQ(got.size(), 1u);
  // With a nonzero detail id its key appears, after user_id.
  EXPECT_EQ(
      got[0]["data"],
      R"({"achievement_name":"Gold","is_platinum":false,"app_id":"500","achievement_id":"ach-1","icon":"https://icons/1.png","user_id":"42","achievement_detail_id":"9001"})");
  EXPECT_EQ(got[0]["metadata"]["lumsdk"]["session_id"], "achievement-test-session");
  (void)lumsdk_session::Delete(s.SessionId);
}

TEST(AchievementNotificationName, MoreThanFifteenCodePointsAreCut) {
  struct Case {
    std::string name, want;
  };
  // The empty name never enters the loop. Sixteen letters become fifteen plus the dots, which is
  // longer in bytes than the input. The three-byte rows would fail if bytes were counted, as
  // fifteen such characters take 45. In the last row each é takes two bytes, so the sixteenth code
  // point, "!", sits at index 30 and the cut keeps bytes 0 to 29.
  const std::vector<Case> cases = {
      {"", ""},
      {"abcdefghijklmno", "abcdefghijklmno"},
      {"abcdefghijklmnop", "abcdefghijklmno..."},
      // Fifteen and sixteen characters of three bytes each.
      {"成就成就成就成就成就成就成就成", "成就成就成就成就成就成就成就成"},
      {"成就成就成就成就成就成就成就成就", "成就成就成就成就成就成就成就成..."},
      {"ééééééééééééééé!", "ééééééééééééééé..."},
  };
  // EXPECT_EQ lets the remaining cases run after a mismatch, and the streamed input tells which
  // one failed.
  for (const Case& c : cases) EXPECT_EQ(NotificationName(c.name), c.want) << c.name;
}

}  // namespace
}  // namespace lumora::lumsdk::achievement
