// The SDK user-interface flows and the UI API's finishing routes, end to end:
// games with sessions and event streams on the SDK server (C++ gRPC clients),
// the pushes seen by a hub connection of this process and the user
// interface's answers posted to the UI API's socket; the multi-account build
// (cn) and a global one.
#include "lumsdk/lumsdk_http/lumsdk_http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>
#include <vector>

#include "apis/lumpc/lumsdk/lumsdk.pb.h"
#include "core/tasks/executor.h"
#include "core/tasks/tasks.h"
#include "lumsdk/lumsdk_http/testing/sdk_ui_fixture.h"
#include "lumsdk/lumsdk_stream/session_call.h"
#include "testing/log_capture/log_capture.h"
#include "track/sdk_observation/sdk_observation.h"

namespace lumora::lumsdk {
namespace {

namespace pb = ::lumsdk;
namespace cpb = ::lumsdk::compliance;
using nlohmann::json;
using testing::Game;
using namespace std::chrono_literals;

// The client id and window handle are marked "from-request" so that a test can tell whether a push
// took them from the request or from elsewhere. The default state matches the "state=st-1" in the
// callback addresses below, and id is the authorisation's id, not the SDK session's.
pb::AuthorizeRequest AuthRequest(const std::string& id, const std::string& state = "st-1") {
  pb::AuthorizeRequest r;
  r.set_scope("profile");
  r.set_response_type("code");
  r.set_redirect_uri("https://game.example/cb");
  r.set_code_challenge("challenge");
  r.set_code_challenge_method("S256");
  r.set_state(state);
  r.set_info("info");
  r.set_version("1");
  r.set_client_id("client-from-request");
  r.set_game_hwnd("hwnd-from-request");
  r.set_sdk_ua("sdk-ua");
  r.set_session_id(id);
  return r;
}

// Builds the body of a finish-authorize post. sdk_session selects the game's session and auth_id
// the authorisation within it; swapping them would make the answer match nothing.
json Finish(const std::string& sdk_session, const std::string& auth_id, const std::string& uri,
            const std::string& error = "", bool cancel = false) {
  return json{{"lumsdk_session_id", sdk_session},
              {"session_id", auth_id},
              {"callback_uri", uri},
              {"error", error},
              {"is_cancel", cancel}};
}

// The reply expected of each finishing route whether or not the answer had any effect, so the
// tests must look at the game's stream, the pending flows or the log to see what really happened.
const json kOK = json::parse(R"({"code":0,"data":{}})");

// Runs on the multi-account build, chosen by the true given to the fixture, where sdk_ui keeps a
// pending flow for each operation.
class CnFlows : public testing::SdkUiFixture {
 protected:
  CnFlows() : SdkUiFixture(true) {}

