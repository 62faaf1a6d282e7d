#include "gamemgr/handlers/handlers.h"

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "apis/annotations.pb.h"
#include "apis/lumpc/gamemgr/gamemgr.pb.h"
#include "core/ipc/ipc.h"
#include "core/ipc/ipc_name.h"
#include "core/logging/logging.h"
#include "core/netx/listener.h"
#include "core/scopex/scope_exit.h"
#include "core/tasks/tasks.h"
#include "gamemgr/handlers/testing/service_fixture.h"
#include "remote_config/remote_config/remote_config.h"
#include "schema/codec.h"
#include "testing/db_fixture/db_fixture.h"
#include "testing/uds_http/uds_http.h"
#include "testing/ui_routes/ui_routes.h"
#include "ui_api/lumpc_http/lumpc_http.h"

namespace lumora::gamemgr::handlers {
namespace {

namespace pb = apis::lumpc::gamemgr;
namespace gpb = google::protobuf;
namespace http_service = ui_api::http_service;
namespace lumpc_http = ui_api::lumpc_http;
namespace http_server = ui_api::http_server;
using json = nlohmann::json;

// The socket tests use this name both to pick the service's routes out of the server's listing and
// to replace its implementation. Install takes the mount name from the descriptor instead, so the
// first test holds the descriptor's full name equal to this constant.
constexpr std::string_view kService = kServiceName;

// Here method is the service method's name, such as "Compose", while verb is the HTTP one. Keeping
// them apart lets a test report a failure by method name and still send the right kind of request.
struct Route {
  std::string method, verb, path;
};
// The routes in the order the service declares them.
const std::vector<Route>& ExpectedRoutes() {
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid. Position matters: the listing test compares entry by entry, so a new route must be
  // inserted where the schema declares it, not appended at the end.
  static const std::vector<Route> routes = {
      {"LaunchOptions", "GET", "/gamemgr/launch-options"},
      {"Get", "GET", "/gamemgr/get"},
      {"List", "GET", "/gamemgr/list"},
      {"AddLocalPCGame", "POST", "/gamemgr/add-local-pc-game"},
      {"RemoveLocalPCGame", "POST", "/gamemgr/remove-local-pc-game"},
      {"ListLocalPCGameExecutableCandidates", "GET",
       "/gamemgr/local-pc-game-executable-candidates"},
      {"ListLocalGameCandidates", "GET", "/gamemgr/local-game-candidates"},
      {"BatchLocalGameAssociationRecommendations", "POST",
       "/gamemgr/local-game-association-recommendations"},
      {"ValidateLocalPCGameExecutable", "POST", "/gamemgr/validate-local-pc-game-executable"},
      {"GetDownloadSize", "GET", "/gamemgr/download-size"},
      {"IsMiniappInstalled", "GET", "/gamemgr/miniapp-installed"},
      {"ImportMiniHandoff", "POST", "/gamemgr/import-mini-handoff"},
      {"Compose", "POST", "/gamemgr/compose"},
      {"Pause", "POST", "/gamemgr/pause"},
      {"Resume", "POST", "/gamemgr/resume"},
      {"Play", "POST", "/gamemgr/play"},
      {"PlayInstance", "POST", "/gamemgr/play-instance"},
      {"GetInstances", "GET", "/gamemgr/get-instances"},
      {"StopInstance", "POST", "/gamemgr/stop-instance"},
      {"CancelInstanceOperation", "POST", "/gamemgr/cancel-instance-operation"},
      {"PlayDebug", "POST", "/gamemgr/play-debug"},
      {"Stop", "POST", "/gamemgr/stop"},
      {"Show", "POST", "/gamemgr/show"},
      {"AddDesktopShortcut", "POST", "/gamemgr/add-desktop-shortcut"},
      {"OpenFolder", "POST", "/gamemgr/open-folder"},
      {"Migrate", "POST", "/gamemgr/migrate"},
      {"GetMoveInfo", "GET", "/gamemgr/move-info"},
      {"Move", "POST", "/gamemgr/move"},
      {"GetMoveTask", "GET", "/gamemgr/move-task"},
      {"CancelMove", "POST", "/gamemgr/cancel-move"},
      {"RetryMoveCleanup", "POST", "/gamemgr/retry-move-cleanup"},
      {"RunningDetails", "GET", "/gamemgr/running-details"},
      {"BringToForeground", "POST", "/gamemgr/bring-to-foreground"},
      {"ForwardInviteResponseToGame", "POST", "/gamemgr/forward-invite-response-to-game"},
      {"ForceStop", "POST", "/gamemgr/force-stop"},
  };
  return routes;
}

// The user-interface server of this process on a real socket, with the
// Gamemgr handler object installed.
class GamemgrServiceTest : public testing::ServiceTest {
 protected:
  // Hands back the status and the unparsed body. Tests use it when the HTTP status or the exact
  // reply text matters, and use Call when they want to look up members of the parsed envelope.
  uds_http::Reply Raw(const std::string& verb, const std::string& target,
                      const std::string& body = "") {
    return uds_http::Call(sock_, verb, target, body);
  }
};

TEST_F(GamemgrServiceTest, RoutesAreListedInTheServiceOrder) {
  std::vector<lumpc_http::RouteInfo> mine;
  for (const lumpc_http::RouteInfo& r : lumpc_http::Routes()) {
    // The listing can hold routes of other services too, so only this one's are kept. Pushing them
    // in listing order preserves their relative order, which the comparison below relies on.
    if (r.service == kService) mine.push_back(r);
  }
  const std::vector<Route>& want = ExpectedRoutes();
  // This has to stop the test on a mismatch: the loop below runs to want.size() and indexes mine
  // with the same i, so a shorter listing would be read past its end.
  ASSERT_EQ(mine.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    // The index labels this check because a wrong method name usually means the order has shifted,
    // and the position shows where. The verb and path checks are labelled with the expected method
    // name.
    EXPECT_EQ(mine[i].method, want[i].method) << i;
    EXPECT_EQ(mine[i].verb, want[i].verb) << want[i].method;
    EXPECT_EQ(mine[i].path, want[i].path) << want[i].method;
  }

  // The schema itself: 35 methods, 85 records (and the map entry), 4 enums.
  const gpb::FileDescriptor& file = *pb::GetRequest::descriptor()->file();
  EXPECT_EQ(file.name(), "apis/lumpc/gamemgr/gamemgr.proto");
  EXPECT_EQ(file.package(), "apis.lumpc.gamemgr");
  ASSERT_EQ(file.service_count(), 1);
  EXPECT_EQ(file.service(0)->full_name(), kService);
  EXPECT_EQ(file.service(0)->method_count(), 35);
  // This counts top-level records only. The entry type protobuf generates for the cleanups map is
  // nested inside GetMoveTaskResponse, so it is not part of the 85 and gets its own check in
  // FieldsNumbersAndTypes.
  EXPECT_EQ(file.message_type_count(), 85);
  // Starts from the top-level enums and adds those nested one level down in records: GameType and
  // UpdateType at the top, GameMoving.Phase and MoveTask.Result inside, which gives 2 + 2 = 4.
  int enums = file.enum_type_count();
  for (int i = 0; i < file.message_type_count(); ++i)
    enums += file.message_type(i)->enum_type_count();
  EXPECT_EQ(enums, 4);
}

TEST_F(GamemgrServiceTest, EveryRouteHasItsHandler) {
  // The force stop reads its switch from a remote configuration of its own
  // (never fetched: the switch is off).
  remote_config::Store config;
  Neighbours n;
  // Neighbours holds a plain pointer and does not own the configuration. The local store must
  // therefore outlive every request sent while these neighbours are installed.
  n.config = &config;
  // The hand-off import reports to telemetry, which this test does not start.
  n.import_mini_handoff =
      [](const Context&, const std::string&) -> Result<std::shared_ptr<records::game_repo::Game>> {
    // An error is enough for this route: it travels back as an ordinary coded reply, and the loop
    // below only asks for status 200 and for a text other than the framework's placeholder answer.
    return Fail(errors::New("invalid handoff id"));
  };
  SetNeighbours(n);
  // Declared after config, so it is destroyed before it: the default neighbours are back in place
  // while the store is still alive. It also runs when the test returns early, which keeps these
  // settings from leaking into later tests.
  core::scopex::ScopeExit restore{[] { SetNeighbours(Neighbours{}); }};
  // No route keeps the framework's "not implemented" answer. (The routes
  // whose handlers reach the server or the running games are checked by
  // their own tests.)
  const std::set<std::string> own_tests = {"GetMoveInfo",
                                           "Move",
                                           "GetMoveTask",
                                           "CancelMove",
                                           "RetryMoveCleanup",
                                           "Compose",
                                           "Pause",
                                           "Resume",
                                           "AddDesktopShortcut",
                                           "OpenFolder",
                                           "LaunchOptions",
                                           "ValidateLocalPCGameExecutable",
                                           "ListLocalPCGameExecutableCandidates",
                                           "Play",
                                           "Stop",
                                           "Show",
                                           "BringToForeground",
                                           "ForwardInviteResponseToGame",
                                           "GetInstances",
                                           "PlayInstance",
                                           "StopInstance",
                                           "CancelInstanceOperation",
                                           "AddLocalPCGame",
                                           "RemoveLocalPCGame",
                                           "Migrate"};
  for (const Route& r : ExpectedRoutes()) {
    // The exclusion list names 25 of the 35 routes, so ten are called here, among them Get, List,
    // PlayDebug and ForceStop. A newly added route is called by default, with an empty object or
    // no query, unless its name is put on the list.
    if (own_tests.count(r.method)) continue;
    const std::string body = r.verb == "POST" ? "{}" : "";
    uds_http::Reply reply = Raw(r.verb, r.path, body);
    // The status alone proves little, because failures are reported with status 200 and a non-zero
    // code in the envelope. The search of the body for the placeholder text is what shows that a
    // handler was registered.
    EXPECT_EQ(reply.status, 200) << r.path;
    EXPECT_EQ(reply.body.find("not implemented"), std::string::npos) << r.path << " " << reply.body;
  }
  // Without the mini games connected, the debug start says so.
  EXPECT_EQ(Raw("POST", "/gamemgr/play-debug", "{}").body,
            R"({"code":1,"error_message":"mini game manager is not available"})");
  // The wrong verb is the framework's answer, before any handler.
  EXPECT_EQ(Call("GET", "/gamemgr/compose")["code"], 3);
}

// A stand-in implementation that keeps the last bound request of a few routes.
struct Captured {
  // Handlers write on the server's request threads while the test reads on its own, so both sides
  // take this lock around the counter and the request slots.
  std::mutex mu;
  // Counts requests that got through binding and reached a storing handler. The GetMoveTask
  // handler stores nothing and is not counted. Tests compare the value before and after a call,
  // which shows whether a refused body stopped short of the handler.
  int calls = 0;
  pb::ComposeRequest compose;
  pb::GetDownloadSizeRequest download_size;
  pb::PlayInstanceRequest play_instance;
  pb::GetRequest get;
  pb::ListLocalPCGameExecutableCandidatesRequest candidates;
  pb::AddLocalPCGameRequest add_local;
  pb::PlayRequest play;
};

// Builds a table with eight of the service's methods. The handlers hold the shared pointer by
// value, so the record stays alive as long as either the installed service or the fixture still
// refers to it.
std::shared_ptr<http_service::Service> CapturingService(std::shared_ptr<Captured> c) {
  auto t = std::make_shared<http_service::MethodTable>();
  auto keep = [c](auto& slot, const auto& req) {
    std::lock_guard lock(c->mu);
    ++c->calls;
    // CopyFrom clears the slot before copying, so nothing of an earlier request survives. Later
    // checks depend on this: after a request with app_id 1, one that binds no app_id must read
    // back as 0.
    slot.CopyFrom(req);
  };
  t->On<pb::ComposeRequest, pb::ComposeResponse>(
      "Compose", [c, keep](const Context&, const pb::ComposeRequest& r) {
        keep(c->compose, r);
        return std::make_unique<pb::ComposeResponse>();
      });
  t->On<pb::GetDownloadSizeRequest, pb::GetDownloadSizeResponse>(
      "GetDownloadSize", [c, keep](const Context&, const pb::GetDownloadSizeRequest& r) {
        keep(c->download_size, r);
        auto out = std::make_unique<pb::GetDownloadSizeResponse>();
        // Set to something other than the zero value so that the query test can see an enum name
        // produced by the reply encoder: "full" cannot come from a field left at its default,
        // which would be written as "none".
        out->set_update_type(pb::FULL);
        return out;
      });
  t->On<pb::PlayInstanceRequest, pb::PlayInstanceResponse>(
      "PlayInstance", [c, keep](const Context&, const pb::PlayInstanceRequest& r) {
        keep(c->play_instance, r);
        return std::make_unique<pb::PlayInstanceResponse>();
      });
  t->On<pb::GetRequest, pb::GetResponse>("Get", [c, keep](const Context&, const pb::GetRequest& r) {
    keep(c->get, r);
    return std::make_unique<pb::GetResponse>();
  });
  t->On<pb::ListLocalPCGameExecutableCandidatesRequest,
        pb::ListLocalPCGameExecutableCandidatesResponse>(
      "ListLocalPCGameExecutableCandidates",
      [c, keep](const Context&, const pb::ListLocalPCGameExecutableCandidatesRequest& r) {
        keep(c->candidates, r);
        return std::make_unique<pb::ListLocalPCGameExecutableCandidatesResponse>();
      });
  t->On<pb::AddLocalPCGameRequest, pb::AddLocalPCGameResponse>(
      "AddLocalPCGame", [c, keep](const Context&, const pb::AddLocalPCGameRequest& r) {
        keep(c->add_local, r);
        return std::make_unique<pb::AddLocalPCGameResponse>();
      });
  t->On<pb::PlayRequest, pb::PlayResponse>("Play",
                                           [c, keep](const Context&, const pb::PlayRequest& r) {
                                             keep(c->play, r);
                                             return std::make_unique<pb::PlayResponse>();
                                           });
  // A reply holding an enum number outside its table.
  t->On<pb::GetMoveTaskRequest, pb::GetMoveTaskResponse>(
      "GetMoveTask", [](const Context&, const pb::GetMoveTaskRequest&) {
        auto out = std::make_unique<pb::GetMoveTaskResponse>();
        // The declared results run from 0 to 3, so 4 has no name. The record accepts the number
        // without complaint, and the failure only arises later, when the reply is encoded.
        out->mutable_task()->set_result(static_cast<pb::MoveTask_Result>(4));
        return out;
      });
  return t;
}

class GamemgrBindingTest : public GamemgrServiceTest {
 protected:
  void SetUp() override {
    GamemgrServiceTest::SetUp();
    // An ASSERT that fails inside the base SetUp returns from that function only. Without this
    // check the code would go on to install a service on a server that may not have come up.
    if (HasFatalFailure()) return;
    ASSERT_FALSE(lumpc_http::SetServiceImpl(kService, CapturingService(captured_)));
  }
  int Calls() {
    std::lock_guard lock(captured_->mu);
    return captured_->calls;
  }
  // GoogleTest constructs a new fixture object for each test, so each one starts with empty slots
  // and a count of zero. The member is initialised during construction and is therefore ready
  // before SetUp passes it on.
  std::shared_ptr<Captured> captured_ = std::make_shared<Captured>();
};

TEST_F(GamemgrBindingTest, EnumsBindFromTheirJsonNamesOnly) {
  struct Case {
    std::string body;
    int game_type;  // -1: the binding fails
  };
  // Three rules are covered. A matching lower-case name gives its number. A different string, null
  // or an absent key gives 0 without an error, and that includes "1", which is not read as a
  // number. A number, boolean, list or object fails the binding.
  const std::vector<Case> cases = {
      {R"({"game_type":"game_type_unknown"})", 0},
      {R"({"game_type":"game_type_pc"})", 1},
      {R"({"game_type":"game_type_android"})", 2},
      {R"({"game_type":"game_type_miniapp"})", 3},
      {R"({"game_type":"game_type_cloud"})", 4},
      {R"({"game_type":"game_type_epic"})", 5},
      {R"({"game_type":"game_type_steam"})", 6},
      {R"({"game_type":"GAME_TYPE_STEAM"})", 0},
      {R"({"game_type":"Game_Type_Pc"})", 0},
      {R"({"game_type":"pc"})", 0},
      {R"({"game_type":"1"})", 0},
      {R"({"game_type":""})", 0},
      {R"({"game_type":null})", 0},
      {R"({})", 0},
      {R"({"game_type":6})", -1},
      {R"({"game_type":0})", -1},
      {R"({"game_type":true})", -1},
      {R"({"game_type":["game_type_pc"]})", -1},
      {R"({"game_type":{}})", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const int before = Calls();
    {
      // The lock sits in a block of its own so that it is released before the request is sent. The
      // handler takes the same mutex on a server thread, so holding it across Call would leave
      // both sides waiting.
      std::lock_guard lock(captured_->mu);
      // Plants 9, which is not a declared game type, before each request. Many cases expect 0, and
      // without the planted value a 0 left over from the previous case would look the same as one
      // freshly stored.
      captured_->compose.set_game_type(static_cast<pb::GameType>(9));
    }
    json reply = Call("POST", "/gamemgr/compose", c.body);
    if (c.game_type < 0) {
      EXPECT_EQ(reply["code"], 1) << reply.dump();
      EXPECT_NE(reply.value("error_message", "").find("binding"), std::string::npos)
          << reply.dump();
      EXPECT_NE(reply.value("error_message", ""), "");
      // The count is unchanged, so the body was refused during binding. The planted 9 is still in
      // the slot at this point, which is why the stored value is not checked for failing cases.
      EXPECT_EQ(Calls(), before);  // the operation is not called
      continue;
    }
    // Compares the whole envelope, so a successful reply must carry an empty data object and no
    // error message.
    EXPECT_EQ(reply, json::parse(R"({"code":0,"data":{}})"));
    std::lock_guard lock(captured_->mu);
    EXPECT_EQ(captured_->compose.game_type(), c.game_type);
  }

  // The shared action enum follows the same rules; lowerCamelCase keys match nothing.
  EXPECT_EQ(Call("POST", "/gamemgr/compose",
                 R"({"action":"install","app_id":1,"game_type":"game_type_pc","appId":2})")["code"],
            0);
  {
    std::lock_guard lock(captured_->mu);
    EXPECT_EQ(captured_->compose.action(), apis::lumpc::m::Composer::INSTALL);
    // The body carried both app_id 1 and appId 2. Reading 1 shows that the camel-case key was
    // ignored as unknown and did not overwrite the field.
    EXPECT_EQ(captured_->compose.app_id(), 1u);
    EXPECT_EQ(captured_->compose.game_type(), pb::GAME_TYPE_PC);
  }
  EXPECT_EQ(Call("POST", "/gamemgr/compose", R"({"appId":7,"gameType":"game_type_pc"})")["code"],
            0);
  {
    std::lock_guard lock(captured_->mu);
    // The previous request stored 1, so 0 shows two things: "appId":7 did not bind, and the slot
    // was replaced rather than merged.
    EXPECT_EQ(captured_->compose.app_id(), 0u);
  }
  EXPECT_EQ(Call("POST", "/gamemgr/compose", R"({"action":"installs"})")["code"], 0);
  {
    std::lock_guard lock(captured_->mu);
    // "installs" matches no action name and falls to the zero member. The unknown text is not an
    // error, so the request still reaches the handler and replaces an earlier INSTALL.
    EXPECT_EQ(captured_->compose.action(), apis::lumpc::m::Composer::NONE);
  }
  EXPECT_NE(Call("POST", "/gamemgr/compose", R"({"action":10})")["code"], 0);

  // The provider of a local game, a nested enum of the shared records.
  EXPECT_EQ(
      Call("POST", "/gamemgr/add-local-pc-game", R"({"provider":"steam","app_id":7})")["code"], 0);
  {
    std::lock_guard lock(captured_->mu);
    EXPECT_EQ(captured_->add_local.provider(), apis::lumpc::m::PCGame::LocalInstall::STEAM);
    EXPECT_EQ(captured_->add_local.app_id(), 7u);
  }
  EXPECT_NE(Call("POST", "/gamemgr/add-local-pc-game", R"({"provider":2})")["code"], 0);
}

TEST_F(GamemgrBindingTest, QueryParametersCarryEnumsByName) {
  json reply = Call("GET",
                    "/gamemgr/download-size?game_type=game_type_android&action=update&app_id=1"
                    "&apk_id=2");
  EXPECT_EQ(reply, json::parse(R"({"code":0,"data":{"download_bytes":0,"raw_bytes":0,)"
                               R"("update_type":"full"}})"));
  {
    std::lock_guard lock(captured_->mu);
    EXPECT_EQ(captured_->download_size.game_type(), pb::GAME_TYPE_ANDROID);
    EXPECT_EQ(captured_->download_size.action(), apis::lumpc::m::Composer::UPDATE);
    EXPECT_EQ(captured_->download_size.app_id(), 1u);
    EXPECT_EQ(captured_->download_size.apk_id(), 2u);
  }
  // A query value is text, so "2" and "11" are looked up as names, match nothing and become the
  // zero members with code 0. The same numbers sent bare in a JSON body are refused, as the
  // compose cases show.
  EXPECT_EQ(Call("GET", "/gamemgr/download-size?game_type=2&action=11&app_id=1&apk_id=2")["code"],
            0);
  {
    std::lock_guard lock(captured_->mu);
    EXPECT_EQ(captured_->download_size.game_type(), pb::GAME_TYPE_UNKNOWN);
    EXPECT_EQ(captured_->download_size.action(), apis::lumpc::m::Composer::NONE);
  }

  EXPECT_EQ(Call("GET", "/gamemgr/get?app_id=42&force_sync_pc_meta=true")["code"], 0);
  {
    std::lock_guard lock(captured_->mu);
    EXPECT_EQ(captured_->get.app_id(), 42u);
    EXPECT_TRUE(captured_->get.force_sync_pc_meta());
  }
  EXPECT_EQ(Call("GET", "/gamemgr/get?app_id=42")["code"], 0);
  {
    std::lock_guard lock(captured_->mu);
    // The request just before stored true, so false here shows that an absent query parameter
    // resets the flag to its default.
    EXPECT_FALSE(captured_->get.force_sync_pc_meta());
  }
  EXPECT_EQ(Call("GET", "/gamemgr/local-pc-game-executable-candidates?refresh=true")["code"], 0);
  {
    std::lock_guard lock(captured_->mu);
    EXPECT_TRUE(captured_->candidates.refresh());
  }
}

TEST_F(GamemgrBindingTest, QuotedNumbersMustBeSentQuoted) {
  EXPECT_EQ(Call("POST", "/gamemgr/play-instance",
                 R"({"app_id":5,"user_id":"10001","launch_check_user_id":"18446744073709551615"})")
                ["code"],
            0);
  {
    std::lock_guard lock(captured_->mu);
    EXPECT_EQ(captured_->play_instance.app_id(), 5u);
    EXPECT_EQ(captured_->play_instance.user_id(), 10001u);
    // The largest unsigned 64-bit number, 2^64 - 1. It is far above 2^53, the limit up to which a
    // double holds each integer exactly, so this shows that the text is parsed as an integer
    // without rounding.
    EXPECT_EQ(captured_->play_instance.launch_check_user_id(), 18446744073709551615u);
    EXPECT_FALSE(captured_->play_instance.has_close_on_account_switch());
  }
  const int before = Calls();
  // Each body breaks the quoted form in its own way: two send a bare number, one a quoted word and
  // one a quoted fraction. All must be refused during binding, so the call count taken above has
  // to stay the same.
  for (const char* body : {R"({"user_id":10001})", R"({"launch_check_user_id":7})",
                           R"({"user_id":"ten"})", R"({"user_id":"1.5"})"}) {
    SCOPED_TRACE(body);
    json reply = Call("POST", "/gamemgr/play-instance", body);
    EXPECT_NE(reply["code"], 0);
  }
  EXPECT_EQ(Calls(), before);
  // null reads 0; a plain 64-bit field takes a bare number.
  EXPECT_EQ(Call("POST", "/gamemgr/play-instance",
                 R"({"app_id":6,"user_id":null,"close_on_account_switch":null})")["code"],
            0);
  {
    std::lock_guard lock(captured_->mu);
    EXPECT_EQ(captured_->play_instance.app_id(), 6u);
    // The earlier request stored 10001, so 0 comes from the null. The optional flag below treats
    // null like an absent key and stays without presence.
    EXPECT_EQ(captured_->play_instance.user_id(), 0u);
    EXPECT_FALSE(captured_->play_instance.has_close_on_account_switch());
  }
  EXPECT_EQ(Call("POST", "/gamemgr/play-instance", R"({"close_on_account_switch":false})")["code"],
            0);
  {
    std::lock_guard lock(captured_->mu);
    // An explicit false counts as present, although the getter returns false for an absent field
    // as well. Code that needs to tell "not given" from "turned off" has to ask
    // has_close_on_account_switch().
    EXPECT_TRUE(captured_->play_instance.has_close_on_account_switch());
    EXPECT_FALSE(captured_->play_instance.close_on_account_switch());
  }

  // A launch entry present but empty differs from none.
  EXPECT_EQ(Call("POST", "/gamemgr/play", R"({"app_id":1,"launch_option":null})")["code"], 0);
  {
    std::lock_guard lock(captured_->mu);
    EXPECT_FALSE(captured_->play.has_launch_option());
  }
  EXPECT_EQ(Call("POST", "/gamemgr/play",
                 R"({"app_id":1,"launch_option":{"entry":"","args":[],"name":""}})")["code"],
            0);
  {
    std::lock_guard lock(captured_->mu);
    // An object with nothing but empty members still creates the nested record, while null in the
    // request before left it absent. Presence is therefore the only thing that separates these two
    // requests.
    EXPECT_TRUE(captured_->play.has_launch_option());
  }
}

TEST_F(GamemgrBindingTest, AReplyWithAnEnumOutsideItsTableIsAnError) {
  // The handler itself succeeds here; encoding its reply fails on result 4. The error then
  // replaces the whole reply, so the envelope has code 1 and no partly written data.
  json reply = Call("GET", "/gamemgr/move-task");
  EXPECT_EQ(reply["code"], 1);
  EXPECT_NE(reply.value("error_message", "").find("invalid value 4"), std::string::npos)
      << reply.dump();
  EXPECT_FALSE(reply.contains("data"));
}

// ---- The JSON forms of the enums and records, without a server.

TEST(GamemgrEnumsTest, JsonNamesAndTextForms) {
  // The position of an entry in values is also the enum number the loop checks, so entries must be
  // listed by number, starting at 0 and without gaps.
  struct Table {
    const gpb::EnumDescriptor* type;
    std::vector<std::pair<std::string, std::string>> values;  // schema name, JSON text
  };
  const std::vector<Table> tables = {
      {pb::GameType_descriptor(),
       {{"GAME_TYPE_UNKNOWN", "game_type_unknown"},
        {"GAME_TYPE_PC", "game_type_pc"},
        {"GAME_TYPE_ANDROID", "game_type_android"},
        {"GAME_TYPE_MINIAPP", "game_type_miniapp"},
        {"GAME_TYPE_CLOUD", "game_type_cloud"},
        {"GAME_TYPE_EPIC", "game_type_epic"},
        {"GAME_TYPE_STEAM", "game_type_steam"}}},
      {pb::UpdateType_descriptor(),
       {{"NONE", "none"}, {"UPDATE", "update"}, {"PATCH", "patch"}, {"FULL", "full"}}},
      {pb::GameMoving_Phase_descriptor(),
       {{"PREPARING", "preparing"},
        {"COPYING", "copying"},
        {"FINALIZING", "finalizing"},
        {"CANCELLING", "cancelling"}}},
      {pb::MoveTask_Result_descriptor(),
       {{"RUNNING", "running"},
        {"COMPLETED", "completed"},
        {"CANCELLED", "cancelled"},
        {"FAILED", "failed"}}},
  };
  for (const Table& t : tables) {
    SCOPED_TRACE(t.type->full_name());
    // This must stop the test, because the loop dereferences FindValueByNumber(n), which is null
    // for a number the enum does not declare. A table longer than the enum would crash there.
    ASSERT_EQ(t.type->value_count(), static_cast<int>(t.values.size()));
    EXPECT_FALSE(schema::EnumWrittenByNumber(*t.type));
    for (int n = 0; n < static_cast<int>(t.values.size()); ++n) {
      EXPECT_EQ(t.type->FindValueByNumber(n)->name(), t.values[n].first);
      EXPECT_EQ(schema::EnumValueName(*t.type, n), t.values[n].first);
      Result<std::string> name = schema::EnumJsonName(*t.type, n);
      ASSERT_TRUE(name.has_value());
      EXPECT_EQ(*name, t.values[n].second);
      EXPECT_EQ(schema::EnumFromJsonName(*t.type, t.values[n].second), n);
      // The upper-case schema name is not accepted in JSON and reads as 0. For the first entry of
      // each table this cannot tell a match from a miss, since its own number is 0; the later
      // entries carry the proof.
      EXPECT_EQ(schema::EnumFromJsonName(*t.type, t.values[n].first), 0);
    }
    EXPECT_EQ(schema::EnumFromJsonName(*t.type, "unknown text"), 0);
    EXPECT_EQ(schema::EnumFromJsonName(*t.type, ""), 0);
  }
  // The game kind is a type of its own beside the shared one.
  EXPECT_NE(pb::GameType_descriptor(), apis::lumpc::m::GameType_descriptor());
  EXPECT_EQ(schema::EnumValueName(*pb::GameMoving_Phase_descriptor(), 1), "COPYING");
  // Looking up the schema name of an undeclared number gives its decimal text instead of failing.
  // Encoding a record is stricter and reports such a number as an error, which the next test
  // checks.
  EXPECT_EQ(schema::EnumValueName(*pb::GameMoving_Phase_descriptor(), 9), "9");
}

TEST(GamemgrEnumsTest, ReadAndWrittenInRecords) {
  pb::GetDownloadSizeResponse size;
  size.set_update_type(pb::FULL);
  // Compares the encoded text itself rather than parsed JSON, so member order and spacing are
  // pinned too.
  EXPECT_EQ(*schema::EncodeJson(size),
            R"({"download_bytes":0,"raw_bytes":0,"update_type":"full"})");

  pb::MoveTask task;
  task.set_result(static_cast<pb::MoveTask_Result>(4));
  Result<std::string> bad = schema::EncodeJson(task);
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message().find("invalid value 4"), std::string::npos);

  pb::GameRunningDetail detail;
  // A negative number takes the same path as one above the table: the record holds it, and the
  // encoder names it in its message with the sign.
  detail.set_game_type(static_cast<pb::GameType>(-1));
  bad = schema::EncodeJson(detail);
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message().find("invalid value -1"), std::string::npos);

