// The local-game routes of the Gamemgr service as the application wires them:
// the local-games part's answers turned into the service's records, written
// whole. The developer files stand in for the stores and the platform.
#include "app/gamemgr_neighbours.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "gamemgr/handlers/handlers.h"
#include "gamemgr/handlers/testing/service_fixture.h"
#include "gamemgr/store_bindings/store_bindings.h"
#include "testing/game_data/game_data.h"
#include "testing/scoped_env/scoped_env.h"

namespace lumora::app {
namespace {

using json = nlohmann::json;
using scoped_env::ScopedEnv;

[[maybe_unused]] game_data::ProcessDatabase* const g_db =
    game_data::AddProcessDatabase("app_gamemgr_neighbours_test");

class GamemgrNeighboursTest : public gamemgr::handlers::testing::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    if (HasFatalFailure()) return;
    WireGamemgrNeighbours();
  }
  // Not the fixture's wait for every task: the wiring starts the push hub,
  // whose loop lives as long as the process.
  void TearDown() override {
    gamemgr::handlers::SetNeighbours({});
    gamemgr::store_bindings::SetSlots({});
    ui_.Close();
    (void)ui_api::lumpc_http::SetServiceImpl(gamemgr::handlers::kServiceName, nullptr);
  }
  std::string File(const std::string& name, const std::string& text) {
    const std::string path = dir_.Path() + "/" + name;
    std::ofstream(path) << text;
    return path;
  }
};

TEST_F(GamemgrNeighboursTest, LocalGameRoutesAnswerTheirRecordsWhole) {
  ScopedEnv debug("LUMORA_MAIN_DEBUG", "1");
  ScopedEnv candidates("LUMORA_MAIN_MOCK_LOCAL_GAME_CANDIDATES_FILE",
                       File("candidates.json", R"({"candidates":[
      {"provider":"local","name":"Runner","executable_path":"/apps/Runner.app",
       "install_dir":"/apps","sources":["applications"],"match_names":["Run"],
       "icon_path":"/icons/r.png","suspicious":true,"reason":"r"},
      {"provider":"steam","provider_game_id":"5","name":"Bare"}]})"));
  ScopedEnv recommendations(
      "LUMORA_MAIN_MOCK_LOCAL_GAME_ASSOCIATION_RECOMMENDATIONS_FILE",
      File("recommendations.json",
           R"({"candidates":[{"game_name":"b","list":[{"id":7,"title":"Seven"}]}],"default":[]})"));

  json r = Call("GET", "/gamemgr/local-game-candidates");
  ASSERT_EQ(r["code"], 0) << r.dump();
  // Steam before local; a candidate without lists writes them as null.
  EXPECT_EQ(r["data"], json::parse(R"({"candidates":[
      {"provider":"steam","provider_game_id":"5","name":"Bare","install_dir":"",
       "executable_path":"","launch_args":null,"sources":null,"match_names":null,
       "suspicious":false,"reason":"","icon_path":"","mapped_app_id":0},
      {"provider":"local","provider_game_id":"","name":"Runner","install_dir":"/apps",
       "executable_path":"/apps/Runner.app","launch_args":null,"sources":["applications"],
       "match_names":["Run"],"suspicious":true,"reason":"r","icon_path":"/icons/r.png",
       "mapped_app_id":0}]})"));

  // One result per candidate, in the request's order; no card is {"list": null}.
  r = Call("POST", "/gamemgr/local-game-association-recommendations",
           R"({"candidates":[{"game_name":"a"},{"game_name":"B"},{"game_name":"c"}]})");
  ASSERT_EQ(r["code"], 0) << r.dump();
  const json& results = r["data"]["results"];
  ASSERT_EQ(results.size(), 3u) << r.dump();
  EXPECT_EQ(results[0], json::parse(R"({"list":null})"));
  ASSERT_EQ(results[1]["list"].size(), 1u) << r.dump();
  EXPECT_EQ(results[1]["list"][0]["id"], 7);
  EXPECT_EQ(results[1]["list"][0]["title"], "Seven");
  EXPECT_EQ(results[2], json::parse(R"({"list":null})"));
  r = Call("POST", "/gamemgr/local-game-association-recommendations", R"({"candidates":[]})");
  EXPECT_EQ(r, json::parse(R"({"code":0,"data":{"results":[]}})")) << r.dump();

  // No candidate at all: an empty list, never null.
  ScopedEnv none("LUMORA_MAIN_MOCK_LOCAL_GAME_CANDIDATES_FILE",
                 File("none.json", R"({"candidates":[]})"));
  EXPECT_EQ(Call("GET", "/gamemgr/local-game-candidates"),
            json::parse(R"({"code":0,"data":{"candidates":[]}})"));
}

}  // namespace
}  // namespace lumora::app