  // Calls the compliance service over gRPC, as a game would. A refused flow is not a failed call:
  // the status stays OK and the refusal is the returned result, pb::SdkFailed.
  int EnsureRealName(Game& g, const std::string& trace, std::int64_t req_id) {
    auto stub = cpb::Compliance::NewStub(served_->Channel());
    cpb::EnsureRealNameRequest req;
    req.set_trace_id(trace);
    req.set_req_id(req_id);
    cpb::EnsureRealNameResponse resp;
    grpc::Status st = stub->EnsureRealName(g.Call().get(), req, &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return resp.result();
  }
};

// Runs on the build without multi-account support, where answers go to the game's stream without a
// pending flow.
class GlobalRoutes : public testing::SdkUiFixture {
 protected:
  GlobalRoutes() : SdkUiFixture(false) {}
};

// A session may hold one pending flow of each kind. The test starts flows that repeat, conflict or
// stand side by side, then closes the session and checks that only its own flows went with it.
TEST_F(CnFlows, OneFlowOfAKindPerSession) {
  Game& g = OpenGame("sess-a", "client-a");
  const Context ctx = g.CallContext();
  const pb::AuthorizeRequest req = AuthRequest("auth-1");
  ASSERT_EQ(sdk_ui::Start(ctx, sdk_ui::kKindAuthorize, "auth-1", "", &req, nullptr), nullptr);
  // The same id with the same parameters is accepted again without an error, so a game may safely
  // retry its call.
  ASSERT_EQ(sdk_ui::Start(ctx, sdk_ui::kKindAuthorize, "auth-1", "", &req, nullptr), nullptr);
  // Published before Start returned: exactly one push for both.
  std::vector<json> pushes = Pushes("lumsdk_authorize");
  ASSERT_EQ(pushes.size(), 1u);
  const json& p = pushes[0];
  // The client id is the session's, not the "client-from-request" that the request carried.
  EXPECT_EQ(p["client_id"], "client-a");
  EXPECT_EQ(p["session_id"], "auth-1");
  EXPECT_EQ(p["state"], "st-1");
  EXPECT_EQ(p["redirect_uri"], "https://game.example/cb");
  // The window handle is the fourth argument of Start, empty here; the request's
  // "hwnd-from-request" must not show up in its place.
  EXPECT_EQ(p["game_hwnd"], "");
  EXPECT_EQ(p["source_user_id"], "42");
  EXPECT_EQ(p["source_instance_id"], "inst-sess-a");
  // Only the shape is checked: 64 lowercase hexadecimal digits.
  EXPECT_TRUE(std::regex_match(p.value("credential_id", ""), std::regex("[0-9a-f]{64}")))
      << p.dump();
  EXPECT_EQ(p["xua"], server_api::test::StandInPlatform::XUAFor("42"));
  EXPECT_EQ(p["__metadata"]["lumsdk"]["session_id"], "sess-a");

  // The same authorisation with other parameters, and another authorisation.
  const pb::AuthorizeRequest changed = AuthRequest("auth-1", "st-2");
  // The id is that of the pending flow but the state differs, so this is neither a harmless repeat
  // nor a second operation, and it has an error of its own.
  Error err = sdk_ui::Start(ctx, sdk_ui::kKindAuthorize, "auth-1", "", &changed, nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "SDK UI operation parameters changed");
  const pb::AuthorizeRequest other = AuthRequest("auth-2");
  err = sdk_ui::Start(ctx, sdk_ui::kKindAuthorize, "auth-2", "", &other, nullptr);
  // Checked with errors::Is as well as by text, because Authorize relies on this identity to
  // answer InFlight rather than Failed.
  EXPECT_TRUE(errors::Is(err, sdk_ui::ErrInFlight));
  EXPECT_EQ(err.message(), "SDK identity operation is already in progress");
  // A real-name flow of the same session starts beside it.
  cpb::EnsureRealNameRequest rn;
  rn.set_trace_id("rn-1");
  rn.set_req_id(3);
  // A real-name flow's id joins the trace id and the request id with a colon, so "rn-1" and 3 give
  // "rn-1:3".
  EXPECT_EQ(sdk_ui::Start(ctx, sdk_ui::kKindRealName, "rn-1:3", g.session->GameHwnd, nullptr, &rn),
            nullptr);
  // The pending flows are auth-1 and rn-1:3; the two refused starts left nothing behind.
  EXPECT_EQ(sdk_ui::testing::PendingFlows(), 2u);
  // Another session is not blocked.
  Game& h = OpenGame("sess-b", "client-b");
  // The id auth-2 was refused for sess-a a moment ago. It is accepted here because the limit
  // counts per session, which brings the pending flows to three.
  EXPECT_EQ(sdk_ui::Start(h.CallContext(), sdk_ui::kKindAuthorize, "auth-2", "", &other, nullptr),
            nullptr);
  EXPECT_EQ(Pushes("lumsdk_authorize").size(), 2u);
  // Neither starting a flow nor being refused one sends the game anything on its stream; only an
  // answer does.
  EXPECT_TRUE(g.Flush().empty());

  // The stream closes: its flows are gone and a finish does nothing.
  g.Close();
  // Closing takes effect on the server some time after Close returns, so the count is polled.
  // Three flows less the two of sess-a leave the one of sess-b.
  ASSERT_TRUE(
      server_api::test::Eventually([] { return sdk_ui::testing::PendingFlows() == 1; }, 30s));
  // The callback would have been valid while auth-1 was pending. With the flow gone it must
  // neither fail the post nor touch the flow of sess-b.
  EXPECT_EQ(Post("/lumsdk/finish-authorize",
                 Finish("sess-a", "auth-1", "lumoauth://authorize?code=c&state=st-1").dump()),
            kOK);
  EXPECT_EQ(sdk_ui::testing::PendingFlows(), 1u);
  EXPECT_TRUE(h.Flush().empty());
}

// Sends one answer per authorisation and compares what the game receives. Each case starts a fresh
// flow, which works only because every answer, a rejected one included, ends the flow before it.
TEST_F(CnFlows, FinishAuthorizeChecksTheCallbackAndNeverLogsIt) {
  Game& g = OpenGame("sess-f", "client-f");
  struct Case {
    const char* name;
    std::string uri, error;
    bool cancel;
    // What the game receives.
    bool want_cancel;
    std::string want_uri, want_error;
  };
  const std::string good = "lumoauth://authorize?code=c&state=st-1";
  // An accepted callback has the scheme address or the request's own redirect_uri, the state of
  // the request, and a code or an error value. When a check fails the game still gets an event,
  // with the address blanked and the error set to "authorization_failed", and is_cancel stays
  // false. A cancel skips the checks and passes its fields on as they came.
  const std::vector<Case> cases = {
      {"code and state", good, "", false, false, good, ""},
      {"wrong state", "lumoauth://authorize?code=c&state=st-9", "", false, false, "",
       "authorization_failed"},
      {"neither code nor error", "lumoauth://authorize?state=st-1", "", false, false, "",
       "authorization_failed"},
      {"only an error value", "lumoauth://authorize?error=denied&state=st-1", "", false, false,
       "lumoauth://authorize?error=denied&state=st-1", ""},
      {"the redirect address", "https://game.example/cb?code=c&state=st-1", "", false, false,
       "https://game.example/cb?code=c&state=st-1", ""},
      {"another address", "https://evil.example/cb?code=c&state=st-1", "", false, false, "",
       "authorization_failed"},
      {"a cancel passes unchecked", "not a uri at all", "closed", true, true, "not a uri at all",
       "closed"},
  };
  // Remembers the last sequence number seen so far, so that the snapshot taken after the loop
  // leaves out events recorded by earlier tests.
  const std::uint64_t seen =
      track::sdk_observation::Snapshot(0, "", "").value("last_sequence", std::uint64_t{0});
  // Captures from debug level up, because a callback address leaked in a low-level line would be a
  // leak as well.
  log_capture::ScopedCapture log("", logging::Level::kDebug);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The ids run from auth-1 to auth-7 in table order. The observation check after the loop
    // counts on auth-2 being the "wrong state" case, so inserting a case ahead of it breaks that
    // check.
    const std::string id = "auth-" + std::to_string(++n);
    const pb::AuthorizeRequest req = AuthRequest(id);
    ASSERT_EQ(sdk_ui::Start(g.CallContext(), sdk_ui::kKindAuthorize, id, "", &req, nullptr),
              nullptr);
    const std::string body = Finish("sess-f", id, c.uri, c.error, c.cancel).dump();
    EXPECT_EQ(Post("/lumsdk/finish-authorize", body), kOK);
    std::vector<pb::StreamMessage> got = g.Flush();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].event_id(), pb::EventId_AuthorizeFinished);
    // On this build the event's trace id is the authorisation's id; the global build leaves it
    // empty.
    EXPECT_EQ(got[0].trace_id(), id);
    EXPECT_EQ(got[0].req_id(), 0);
    const pb::AuthorizeFinishedEvent& ev = got[0].authorize_finished();
    EXPECT_EQ(ev.session_id(), id);
    EXPECT_EQ(ev.is_cancel(), c.want_cancel);
    EXPECT_EQ(ev.callback_uri(), c.want_uri);
    EXPECT_EQ(ev.error(), c.want_error);
    // A repeat finds no flow and does nothing, and still answers 0.
    EXPECT_EQ(Post("/lumsdk/finish-authorize", body), kOK);
    EXPECT_TRUE(g.Flush().empty());
  }
  EXPECT_EQ(sdk_ui::testing::PendingFlows(), 0u);
  // Each flow is observed when its push goes out and when it is answered.
  json steps = json::array();
  // Narrowed to auth-2, whose callback carried the wrong state, so the expected steps are an
  // accepted dispatch followed by a completion with an error.
  const json observed = track::sdk_observation::Snapshot(seen, "sess-f", "auth-2");
  for (const json& e : observed["events"]) {
    if (e.value("function", "") != "authorize") continue;
    EXPECT_EQ(e.value("flow_id", ""), "sess-f:authorize:auth-2");
    steps.push_back(e.value("stage", "") + " " + e.value("result", "") + " " +
                    e.value("actual_user_id", ""));
  }
  // The first step ends in a blank because no actual user is known when the push goes out; the
  // completion names user 42.
  EXPECT_EQ(steps, json::parse(R"(["ui_dispatched accepted ", "ui_completed error 42"])"));
  // Makes sure that the capture worked: with an empty log the search below would find nothing and
  // pass for the wrong reason.
  EXPECT_GE(log->Count("INFO lumsdk: FinishAuthorize"), cases.size());
  for (const logging::Log& r : log->Records()) {
    // Looks for "code=c", which is part of several of the posted addresses. Message text and
    // string fields are both searched, since a structured log could leak the code through either.
    auto check = [&](const std::string& text) {
      EXPECT_EQ(text.find("code=c"), std::string::npos) << r.message << ": " << text;
    };
    check(r.message);
    for (const auto& [key, value] : r.fields) {
      if (const auto* s = std::get_if<std::string>(&value)) check(*s);
    }
  }
}

