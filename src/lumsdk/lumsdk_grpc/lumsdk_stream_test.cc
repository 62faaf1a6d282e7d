// The SDK server's Init and Stream with the event stream behind them: C++ gRPC
// clients on a real Unix socket of this process, the stand-in as the
// platform's client API, a multi-account build (region cn, product lumpc).
#include "lumsdk/lumsdk_stream/lumsdk_stream.h"

#include <unistd.h>

#include <grpcpp/client_context.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/sync_stream.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <map>

#include "accounts/accounts/accounts.h"
#include "core/clock/clock.h"
#include "core/scopex/scope_exit.h"
#include "lumsdk/common/common.h"
#include "lumsdk/lumsdk.grpc.pb.h"
#include "lumsdk/lumsdk/lumsdk.h"
#include "lumsdk/lumsdk/testing/accounts.h"
#include "lumsdk/lumsdk_grpc/internal/log.h"
#include "lumsdk/lumsdk_grpc/testing/sdk_answers.h"
#include "lumsdk/lumsdk_grpc/testing/serve.h"
#include "lumsdk/lumsdk_session/lumsdk_session.h"
#include "server_api/server_api/test_support.h"
#include "track/sdk_observation/sdk_observation.h"

namespace lumora::lumsdk::lumsdk_stream {
namespace {

namespace pb = ::lumsdk;
namespace repo = settings::account_repo;
namespace test = server_api::test;
namespace session = lumsdk_session;
using server_stand_in::Answer;
using server_stand_in::Envelope;
using server_stand_in::ErrorEnvelope;
using namespace std::chrono_literals;
using lumsdk_grpc::testing::kFiniPath;
using lumsdk_grpc::testing::kInitPath;

// The two events the fixture has handlers for. One gives a test a reply to read at will, the other
// lets it count a request that the server leaves unanswered.
constexpr int kConnect = pb::EventId_OnlineGameConnect;        // answers an Error
constexpr int kCreateRoom = pb::EventId_OnlineGameCreateRoom;  // answers none

// The buffer is zeroed and its last byte is kept out of the call, so a name cut short at 255
// characters still ends in a zero.
std::string HostName() {
  char buf[256] = {};
  (void)::gethostname(buf, sizeof buf - 1);
  return buf;
}

// One game's open stream.
struct Game {
  std::string session_id;
  // Declared before the stream so that it is destroyed after it: a gRPC stream uses its client
  // context until the end of its life.
  std::unique_ptr<grpc::ClientContext> ctx;
  std::unique_ptr<grpc::ClientReaderWriter<pb::StreamRequest, pb::StreamMessage>> stream;
};

class SdkStream : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform_.ok());
    lumsdk_grpc::testing::ResetSdkState();
    ASSERT_NO_FATAL_FAILURE(accounts_.Start());
    store_ = &accounts_.store();
    // Sessions take the account that is active at their Init, so the tests' 42 rests on this.
    ASSERT_EQ(store_->ActiveUserID(), 42u);
    RegisterRequestHandler(kConnect, [](const SessionPtr&, const pb::StreamRequest&) {
      return common::InternalSdkError;
    });
    // The handler holds the fixture's pointer, so it must not run once the fixture is gone; the
    // waits in TearDown see to that.
    RegisterRequestHandler(kCreateRoom, [this](const SessionPtr&, const pb::StreamRequest&) {
      ++handled_;
      return Error();
    });
    // Counts closed sessions, not streams: a session that is ended without ever having had a
    // stream is counted as well.
    AddStreamClosedHandler([this](const SessionPtr&) { ++closed_; });
    // Gives tests that set no reply of their own a working Init and sdk-fini; a later Reply or
    // ReplySequence on the same path takes over.
    lumsdk_grpc::testing::ReplyStartAndEnd(server());
    ASSERT_TRUE(served_.ok());
    stub_ = pb::LumSDK::NewStub(served_.Channel());
    // This process runs the games of "client-a".
    lumsdk_grpc::SetProcessCheck([](const std::string& client, std::uint32_t pid) {
      // The clients dial from this same process, so the peer pid that the server reads from the
      // socket is getpid().
      return client == "client-a" && pid == static_cast<std::uint32_t>(::getpid());
    });
  }
  void TearDown() override {
    lumsdk_grpc::SetProcessCheck(nullptr);
    // The server ends a stream some time after its client went: wait for
    // that close (and the sdk-fini it posts), or it would run in the next
    // test, against that test's handlers and stand-in.
    EXPECT_TRUE(test::Eventually([] { return !HasLiveSessions(); }, 30s));
    // This has to come after the wait for live sessions: the close is what posts the sdk-fini, so
    // an idle check made earlier could pass before there was any work to wait for.
    EXPECT_TRUE(testing::WaitIdle(30s));
    testing::Reset();
    session::testing::ClearSessions();
  }

  server_stand_in::ServerStandIn& server() { return platform_.server(); }

  // Makes a new context for each call, since gRPC does not let a ClientContext serve two calls.
  // The deadline turns a Read that would block for good into a failure after two minutes, longer
  // than the waits in the tests. An empty id leaves the header out, as Init needs, having no
  // session yet.
  static std::unique_ptr<grpc::ClientContext> Call(const std::string& session_id) {
    auto c = std::make_unique<grpc::ClientContext>();
    c->set_deadline(std::chrono::system_clock::now() + 120s);
    if (!session_id.empty()) c->AddMetadata("lumsdk-session", session_id);
    return c;
  }

  // Returns the status instead of asserting on it, so that the same helper serves the refused
  // Init.
  grpc::Status InitGame(pb::InitResponse* resp, const std::string& client = "client-a") {
    auto ctx = Call("");
    pb::InitRequest req;
    req.set_client_id(client);
    req.set_mode(pb::InitRequest::REL);
    req.set_lumsdk_loader_version("1.0");
    req.set_lumsdk_core_version("2.0");
    return stub_->Init(ctx.get(), req, resp);
  }

  // Asks the server over the wire whether it still takes the session id: OK while the session
  // exists, PERMISSION_DENIED once it has been removed.
  grpc::Status Check(const std::string& session_id) {
    auto ctx = Call(session_id);
    pb::SessionCheckResponse r;
    return stub_->SessionCheck(ctx.get(), pb::SessionCheckRequest(), &r);
  }

  // Inits a game and opens its stream, waiting until the server has it.
  Game Open(const std::string& session_id = "") {
    Game g;
    g.session_id = session_id;
    if (g.session_id.empty()) {
      pb::InitResponse resp;
      EXPECT_TRUE(InitGame(&resp).ok());
      g.session_id = resp.session_id();
    }
    g.ctx = Call(g.session_id);
    g.stream = stub_->Stream(g.ctx.get());
    SessionPtr s = session::Get(g.session_id);
    // Stream() returns on the client before the server has accepted the call. Without this wait a
    // SendToSession right after Open could find no stream to write to.
    EXPECT_TRUE(test::Eventually(
        [&] {
          // Looked up again on each poll, so the answer is about the session as stored now, not
          // about a pointer fetched before the stream was registered.
          SessionPtr now = session::Get(g.session_id);
          return now && HasSession(now);
        },
        60s));
    return g;
  }

  // A failed ASSERT here leaves this helper but not the calling test, which then goes on to its
  // own Read.
  static void Request(Game& g, int event, const std::string& trace, std::int64_t req_id) {
    pb::StreamRequest r;
    r.set_event_id(static_cast<pb::EventId>(event));
    r.set_trace_id(trace);
    r.set_req_id(req_id);
    ASSERT_TRUE(g.stream->Write(r));
  }

  // Members are built in this order and destroyed in reverse, so the multi-account build is in
  // force before the platform and the accounts are made, and until after they are gone.
  buildinfo::testing::ScopedBuildInfo build_{lumsdk::testing::MultiAccountBuild()};
  test::StandInPlatform platform_;
  lumsdk::testing::SignedInAccounts accounts_{"lumsdk_stream"};
  repo::Store* store_ = nullptr;
  lumsdk_grpc::testing::ScopedOAuthHost oauth_{"https://oauth.example"};
  // The pid in the name keeps test processes that run at the same time from using the same socket
  // name.
  lumsdk_grpc::testing::ServedSdk served_{::testing::TempDir(),
                                          "lumsdk_stream_" + std::to_string(::getpid())};
  std::unique_ptr<pb::LumSDK::Stub> stub_;
  // Atomic because handlers run on the server's threads while the test's thread polls the counts.
  std::atomic<int> handled_{0};
  std::atomic<int> closed_{0};
};

