// The unlock notification as the user interface receives it: the push
// envelope and its record, read from a connection of the process's push hub.
#include "lumsdk/achievement/achievement.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "lumsdk/lumsdk_session/lumsdk_session.h"
#include "server_api/server_api/identity.h"
#include "ui_api/ws/hub.h"

namespace lumora::lumsdk::achievement {
namespace {

using json = nlohmann::json;

// A user-interface connection that keeps every envelope it is sent.
class UIConn final : public ui_api::ws::Conn {
 public:
  Error Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
    return Error();
  }
  std::string LocalAddr() const override { return "test"; }
  std::string RemoteAddr() const override { return "test"; }
  std::optional<std::string> Recv() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_; });
    return std::nullopt;
  }
  Error Write(std::string bytes) override {
    std::lock_guard lock(mu_);
    json j = json::parse(bytes, nullptr, false);
    if (j.is_object() && j.value("command", "") == "lumsdk_achievement_unlocked") {
      unlocks_.push_back(std::move(j));
    }
    cv_.notify_all();
    return Error();
  }
  // The achievement pushes, after waiting up to 20 s for at least `n`.
  std::vector<json> Unlocks(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return unlocks_.size() >= n; });
    return unlocks_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  std::vector<json> unlocks_;
};

class AchievementNotification : public ::testing::Test {
 protected:
  void SetUp() override { ui_api::ws::DefaultHub().AddConn(conn_); }
  void TearDown() override { ui_api::ws::DefaultHub().ClearConn(conn_); }
  std::shared_ptr<UIConn> conn_ = std::make_shared<UIConn>();
};

TEST_F(AchievementNotification, WithoutASessionTheDetailsNameTheAppAndThePinnedUserTheUser) {
  const Context ctx = server_api::ContextWithUserID(Context(), 777);
  SendUnlockNotification(ctx, "Dragon", true, {{31, "", "", 0}, {99, "other", "x", 5}});
  SendUnlockNotification(Context(), "Plain", false);
  std::vector<json> got = conn_->Unlocks(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0]["metadata"].is_null());
  // Keys in field order, numbers as decimal strings, no detail id for 0.
  EXPECT_EQ(got[0]["data"],
            R"({"achievement_name":"Dragon","is_platinum":true,"app_id":"31","achievement_id":"","icon":"","user_id":"777"})");
  EXPECT_EQ(got[1]["data"],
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
  SendUnlockNotification(ctx, "Gold", false, {{31, "ach-1", "https://icons/1.png", 9001}});
  std::vector<json> got = conn_->Unlocks(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["data"],
            R"({"achievement_name":"Gold","is_platinum":false,"app_id":"500","achievement_id":"ach-1","icon":"https://icons/1.png","user_id":"42","achievement_detail_id":"9001"})");
  EXPECT_EQ(got[0]["metadata"]["lumsdk"]["session_id"], "achievement-test-session");
  (void)lumsdk_session::Delete(s.SessionId);
}

TEST(AchievementNotificationName, MoreThanFifteenCodePointsAreCut) {
  struct Case {
    std::string name, want;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"abcdefghijklmno", "abcdefghijklmno"},
      {"abcdefghijklmnop", "abcdefghijklmno..."},
      // Fifteen and sixteen characters of three bytes each.
      {"成就成就成就成就成就成就成就成", "成就成就成就成就成就成就成就成"},
      {"成就成就成就成就成就成就成就成就", "成就成就成就成就成就成就成就成..."},
      {"ééééééééééééééé!", "ééééééééééééééé..."},
  };
  for (const Case& c : cases) EXPECT_EQ(NotificationName(c.name), c.want) << c.name;
}

}  // namespace
}  // namespace lumora::lumsdk::achievement