  struct Case {
    std::string json;
    int want;  // -1: fails
  };
  for (const Case& c : std::vector<Case>{{R"({"phase":"copying"})", 1},
                                         {R"({"phase":"COPYING"})", 0},
                                         {R"({"phase":"cancelling"})", 3},
                                         {R"({"phase":null})", 0},
                                         {R"({"phase":1})", -1}}) {
    SCOPED_TRACE(c.json);
    pb::GameMoving moving;
    // An Error that converts to true means the decode failed. The record is local to the loop
    // body, so no value from an earlier case can satisfy the check on the phase.
    Error err = schema::DecodeJson(c.json, &moving);
    if (c.want < 0) {
      EXPECT_TRUE(err);
    } else {
      EXPECT_FALSE(err);
      EXPECT_EQ(moving.phase(), c.want);
    }
  }
  for (const Case& c : std::vector<Case>{{R"({"result":"failed"})", 3},
                                         {R"({"result":"Failed"})", 0},
                                         {R"({"result":"x"})", 0},
                                         {R"({"result":3})", -1}}) {
    SCOPED_TRACE(c.json);
    pb::MoveTask t;
    Error err = schema::DecodeJson(c.json, &t);
    if (c.want < 0) {
      EXPECT_TRUE(err);
    } else {
      EXPECT_FALSE(err);
      EXPECT_EQ(t.result(), c.want);
    }
  }
  for (const Case& c : std::vector<Case>{{R"({"update_type":"patch"})", 2},
                                         {R"({"update_type":"PATCH"})", 0},
                                         {R"({"update_type":2})", -1}}) {
    SCOPED_TRACE(c.json);
    pb::GetDownloadSizeResponse r;
    Error err = schema::DecodeJson(c.json, &r);
    if (c.want < 0) {
      EXPECT_TRUE(err);
    } else {
      EXPECT_FALSE(err);
      EXPECT_EQ(r.update_type(), c.want);
    }
  }
}

// Every record of the schema writes every field, in field-number order, under
// its schema name; none is left out when empty.
TEST(GamemgrRecordsTest, EveryRecordWritesEveryField) {
  const gpb::FileDescriptor& file = *pb::GetRequest::descriptor()->file();
  for (int i = 0; i < file.message_type_count(); ++i) {
    const gpb::Descriptor& type = *file.message_type(i);
    SCOPED_TRACE(type.full_name());
    // The descriptor walk only knows record types at run time, so an empty instance is made from
    // the factory's prototype. New() returns an object the caller owns, and the unique_ptr frees
    // it at the end of each round.
    std::unique_ptr<gpb::Message> record(
        gpb::MessageFactory::generated_factory()->GetPrototype(&type)->New());
    Result<std::string> text = schema::EncodeJson(*record);
    ASSERT_TRUE(text.has_value());
    // The ordered variant keeps members as they stand in the text; the plain json type sorts its
    // keys and would hide a wrong order. With exceptions turned off, bad text yields a discarded
    // value, which the is_object check catches.
    nlohmann::ordered_json j = nlohmann::ordered_json::parse(*text, nullptr, false);
    ASSERT_TRUE(j.is_object());
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    std::vector<std::string> want;
    int last = 0;
    for (int f = 0; f < type.field_count(); ++f) {
      want.push_back(type.field(f)->name());
      // Field numbers start at 1, so 0 is a safe starting point. Requiring each number to exceed
      // the last makes declaration order and number order the same, so the single key comparison
      // below covers both.
      EXPECT_GT(type.field(f)->number(), last) << type.field(f)->name();
      last = type.field(f)->number();
    }
    EXPECT_EQ(keys, want);
  }
}

// One record's fields as "name=number:type" in declaration order.
std::string Fields(const gpb::Descriptor& type) {
  std::string out;
  for (int i = 0; i < type.field_count(); ++i) {
    const gpb::FieldDescriptor& f = *type.field(i);
    if (!out.empty()) out += " ";
    out += f.name() + "=" + std::to_string(f.number()) + ":";
    // Tested before is_repeated because protobuf represents a map as a repeated entry record. In
    // the other order, cleanups would come out as a list of its generated entry type instead of
    // "map".
    if (f.is_map()) {
      out += "map";
    } else {
      if (f.is_repeated()) out += "[]";
      if (f.message_type()) {
        out += f.message_type()->full_name();
      } else if (f.enum_type()) {
        out += f.enum_type()->full_name();
      } else {
        out += f.type_name();
      }
    }
    // Marks explicit presence on scalars and enums only, as in "close_on_account_switch=12:bool?".
    // Nested records have presence as a matter of course, so marking them would tell the reader
    // nothing.
    if (f.has_presence() && !f.message_type() && !f.is_repeated()) out += "?";
  }
  return out;
}

TEST(GamemgrRecordsTest, FieldsNumbersAndTypes) {
  // Each row must match the text Fields builds, spaces included. The numbers make gaps visible:
  // match_names of LocalPCGameExecutableCandidate is 8, straight after reason at 6. Renumbering a
  // field fails here even where its JSON form would look the same.
  const std::vector<std::pair<std::string, std::string>> want = {
      // Library queries, download size, mini-app check, hand-off import.
      {"GetRequest", "app_id=1:uint64 force_sync_pc_meta=2:bool"},
      {"GetResponse",
       "game=1:apis.lumpc.m.Game pc_install_dir=2:string runtime=3:apis.lumpc.gamemgr.GameRuntime"},
      {"ListRequest", "pc_package_ids_only=1:bool"},
      {"ListResponse", "games=1:[]apis.lumpc.m.Game runtimes=2:[]apis.lumpc.gamemgr.GameRuntime"},
      {"GetDownloadSizeRequest",
       "game_type=1:apis.lumpc.gamemgr.GameType app_id=2:uint64 "
       "action=3:apis.lumpc.m.Composer.Action package_id=100:uint64 apk_id=200:uint64"},
      {"GetDownloadSizeResponse",
       "download_bytes=1:uint64 raw_bytes=2:uint64 update_type=3:apis.lumpc.gamemgr.UpdateType"},
      {"IsMiniappInstalledRequest", "app_id=1:uint64"},
      {"IsMiniappInstalledResponse", "installed=1:bool"},
      {"ImportMiniHandoffRequest", "handoff_id=1:string"},
      {"ImportMiniHandoffResponse", "game=1:apis.lumpc.m.Game"},
      // Local games.
      {"AddLocalPCGameRequest",
       "app_id=1:uint64 executable_path=2:string provider=3:apis.lumpc.m.PCGame.LocalInstall."
       "Provider provider_game_id=4:string game_name=5:string install_dir=6:string "
       "launch_args=7:[]string"},
      {"AddLocalPCGameResponse", "game=1:apis.lumpc.m.Game"},
      {"RemoveLocalPCGameRequest", "app_id=1:uint64"},
      {"RemoveLocalPCGameResponse", ""},
      {"ListLocalPCGameExecutableCandidatesRequest", "refresh=1:bool"},
      {"LocalPCGameExecutableCandidate",
       "name=1:string executable_path=2:string type=3:string sources=4:[]string "
       "suspicious=5:bool reason=6:string match_names=8:[]string"},
      {"ListLocalPCGameExecutableCandidatesResponse",
       "candidates=1:[]apis.lumpc.gamemgr.LocalPCGameExecutableCandidate"},
      {"ListLocalGameCandidatesRequest", ""},
      {"LocalGameCandidate",
       "provider=1:apis.lumpc.m.PCGame.LocalInstall.Provider provider_game_id=2:string "
       "name=3:string install_dir=4:string executable_path=5:string launch_args=6:[]string "
       "sources=7:[]string match_names=8:[]string suspicious=9:bool reason=10:string "
       "icon_path=11:string mapped_app_id=12:uint64"},
      {"ListLocalGameCandidatesResponse", "candidates=1:[]apis.lumpc.gamemgr.LocalGameCandidate"},
      {"LocalGameAssociationRecommendationsRequest",
       "provider=1:apis.lumpc.m.PCGame.LocalInstall.Provider provider_game_id=2:string "
       "game_name=3:string executable_path=5:string executable_name=6:string "
       "shortcut_name=9:string"},
      {"BatchLocalGameAssociationRecommendationsRequest",
       "candidates=1:[]apis.lumpc.gamemgr.LocalGameAssociationRecommendationsRequest"},
      {"LocalGameAssociationRecommendationsResult", "list=1:[]apis.model.ConsoleGameCard"},
      {"BatchLocalGameAssociationRecommendationsResponse",
       "results=1:[]apis.lumpc.gamemgr.LocalGameAssociationRecommendationsResult"},
      {"ValidateLocalPCGameExecutableRequest", "executable_path=1:string"},
      {"ValidateLocalPCGameExecutableResponse",
       "valid=1:bool exists=2:bool type=3:string suspicious=4:bool reason=5:string "
       "name=6:string executable_path=7:string install_dir=8:string launch_args=9:[]string "
       "icon_path=10:string match_names=11:[]string"},
      // Relocation.
      {"GameMoving",
       "task_id=1:string phase=2:apis.lumpc.gamemgr.GameMoving.Phase processed_bytes=3:uint64 "
       "total_bytes=4:uint64 speed_bps=5:uint64 cancelable=6:bool"},
      {"GameMoveCleanup", "task_id=1:string paths=2:[]string committed=3:bool reason=4:string"},
      {"GetMoveInfoRequest", "app_id=1:uint64"},
      {"MoveTarget",
       "disk=1:string install_dir=2:string available=3:bool reason=4:string "
       "available_bytes=5:uint64 total_bytes=6:uint64 name=7:string file_system=8:string"},
      {"GetMoveInfoResponse",
       "source_disk=1:string install_dir=2:string total_bytes=3:uint64 required_bytes=4:uint64 "
       "targets=5:[]apis.lumpc.gamemgr.MoveTarget movable=6:bool reason=7:string "
       "cleanup=8:apis.lumpc.gamemgr.GameMoveCleanup active_task_id=9:string "
       "active_app_id=10:uint64"},
      {"MoveRequest", "app_id=1:uint64 target_disk=2:string"},
      {"MoveResponse", "task_id=1:string"},
      {"MoveTask",
       "task_id=1:string app_id=2:uint64 source_dir=3:string target_dir=4:string "
       "install_dir=5:string result=6:apis.lumpc.gamemgr.MoveTask.Result "
       "moving=7:apis.lumpc.gamemgr.GameMoving failed_step=8:uint32 error=9:string "
       "warnings=10:[]string"},
      {"GetMoveTaskRequest", "app_id=1:uint64 task_id=2:string"},
      {"GetMoveTaskResponse",
       "task=1:apis.lumpc.gamemgr.MoveTask cleanup=2:apis.lumpc.gamemgr.GameMoveCleanup "
       "install_dir=3:string cleanups=4:map"},
      {"CancelMoveRequest", "task_id=1:string"},
      {"CancelMoveResponse", "accepted=1:bool task=2:apis.lumpc.gamemgr.MoveTask"},
      {"RetryMoveCleanupRequest", "task_id=1:string"},
      {"RetryMoveCleanupResponse",
       "cleanup=1:apis.lumpc.gamemgr.GameMoveCleanup install_dir=2:string"},
      // Compose, play and desktop actions.
      {"ComposeRequest",
       "action=1:apis.lumpc.m.Composer.Action app_id=2:uint64 "
       "game_type=3:apis.lumpc.gamemgr.GameType install_disk=10:string "
       "create_desktop_shortcut=11:bool create_start_menu_shortcut=12:bool "
       "package_id=100:uint64 remote_task_id=101:string apk_id=200:uint64 "
       "miniapp_id=300:string"},
      {"PauseRequest", "app_id=1:uint64 game_type=2:apis.lumpc.gamemgr.GameType"},
      {"ResumeRequest", "app_id=1:uint64 game_type=2:apis.lumpc.gamemgr.GameType"},
      {"UninstallRequest", "app_id=1:uint64 game_type=2:apis.lumpc.gamemgr.GameType"},
      {"MigrateRequest", "app_id=1:uint64 migrate_from_app_id=2:uint64"},
      {"PlayRequest",
       "app_id=1:uint64 game_type=2:apis.lumpc.gamemgr.GameType miniapp_id=3:string "
       "track_context_json=4:string invite_scheme=5:string "
       "launch_option=6:apis.lumpc.m.PCGame.Launch enable_save_sync=7:bool"},
      {"PlayResponse",
       "emulator_oaid=1:string emulator_vdid=2:string launch_option_applied=3:bool"},
      {"LaunchOptionsRequest", "app_id=1:uint64"},
      {"LaunchOptionsResponse", "options=1:[]apis.lumpc.m.PCGame.Launch complete=2:bool"},
      {"StopRequest", "app_id=1:uint64 game_type=2:apis.lumpc.gamemgr.GameType"},
      {"ShowRequest", "app_id=1:uint64 game_type=2:apis.lumpc.gamemgr.GameType"},
      {"AddDesktopShortcutRequest",
       "app_id=1:uint64 game_type=2:apis.lumpc.gamemgr.GameType update_only=3:bool "
       "name=4:string icon_url=5:string create_only=6:bool auto_download=7:bool "
       "mini_mode=8:bool review_mode=9:bool"},
      {"OpenFolderRequest", "app_id=1:uint64 game_type=2:apis.lumpc.gamemgr.GameType"},
      {"BringToForegroundRequest", "app_id=1:uint64"},
      {"ForwardInviteResponseToGameRequest",
       "app_id=1:uint64 game_type=2:apis.lumpc.gamemgr.GameType invite_scheme=3:string "
       "instance_id=4:string"},
      {"ForceStopRequest",
       "app_id=1:uint64 game_type=2:apis.lumpc.gamemgr.GameType all_emulators=3:bool"},
      {"PlayDebugRequest", "url=1:string"},
      // Running details and instances.
      {"RunningDetailsRequest", "include_emulator_host_pids=1:bool"},
      {"RunningDetailsResponse",
       "game_running_details=1:[]apis.lumpc.gamemgr.GameRunningDetail "
       "emulator_host_pids=2:[]int32 unavailable_platforms=3:[]apis.lumpc.gamemgr.GameType"},
      {"GameRunningDetail",
       "game_id=1:string source=2:string process_info=3:apis.lumpc.gamemgr.RunningProcessInfo "
       "game_type=4:apis.lumpc.gamemgr.GameType emulator_oaid=5:string emulator_vdid=6:string "
       "instances=7:[]apis.lumpc.gamemgr.GameRunningInstance"},
      {"GameRunningInstance", "instance_id=1:string source_user_id=2:string anonymous=3:bool"},
      {"RunningProcessInfo",
       "pid=1:int32 process_name=2:string signer_name=3:string window_title=4:string"},
      {"GameInstance",
       "id=1:string app_id=2:uint64 client_id=3:string bound_user_id=4:uint64 "
       "launch_check_user_id=5:uint64 anonymous=6:bool state=7:string started_at_ms=8:int64 "
       "ended_at_ms=9:int64 root_pid=10:int32 error=11:string operation_id=12:string "
       "launch_deadline_ms=13:int64 close_on_account_switch=14:bool"},
      {"GameRuntime",
       "app_id=1:uint64 manager_epoch=2:string revision=3:uint64 "
       "instances=4:[]apis.lumpc.gamemgr.GameInstance"},
      {"GetInstancesRequest", "app_id=1:uint64 include_exited=2:bool"},
      {"GetInstancesResponse",
       "manager_epoch=1:string revision=2:uint64 instances=3:[]apis.lumpc.gamemgr.GameInstance "
       "supported=4:bool"},
      {"PlayInstanceRequest",
       "app_id=1:uint64 user_id=2:uint64 operation_id=3:string anonymous=4:bool "
       "allow_multiple=5:bool invite_scheme=6:string launch_check_user_id=7:uint64 "
       "unbound=8:bool launch_deadline_ms=9:int64 launch_option=10:apis.lumpc.m.PCGame.Launch "
       "enable_save_sync=11:bool close_on_account_switch=12:bool? max_instances=13:uint32"},
      {"PlayInstanceResponse",
       "instance=1:apis.lumpc.gamemgr.GameInstance runtime=2:apis.lumpc.gamemgr.GameRuntime "
       "launch_option_applied=3:bool"},
      {"StopInstanceRequest", "instance_id=1:string"},
      {"StopInstanceResponse",
       "instance=1:apis.lumpc.gamemgr.GameInstance runtime=2:apis.lumpc.gamemgr.GameRuntime"},
      {"CancelInstanceOperationRequest", "app_id=1:uint64 operation_id=2:string"},
      {"CancelInstanceOperationResponse",
       "instance=1:apis.lumpc.gamemgr.GameInstance runtime=2:apis.lumpc.gamemgr.GameRuntime"},
  };
  const gpb::FileDescriptor& file = *pb::GetRequest::descriptor()->file();
  for (const auto& [name, fields] : want) {
    const gpb::Descriptor* type = file.FindMessageTypeByName(name);
    // FindMessageTypeByName returns null for a name the schema does not declare, and the next line
    // dereferences the result, so the test has to stop here.
    ASSERT_NE(type, nullptr) << name;
    EXPECT_EQ(Fields(*type), fields) << name;
  }
  // The empty replies.
  for (const char* name :
       {"ComposeResponse", "PauseResponse", "ResumeResponse", "UninstallResponse",
        "MigrateResponse", "StopResponse", "ShowResponse", "AddDesktopShortcutResponse",
        "OpenFolderResponse", "BringToForegroundResponse", "ForwardInviteResponseToGameResponse",
        "ForceStopResponse", "PlayDebugResponse", "RemoveLocalPCGameResponse"}) {
    const gpb::Descriptor* type = file.FindMessageTypeByName(name);
    ASSERT_NE(type, nullptr) << name;
    EXPECT_EQ(type->field_count(), 0) << name;
  }
  // The map entry of the cleanups.
  const gpb::Descriptor* entry =
      pb::GetMoveTaskResponse::descriptor()->FindFieldByName("cleanups")->message_type();
  EXPECT_EQ(entry->name(), "CleanupsEntry");
  // Fields prints just "map" for the cleanups, so the key type is checked here. In a generated map
  // entry, field 1 is the key and field 2 the value.
  EXPECT_EQ(entry->FindFieldByNumber(1)->type(), gpb::FieldDescriptor::TYPE_UINT64);
}

// The marks the schema puts on fields: no JSON or form name of a field's own
// (both are its name), nothing left out when empty, no default; the
// validation rules only on the hand-off import and the relocation requests;
// quoted numbers only on the six instance fields; the lowerCamelCase JSON
// names that protobuf records beside them.
TEST(GamemgrRecordsTest, MarksOfTheSchema) {
  const std::map<std::string, std::string> rules = {
      {"ImportMiniHandoffRequest.handoff_id", "required"},
      {"GetMoveInfoRequest.app_id", "required,min=1"},
      {"MoveRequest.app_id", "required,min=1"},
      {"MoveRequest.target_disk", "required"},
      {"CancelMoveRequest.task_id", "required"},
      {"RetryMoveCleanupRequest.task_id", "required"},
  };
  const std::set<std::string> quoted = {
      "GameInstance.bound_user_id",  "GameInstance.launch_check_user_id",
      "GameRuntime.revision",        "GetInstancesResponse.revision",
      "PlayInstanceRequest.user_id", "PlayInstanceRequest.launch_check_user_id"};
  // The marks found are collected over all records and compared as a whole at the end. That way a
  // rule or a quoted number on a field not listed above fails just as one that has gone from a
  // listed field does.
  std::map<std::string, std::string> got_rules;
  std::set<std::string> got_quoted;
  const gpb::FileDescriptor& file = *pb::GetRequest::descriptor()->file();
  for (int i = 0; i < file.message_type_count(); ++i) {
    const gpb::Descriptor& type = *file.message_type(i);
    for (int f = 0; f < type.field_count(); ++f) {
      const gpb::FieldDescriptor& field = *type.field(f);
      const std::string name = type.name() + "." + field.name();
      SCOPED_TRACE(name);
      // Reading the extension from a field that does not set it gives a default instance, so
      // unmarked fields pass the empty and false checks without special handling.
      const apis::FieldOptions& o = field.options().GetExtension(apis::field);
      EXPECT_FALSE(o.json().omitempty());
      EXPECT_EQ(o.json().name(), "");
      EXPECT_EQ(o.form().name(), "");
      EXPECT_FALSE(o.form().squash());
      EXPECT_EQ(o.default_(), "");
      if (!o.validate().rules().empty()) got_rules[name] = o.validate().rules();
      if (o.json().string()) {
        got_quoted.insert(name);
        // This covers one direction: a field with the project's own quoting mark also carries
        // protobuf's JS_STRING. FilledRecords collects the JS_STRING fields and expects the same
        // six, so together the tests keep the two marks in step.
        EXPECT_EQ(field.options().jstype(), gpb::FieldOptions::JS_STRING);
      }
      // protobuf's own JSON name: the name in lowerCamelCase.
      std::string camel;
      // Rebuilds the camel-case name. An underscore is dropped and sets this flag, and the next
      // character is raised and clears it: "started_at_ms" becomes "startedAtMs". The cast to
      // unsigned char is there because toupper is undefined for negative values.
      bool up = false;
      for (char c : field.name()) {
        if (c == '_') {
          up = true;
        } else {
          camel += up ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
          up = false;
        }
      }
      EXPECT_EQ(field.json_name(), camel);
    }
  }
  EXPECT_EQ(got_rules, rules);
  EXPECT_EQ(got_quoted, quoted);
  // The one field with presence has the synthetic one-of of its own.
  const gpb::FieldDescriptor* close =
      pb::PlayInstanceRequest::descriptor()->FindFieldByName("close_on_account_switch");
  ASSERT_NE(close->containing_oneof(), nullptr);
  // Protobuf implements an optional scalar as a one-of with a single member and names it after the
  // field with a leading underscore. The descriptor reports it as synthetic, which separates it
  // from a one-of written in the schema.
  EXPECT_EQ(close->containing_oneof()->name(), "_close_on_account_switch");
  EXPECT_TRUE(close->containing_oneof()->is_synthetic());
  pb::PlayInstanceRequest absent;
  EXPECT_FALSE(absent.close_on_account_switch());
  // Accessors of an absent nested record give zero values.
  pb::PlayRequest play;
  // Reading through an unset nested record gives protobuf's shared default instance and creates
  // nothing, so has_launch_option is still false after the two reads. Calling
  // mutable_launch_option would have made the record present.
  EXPECT_EQ(play.launch_option().entry(), "");
  EXPECT_TRUE(play.launch_option().args().empty());
  EXPECT_FALSE(play.has_launch_option());
}

TEST(GamemgrRecordsTest, JsonFormsOfEmptyRecords) {
  // Shows that empty lists have two written forms fixed per field: RunningDetailsResponse writes
  // game_running_details as [] but unavailable_platforms as null. An empty map is {}, and the
  // GetMoveTask handler asks for null in its place when the request names a game or task. Quoted
  // numbers stay quoted at zero. The pointers refer to protobuf's static default instances, so
  // nothing here is owned.
  const std::vector<std::pair<const gpb::Message*, std::string>> cases = {
      {&pb::GetResponse::default_instance(), R"({"game":null,"pc_install_dir":"","runtime":null})"},
      {&pb::ListResponse::default_instance(), R"({"games":[],"runtimes":[]})"},
      {&pb::GetDownloadSizeResponse::default_instance(),
       R"({"download_bytes":0,"raw_bytes":0,"update_type":"none"})"},
      {&pb::RemoveLocalPCGameResponse::default_instance(), "{}"},
      {&pb::LocalPCGameExecutableCandidate::default_instance(),
       R"({"name":"","executable_path":"","type":"","sources":null,"suspicious":false,)"
       R"("reason":"","match_names":null})"},
      {&pb::ListLocalPCGameExecutableCandidatesResponse::default_instance(),
       R"({"candidates":[]})"},
      {&pb::ListLocalGameCandidatesResponse::default_instance(), R"({"candidates":[]})"},
      {&pb::LocalGameAssociationRecommendationsResult::default_instance(), R"({"list":null})"},
      {&pb::BatchLocalGameAssociationRecommendationsResponse::default_instance(),
       R"({"results":[]})"},
      {&pb::ValidateLocalPCGameExecutableResponse::default_instance(),
       R"({"valid":false,"exists":false,"type":"","suspicious":false,"reason":"","name":"",)"
       R"("executable_path":"","install_dir":"","launch_args":null,"icon_path":"",)"
       R"("match_names":null})"},
      {&pb::GetMoveInfoResponse::default_instance(),
       R"({"source_disk":"","install_dir":"","total_bytes":0,"required_bytes":0,)"
       R"("targets":null,"movable":false,"reason":"","cleanup":null,"active_task_id":"",)"
       R"("active_app_id":0})"},
      {&pb::MoveTask::default_instance(),
       R"({"task_id":"","app_id":0,"source_dir":"","target_dir":"","install_dir":"",)"
       R"("result":"running","moving":null,"failed_step":0,"error":"","warnings":null})"},
      {&pb::GetMoveTaskResponse::default_instance(),
       R"({"task":null,"cleanup":null,"install_dir":"","cleanups":{}})"},
      {&pb::GameMoveCleanup::default_instance(),
       R"({"task_id":"","paths":null,"committed":false,"reason":""})"},
      {&pb::PlayResponse::default_instance(),
       R"({"emulator_oaid":"","emulator_vdid":"","launch_option_applied":false})"},
      {&pb::LaunchOptionsResponse::default_instance(), R"({"options":[],"complete":false})"},
      {&pb::ComposeResponse::default_instance(), "{}"},
      {&pb::RunningDetailsResponse::default_instance(),
       R"({"game_running_details":[],"emulator_host_pids":[],"unavailable_platforms":null})"},
      {&pb::GameRunningDetail::default_instance(),
       R"({"game_id":"","source":"","process_info":null,"game_type":"game_type_unknown",)"
       R"("emulator_oaid":"","emulator_vdid":"","instances":null})"},
      {&pb::GameInstance::default_instance(),
       R"({"id":"","app_id":0,"client_id":"","bound_user_id":"0","launch_check_user_id":"0",)"
       R"("anonymous":false,"state":"","started_at_ms":0,"ended_at_ms":0,"root_pid":0,)"
       R"("error":"","operation_id":"","launch_deadline_ms":0,"close_on_account_switch":false})"},
      {&pb::GameRuntime::default_instance(),
       R"({"app_id":0,"manager_epoch":"","revision":"0","instances":[]})"},
      {&pb::GetInstancesResponse::default_instance(),
       R"({"manager_epoch":"","revision":"0","instances":[],"supported":false})"},
      {&pb::CancelInstanceOperationResponse::default_instance(),
       R"({"instance":null,"runtime":null})"},
  };
  for (const auto& [record, want] : cases) {
    Result<std::string> text = schema::EncodeJson(*record);
    ASSERT_TRUE(text.has_value()) << record->GetDescriptor()->name();
    // An exact text comparison, so a change of member order or a switch between null and [] fails
    // even though some JSON readers would treat the results alike.
    EXPECT_EQ(*text, want) << record->GetDescriptor()->name();
  }
}

TEST(GamemgrRecordsTest, FilledRecords) {
  pb::GetMoveTaskResponse tasks;
  (*tasks.mutable_cleanups())[12].set_task_id("t1");
  // JSON member names are strings, so the integer key 12 is written as "12". The entry's own
  // record follows the usual rule and writes its empty fields as well, with paths as null.
  EXPECT_EQ(*schema::EncodeJson(tasks),
            R"({"task":null,"cleanup":null,"install_dir":"","cleanups":{"12":{"task_id":"t1",)"
            R"("paths":null,"committed":false,"reason":""}}})");

  pb::RunningDetailsResponse details;
  // Steam is added before Epic although its number is the higher one, 6 against 5. The expected
  // text keeps that order, which shows that the list is written as filled and not sorted.
  details.add_unavailable_platforms(pb::GAME_TYPE_STEAM);
  details.add_unavailable_platforms(pb::GAME_TYPE_EPIC);
  pb::GameRunningDetail& mini = *details.add_game_running_details();
  mini.set_game_id("42");
  mini.set_game_type(pb::GAME_TYPE_MINIAPP);
  EXPECT_EQ(*schema::EncodeJson(details),
            R"({"game_running_details":[{"game_id":"42","source":"","process_info":null,)"
            R"("game_type":"game_type_miniapp","emulator_oaid":"","emulator_vdid":"",)"
            R"("instances":null}],"emulator_host_pids":[],)"
            R"("unavailable_platforms":["game_type_steam","game_type_epic"]})");

  pb::GetInstancesResponse instances;
  instances.set_revision(12);
  // Uses the largest 64-bit value so that a detour through a floating-point number would show up
  // as changed digits in the text compared below.
  instances.add_instances()->set_bound_user_id(18446744073709551615u);
  Result<std::string> text = schema::EncodeJson(instances);
  ASSERT_TRUE(text.has_value());
  json j = json::parse(*text);
  EXPECT_EQ(j["revision"], "12");
  EXPECT_EQ(j["instances"][0]["bound_user_id"], "18446744073709551615");

  // Exactly six fields are quoted numbers.
  std::set<std::string> quoted;
  const gpb::FileDescriptor& file = *pb::GetRequest::descriptor()->file();
  for (int i = 0; i < file.message_type_count(); ++i) {
    const gpb::Descriptor& type = *file.message_type(i);
    for (int f = 0; f < type.field_count(); ++f) {
      // Selects by protobuf's jstype alone, independently of the project's own JSON mark that
      // MarksOfTheSchema reads.
      if (type.field(f)->options().jstype() == gpb::FieldOptions::JS_STRING) {
        quoted.insert(type.name() + "." + type.field(f)->name());
      }
    }
  }
  EXPECT_EQ(quoted,
            (std::set<std::string>{"GameInstance.bound_user_id",
                                   "GameInstance.launch_check_user_id", "GameRuntime.revision",
                                   "GetInstancesResponse.revision", "PlayInstanceRequest.user_id",
                                   "PlayInstanceRequest.launch_check_user_id"}));
  // They are written and read as quoted decimals only.
  for (const char* body : {R"({"bound_user_id":7})", R"({"launch_check_user_id":7})"}) {
    // A new record for each body, so that the outcome of one decode cannot affect the next.
    pb::GameInstance probe;
    EXPECT_TRUE(schema::DecodeJson(body, &probe)) << body;
  }
  pb::GameRuntime runtime;
  // The bare 3 is refused and the quoted "3" is then accepted into the same record. The value is
  // checked only after the successful decode, so nothing is assumed about what a failed one leaves
  // behind.
  EXPECT_TRUE(schema::DecodeJson(R"({"revision":3})", &runtime));
  EXPECT_FALSE(schema::DecodeJson(R"({"revision":"3"})", &runtime));
  EXPECT_EQ(runtime.revision(), 3u);
  pb::GetInstancesResponse got;
  EXPECT_TRUE(schema::DecodeJson(R"({"revision":3})", &got));
}

}  // namespace
}  // namespace lumora::gamemgr::handlers