TEST_F(SdkStream, InitAsksThePlatformWithTheGameSessionEveryTime) {
  // Log records outlive a single test, so the searches below are limited to those written from
  // here on.
  auto since = std::chrono::system_clock::now();
  pb::InitResponse resp;
  ASSERT_TRUE(InitGame(&resp).ok());
  ASSERT_EQ(server().RequestsTo(kInitPath).size(), 1u);
  server_stand_in::ValueMap form = server().RequestsTo(kInitPath)[0].Form();
  EXPECT_EQ(form["client_id"], std::vector<std::string>{"client-a"});
  EXPECT_EQ(form["mode"], std::vector<std::string>{"rel"});
  // The request names the game by client id alone; the app id, 77, is learned from the platform's
  // answer and then kept in the session.
  EXPECT_EQ(form.count("app_id"), 0u);
  ASSERT_EQ(form["game_sess"].size(), 1u);
  // Compared as parsed JSON, so the order of the keys and the spacing do not matter. The id sent
  // to the platform must be the one the game gets back.
  EXPECT_EQ(nlohmann::json::parse(form["game_sess"][0]),
            (nlohmann::json{{"id", resp.session_id()}, {"dvc_name", HostName()}}));
  EXPECT_EQ(resp.client_id(), "client-a");
  EXPECT_EQ(resp.app_id(), "77");
  EXPECT_EQ(resp.oauth_api_host(), "https://oauth.example");
  EXPECT_EQ(resp.session_id().size(), 32u);
  EXPECT_TRUE(Check(resp.session_id()).ok());
  SessionPtr s = session::Get(resp.session_id());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->AccountUserID, 42u);
  EXPECT_EQ(s->ProcessID, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(s->AppId, 77u);
  EXPECT_EQ(s->Mode, "rel");
  EXPECT_EQ(s->LoaderVersion, "1.0");
  EXPECT_TRUE(
      test::RecordsSince(since, "api.grpc.lumsdk", "game is not running by Lumora").empty());

  // A second Init reaches the server again; a game the PC game manager does
  // not know is only logged.
  lumsdk_grpc::SetProcessCheck([](const std::string&, std::uint32_t) { return false; });
  pb::InitResponse again;
  ASSERT_TRUE(InitGame(&again).ok());
  // The count goes from one to two: the second Init is not answered from what the first one
  // learned.
  EXPECT_EQ(server().RequestsTo(kInitPath).size(), 2u);
  std::vector<logging::Log> logged =
      test::RecordsSince(since, "api.grpc.lumsdk", "game is not running by Lumora");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(test::TextField(logged[0], "client_id"), "client-a");
  EXPECT_EQ(test::TextField(logged[0], "process_id"), std::to_string(::getpid()));
  // The same client in the same process still gets a session of its own for each Init.
  EXPECT_NE(again.session_id(), resp.session_id());

  // A refusal: UNKNOWN with its text, and no session.
  server().Reply("POST", kInitPath, {400, ErrorEnvelope("invalid_request", "client not found")});
  // Taken after the two good Inits, so an equal count afterwards shows that the refused one left
  // nothing behind.
  const std::size_t sessions = session::All().size();
  pb::InitResponse refused;
  grpc::Status st = InitGame(&refused);
  EXPECT_EQ(st.error_code(), grpc::UNKNOWN);
  EXPECT_NE(st.error_message().find("client not found"), std::string::npos) << st.error_message();
  EXPECT_EQ(session::All().size(), sessions);
}