// Follows real-name checks from the game's call to the event on its stream. The point is that the
// request id comes back exactly, even where a number in the user interface would have lost its
// last digit.
TEST_F(CnFlows, RealNameFlowEndsWithTheStoredIds) {
  Game& g = OpenGame("sess-r", "client-r");
  // Above 2^53: a JavaScript number cannot hold it, the text can.
  const std::int64_t big = 9007199254740993;
  ASSERT_EQ(EnsureRealName(g, "rn-trace", big), pb::OK);
  std::vector<json> pushes = Pushes("lumsdk_real_name_auth", 1);
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0]["lumsdk_trace_id"], "rn-trace");
  // A double rounds 9007199254740993 to 9007199254740992, so the push also carries the id as text,
  // which the user interface can return unchanged.
  EXPECT_EQ(pushes[0]["lumsdk_req_id_text"], "9007199254740993");
  EXPECT_EQ(pushes[0]["game_hwnd"], "hwnd-sess-r");
  EXPECT_EQ(pushes[0]["source_user_id"], "42");
  EXPECT_EQ(pushes[0].value("credential_id", "").size(), 64u);
  // Repeated while pending: accepted, no second page; other ids: refused.
  EXPECT_EQ(EnsureRealName(g, "rn-trace", big), pb::OK);
  EXPECT_EQ(EnsureRealName(g, "rn-other", 5), pb::SdkFailed);
  // The repeat was accepted and the other id was refused, yet neither produced a second page.
  EXPECT_EQ(Pushes("lumsdk_real_name_auth").size(), 1u);

  // A request id text that is not a decimal number: nothing happens.
  EXPECT_EQ(Post("/lumsdk/finish-real-name-auth", json{{"lumsdk_session_id", "sess-r"},
                                                       {"lumsdk_trace_id", "rn-trace"},
                                                       {"status", "success"},
                                                       {"lumsdk_req_id_text", "9007199254740993x"}}
                                                      .dump()),
            kOK);
  EXPECT_TRUE(g.Flush().empty());
  // The malformed text did not use up the flow, so the correct answer that follows can still
  // finish it.
  EXPECT_EQ(sdk_ui::testing::PendingFlows(), 1u);
  // Success with only the text.
  EXPECT_EQ(Post("/lumsdk/finish-real-name-auth", json{{"lumsdk_session_id", "sess-r"},
                                                       {"lumsdk_trace_id", "rn-trace"},
                                                       {"status", "success"},
                                                       {"lumsdk_req_id_text", "9007199254740993"}}
                                                      .dump()),
            kOK);
  std::vector<pb::StreamMessage> got = g.Flush();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].event_id(), pb::EventId_ComplianceEnsureRealName);
  EXPECT_EQ(got[0].trace_id(), "rn-trace");
  // The post held no numeric id, so this exact value shows that the text form was enough to find
  // the flow and that no digit was lost.
  EXPECT_EQ(got[0].req_id(), big);
  cpb::EnsureRealNameResult result;
  ASSERT_TRUE(got[0].response().UnpackTo(&result));
  EXPECT_EQ(result.status(), cpb::EnsureRealNameResult::STATUS_SUCCESS);

  // Any other status fails the verification.
  ASSERT_EQ(EnsureRealName(g, "rn-2", 11), pb::OK);
  // This time the text is missing and the number 11 alone identifies the flow. The status "nope"
  // is unknown, yet it still ends the flow, as a failure.
  EXPECT_EQ(Post("/lumsdk/finish-real-name-auth", json{{"lumsdk_session_id", "sess-r"},
                                                       {"lumsdk_trace_id", "rn-2"},
                                                       {"lumsdk_req_id", 11},
                                                       {"status", "nope"}}
                                                      .dump()),
            kOK);
  got = g.Flush();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].req_id(), 11);
  ASSERT_TRUE(got[0].response().UnpackTo(&result));
  EXPECT_EQ(result.status(), cpb::EnsureRealNameResult::STATUS_FAILED);
}

