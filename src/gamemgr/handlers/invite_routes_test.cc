// The forward of an invite answer to a running game, end to end: the UI's
// request on the real user-interface socket, the game's SDK stream on the real
// game SDK server of this process (a C++ gRPC client), in a region global
// build (every stream of the client counts).

#include <gtest/gtest.h>

#include <grpcpp/client_context.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "core/buildinfo/buildinfo.h"
#include "gamemgr/handlers/testing/routes_fixture.h"
#include "lumsdk/lumsdk.grpc.pb.h"
#include "lumsdk/lumsdk_grpc/testing/serve.h"
#include "lumsdk/lumsdk_session/lumsdk_session.h"
#include "lumsdk/lumsdk_stream/lumsdk_stream.h"
#include "lumsdk/relation/relation.pb.h"
#include "server_api/server_api/test_support.h"

namespace lumora::gamemgr::handlers {
namespace {

namespace pb = ::lumsdk;
namespace session = lumsdk::lumsdk_session;
namespace lumsdk_stream = lumsdk::lumsdk_stream;
using json = nlohmann::json;
using namespace std::chrono_literals;

const std::string kSession = "invite-route-session-0123456789";

buildinfo::BuildInfo GlobalBuild() {
  buildinfo::BuildInfo b = buildinfo::Compiled();
  b.product = "lumpc";
  b.region = "global";
  return b;
}

class InviteRoutesTest : public testing::RoutesTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform_.ok());
    platform_.server().Reply("POST", "/pcsdk/core/v1/sdk-fini",
                             {200, server_stand_in::Envelope("{}")});
    ASSERT_NO_FATAL_FAILURE(OpenManager("gamemgr_invite_routes"));
    ConnectNeighbours();
    ASSERT_NO_FATAL_FAILURE(ServeRoutes());
    session::testing::ClearSessions();
    lumsdk_stream::testing::Reset();
    served_ = std::make_unique<lumsdk::lumsdk_grpc::testing::ServedSdk>(dir_ + "/ipc",
                                                                        "gamemgr_invite_sdk");
    ASSERT_TRUE(served_->ok());
    core_ = pb::LumSDK::NewStub(served_->Channel());
  }
  void TearDown() override {
    served_.reset();
    EXPECT_TRUE(lumsdk_stream::testing::WaitIdle(30s));
    lumsdk_stream::testing::Reset();
    session::testing::ClearSessions();
    CloseRoutes();
    RoutesTest::TearDown();
  }

  json Forward(const std::string& link) {
    return Post("/gamemgr/forward-invite-response-to-game",
                {{"app_id", 9}, {"game_type", "game_type_pc"}, {"invite_scheme", link}});
  }

  buildinfo::testing::ScopedBuildInfo build_{GlobalBuild()};
  server_api::test::StandInPlatform platform_;
  std::unique_ptr<lumsdk::lumsdk_grpc::testing::ServedSdk> served_;
  std::unique_ptr<pb::LumSDK::Stub> core_;
};

TEST_F(InviteRoutesTest, AnInviteAnswerReachesTheGamesStream) {
  // No SDK session of the client is online.
  json r = Forward("kvqclient-i://invite_game?open_id=o");
  EXPECT_NE(r["code"], 0) << r.dump();
  EXPECT_EQ(r["error_message"], "game 9 has no sdk session online") << r.dump();

  session::Session s;
  s.SessionId = kSession;
  s.ClientId = "client-i";
  s.AppId = 9;
  session::Save(s);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 120s);
  ctx.AddMetadata("lumsdk-session", kSession);
  auto stream = core_->Stream(&ctx);
  ASSERT_TRUE(server_api::test::Eventually(
      [&] {
        session::SessionPtr p = session::Get(kSession);
        return p && lumsdk_stream::HasSession(p);
      },
      60s));

  r = Forward("kvqclient-i://invite_game?open_id=o");
  EXPECT_EQ(r["code"], 0) << r.dump();
  pb::StreamMessage m;
  ASSERT_TRUE(stream->Read(&m));
  EXPECT_EQ(m.event_id(), 10103);
  ::lumsdk::relation::InviteReceivedEvent got;
  ASSERT_TRUE(m.response().UnpackTo(&got));
  EXPECT_EQ(got.open_id(), "o");
  EXPECT_EQ(got.team_id(), "");

  // The scheme's letter case does not matter; a team id makes it a team invite.
  r = Forward("KVQClient-I://invite_team?open_id=o2&team_id=t%2B1");
  EXPECT_EQ(r["code"], 0) << r.dump();
  ASSERT_TRUE(stream->Read(&m));
  EXPECT_EQ(m.event_id(), 10104);
  ASSERT_TRUE(m.response().UnpackTo(&got));
  EXPECT_EQ(got.open_id(), "o2");
  EXPECT_EQ(got.team_id(), "t+1");

  ctx.TryCancel();
  while (stream->Read(&m)) {
  }
  (void)stream->Finish();
}

}  // namespace
}  // namespace lumora::gamemgr::handlers