TEST_F(SdkStream, ClosingTheStreamEndsTheSessionAndTellsThePlatform) {
  // The first sdk-fini fails and the second succeeds, so two recorded requests prove a retry that
  // stops at the first success.
  server().ReplySequence(
      "POST", kFiniPath,
      {Answer{500, ErrorEnvelope("server_error", "busy")}, Answer{200, Envelope("{}")}});
  Game g = Open();
  // A session made by Init has no InstanceID and counts as legacy; the instance test below shows
  // the opposite case.
  EXPECT_TRUE(HasLegacySessions());
  EXPECT_TRUE(HasLiveSessionsForUser(42));
  EXPECT_FALSE(HasLiveSessionsForUser(43));
  // Half-closes the call, which is how a game ends its stream in good order. The Read then returns
  // false when the server has ended its side too.
  g.stream->WritesDone();
  pb::StreamMessage m;
  EXPECT_FALSE(g.stream->Read(&m));
  (void)g.stream->Finish();
  ASSERT_TRUE(server().WaitForRequests(3, 30s));  // init, fini twice
  ASSERT_TRUE(testing::WaitIdle(30s));
  std::vector<server_stand_in::RecordedRequest> finis = server().RequestsTo(kFiniPath);
  ASSERT_EQ(finis.size(), 2u);
  for (const auto& f : finis) {
    // Both attempts must carry the same app id and session id, although the session is removed
    // when the stream closes.
    EXPECT_EQ(f.Form()["app_id"], std::vector<std::string>{"77"});
    EXPECT_EQ(f.Form()["sess_id"], std::vector<std::string>{g.session_id});
  }
  EXPECT_EQ(Check(g.session_id).error_code(), grpc::PERMISSION_DENIED);
  // One close, although sdk-fini was sent twice: the retry does not run the closed handlers again.
  EXPECT_EQ(closed_.load(), 1);
  EXPECT_FALSE(HasLiveSessions());
}

TEST_F(SdkStream, ASecondStreamOfTheSessionReplacesTheFirst) {
  Game first = Open();
  StreamPtr unused;
  // Passing the first game's id opens another stream on the same session, with no second Init.
  Game second = Open(first.session_id);
  // The first call ends; the session stays.
  pb::StreamMessage m;
  // Blocks until the server ends the first call. False also means that no message was sent on it
  // before that.
  EXPECT_FALSE(first.stream->Read(&m));
  EXPECT_EQ(first.stream->Finish().error_code(), grpc::CANCELLED);
  // Lets posted work finish first, so that the zero sdk-fini count below cannot pass merely
  // because a request was still on its way.
  ASSERT_TRUE(testing::WaitIdle(30s));
  EXPECT_TRUE(Check(first.session_id).ok());
  EXPECT_EQ(server().RequestsTo(kFiniPath).size(), 0u);
  EXPECT_EQ(closed_.load(), 0);
  // Later sends go to the second stream.
  pb::SystemStateChangedEvent state;
  state.set_state(pb::SystemState_PlatformOnline);
  // One send by session id and one to all sessions. Both must come out of the second stream, hence
  // the two Reads in the loop.
  SendToSession(first.session_id, pb::EventId_SystemStateChanged, &state);
  SendToAllSessions(pb::EventId_SystemStateChanged, &state);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(second.stream->Read(&m));
    EXPECT_EQ(m.event_id(), pb::EventId_SystemStateChanged);
    pb::SystemStateChangedEvent got;
    ASSERT_TRUE(m.response().UnpackTo(&got));
    EXPECT_EQ(got.state(), pb::SystemState_PlatformOnline);
  }
  // A live legacy stream blocks an account switch.
  accounts::Neighbours n;
  // The accounts side learns of running games through this function, so the switch check below
  // follows the state of the streams and changes when the stream ends.
  n.has_account_switch_blocking_sessions = HasAccountSwitchBlockingSessions;
  accounts::SetNeighbours(n);
  EXPECT_TRUE(accounts::HasAccountSwitchBlockingGames());
  // Cancelling stands for a game that vanishes without a half-close; the session must end in this
  // case as well.
  second.ctx->TryCancel();
  (void)second.stream->Finish();
  ASSERT_TRUE(test::Eventually([] { return !HasLiveSessions(); }, 60s));
  EXPECT_FALSE(accounts::HasAccountSwitchBlockingGames());
  // The hook is global to the process, so it is cleared here for the tests that follow.
  accounts::SetNeighbours({});
}