// A push that nobody acknowledges is given up by the hub, but its flow waits
// on without a time limit: the game hears nothing, the session's next flow of
// that kind is refused as in progress, and the user interface may still
// finish it; only the session's end drops it.
TEST_F(CnFlows, AnUnacknowledgedPushLeavesItsFlowPendingUntilTheSessionEnds) {
  // The user interface stops acknowledging pushes, and the short lifetime makes the hub give them
  // up after 300 ms so that the test need not wait long.
  ui_->SetAck(false);
  ui_api::ws::DefaultHub().SetTTL(300ms);
  Game& g = OpenGame("sess-t", "client-t");
  const Context ctx = g.CallContext();
  const pb::AuthorizeRequest req = AuthRequest("auth-lost");
  ASSERT_EQ(sdk_ui::Start(ctx, sdk_ui::kKindAuthorize, "auth-lost", "", &req, nullptr), nullptr);
  // A second flow of the other kind is left unanswered too, so that one can be finished late and
  // the other dropped with the session.
  ASSERT_EQ(EnsureRealName(g, "rn-lost", 4), pb::OK);
  ASSERT_EQ(Pushes("lumsdk_authorize", 1).size(), 1u);
  ASSERT_EQ(Pushes("lumsdk_real_name_auth", 1).size(), 1u);
  // Both pushes given up.
  ASSERT_TRUE(server_api::test::Eventually(
      [] { return ui_api::ws::DefaultHub().NumInFlight() == 0; }, 30s));
  ui_->SetAck(true);
  EXPECT_TRUE(g.Flush().empty());
  // The hub has nothing in flight any more, but both flows remain: losing a push does not end its
  // flow.
  EXPECT_EQ(sdk_ui::testing::PendingFlows(), 2u);
  const pb::AuthorizeRequest next = AuthRequest("auth-next");
  EXPECT_TRUE(
      errors::Is(sdk_ui::Start(ctx, sdk_ui::kKindAuthorize, "auth-next", "", &next, nullptr),
                 sdk_ui::ErrInFlight));
  // The same refusal seen through gRPC: the in-progress error reaches the game as SdkFailed.
  EXPECT_EQ(EnsureRealName(g, "rn-next", 5), pb::SdkFailed);

  // The user interface answers the real-name flow late: the game gets it.
  EXPECT_EQ(Post("/lumsdk/finish-real-name-auth", json{{"lumsdk_session_id", "sess-t"},
                                                       {"lumsdk_trace_id", "rn-lost"},
                                                       {"lumsdk_req_id", 4},
                                                       {"status", "success"}}
                                                      .dump()),
            kOK);
  std::vector<pb::StreamMessage> got = g.Flush();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].event_id(), pb::EventId_ComplianceEnsureRealName);
  EXPECT_EQ(got[0].trace_id(), "rn-lost");
  EXPECT_EQ(got[0].req_id(), 4);
  cpb::EnsureRealNameResult r;
  ASSERT_TRUE(got[0].response().UnpackTo(&r));
  EXPECT_EQ(r.status(), cpb::EnsureRealNameResult::STATUS_SUCCESS);
  // The late answer ended only the real-name flow; auth-lost is still waiting.
  EXPECT_EQ(sdk_ui::testing::PendingFlows(), 1u);

  // The session's end drops the authorisation that was never answered.
  g.Close();
  EXPECT_TRUE(
      server_api::test::Eventually([] { return sdk_ui::testing::PendingFlows() == 0; }, 30s));
}

