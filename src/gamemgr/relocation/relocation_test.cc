#include "gamemgr/relocation/relocation.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "apis/lumpc/gamemgr/gamemgr.pb.h"
#include "core/boltdb/boltdb.h"
#include "core/context/context.h"
#include "core/ipc/ipc.h"
#include "core/ipc/ipc_name.h"
#include "core/logging/logging.h"
#include "core/netx/listener.h"
#include "core/tasks/tasks.h"
#include "gamemgr/handlers/handlers.h"
#include "gamemgr/handlers/testing/service_fixture.h"
#include "platform/relocationfs/relocationfs.h"
#include "records/game_repo/store.h"
#include "testing/db_fixture/db_fixture.h"
#include "testing/game_data/game_data.h"
#include "testing/uds_http/uds_http.h"
#include "testing/ui_routes/ui_routes.h"
#include "ui_api/lumpc_http/lumpc_http.h"

namespace lumora::gamemgr::relocation {
namespace {

namespace boltdb = core::boltdb;
namespace game_repo = records::game_repo;
namespace lumpc_http = ui_api::lumpc_http;
namespace http_server = ui_api::http_server;
using json = nlohmann::json;

constexpr std::string_view kUnsupported =
    "game relocation is only supported on 64-bit Windows fixed drives";

// The process database and the data directories, once for the whole program:
// the record store the handlers use is the process-wide one.
game_data::ProcessDatabase* const g_db = game_data::AddProcessDatabase("gamemgr_relocation_test");

// An installed managed PC game in the process store.
void InstallGame(std::uint64_t app_id, const std::string& disk) {
  auto got = game_repo::DefaultStore().GetOrNew(app_id);
  ASSERT_TRUE(got.has_value());
  game_repo::PCGamePtr pc = got->first->PC();
  pc->SetStatus(apis::lumpc::m::Game_Status_READY_TO_PLAY);
  pc->SetName("game " + std::to_string(app_id));
  pc->SetInstallDisk(disk);
  ASSERT_FALSE(game_repo::DefaultStore().Save({got->first}));
}

std::string InstallDirOf(std::uint64_t app_id) {
  return g_db->root + "/data/games/" + std::to_string(app_id);
}

// The user-interface server on a real socket with the Gamemgr handlers.
class RelocationRoutesTest : public handlers::testing::ServiceTest {
 protected:
  static json NotFound() { return json::parse(R"({"code":11,"error_message":"not found"})"); }
};

TEST_F(RelocationRoutesTest, MoveInfoOfAnInstalledGameIsNeverMovable) {
  InstallGame(101, "/Volumes/Games");
  json want = {{"code", 0},
               {"data",
                {{"source_disk", "/Volumes/Games"},
                 {"install_dir", InstallDirOf(101)},
                 {"total_bytes", 0},
                 {"required_bytes", 0},
                 {"targets", nullptr},
                 {"movable", false},
                 {"reason", kUnsupported},
                 {"cleanup", nullptr},
                 {"active_task_id", ""},
                 {"active_app_id", 0}}}};
  EXPECT_EQ(Call("GET", "/gamemgr/move-info?app_id=101"), want);
  // Asking changes nothing: the same answer again.
  EXPECT_EQ(Call("GET", "/gamemgr/move-info?app_id=101"), want);
}

TEST_F(RelocationRoutesTest, MoveInfoOfAnUnknownGameIsTheCodedNotFound) {
  EXPECT_EQ(Call("GET", "/gamemgr/move-info?app_id=999"), NotFound());
  // Zero is not refused before the store is asked; no game has it.
  EXPECT_EQ(Call("GET", "/gamemgr/move-info"), NotFound());
}

TEST_F(RelocationRoutesTest, MoveIsAlwaysRefusedAndLeavesTheGameAlone) {
  InstallGame(102, "/Volumes/Games");
  const json refused = {{"code", 1}, {"error_message", kUnsupported}};
  EXPECT_EQ(Call("POST", "/gamemgr/move", R"({"app_id":102,"target_disk":"/Volumes/Other"})"),
            refused);
  EXPECT_EQ(Call("POST", "/gamemgr/move", R"({"app_id":0,"target_disk":""})"), refused);
  EXPECT_EQ(Call("POST", "/gamemgr/move", "{}"), refused);
  EXPECT_EQ(Call("POST", "/gamemgr/move", R"({"app_id":55555,"target_disk":"x"})"), refused);
  json info = Call("GET", "/gamemgr/move-info?app_id=102");
  EXPECT_EQ(info["data"]["source_disk"], "/Volumes/Games");
  EXPECT_EQ(info["data"]["install_dir"], InstallDirOf(102));
  auto pc = game_repo::DefaultStore().GetPC(102);
  ASSERT_TRUE(pc.has_value());
  EXPECT_EQ((*pc)->InstallDisk(), "/Volumes/Games");
  EXPECT_EQ((*pc)->Status(), apis::lumpc::m::Game_Status_READY_TO_PLAY);
}

TEST_F(RelocationRoutesTest, MoveTaskAnswersTheOverallStateAGameOrARefusal) {
  InstallGame(103, "/Volumes/Games");
  EXPECT_EQ(Call("GET", "/gamemgr/move-task"),
            json::parse(R"({"code":0,"data":{"task":null,"cleanup":null,"install_dir":"",)"
                        R"("cleanups":{}}})"));

  json game = Call("GET", "/gamemgr/move-task?app_id=103");
  EXPECT_EQ(game["code"], 0) << game.dump();
  EXPECT_EQ(game["data"]["task"], nullptr);
  EXPECT_EQ(game["data"]["cleanup"], nullptr);
  EXPECT_EQ(game["data"]["install_dir"], InstallDirOf(103));
  ASSERT_TRUE(game["data"].contains("cleanups"));
  EXPECT_EQ(game["data"]["cleanups"], nullptr);

  EXPECT_EQ(Call("GET", "/gamemgr/move-task?app_id=5&task_id=t-1"),
            json::parse(R"({"code":1,"error_message":"specify app_id or task_id, not both"})"));
  EXPECT_EQ(Call("GET", "/gamemgr/move-task?app_id=103&task_id=t-1")["error_message"],
            "specify app_id or task_id, not both");
  EXPECT_EQ(Call("GET", "/gamemgr/move-task?task_id=t-1"), NotFound());
  EXPECT_EQ(Call("GET", "/gamemgr/move-task?app_id=777"), NotFound());
}

TEST_F(RelocationRoutesTest, CancelAndRetryCleanupFindNoTask) {
  for (const char* body : {R"({"task_id":"t-1"})", R"({"task_id":""})", "{}"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(Call("POST", "/gamemgr/cancel-move", body), NotFound());
    EXPECT_EQ(Call("POST", "/gamemgr/retry-move-cleanup", body), NotFound());
  }
}

// ---- The operations and hooks themselves.

TEST(RelocationTest, OperationsAnswerTheStoreErrors) {
  EXPECT_TRUE(
      errors::Is(GetMoveInfo(game_repo::DefaultStore(), 424242).error(), boltdb::ErrNotFound));
  EXPECT_TRUE(errors::Is(Move(1, "d").error(), platform::relocationfs::ErrUnsupported));
  EXPECT_TRUE(
      errors::Is(GetMoveTask(game_repo::DefaultStore(), 1, "t").error(), ErrAppAndTaskGiven));
  EXPECT_TRUE(
      errors::Is(GetMoveTask(game_repo::DefaultStore(), 0, "t").error(), boltdb::ErrNotFound));
  EXPECT_TRUE(errors::Is(CancelMove("").error(), boltdb::ErrNotFound));
  EXPECT_TRUE(errors::Is(RetryMoveCleanup("t").error(), boltdb::ErrNotFound));
  EXPECT_EQ(api_errors::GetCode(ErrNotFound), api_errors::kCodeNotFound);
  EXPECT_EQ(ErrNotFound.message(), "not found");
}

TEST(RelocationTest, HooksNeverRefuseNorWait) {
  // Foreground and background writers of the same game at once.
  std::function<void()> a = BeginPCWrite(7, false);
  std::function<void()> b = BeginPCWrite(7, true);
  std::function<void()> c = BeginPCWrite(7, false);
  ASSERT_TRUE(a && b && c);
  b();
  a();
  a();
  Context ctx = Context::Background();
  EXPECT_FALSE(CheckMoveResidue(ctx, 7));
  EXPECT_FALSE(CheckMoveResidue(ctx, 0));
  MigrateMoveResult(7, 8);
  EXPECT_FALSE(ShutdownMoves(ctx));
  // A context already ended does not turn the steps into failures.
  auto [ended, cancel] = context::WithCancel(ctx);
  cancel();
  EXPECT_FALSE(CheckMoveResidue(ended, 7));
  EXPECT_FALSE(ShutdownMoves(ended));
}

}  // namespace
}  // namespace lumora::gamemgr::relocation