TEST_F(SdkStream, HandlerErrorsAreAnsweredAndUnknownIdsLeftOpen) {
  Game g = Open();
  Request(g, kConnect, "trace-1", 5);
  pb::StreamMessage m;
  ASSERT_TRUE(g.stream->Read(&m));
  // The answer repeats the request's event, trace and req_id, which lets the game match it to the
  // request; the handler itself supplied nothing but the Error.
  EXPECT_EQ(m.event_id(), kConnect);
  EXPECT_EQ(m.trace_id(), "trace-1");
  EXPECT_EQ(m.req_id(), 5);
  EXPECT_EQ(m.error_info().code(), 9);
  EXPECT_EQ(m.error_info().message(), "internal sdk error");
  // No handler: no answer, and the stream stays open for the next request.
  Request(g, pb::EventId_OnlineGameJoinRoom, "trace-2", 6);
  Request(g, kConnect, "trace-3", 7);
  ASSERT_TRUE(g.stream->Read(&m));
  // Messages on one stream arrive in order, so reading 7 straight after 5 proves that request 6
  // got no answer.
  EXPECT_EQ(m.req_id(), 7);
  EXPECT_EQ(m.trace_id(), "trace-3");
  g.ctx->TryCancel();
  (void)g.stream->Finish();
}

TEST_F(SdkStream, RequestsWithoutTraceGetOneThatTheLaterAnswerCarries) {
  track::sdk_observation::internal::Reset();
  // The callback supplies the current user's id for the observations, here the signed-in account
  // 42.
  track::sdk_observation::Configure([] { return std::optional<std::uint64_t>(42); });
  Game g = Open();
  Request(g, kCreateRoom, "", 11);
  // The trace is made when the server receives the request, so the later send has to wait until
  // the handler has run.
  ASSERT_TRUE(test::Eventually([&] { return handled_.load() == 1; }, 60s));
  pb::SystemStateChangedEvent payload;
  // Sent with an empty trace and the same req_id, 11. The 32-character trace read below must
  // therefore be the one the server kept for that request.
  SendToSessionEx(g.session_id, kCreateRoom, "", 11, &payload);
  pb::StreamMessage m;
  ASSERT_TRUE(g.stream->Read(&m));
  EXPECT_EQ(m.req_id(), 11);
  EXPECT_EQ(m.trace_id().size(), 32u) << m.trace_id();

  // 257 unanswered requests: the oldest correlation is evicted.
  for (int i = 0; i < 257; ++i) Request(g, kCreateRoom, "t-" + std::to_string(i), 100 + i);
  // 1 request from above plus 257 from the loop makes 258. Waiting for all of them makes sure that
  // the eviction has taken place before the snapshot is read.
  ASSERT_TRUE(test::Eventually([&] { return handled_.load() == 258; }, 60s));
  nlohmann::json snap = track::sdk_observation::Snapshot(0, g.session_id, "");
  int evicted = 0;
  for (const auto& e : snap["events"]) {
    if (e["stage"] == "correlation_evicted") {
      ++evicted;
      // Request 11 was older than t-0 but has been answered, so it no longer takes a place and t-0
      // is the oldest one waiting.
      EXPECT_EQ(e["operation_id"], "t-0") << e.dump();
    }
  }
  EXPECT_EQ(evicted, 1) << snap.dump();
  g.ctx->TryCancel();
  (void)g.stream->Finish();
  track::sdk_observation::internal::Reset();
}