// Checks the limits on a page request directly, without a session or a push.
TEST_F(CnFlows, ValidateRefusesBadPageRequests) {
  // Takes the action as a number because the cases need 0 and 8, which are not valid actions. The
  // set callback then fills in the fields that the case is about.
  auto with = [](int action, auto set) {
    pb::OpenUIRequest r;
    r.set_action(static_cast<pb::OpenUIRequest::Action>(action));
    set(r);
    return r;
  };
  auto none = [](pb::OpenUIRequest&) {};
  struct Case {
    const char* name;
    pb::OpenUIRequest req;
    const char* want;  // null: accepted
  };
  // The team id is tried on both sides of its limit: 1024 bytes pass and 1025 do not. The
  // operation id and the open id are tried only with lengths that are refused, 129 and 257. Only
  // the store action is shown to need a DLC id.
  const std::vector<Case> cases = {
      {"action 0", with(0, none), "invalid SDK UI action"},
      {"action 8", with(8, none), "invalid SDK UI action"},
      {"profile without ids", with(5, none), nullptr},
      {"team id of 1024 bytes",
       with(7, [](pb::OpenUIRequest& r) { r.set_team_id(std::string(1024, 't')); }), nullptr},
      {"team id of 1025 bytes",
       with(7, [](pb::OpenUIRequest& r) { r.set_team_id(std::string(1025, 't')); }),
       "SDK UI parameter too long"},
      {"operation id of 129 bytes",
       with(5, [](pb::OpenUIRequest& r) { r.set_operation_id(std::string(129, 'o')); }),
       "SDK UI parameter too long"},
      {"open id of 257 bytes",
       with(6, [](pb::OpenUIRequest& r) { r.set_open_id(std::string(257, 'o')); }),
       "SDK UI parameter too long"},
      {"store without a DLC", with(1, none), "missing DLC ID"},
      {"store with a DLC", with(1, [](pb::OpenUIRequest& r) { r.set_dlc_id("dlc"); }), nullptr},
  };
  // A null request is answered with the same error as an unknown action.
  EXPECT_EQ(sdk_ui::Validate(nullptr).message(), "invalid SDK UI action");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = sdk_ui::Validate(&c.req);
    if (!c.want) {
      EXPECT_FALSE(err) << err.message();
    } else {
      EXPECT_EQ(err.message(), c.want);
    }
  }
}