TEST_F(SdkStream, AnAccountWithoutCredentialGetsCode2AndALogoutClosesItsStreams) {
  InstallAccountHooks();
  Game g = Open();
  // The platform refused alice's credential: it needs a new sign-in.
  Result<repo::Snapshot> snap = store_->ReferenceForUser(42).Snapshot();
  ASSERT_TRUE(snap);
  // Rejecting the snapshot at the current revision leaves account 42 signed in but without a
  // usable credential, while the game's stream stays open.
  ASSERT_TRUE(store_->RejectSnapshotForRevision(*snap, store_->ActiveRevision()));
  Request(g, kCreateRoom, "trace-9", 9);
  pb::StreamMessage m;
  ASSERT_TRUE(g.stream->Read(&m));
  EXPECT_EQ(m.error_info().code(), 2);
  EXPECT_EQ(m.error_info().message(), "SDK account requires login");
  // The account check comes before the handler: kCreateRoom normally answers nothing, so the Error
  // just read cannot have come from it.
  EXPECT_EQ(handled_.load(), 0);

  ASSERT_TRUE(store_->LogoutWithUsage(42, {}, {}));
  // The logout alone ends the stream; the client has neither half-closed nor cancelled it.
  EXPECT_FALSE(g.stream->Read(&m));
  (void)g.stream->Finish();
  ASSERT_TRUE(testing::WaitIdle(30s));
  EXPECT_EQ(closed_.load(), 1);
  EXPECT_EQ(session::Get(g.session_id), nullptr);
}

TEST_F(SdkStream, SendToAClientReachesOnlyTheNamedAccountsSessions) {
  Game alice = Open();
  // The switch comes between the two Opens. Alice's session keeps account 42, while Bob's Init
  // runs with 43 active.
  ASSERT_TRUE(store_->Activate(Context(), 43, accounts_.fake().Func(), {}));
  Game bob = Open();
  EXPECT_EQ(session::Get(bob.session_id)->AccountUserID, 43u);
  pb::SystemStateChangedEvent e;
  e.set_state(pb::SystemState_PlatformOffline);
  // Send returns the number of sessions it reached. Client and account must both match: both games
  // are client-a, but one of them belongs to 43.
  EXPECT_EQ(Send("client-a", 43, pb::EventId_RelationGameInviteReceived, &e), 1);
  EXPECT_EQ(Send("client-none", 43, pb::EventId_RelationGameInviteReceived, &e), 0);
  pb::StreamMessage m;
  ASSERT_TRUE(bob.stream->Read(&m));
  EXPECT_EQ(m.event_id(), pb::EventId_RelationGameInviteReceived);
  // Alice got nothing before this marker.
  SendToSession(alice.session_id, pb::EventId_SystemStateChanged, &e);
  // Had the invite gone to Alice too, it would be first in her stream and this Read would return
  // it instead of the marker.
  ASSERT_TRUE(alice.stream->Read(&m));
  EXPECT_EQ(m.event_id(), pb::EventId_SystemStateChanged);
  for (Game* g : {&alice, &bob}) {
    g->ctx->TryCancel();
    (void)g->stream->Finish();
  }
}

TEST_F(SdkStream, InstanceSessionsNeedAdmissionAndEndWithTheirInstance) {
  // Puts a session straight into the store, because Init as used here gives no way to choose an
  // InstanceID or a LaunchDeadline. A default deadline sets no limit: the first session below uses
  // it and is let in later on.
  auto saved = [](const std::string& id, const std::string& instance,
                  core::clock::WallTime deadline = {}) {
    session::Session s;
    s.SessionId = id;
    s.ClientId = "client-a";
    s.AppId = 77;
    s.AccountUserID = 42;
    s.InstanceID = instance;
    s.LaunchDeadline = deadline;
    session::Save(s);
  };
  // Opens a stream that must be turned away and returns its final status. The failed Read shows
  // that no message came before the refusal.
  auto refused = [&](const std::string& id) {
    auto ctx = Call(id);
    auto stream = stub_->Stream(ctx.get());
    pb::StreamMessage m;
    EXPECT_FALSE(stream->Read(&m));
    return stream->Finish();
  };
  saved("instance-session-0000000001", "inst-1");
  // The session names an instance and no admission function is set yet, so the stream is refused
  // instead of being let through unchecked.
  grpc::Status st = refused("instance-session-0000000001");
  EXPECT_EQ(st.error_code(), grpc::UNKNOWN);
  EXPECT_EQ(st.error_message(), "instance admission is unavailable");
  // An error from the admission function ends the call, and its text reaches the game as the
  // status message.
  SetInstanceAdmission([](const SessionPtr&) -> Result<std::function<void()>> {
    return Fail(errors::New("SDK stream does not match game instance"));
  });
  EXPECT_EQ(refused("instance-session-0000000001").error_message(),
            "SDK stream does not match game instance");
  // A launch whose deadline has passed.
  saved("expired-session-00000000001", "", std::chrono::system_clock::now() - 1s);
  EXPECT_EQ(refused("expired-session-00000000001").error_message(), "SDK session has expired");

  std::atomic<int> released{0};
  // On success admission hands back a function that the server calls to release it; the counter
  // shows that this happens exactly once.
  SetInstanceAdmission([&](const SessionPtr&) -> Result<std::function<void()>> {
    return std::function<void()>([&] { ++released; });
  });
  Game g = Open("instance-session-0000000001");
  // Held only while Accept runs (which returns just after registering).
  EXPECT_TRUE(test::Eventually([&] { return released.load() == 1; }, 60s));
  // A live stream that belongs to an instance is not legacy and does not block an account switch,
  // unlike the stream in the replacement test.
  EXPECT_FALSE(HasLegacySessions());
  EXPECT_FALSE(HasAccountSwitchBlockingSessions());
  saved("instance-session-0000000002", "inst-1");  // no stream
  // An empty instance id closes nothing, so a caller without an instance cannot end sessions by
  // accident.
  CloseInstanceSessions("");
  EXPECT_TRUE(HasLiveSessions());
  CloseInstanceSessions("inst-1");
  pb::StreamMessage m;
  EXPECT_FALSE(g.stream->Read(&m));
  (void)g.stream->Finish();
  ASSERT_TRUE(testing::WaitIdle(30s));
  EXPECT_EQ(session::Get("instance-session-0000000001"), nullptr);
  EXPECT_EQ(session::Get("instance-session-0000000002"), nullptr);
  // Two closes for one stream: the second session of inst-1 never had one, yet it is closed and
  // reported to the platform in the same way.
  EXPECT_EQ(closed_.load(), 2);
  EXPECT_EQ(server().RequestsTo(kFiniPath).size(), 2u);
}

// The stream's lines: each message received and sent at DEBUG with msg_type
// and the SDK log fields (a trace id that fails ValidID is no operation_id),
// and one end line with its cost, error, conn_info and conn_addr: INFO for a
// stream the game ended, WARN with the error attached for a refused one.
TEST_F(SdkStream, StreamLinesCarryTheSdkLogFieldsAndTheEndItsCostAndError) {
  namespace logging = core::logging;
  const logging::Level level = logging::Global().level();
  // The server's logger keeps the level it was made with, which an earlier
  // test may have fixed before this one raised the global level.
  const logging::Logger& server_log = lumsdk_grpc::internal::Log();
  const logging::Level server_level = server_log.level();
  logging::Global().SetLevel(logging::Level::kDebug);
  server_log.SetLevel(logging::Level::kDebug);
  // A scope guard, because a failed ASSERT returns early and would otherwise leave both loggers at
  // debug level for later tests.
  core::scopex::ScopeExit restore{[level, &server_log, server_level] {
    logging::Global().SetLevel(level);
    server_log.SetLevel(server_level);
  }};
  const auto since = std::chrono::system_clock::now();
  // Picks the server's lines by time, logger name and message prefix, so that records of earlier
  // tests or of other loggers do not disturb the counts.
  auto records = [&](std::string_view prefix) {
    std::vector<logging::Log> out;
    for (logging::Log& r : logging::RecentRecords()) {
      if (r.time >= since && r.name == "api.grpc.lumsdk" && r.message.starts_with(prefix)) {
        out.push_back(std::move(r));
      }
    }
    return out;
  };
  Game g = Open();
  Request(g, kConnect, "trace-ok.1", 5);
  pb::StreamMessage m;
  ASSERT_TRUE(g.stream->Read(&m));
  Request(g, kConnect, "trace with space", 6);
  ASSERT_TRUE(g.stream->Read(&m));
  g.stream->WritesDone();
  EXPECT_FALSE(g.stream->Read(&m));
  (void)g.stream->Finish();
  // The server may write its end line after the client's Finish has returned, so the line has to
  // be waited for.
  ASSERT_TRUE(test::Eventually(
      [&] { return !records("grpc stream end: method=/lumsdk.LumSDK/Stream cost=").empty(); },
      30s));
  const std::string pid = std::to_string(::getpid());

  std::vector<logging::Log> recv = records("grpc stream recv: method=/lumsdk.LumSDK/Stream");
  ASSERT_EQ(recv.size(), 2u);
  for (const logging::Log& r : recv) {
    EXPECT_EQ(r.level, logging::Level::kDebug);
    EXPECT_EQ(test::TextField(r, "msg_type"), "lumsdk.StreamRequest");
    EXPECT_EQ(test::TextField(r, "sdk_session_id"), g.session_id);
    EXPECT_EQ(test::TextField(r, "source_user_id"), "42");
  }
  EXPECT_EQ(test::TextField(recv[0], "operation_id"), "trace-ok.1");
  // TextField gives this text for a field that is not there. The spaces make the trace invalid as
  // an operation_id, yet the request was still handled and answered.
  EXPECT_EQ(test::TextField(recv[1], "operation_id"), "<missing>");
  std::vector<logging::Log> sent = records("grpc stream send: method=/lumsdk.LumSDK/Stream");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(test::TextField(sent[0], "msg_type"), "lumsdk.StreamMessage");
  EXPECT_EQ(test::TextField(sent[0], "sdk_session_id"), g.session_id);
  EXPECT_EQ(test::TextField(sent[0], "operation_id"), "trace-ok.1");
  EXPECT_EQ(test::TextField(sent[1], "operation_id"), "<missing>");

  std::vector<logging::Log> ended = records("grpc stream end: method=/lumsdk.LumSDK/Stream cost=");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].level, logging::Level::kInfo);
  EXPECT_EQ(test::TextField(ended[0], "sdk_session_id"), g.session_id);
  // The error field is present even on an end the game asked for; the test leaves its value open
  // and expects the level to stay INFO.
  EXPECT_NE(test::TextField(ended[0], "error"), "<missing>");
  EXPECT_TRUE(test::TextField(ended[0], "conn_info").starts_with("{pid:" + pid + " conn:"))
      << test::TextField(ended[0], "conn_info");
  EXPECT_TRUE(test::TextField(ended[0], "conn_addr").starts_with("fd:"))
      << test::TextField(ended[0], "conn_addr");
  EXPECT_TRUE(ended[0].message.ends_with("ms")) << ended[0].message;

  // A stream the chain refuses.
  auto ctx = Call("no-such-session");
  auto refused = stub_->Stream(ctx.get());
  EXPECT_FALSE(refused->Read(&m));
  EXPECT_EQ(refused->Finish().error_code(), grpc::PERMISSION_DENIED);
  // The end line of the good stream is still among the records, so the refused one makes the
  // second match and is taken with back().
  ASSERT_TRUE(test::Eventually(
      [&] { return records("grpc stream end: method=/lumsdk.LumSDK/Stream cost=").size() == 2u; },
      30s));
  logging::Log warn = records("grpc stream end: method=/lumsdk.LumSDK/Stream cost=").back();
  EXPECT_EQ(warn.level, logging::Level::kWarn);
  EXPECT_EQ(test::TextField(warn, "error"), "invalid lumsdk-session");
  ASSERT_TRUE(warn.error);
  EXPECT_EQ(warn.error.message(), "invalid lumsdk-session");
  EXPECT_TRUE(test::TextField(warn, "conn_info").starts_with("{pid:" + pid + " conn:"));
  // The call is refused before it is tied to a session, so the line carries the connection but no
  // session id.
  EXPECT_EQ(test::TextField(warn, "sdk_session_id"), "<missing>");
}