// Opens a store, an achievements and a leaderboard page in turn and checks what is pushed for
// each, above all how the page address is made up.
TEST_F(CnFlows, OpenPagePushesThePageWithItsAddress) {
  Game& g = OpenGame("sess-p", "client-p", 77);
  // The session's achievement address gets the window handle.
  {
    // Works on a copy of the session and saves that, then keeps the pointer Save returns so that
    // the game uses the changed session. The address has its parameters out of order and an old
    // game_hwnd, so that both sorting and replacement can be seen.
    lumsdk_session::Session s = *g.session;
    s.AchievementURL = "https://pages.example/ach?b=2&game_hwnd=old&a=1";
    g.session = lumsdk_session::Save(std::move(s));
  }
  // Clears the lookup so that the leaderboard page fails in a known way, whatever was installed
  // before.
  sdk_ui::SetLeaderboardLookup(nullptr);
  pb::OpenUIRequest store;
  store.set_action(pb::OpenUIRequest::SHOW_STORE);
  store.set_dlc_id("dlc-1");
  store.set_operation_id("op-1");
  // OpenPage is called directly instead of through OpenUI and its pool, so the pushes can be
  // expected in the order of the calls.
  sdk_ui::OpenPage(g.CallContext(), store, "");
  pb::OpenUIRequest ach;
  ach.set_action(pb::OpenUIRequest::SHOW_ACHIEVEMENTS);
  // The handle contains a blank to show where it is encoded: the address must hold "hw+1", while
  // the push's own game_hwnd field keeps "hw 1".
  sdk_ui::OpenPage(g.CallContext(), ach, "hw 1");
  pb::OpenUIRequest board;
  board.set_action(pb::OpenUIRequest::SHOW_LEADERBOARDS);
  board.set_leaderboard_id("lb");
  sdk_ui::OpenPage(g.CallContext(), board, "");
  std::vector<json> pages = Pushes("lumsdk_open_ui", 3);
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[0]["action"], "SHOW_STORE");
  EXPECT_EQ(pages[0]["page_url"], "");
  EXPECT_EQ(pages[0]["operation_id"], "op-1");
  EXPECT_EQ(pages[0]["sdk_session_id"], "sess-p");
  EXPECT_EQ(pages[0]["app_id"], "77");
  EXPECT_EQ(pages[0]["user_id"], "42");
  // All six parameters are present even when the request did not set them, and the collection is
  // sent as the text "0".
  EXPECT_EQ(pages[0]["params"],
            json::parse(R"({"collection":"0","dlc_id":"dlc-1","leaderboard_id":"","open_id":"",
                            "team_id":"","union_id":""})"));
  // From "b=2&game_hwnd=old&a=1" the old handle is replaced and the keys come out sorted, which
  // gives "a=1&b=2&game_hwnd=hw+1".
  EXPECT_EQ(pages[1]["page_url"], "https://pages.example/ach?a=1&b=2&game_hwnd=hw+1");
  EXPECT_EQ(pages[1]["game_hwnd"], "hw 1");
  // No leaderboard lookup is installed: the page goes out with its error.
  EXPECT_EQ(pages[2]["page_url"], "");
  // A failed lookup does not hold the page back; the empty address and the error code tell the
  // user interface what went wrong.
  EXPECT_EQ(pages[2]["error_code"], "leaderboard_url_failed");
}

// Posts to the three routes with a connector id and with one that only resembles it, on the
// multi-account build. Nothing but the connector id may reach the callbacks.
TEST_F(CnFlows, ConnectorSessionsGoToTheAndroidConnector) {
  // The callbacks are run by the server's handlers, possibly on another thread, so the list is
  // guarded by a mutex.
  std::mutex mu;
  std::vector<std::string> calls;
  lumsdk_http::AndroidConnector c;
  c.finish_authorize = [&](const std::string& id, const std::string& uri, const std::string& err,
                           bool cancel) {
    std::lock_guard lock(mu);
    calls.push_back("authorize " + id + " " + uri + " " + err + (cancel ? " cancel" : ""));
  };
  c.finish_real_name_auth = [&](const std::string& id) {
    std::lock_guard lock(mu);
    calls.push_back("realname " + id);
  };
  c.finish_dlc_order = [&](const std::string& id, const std::string& pkg) {
    std::lock_guard lock(mu);
    calls.push_back("dlc " + id + " " + pkg);
  };
  lumsdk_http::SetAndroidConnector(c);
  log_capture::ScopedCapture log("", logging::Level::kInfo);
  // "KVR" lacks the slash and therefore counts as a desktop session. No such session exists, so
  // its three posts have no effect but must still answer 0.
  for (const std::string id : {"KVR/x", "KVR"}) {
    EXPECT_EQ(Post("/lumsdk/finish-authorize",
                   Finish(id, "a", "lumoauth://authorize?code=k", "e", true).dump()),
              kOK);
    EXPECT_EQ(Post("/lumsdk/finish-real-name-auth",
                   json{{"lumsdk_session_id", id}, {"status", "cancel"}}.dump()),
              kOK);
    EXPECT_EQ(Post("/lumsdk/finish-dlc-order",
                   json{{"lumsdk_session_id", id}, {"package_name", "com.game"}}.dump()),
              kOK);
  }
  std::lock_guard lock(mu);
  // One entry per route, in the order of the posts. The real-name entry has only the session id:
  // the "cancel" status is not handed to the connector.
  EXPECT_EQ(calls, (std::vector<std::string>{"authorize KVR/x lumoauth://authorize?code=k e cancel",
                                             "realname KVR/x", "dlc KVR/x com.game"}));
  // A desktop id on the DLC route is only logged.
  EXPECT_EQ(log->Count("INFO lumsdk: FinishDLCOrder invalid lumsdk_session_id"), 1u);
}

// The same routing on the global build, since connector sessions are told apart before the build
// kind is considered.
TEST_F(GlobalRoutes, ConnectorSessionsGoToTheAndroidConnector) {
  std::atomic<int> n{0};
  lumsdk_http::AndroidConnector c;
  c.finish_authorize = [&](const std::string& id, const std::string&, const std::string&, bool) {
    if (id == "KVR/x") ++n;
  };
  c.finish_real_name_auth = [&](const std::string& id) {
    if (id == "KVR/x") ++n;
  };
  c.finish_dlc_order = [&](const std::string& id, const std::string&) {
    if (id == "KVR/x") ++n;
  };
  lumsdk_http::SetAndroidConnector(c);
  for (const std::string id : {"KVR/x", "KVR"}) {
    EXPECT_EQ(Post("/lumsdk/finish-authorize", Finish(id, "a", "u").dump()), kOK);
    EXPECT_EQ(Post("/lumsdk/finish-real-name-auth", json{{"lumsdk_session_id", id}}.dump()), kOK);
    EXPECT_EQ(Post("/lumsdk/finish-dlc-order", json{{"lumsdk_session_id", id}}.dump()), kOK);
  }
  // Three routes with one matching id make three counted calls.
  EXPECT_EQ(n.load(), 3);
}

// Covers the road without pending flows: whatever the user interface posts for a known session
// becomes an event, even if the game never asked for it.
TEST_F(GlobalRoutes, AnswersGoStraightToTheGamesStream) {
  Game& g = OpenGame("sess-g", "client-g");
  // Authorisation: unchecked, empty trace id.
  EXPECT_EQ(Post("/lumsdk/finish-authorize", Finish("sess-g", "auth-g", "x://y", "", false).dump()),
            kOK);
  std::vector<pb::StreamMessage> got = g.Flush();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].event_id(), pb::EventId_AuthorizeFinished);
  EXPECT_EQ(got[0].trace_id(), "");
  EXPECT_EQ(got[0].authorize_finished().callback_uri(), "x://y");
  EXPECT_EQ(got[0].authorize_finished().session_id(), "auth-g");

  // Real name: push 204 carries the type, the trace id and the request id;
  // the answer's request id is the number the user interface sends back.
  auto stub = cpb::Compliance::NewStub(served_->Channel());
  cpb::EnsureRealNameRequest req;
  req.set_trace_id("rn-g");
  req.set_req_id(9007199254740993);
  cpb::EnsureRealNameResponse resp;
  ASSERT_TRUE(stub->EnsureRealName(g.Call().get(), req, &resp).ok());
  EXPECT_EQ(resp.result(), pb::OK);
  std::vector<json> pushes = Pushes("lumsdk_real_name_auth", 1);
  ASSERT_EQ(pushes.size(), 1u);
  // The number leaves this process exactly, as the JSON integer holds 64 bits; the text form is
  // absent or empty on this build.
  EXPECT_EQ(pushes[0]["lumsdk_req_id"], 9007199254740993);
  EXPECT_EQ(pushes[0].value("lumsdk_req_id_text", ""), "");
  EXPECT_EQ(pushes[0]["game_type"], "pc");
  EXPECT_EQ(pushes[0]["lumsdk_trace_id"], "rn-g");
  EXPECT_EQ(pushes[0]["__metadata"]["lumsdk"]["session_id"], "sess-g");
  // A text form of the request id is not read on this road, whatever it holds.
  for (const std::string text : {"9007199254740993", "0x10"}) {
    // Posts 9007199254740992, which is what a double makes of the 9007199254740993 that was
    // pushed. The event must carry the posted number: 9007199254740993 would mean that the text
    // had been read. The second round delivers again because there is no flow for the first to use
    // up.
    EXPECT_EQ(Post("/lumsdk/finish-real-name-auth", json{{"lumsdk_session_id", "sess-g"},
                                                         {"lumsdk_trace_id", "rn-g"},
                                                         {"lumsdk_req_id", 9007199254740992},
                                                         {"lumsdk_req_id_text", text},
                                                         {"status", "cancel"}}
                                                        .dump()),
              kOK);
    got = g.Flush();
    ASSERT_EQ(got.size(), 1u) << text;
    EXPECT_EQ(got[0].event_id(), pb::EventId_ComplianceEnsureRealName);
    EXPECT_EQ(got[0].trace_id(), "rn-g");
    EXPECT_EQ(got[0].req_id(), 9007199254740992);
    cpb::EnsureRealNameResult cancelled;
    ASSERT_TRUE(got[0].response().UnpackTo(&cancelled));
    EXPECT_EQ(cancelled.status(), cpb::EnsureRealNameResult::STATUS_CANCEL);
  }
  cpb::EnsureRealNameResult result;
  // Without the text, the number; an unknown status fails.
  EXPECT_EQ(Post("/lumsdk/finish-real-name-auth", json{{"lumsdk_session_id", "sess-g"},
                                                       {"lumsdk_trace_id", "rn-g"},
                                                       {"lumsdk_req_id", 12},
                                                       {"status", "other"}}
                                                      .dump()),
            kOK);
  got = g.Flush();
  ASSERT_EQ(got.size(), 1u);
  // No call with the request id 12 was ever made. It comes through all the same, because the id is
  // taken from the answer and not compared with a stored one.
  EXPECT_EQ(got[0].req_id(), 12);
  ASSERT_TRUE(got[0].response().UnpackTo(&result));
  EXPECT_EQ(result.status(), cpb::EnsureRealNameResult::STATUS_FAILED);
}