// The stream's messages as the game's bytes: a request is handled as it was
// sent, and bytes that are no StreamRequest end the game's side as its end
// does (the warning, the stream closed, the call finished).
TEST_F(SdkStream, BytesThatAreNoRequestEndTheReadsAsTheGamesEndDoes) {
  namespace logging = core::logging;
  const auto since = std::chrono::system_clock::now();
  pb::InitResponse resp;
  ASSERT_TRUE(InitGame(&resp).ok());
  const std::string session_id = resp.session_id();
  auto ctx = Call(session_id);
  // Built by hand with ByteBuffer for both message types, since the generated stub can write
  // nothing but well-formed StreamRequests. The method path must match the service's own for the
  // call to reach Stream.
  std::unique_ptr<grpc::ClientReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>> raw(
      grpc::internal::ClientReaderWriterFactory<grpc::ByteBuffer, grpc::ByteBuffer>::Create(
          served_.Channel().get(),
          grpc::internal::RpcMethod("/lumsdk.LumSDK/Stream",
                                    grpc::internal::RpcMethod::BIDI_STREAMING),
          ctx.get()));
  ASSERT_TRUE(test::Eventually(
      [&] {
        SessionPtr now = session::Get(session_id);
        return now && HasSession(now);
      },
      60s));

  pb::StreamRequest request;
  request.set_event_id(static_cast<pb::EventId>(kCreateRoom));
  request.set_req_id(3);
  grpc::ByteBuffer bytes;
  bool own = false;
  ASSERT_TRUE(grpc::SerializationTraits<pb::StreamRequest>::Serialize(request, &bytes, &own).ok());
  ASSERT_TRUE(raw->Write(bytes));
  // Shows first that a proper request sent as raw bytes reaches its handler, so that the failure
  // below is down to the junk and not to the raw client.
  ASSERT_TRUE(test::Eventually([&] { return handled_.load() == 1; }, 30s));

  // A field of tag 1 whose varint never ends.
  const std::string junk = "\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff";
  // A protobuf varint has at most ten bytes. Eleven follow the tag here, each with its
  // continuation bit set, so the parser must reject the message instead of reading some event id
  // from it.
  grpc::Slice slice(junk);
  grpc::ByteBuffer junk_bytes(&slice, 1);
  ASSERT_TRUE(raw->Write(junk_bytes));
  grpc::ByteBuffer m;
  EXPECT_FALSE(raw->Read(&m));
  EXPECT_FALSE(raw->Finish().ok());
  ASSERT_TRUE(test::Eventually([&] { return closed_.load() == 1; }, 30s));
  // Still 1 after the close: the junk was not passed on to any handler.
  EXPECT_EQ(handled_.load(), 1);
  bool warned = false;
  // The server reports the unreadable message with the same EOF text as a game that has gone, and
  // at WARN.
  for (const logging::Log& r : logging::RecentRecords()) {
    if (r.time >= since && r.name == "api.grpc.lumsdk" &&
        r.message == "grpc stream recv error: method=/lumsdk.LumSDK/Stream err=EOF") {
      warned = r.level == logging::Level::kWarn;
    }
  }
  EXPECT_TRUE(warned);
}