// Makes many real-name calls at once and checks that they share the call pool's workers instead of
// starting a thread each.
TEST_F(GlobalRoutes, RealNameCallsStartNoThreadPerCall) {
  Game& g = OpenGame("sess-many", "client-many");
  auto stub = cpb::Compliance::NewStub(served_->Channel());
  // Returns -1 when the gRPC call itself fails, so that such a failure is counted as other and not
  // mistaken for a refusal.
  auto call = [&](std::int64_t id) {
    cpb::EnsureRealNameRequest req;
    req.set_trace_id("rn-many");
    req.set_req_id(id);
    cpb::EnsureRealNameResponse resp;
    grpc::Status st = stub->EnsureRealName(g.Call().get(), req, &resp);
    return st.ok() ? resp.result() : -1;
  };
  // One call first, so that what a first call starts for good is not counted.
  ASSERT_EQ(call(0), pb::OK);
  // The first call's work must be finished before the baseline is read, or threads it starts late
  // would be counted against the calls below.
  ASSERT_TRUE(lumsdk_stream::testing::CallPool().WaitIdle(120s));
  const std::size_t started = tasks::StartedTotal();
  constexpr int kCalls = 1000;
  std::atomic<int> ok{0}, refused{0}, other{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < 8; ++c) {
    callers.emplace_back([&, c] {
      for (int i = 0; i < kCalls / 8; ++i) {
        // Gives each call its own request id: the first caller uses 1 to 125 and the last 7001 to
        // 7125, and none repeats the 0 of the first call. Eight callers with 125 calls each make
        // the 1000 expected below.
        const int r = call(c * kCalls + i + 1);
        (r == pb::OK ? ok : r == pb::SdkFailed ? refused : other)++;
      }
    });
  }
  for (auto& t : callers) t.join();
  // Growth up to the number of workers is allowed, since one earlier call need not have started
  // them all. One thread per call would give about a thousand.
  EXPECT_LE(tasks::StartedTotal() - started, lumsdk_stream::kCallWorkers);
  // With this many calls at once some may find the pool full and be refused, so only the sum is
  // fixed. The checks that follow rule out failed calls and a pool that refuses everything.
  EXPECT_EQ(ok + refused, kCalls);
  EXPECT_EQ(other.load(), 0);
  EXPECT_GT(ok.load(), 0);
  // Lets the queued work finish before the test ends, so that none of it runs while the fixture is
  // being taken down.
  EXPECT_TRUE(lumsdk_stream::testing::CallPool().WaitIdle(120s));
}

// An answer for a session that does not exist still succeeds and leaves one log line. An answer
// that cannot be bound is the case that does report an error.
TEST_F(GlobalRoutes, AnUnknownSessionIsOnlyLogged) {
  log_capture::ScopedCapture log("", logging::Level::kInfo);
  EXPECT_EQ(Post("/lumsdk/finish-real-name-auth",
                 json{{"lumsdk_session_id", "nobody"}, {"status", "success"}}.dump()),
            kOK);
  EXPECT_EQ(log->Count("INFO lumsdk: FinishRealNameAuth unknown lumsdk_session_id"), 1u);
  // A status that is not text fails the binding.
  const uds_http::Reply r =
      uds_http::Call(sock_, "POST", "/lumsdk/finish-real-name-auth",
                     json{{"lumsdk_session_id", "nobody"}, {"status", 1}}.dump());
  // The HTTP status is 200 even though the binding failed; the error is in the body's code. A
  // missing code is read as 0 and fails the check.
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(json::parse(r.body, nullptr, false).value("code", 0), 0) << r.body;
}

}  // namespace
}  // namespace lumora::lumsdk