// The fini retry's pause is an alarm on the clock: while the platform fails,
// the first attempts of more sessions than the pool has workers all go out at
// once, and the second attempts only when the clock has moved on.
TEST_F(SdkStream, FiniRetriesWaitOnTheClockWithoutHoldingAWorker) {
  // Time moves here by Advance alone, so a retry cannot slip in while the first attempts are being
  // counted. Declared before the ScopedClock, it also outlives it.
  core::clock::ManualClock clock;
  testing::ScopedClock use(clock);
  constexpr int kSessions = 6;  // more than the pool's workers
  // Six failures, then a success. With the clock standing still, the first six requests are one
  // first attempt from each session, so none of them succeeds.
  std::vector<Answer> answers(kSessions, Answer{500, ErrorEnvelope("server_error", "busy")});
  answers.push_back(Answer{200, Envelope("{}")});
  server().ReplySequence("POST", kFiniPath, answers);
  for (int i = 0; i < kSessions; ++i) {
    // These sessions have no stream, so closing the instance leads straight to their sdk-fini
    // requests.
    session::Session s;
    s.SessionId = "fini-retry-session-00000000" + std::to_string(i);
    s.ClientId = "client-a";
    s.AppId = 77;
    s.AccountUserID = 42;
    s.InstanceID = "inst-fini";
    session::Save(s);
  }
  CloseInstanceSessions("inst-fini");
  // Six alarms pending at the same moment mean that six first attempts have failed and are
  // waiting. Retries that slept on a worker could not get this far with fewer workers than
  // sessions.
  ASSERT_TRUE(clock.WaitForAlarms(kSessions, 60s)) << clock.PendingAlarms();
  EXPECT_EQ(server().RequestsTo(kFiniPath).size(), static_cast<std::size_t>(kSessions));
  // A retry that waits for its alarm still counts as work, which is what lets TearDown rely on
  // WaitIdle.
  EXPECT_FALSE(testing::WaitIdle(0ms));
  // Checks the pause at its edge: at 999 ms all six alarms are still pending, and the one further
  // millisecond, 1000 in all, sets them off.
  clock.Advance(999ms);
  EXPECT_EQ(clock.PendingAlarms(), static_cast<std::size_t>(kSessions));
  clock.Advance(1ms);
  ASSERT_TRUE(testing::WaitIdle(30s));
  std::vector<server_stand_in::RecordedRequest> finis = server().RequestsTo(kFiniPath);
  ASSERT_EQ(finis.size(), 2u * kSessions);
  // Twelve requests could also be an uneven split, so they are counted by session: six ids with
  // two attempts each.
  std::map<std::string, int> per_session;
  for (const auto& f : finis) ++per_session[f.Form()["sess_id"].at(0)];
  EXPECT_EQ(per_session.size(), static_cast<std::size_t>(kSessions));
  for (const auto& [id, n] : per_session) EXPECT_EQ(n, 2) << id;
}

TEST(NewStreamMessage, PayloadsByKind) {
  pb::StreamMessage m;
  pb::Error err;
  err.set_code(7);
  err.set_message("x");
  // Event 2001 carries only an AuthorizeFinishedEvent: an Error is dropped.
  NewStreamMessage(pb::EventId_AuthorizeFinished, "t", 3, &err, "", &m);
  EXPECT_FALSE(m.has_error_info());
  EXPECT_FALSE(m.has_authorize_finished());
  EXPECT_FALSE(m.has_response());
  EXPECT_EQ(m.event_id(), pb::EventId_AuthorizeFinished);
  // Any other event: the Error in error_info.
  NewStreamMessage(pb::EventId_UserGetApprovedScopes, "t", 3, &err, "", &m);
  EXPECT_EQ(m.error_info().code(), 7);
  EXPECT_EQ(m.error_info().message(), "x");
  EXPECT_FALSE(m.has_response());
  pb::AuthorizeFinishedEvent fin;
  fin.set_callback_uri("cb");
  NewStreamMessage(pb::EventId_AuthorizeFinished, "t", 3, &fin, "", &m);
  EXPECT_EQ(m.authorize_finished().callback_uri(), "cb");
  EXPECT_FALSE(m.has_response());
  pb::GameSessionInfo other;
  NewStreamMessage(pb::EventId_AuthorizeFinished, "t", 3, &other, "", &m);
  // m still held the callback from the call before, so this also shows that NewStreamMessage
  // clears the message it is given before filling it.
  EXPECT_FALSE(m.has_authorize_finished());
  NewStreamMessage(pb::EventId_UserGetApprovedScopes, "t", 4, &other, "", &m);
  // Outside event 2001 a payload that is not an Error is packed into response as an Any, whose
  // type URL tells the game which message to unpack.
  EXPECT_EQ(m.response().type_url(), "type.googleapis.com/lumsdk.GameSessionInfo");
  // With no payload message, the raw string goes into rsp_data, next to the usual trace and
  // req_id.
  NewStreamMessage(pb::EventId_UserGetApprovedScopes, "t", 4, nullptr, "raw", &m);
  EXPECT_EQ(m.rsp_data(), "raw");
  EXPECT_EQ(m.trace_id(), "t");
  EXPECT_EQ(m.req_id(), 4);
}

}  // namespace
}  // namespace lumora::lumsdk::lumsdk_stream
