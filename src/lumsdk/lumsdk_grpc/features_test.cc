// The leaderboard, achievement and relation services of games end to end, in
// the multi-account build (region cn, product lumpc; alice 42 active, bob 43):
// C++ gRPC clients with a session on a real Unix socket of this process, the
// SDK server API at testing/server_stand_in (recording every request), the
// results on the games' event streams, the user interface's sync-count route
// on a real UI socket and the unlock pushes on a connection of the push hub.
#include <stdlib.h>
#include <unistd.h>

#include <grpcpp/client_context.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/ipc/ipc.h"
#include "core/netx/listener.h"
#include "core/scopex/scope_exit.h"
#include "core/tasks/executor.h"
#include "core/tasks/tasks.h"
#include "lumsdk/achievement/achievement.grpc.pb.h"
#include "lumsdk/achievement/achievement.h"
#include "lumsdk/leaderboard/leaderboard.grpc.pb.h"
#include "lumsdk/leaderboard/leaderboard.h"
#include "lumsdk/lumsdk.grpc.pb.h"
#include "lumsdk/lumsdk/testing/accounts.h"
#include "lumsdk/lumsdk_grpc/testing/serve.h"
#include "lumsdk/lumsdk_session/lumsdk_session.h"
#include "lumsdk/lumsdk_stream/lumsdk_stream.h"
#include "lumsdk/lumsdk_stream/session_call.h"
#include "lumsdk/pcsdk_api/pcsdk_api.h"
#include "lumsdk/relation/relation.grpc.pb.h"
#include "lumsdk/relation/relation.h"
#include "lumsdk/sdk_ui/sdk_ui.h"
#include "server_api/server_api/identity.h"
#include "server_api/server_api/test_support.h"
#include "settings/account_repo/account_repo.h"
#include "testing/gate/gate.h"
#include "testing/uds_http/uds_http.h"
#include "testing/ui_push_conn/ui_push_conn.h"
#include "ui_api/http_server/http_server.h"
#include "ui_api/lumpc_http/lumpc_http.h"
#include "ui_api/ws/hub.h"

namespace lumora::lumsdk::lumsdk_grpc {
namespace {

namespace pb = ::lumsdk;
namespace lb = ::lumsdk::leaderboard;
namespace ach = ::lumsdk::achievement;
namespace rel = ::lumsdk::relation;
namespace session = lumsdk_session;
namespace repo = settings::account_repo;
using json = nlohmann::json;
using server_stand_in::Envelope;
using namespace std::chrono_literals;

// The ids under which SetUp saves the two sessions and which games send as call metadata. Both
// sessions share kClient and app 77 and differ in the account only, so a test that tells alice
// from bob proves that routing goes by user or session, not by client.
const std::string kAlice = "features-session-alice-0123456";
const std::string kBob = "features-session-bob-012345678";
const std::string kClient = "client-f";

// A grpc::ClientContext serves one RPC and can't be copied or moved, so each call gets a new one
// on the heap. In `Call(kAlice).get()` the temporary lives until the end of the full expression,
// which is long enough for a synchronous call. The 120 s deadline turns a hang into a failed call.
// With an empty id the metadata is left out altogether, which the chain answers differently from
// an unknown id.
std::unique_ptr<grpc::ClientContext> Call(const std::string& session_id) {
  auto c = std::make_unique<grpc::ClientContext>();
  c->set_deadline(std::chrono::system_clock::now() + 120s);
  if (!session_id.empty()) c->AddMetadata("lumsdk-session", session_id);
  return c;
}

// One game's open event stream.
class GameStream {
 public:
  // The stream's context comes from Call, so the stream also ends 120 s after it was opened, and a
  // Next() that waits for a missing event fails then instead of blocking for good.
  GameStream(pb::LumSDK::Stub& stub, const std::string& session_id)
      : ctx_(Call(session_id)), rw_(stub.Stream(ctx_.get())) {}
  // Cancelling first makes the pending and later reads fail, so the loop ends once the messages
  // already received are drained. Finish must come after the last read, and its status is ignored
  // because a cancelled stream ends with an error by design.
  ~GameStream() {
    ctx_->TryCancel();
    pb::StreamMessage m;
    while (rw_->Read(&m)) {
    }
    (void)rw_->Finish();
  }
  // The next message; a failed read leaves event_id 0.
  pb::StreamMessage Next() {
    pb::StreamMessage m;
    if (!rw_->Read(&m)) m.Clear();
    return m;
  }

 private:
  // Declared before `rw_` because the constructor hands `ctx_.get()` to Stream, and because the
  // reverse order of destruction keeps the context alive until the reader-writer is gone.
  std::unique_ptr<grpc::ClientContext> ctx_;
  std::unique_ptr<grpc::ClientReaderWriter<pb::StreamRequest, pb::StreamMessage>> rw_;
};

// Unpacks the event's Any payload. A wrong payload type is reported with the whole message but
// doesn't stop the test: the caller then goes on with whatever `out` holds, so its field checks
// may fail as well.
template <class T>
T Unpacked(const pb::StreamMessage& m) {
  T out;
  EXPECT_TRUE(m.response().UnpackTo(&out)) << m.DebugString();
  return out;
}

// The query keys of a recorded request, in order.
std::vector<std::string> QueryKeys(const server_stand_in::RecordedRequest& r) {
  // Reads the raw text rather than a parsed map, so that order and repeated keys stay visible:
  // "X-UA=a&client_id=b" gives X-UA, client_id. A part without '=' counts as a key in full,
  // because substr with npos takes the rest, and an empty query gives no keys.
  std::vector<std::string> keys;
  std::string_view rest = r.raw_query;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view part = rest.substr(0, amp);
    keys.emplace_back(part.substr(0, part.find('=')));
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return keys;
}

class FeatureCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform_.ok());
    ASSERT_TRUE(buildinfo::SupportsMultiAccount());
    ASSERT_NO_FATAL_FAILURE(accounts_.Start());
    server().Reply("POST", "/pcsdk/core/v1/sdk-fini", {200, Envelope("{}")});
    // These stores belong to the process, not to the fixture, so whatever an earlier test in the
    // same run left behind has to go before the sessions below are saved.
    session::testing::ClearSessions();
    lumsdk_stream::testing::Reset();
    relation::testing::ResetCounts();
    session::InstallPushMetadata();
    // The sessions are put straight into the store, so the tests need no Init call. Users 42 and
    // 43 are alice and bob, and 42 is the active account, the one whose headers SyncCount sends.
    for (auto [id, user] : {std::pair{kAlice, 42u}, std::pair{kBob, 43u}}) {
      session::Session s;
      s.SessionId = id;
      s.ClientId = kClient;
      s.AppId = 77;
      s.AccountUserID = user;
      session::Save(s);
    }
    // mkdtemp writes the final name over the X characters, so the template must be a writable
    // array and not a string literal. The new directory keeps parallel runs apart.
    char tmpl[] = "/tmp/lumsdk_features.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    served_ = std::make_unique<testing::ServedSdk>(dir_, "lumsdk_features");
    ASSERT_TRUE(served_->ok());
    core_ = pb::LumSDK::NewStub(served_->Channel());
    leaderboard_ = lb::Leaderboard::NewStub(served_->Channel());
    achievement_ = ach::Achievement::NewStub(served_->Channel());
    relation_ = rel::Relation::NewStub(served_->Channel());

    auto l = core::ipc::Listen("lumsdk_features_ui");
    ASSERT_TRUE(l.has_value());
    ui_sock_ = core::ipc::SocketPath("lumsdk_features_ui");
    ui_ = ui_api::lumpc_http::New();
    // The listener moves into the thread's closure, and `mutable` is needed to move it on into
    // Serve. It was made on the test's own thread, so a failed Listen stops SetUp before there is
    // a thread to join.
    ui_serving_ = std::thread([this, listener = netx::FromIPC(std::move(*l))]() mutable {
      (void)ui_->Serve(std::move(listener));
    });
    // A true value is an error here, hence ASSERT_FALSE. The service is installed process-wide,
    // which is why TearDown takes it out again by setting a null implementation.
    ASSERT_FALSE(relation::InstallService());
    ui_api::ws::DefaultHub().AddConn(conn_);
  }
  // Runs after the test body has returned, so the GameStream locals are already cancelled and
  // drained. The order matters: first the two ways in from the user interface, then the SDK
  // server, then the wait for background work, and only then the shared stores that this work may
  // still use.
  void TearDown() override {
    ui_api::ws::DefaultHub().ClearConn(conn_);
    // Null when SetUp stopped early. The thread is started right after `ui_` is set, so a non-null
    // `ui_` also means that there is a thread to join.
    if (ui_) {
      (void)ui_->Close();
      // Close comes first because it makes Serve return; joining before it would wait for good.
      // Without the join, destroying a running std::thread would terminate the process.
      ui_serving_.join();
    }
    (void)ui_api::lumpc_http::SetServiceImpl("apis.lumpc.lumsdk.relation.Relation", nullptr);
    // Stops the server before the stores are cleared, so that no new call can reach them in
    // between.
    served_.reset();
    // Deliveries run in the background after their call was answered. Clearing sessions and counts
    // while one is still running would let it leak into the next test.
    EXPECT_TRUE(lumsdk_stream::testing::WaitIdle(30s));
    lumsdk_stream::testing::Reset();
    session::testing::ClearSessions();
    relation::testing::ResetCounts();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  server_stand_in::ServerStandIn& server() { return platform_.server(); }

  // Returns only once the server has bound the stream to the session. The client's constructor can
  // finish earlier, and a call made in that gap could send its event while no stream is there to
  // take it. On a timeout the failure is recorded and the stream is returned all the same.
  std::unique_ptr<GameStream> Open(const std::string& sid) {
    auto s = std::make_unique<GameStream>(*core_, sid);
    EXPECT_TRUE(server_api::test::Eventually(
        [&] {
          // The session is looked up anew on each poll and may be null, so the pointer is tested
          // before the stream lookup.
          session::SessionPtr p = session::Get(sid);
          return p && lumsdk_stream::HasSession(p);
        },
        60s));
    return s;
  }

  // POST "/lumsdk/relation/sync-count" as the user interface sends it, with
  // the expected-account headers of the active account (none when !expect).
  json SyncCount(const json& body, bool expect = true) {
    std::vector<std::pair<std::string, std::string>> headers = {
        {"Content-Type", "application/json"}};
    // Both values are read at the time of the call, not in SetUp, so that a count sent after alice
    // has signed in again carries her new revision and is still accepted.
    if (expect) {
      headers.emplace_back("X-LUMPC-EXPECTED-ACCOUNT-USER-ID",
                           std::to_string(repo::Default().ActiveUserID()));
      headers.emplace_back("X-LUMPC-EXPECTED-ACCOUNT-REVISION",
                           std::to_string(repo::Default().ActiveRevision()));
    }
    uds_http::Reply r =
        uds_http::Call(ui_sock_, "POST", "/lumsdk/relation/sync-count", body.dump(), headers);
    // Refusals also arrive as HTTP 200 and are told apart by "code" in the body, as with code 6 in
    // the counts test, so this check covers the transport only.
    EXPECT_EQ(r.status, 200) << r.raw;
    // The last argument turns parse exceptions off: a body that isn't JSON gives a discarded value
    // instead of throwing here.
    return json::parse(r.body, nullptr, false);
  }

  // Asks as alice, whatever streams are open. `result` is optional: callers that compare just the
  // number leave it null and still get the gRPC status checked.
  std::uint32_t Count(rel::CountType type, pb::RequestResult* result = nullptr) {
    rel::GetCountRequest req;
    req.set_type(type);
    rel::GetCountResponse resp;
    grpc::Status st = relation_->GetCount(Call(kAlice).get(), req, &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    if (result) *result = resp.result();
    return resp.count();
  }

  buildinfo::testing::ScopedBuildInfo build_{lumsdk::testing::MultiAccountBuild()};
  server_api::test::StandInPlatform platform_;
  lumsdk::testing::SignedInAccounts accounts_{"lumsdk_features"};
  pcsdk_api::testing::ScopedHost pcsdk_host_{platform_.ok() ? platform_.server().BaseURL()
                                                            : std::string()};
  std::string dir_;
  std::unique_ptr<testing::ServedSdk> served_;
  std::unique_ptr<pb::LumSDK::Stub> core_;
  std::unique_ptr<lb::Leaderboard::Stub> leaderboard_;
  std::unique_ptr<ach::Achievement::Stub> achievement_;
  std::unique_ptr<rel::Relation::Stub> relation_;
  std::string ui_sock_;
  std::unique_ptr<ui_api::http_server::Server> ui_;
  std::thread ui_serving_;
  std::shared_ptr<ui_push_conn::UIConn> conn_ = std::make_shared<ui_push_conn::UIConn>();
};

// ---------------------------------------------------------------- leaderboards

const char* const kPage = R"({
  "leaderboard": {"id": "lb1", "name": "Speed", "period": {"period_token": "w1", "display": "week"}},
  "scores": [
    {"rank": 1, "score": 900, "score_submitted_time": 1700000000,
     "user": {"openid": "o1", "unionid": "u1", "name": "Ann", "avatar": "a.png"}},
    {"rank": 2, "score": 800, "score_submitted_time": 0, "user": {"openid": "o2"}},
    {"rank": 3, "score": 700, "score_submitted_time": 1700000001}
  ],
  "next_continuation_token": "next-1",
  "is_truncated": true
})";

TEST_F(FeatureCalls, LoadScoresPicksTheRouteByCollectionAndEchoesTheRequest) {
  auto stream = Open(kAlice);
  server().Reply("GET", "/leaderboard/v1/friend-scores", {200, Envelope(kPage)});
  server().Reply("GET", "/leaderboard/v1/top-scores", {200, Envelope(kPage)});
  struct Case {
    int collection;
    std::string path;
  };
  // Collection 1 takes the friends route, while 0 and 2 both take the top route, so friends is the
  // special case and the other values tested fall back to the public one.
  for (const Case& c : std::vector<Case>{{1, "/leaderboard/v1/friend-scores"},
                                         {0, "/leaderboard/v1/top-scores"},
                                         {2, "/leaderboard/v1/top-scores"}}) {
    SCOPED_TRACE(c.collection);
    // Requests are recorded across rounds, so without this the counts of exactly one request at
    // the end of a round would fail from the second case on.
    server().ClearRequests();
    lb::LoadScoresRequest req;
    req.set_trace_id("trace-" + std::to_string(c.collection));
    // Gives 101, 100 and 102 for the three cases, so an event left over from an earlier round
    // can't pass for this one.
    req.set_req_id(100 + c.collection);
    req.set_leaderboard_id("lb1");
    req.set_collection(static_cast<lb::LeaderboardCollection>(c.collection));
    lb::LoadScoresResponse resp;
    ASSERT_TRUE(leaderboard_->LoadScores(Call(kAlice).get(), req, &resp).ok());
    EXPECT_EQ(resp.result(), pb::OK);

    // The reply above only says that the load was accepted. The scores come later as an event,
    // matched to the call by its trace and request ids, and Next() blocks until it is there.
    pb::StreamMessage m = stream->Next();
    EXPECT_EQ(m.event_id(), 9002);
    EXPECT_EQ(m.trace_id(), req.trace_id());
    EXPECT_EQ(m.req_id(), req.req_id());
    EXPECT_FALSE(m.has_error_info());
    lb::LoadScoresResult got = Unpacked<lb::LoadScoresResult>(m);
    EXPECT_EQ(got.leaderboard().id(), "lb1");
    EXPECT_EQ(got.leaderboard().period().display(), "week");
    EXPECT_EQ(got.continuation_token(), "next-1");
    EXPECT_TRUE(got.is_truncated());
    // The unsubmitted score keeps its place as an empty entry.
    ASSERT_EQ(got.scores_size(), 3);
    EXPECT_EQ(got.scores(0).user().open_id(), "o1");
    EXPECT_EQ(got.scores(0).user().union_id(), "u1");
    // A size of 0 means that no field is set. The entry with rank 2, score 800 and user o2 is
    // emptied because its score_submitted_time is 0, while the list still has three places.
    EXPECT_EQ(got.scores(1).ByteSizeLong(), 0u);
    EXPECT_EQ(got.scores(2).rank(), 3u);
    EXPECT_FALSE(got.scores(2).has_user());

    std::vector<server_stand_in::RecordedRequest> sent = server().RequestsTo(c.path);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "GET");
    // The order is checked too, and the list is complete: the period and continuation tokens that
    // the game left unset don't appear as empty parameters. client_id comes from the session,
    // since the request has no such field set.
    EXPECT_EQ(QueryKeys(sent[0]),
              (std::vector<std::string>{"X-UA", "client_id", "leaderboard_id"}));
    EXPECT_EQ(sent[0].Query()["client_id"], std::vector<std::string>{kClient});
    // Counts requests to all routes, so it also shows that the other scores route wasn't tried.
    EXPECT_EQ(server().RequestCount(), 1u);
  }
}

TEST_F(FeatureCalls, AStalledServerGivesNetworkErrorAfterTheLimit) {
  auto stream = Open(kAlice);
  // Shortens the limit for this test, so that the timeout comes after 300 ms instead of the
  // regular one.
  leaderboard::testing::ScopedCallLimit limit(300ms);
  // The server holds its answer until the end of the test.
  gate::Gate gate;
  gate.Close();
  core::scopex::ScopeExit opener{[&gate] { gate.Open(); }};
  server().Handle("GET", "/leaderboard/v1/top-scores",
                  [&](const server_stand_in::RecordedRequest&) {
                    gate.Pass();
                    return server_stand_in::Answer{200, Envelope(kPage)};
                  });
  lb::LoadScoresRequest req;
  req.set_trace_id("trace-stall");
  req.set_req_id(7);
  req.set_leaderboard_id("lb1");
  lb::LoadScoresResponse resp;
  {
    // The game gives up on its call at once; the load goes on.
    auto c = Call(kAlice);
    ASSERT_TRUE(leaderboard_->LoadScores(c.get(), req, &resp).ok());
    c->TryCancel();
  }
  EXPECT_EQ(resp.result(), pb::OK);
  pb::StreamMessage m = stream->Next();
  EXPECT_EQ(m.event_id(), 9002);
  EXPECT_EQ(m.trace_id(), "trace-stall");
  EXPECT_EQ(m.req_id(), 7);
  // A timeout is delivered on the same event id as a result, with the ids of the request, but with
  // error_info in place of the response. A game thus gets an answer for the load in either case.
  EXPECT_EQ(m.error_info().code(), 10);
  EXPECT_EQ(m.error_info().message(), "network error");
  EXPECT_FALSE(m.has_response());
}

// The feature calls that answer at once and deliver later share one bounded
// pool: 1000 calls of each against a server that holds every answer start at
// most the pool's threads, and the calls the full pool refuses answer
// SdkFailed at once.
TEST_F(FeatureCalls, AFloodOfCallsAgainstAHeldServerStartsAtMostThePoolsThreads) {
  // A new gate lets callers through until Close(), which the warm-up calls below depend on: they
  // must finish before the first round closes it.
  gate::Gate gate;
  core::scopex::ScopeExit opener{[&gate] { gate.Open(); }};
  auto held = [&](const server_stand_in::RecordedRequest&) {
    gate.Pass();
    return server_stand_in::Answer{200, Envelope("{}")};
  };
  // One held route for each surface that asks the server. The fifth surface, OpenUI, gets its
  // address through a lookup function instead and is held by the hook below.
  for (const char* path : {"/leaderboard/v1/top-scores", "/achievement/v1/unlock",
                           "/friend/v1/list-by-me", "/auth/v1/get-approved-scopes"}) {
    server().Handle("*", path, held);
  }
  sdk_ui::SetLeaderboardLookup(
      [&](const Context&, const std::string&, const std::string&, std::uint32_t) {
        gate.Pass();
        return sdk_ui::LeaderboardURL{0, "https://leaderboard.example"};
      });
  // The hook is process-wide and refers to this test's gate, so it must be removed before the gate
  // goes out of scope. As the last guard declared, this one runs first.
  core::scopex::ScopeExit unset{[] { sdk_ui::SetLeaderboardLookup(nullptr); }};

  // Brings five calls with different messages down to one number, so that a single loop can test
  // them all. The value -1 is neither OK nor SdkFailed and is therefore counted in `other`, which
  // must stay 0.
  struct Surface {
    std::string name;
    std::function<int()> call;  // the call's RequestResult; -1 for a gRPC error
  };
  std::vector<Surface> surfaces = {
      {"LoadScores",
       [&] {
         lb::LoadScoresRequest req;
         req.set_leaderboard_id("lb1");
         lb::LoadScoresResponse resp;
         grpc::Status st = leaderboard_->LoadScores(Call(kAlice).get(), req, &resp);
         return st.ok() ? resp.result() : -1;
       }},
      {"Unlock",
       [&] {
         ach::UnlockRequest req;
         req.set_achievement_id("a1");
         ach::UnlockResponse resp;
         grpc::Status st = achievement_->Unlock(Call(kAlice).get(), req, &resp);
         return st.ok() ? resp.result() : -1;
       }},
      {"GetFriendList",
       [&] {
         rel::GetFriendListResponse resp;
         grpc::Status st =
             relation_->GetFriendList(Call(kAlice).get(), rel::GetFriendListRequest(), &resp);
         return st.ok() ? resp.result() : -1;
       }},
      {"GetApprovedScopes",
       [&] {
         pb::GetApprovedScopesResponse resp;
         grpc::Status st =
             core_->GetApprovedScopes(Call(kAlice).get(), pb::GetApprovedScopesRequest(), &resp);
         return st.ok() ? resp.result() : -1;
       }},
      {"OpenUI",
       [&] {
         pb::OpenUIRequest req;
         req.set_action(pb::OpenUIRequest::SHOW_LEADERBOARDS);
         req.set_leaderboard_id("lb1");
         pb::OpenUIResponse resp;
         grpc::Status st = core_->OpenUI(Call(kAlice).get(), req, &resp);
         return st.ok() ? resp.result() : -1;
       }},
  };
  constexpr int kCalls = 1000;
  // kCalls must be a multiple of this: 1000 / 8 gives 125 calls for each thread. With 7 callers
  // the division would drop the remainder, only 994 calls would be made, and the sum check below
  // would fail.
  constexpr int kCallers = 8;
  const std::size_t pool = lumsdk_stream::kCallWorkers;
  // One call of each first, so that what a first call starts for good (the
  // process's own long-lived tasks) is not counted.
  for (const Surface& surface : surfaces) EXPECT_EQ(surface.call(), pb::OK) << surface.name;
  // The warm-up calls were answered before their work was done. The pool must be empty before the
  // first round, or the leftovers would take places that the bounds below count on.
  ASSERT_TRUE(lumsdk_stream::testing::CallPool().WaitIdle(120s));
  for (const Surface& surface : surfaces) {
    SCOPED_TRACE(surface.name);
    // Closed before the two totals are read and before the first call, so that the work of this
    // round is held from its start. Both are running totals of the process, so only their growth
    // within the round says anything.
    gate.Close();
    const int arrived = gate.Arrived();
    const std::size_t started = tasks::StartedTotal();
    // Atomic because the eight callers count at the same time. The nested conditional below yields
    // the counter itself, not a copy, so the increment applies to the chosen atomic.
    std::atomic<int> ok{0}, refused{0}, other{0};
    std::vector<std::thread> callers;
    for (int c = 0; c < kCallers; ++c) {
      callers.emplace_back([&] {
        for (int i = 0; i < kCalls / kCallers; ++i) {
          const int r = surface.call();
          (r == pb::OK ? ok : r == pb::SdkFailed ? refused : other)++;
        }
      });
    }
    for (auto& t : callers) t.join();
    // The accepted calls outnumber the workers, so this fails if a call starts a task of its own
    // instead of waiting in the shared queue.
    EXPECT_LE(tasks::StartedTotal() - started, pool);
    EXPECT_EQ(ok + refused, kCalls);
    EXPECT_EQ(other.load(), 0);
    // Held: the pool's workers and its queue; the rest was refused.
    EXPECT_GE(ok.load(), static_cast<int>(lumsdk_stream::kCallQueue));
    // While the gate is closed no job finishes, so no place is given back: at most the workers'
    // jobs plus a full queue can be accepted. The lower bound is the queue alone, since it doesn't
    // rely on how many workers had already taken a job when the calls were refused.
    EXPECT_LE(ok.load(), static_cast<int>(pool + lumsdk_stream::kCallQueue));
    // Shows that at least one job of this round really got as far as the held server or lookup.
    // Without it the bounds could also hold for work that was merely queued.
    EXPECT_TRUE(gate.WaitArrived(arrived + 1));
    gate.Open();
    // The surfaces share the pool, so it is drained before the next round; otherwise the next
    // surface would find it full and fall below its lower bound.
    EXPECT_TRUE(lumsdk_stream::testing::CallPool().WaitIdle(120s));
  }
}

TEST_F(FeatureCalls, SubmitScoresWritesBothKeysOfEveryItem) {
  auto stream = Open(kAlice);
  server().Reply("POST", "/leaderboard/v1/submit-scores",
                 {200, Envelope(R"({"results":[{"leaderboard_id":"lb1","period_token":"w1",
                   "openid":"o1","unionid":"u1"},{"leaderboard_id":"lb2",
                   "score_result":{"new_best":true,"raw_score":5}}]})")});
  lb::SubmitScoresRequest req;
  req.set_trace_id("t-submit");
  req.set_req_id(3);
  // Zero is the default of the field and easily lost when a message is turned into JSON. The body
  // check at the end demands "score":0, so a player's real score of 0 reaches the server.
  lb::LeaderboardScoreItem* zero = req.add_items();
  zero->set_leaderboard_id("lb1");
  zero->set_score(0);
  lb::LeaderboardScoreItem* five = req.add_items();
  five->set_leaderboard_id("lb2");
  five->set_score(5);
  lb::SubmitScoresResponse resp;
  ASSERT_TRUE(leaderboard_->SubmitScores(Call(kAlice).get(), req, &resp).ok());
  EXPECT_EQ(resp.result(), pb::OK);
  pb::StreamMessage m = stream->Next();
  EXPECT_EQ(m.event_id(), 9001);
  lb::SubmitScoresResult got = Unpacked<lb::SubmitScoresResult>(m);
  ASSERT_EQ(got.results_size(), 2);
  EXPECT_EQ(got.results(0).open_id(), "o1");
  EXPECT_EQ(got.results(0).union_id(), "u1");
  // The first result came without score_result and must stay without one, rather than carry an
  // empty one that reads as "no new best".
  EXPECT_FALSE(got.results(0).has_score_result());
  EXPECT_TRUE(got.results(1).score_result().new_best());

  std::vector<server_stand_in::RecordedRequest> sent =
      server().RequestsTo("/leaderboard/v1/submit-scores");
  ASSERT_EQ(sent.size(), 1u);
  // Both sides are parsed, so the comparison covers keys and values but not spacing or key order.
  EXPECT_EQ(json::parse(sent[0].body),
            json::parse(R"({"submit_scores":[{"leaderboard_id":"lb1","score":0},
                                              {"leaderboard_id":"lb2","score":5}]})"));
}

TEST_F(FeatureCalls, ShowLeaderboardsAnswersTheAddressInTheCall) {
  // No stream is opened in this test, because this call returns its result in the reply itself and
  // waits for the server to get it.
  struct Case {
    server_stand_in::Answer answer;
    int collection;
    pb::RequestResult want;
    std::string url, sent_collection;
  };
  // All answers are HTTP 200, so the result depends on the body alone: an empty uri and a missing
  // url both give SdkFailed, access_denied gives LumoraClientNotLoggedIn, and the business error
  // gives UnknownError. In none of the failing cases is an address returned.
  const std::vector<Case> cases = {
      {{200, Envelope(R"({"url":{"uri":"https://lb/page"}})")},
       1,
       pb::OK,
       "https://lb/page",
       "friends"},
      {{200, Envelope(R"({"url":{"uri":""}})")}, 2, pb::SdkFailed, "", "public"},
      {{200, Envelope("{}")}, 0, pb::SdkFailed, "", "public"},
      {{200, server_stand_in::ErrorEnvelope("access_denied", "no")},
       0,
       pb::LumoraClientNotLoggedIn,
       "",
       "public"},
      {{200, server_stand_in::ErrorEnvelope("business_code_error", "gone", 500001)},
       0,
       pb::UnknownError,
       "",
       "public"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.body);
    server().ClearRequests();
    server().Reply("GET", "/leaderboard/v1/get-url", c.answer);
    lb::ShowLeaderboardsRequest req;
    req.set_leaderboard_id("123456789012345678");
    req.set_collection(static_cast<lb::LeaderboardCollection>(c.collection));
    lb::ShowLeaderboardsResponse resp;
    ASSERT_TRUE(leaderboard_->ShowLeaderboards(Call(kAlice).get(), req, &resp).ok());
    EXPECT_EQ(resp.result(), c.want);
    EXPECT_EQ(resp.url(), c.url);
    std::vector<server_stand_in::RecordedRequest> sent =
        server().RequestsTo("/leaderboard/v1/get-url");
    ASSERT_EQ(sent.size(), 1u);
    // The collection goes out as a word on one route, unlike the scores calls, which pick a route
    // by it: 1 becomes "friends", and 0 and 2 become "public".
    EXPECT_EQ(sent[0].Query()["collection"], std::vector<std::string>{c.sent_collection});
  }
}

TEST_F(FeatureCalls, OwnAndCentredScoresTakeTheirRoutes) {
  auto stream = Open(kAlice);
  // A player without a submitted score gets the leaderboard without a score.
  server().Reply("GET", "/leaderboard/v1/my-friend-score",
                 {200, Envelope(R"({"leaderboard":{"id":"lb1"},
                   "current_user_score":{"rank":0,"score":0,"score_submitted_time":0}})")});
  server().Reply("GET", "/leaderboard/v1/my-top-score",
                 {200, Envelope(R"({"leaderboard":{"id":"lb1"},
                   "current_user_score":{"rank":4,"score":40,"score_submitted_time":1700000000}})")});
  server().Reply("GET", "/leaderboard/v1/user-centered-friend-scores",
                 {200, Envelope(R"({"scores":[{"rank":1,"score_submitted_time":1}]})")});
  server().Reply("GET", "/leaderboard/v1/user-centered-top-scores", {200, Envelope("{}")});
  // Friends first, then public, with request ids 31 and 30. The two routes hold different answers,
  // so a swapped route would show in the score checks below.
  for (int collection : {1, 0}) {
    SCOPED_TRACE(collection);
    lb::LoadMyScoresRequest req;
    req.set_req_id(30 + collection);
    req.set_leaderboard_id("lb1");
    req.set_period_token("w1");
    req.set_collection(static_cast<lb::LeaderboardCollection>(collection));
    lb::LoadMyScoresResponse resp;
    ASSERT_TRUE(leaderboard_->LoadMyScores(Call(kAlice).get(), req, &resp).ok());
    pb::StreamMessage m = stream->Next();
    EXPECT_EQ(m.event_id(), 9003);
    EXPECT_EQ(m.req_id(), 30 + collection);
    lb::LoadMyScoresResult got = Unpacked<lb::LoadMyScoresResult>(m);
    EXPECT_EQ(got.leaderboard().id(), "lb1");
    EXPECT_EQ(got.leaderboard().available_periods_size(), 0);
    // The friends answer has score_submitted_time 0, so its score is dropped; the public one was
    // submitted and keeps rank 4. Reading score() when it is unset is fine in protobuf: it returns
    // the default message, whose rank is 0.
    EXPECT_EQ(got.has_score(), collection == 0);
    EXPECT_EQ(got.score().rank(), collection == 0 ? 4u : 0u);
  }
  // A max_results of 0 means that the game set no limit. The query checks at the end expect the
  // parameter to be absent for 0 and to be "30" for 30.
  for (auto [collection, max] : {std::pair{1, 0u}, std::pair{0, 30u}}) {
    SCOPED_TRACE(collection);
    lb::LoadMyCenteredScoresRequest req;
    req.set_req_id(40 + collection);
    req.set_leaderboard_id("lb1");
    req.set_max_results(max);
    req.set_collection(static_cast<lb::LeaderboardCollection>(collection));
    lb::LoadMyCenteredScoresResponse resp;
    ASSERT_TRUE(leaderboard_->LoadMyCenteredScores(Call(kAlice).get(), req, &resp).ok());
    pb::StreamMessage m = stream->Next();
    EXPECT_EQ(m.event_id(), 9004);
    lb::LoadMyCenteredScoresResult got = Unpacked<lb::LoadMyCenteredScoresResult>(m);
    EXPECT_FALSE(got.has_leaderboard());
    // The friends route returned one submitted score; the public route returned an empty object,
    // which must still produce an event, with no scores and no leaderboard.
    EXPECT_EQ(got.scores_size(), collection == 1 ? 1 : 0);
  }
  server_stand_in::ValueMap q =
      server().RequestsTo("/leaderboard/v1/my-friend-score").at(0).Query();
  EXPECT_EQ(q["period_token"], std::vector<std::string>{"w1"});
  EXPECT_EQ(server().RequestsTo("/leaderboard/v1/my-top-score").size(), 1u);
  q = server().RequestsTo("/leaderboard/v1/user-centered-friend-scores").at(0).Query();
  EXPECT_EQ(q.count("max_results"), 0u);
  q = server().RequestsTo("/leaderboard/v1/user-centered-top-scores").at(0).Query();
  EXPECT_EQ(q["max_results"], std::vector<std::string>{"30"});
}

// ---------------------------------------------------------------- achievements

TEST_F(FeatureCalls, UnlockNotifiesEveryNewlyUnlockedMemberThenAnswersTheGame) {
  auto stream = Open(kAlice);
  // Sixteen code points of two and three bytes.
  const std::string long_name = "éé成就成就成就成就成就成就成就";
  // Both members are newly unlocked, so two pushes are due. Only the platinum one has a detail_id,
  // and only its push carries achievement_detail_id.
  server().Reply("POST", "/achievement/v1/unlock",
                 {200, Envelope(json{{"achievement",
                                      {{"newly_unlocked", true},
                                       {"id", "a1"},
                                       {"name", long_name},
                                       {"current_steps", 1},
                                       {"icon", "https://i/a1.png"}}},
                                     {"platinum_achievement",
                                      {{"newly_unlocked", true},
                                       {"id", "p1"},
                                       {"name", "Platinum"},
                                       {"current_steps", 0},
                                       {"icon", "https://i/p1.png"},
                                       {"detail_id", "9001"}}}}
                                    .dump())});
  ach::UnlockRequest req;
  req.set_trace_id("t-unlock");
  req.set_req_id(11);
  req.set_achievement_id("a1");
  ach::UnlockResponse resp;
  ASSERT_TRUE(achievement_->Unlock(Call(kAlice).get(), req, &resp).ok());
  EXPECT_EQ(resp.result(), pb::OK);
  pb::StreamMessage m = stream->Next();
  EXPECT_EQ(m.event_id(), 7001);
  EXPECT_EQ(m.trace_id(), "t-unlock");
  EXPECT_EQ(m.req_id(), 11);
  ach::AchievementResult got = Unpacked<ach::AchievementResult>(m);
  EXPECT_EQ(got.achievement().id(), "a1");
  EXPECT_EQ(got.achievement().name(), long_name);
  EXPECT_TRUE(got.achievement().newly_unlocked());
  EXPECT_EQ(got.platinum_achievement().id(), "p1");
  EXPECT_TRUE(got.platinum_achievement().newly_unlocked());

  // Both pushes went out before the answer, the achievement's first.
  std::vector<json> pushes = conn_->Of("lumsdk_achievement_unlocked", 2, 1s);
  ASSERT_EQ(pushes.size(), 2u);
  // The data is JSON text inside a string and is compared as text, so key order and the quoted ids
  // count. The name has 16 code points (two of 2 bytes, fourteen of 3, 46 bytes in all); the push
  // keeps the first 15 and adds "...". The cut goes by code points, so no character is split, and
  // the game's own event above still has the full name.
  EXPECT_EQ(
      pushes[0]["data"],
      R"({"achievement_name":"éé成就成就成就成就成就成就成...","is_platinum":false,"app_id":"77","achievement_id":"a1","icon":"https://i/a1.png","user_id":"42"})");
  EXPECT_EQ(
      pushes[1]["data"],
      R"({"achievement_name":"Platinum","is_platinum":true,"app_id":"77","achievement_id":"p1","icon":"https://i/p1.png","user_id":"42","achievement_detail_id":"9001"})");
  EXPECT_EQ(pushes[0]["metadata"]["lumsdk"]["session_id"], kAlice);
  EXPECT_EQ(json::parse(server().RequestsTo("/achievement/v1/unlock").at(0).body),
            json({{"achievement_id", "a1"}}));
}

TEST_F(FeatureCalls, AnAlreadyUnlockedAchievementIsNotPushedAndStepsZeroAreSent) {
  auto stream = Open(kAlice);
  // Serves both routes. Neither member is newly unlocked, so the unlock and the increment must
  // each answer the game without a push to the user interface.
  const std::string again =
      json{{"achievement",
            {{"newly_unlocked", false}, {"id", "a1"}, {"name", "A"}, {"current_steps", 3}}},
           {"platinum_achievement", {{"newly_unlocked", false}, {"id", "p1"}, {"name", "P"}}}}
          .dump();
  server().Reply("POST", "/achievement/v1/unlock", {200, Envelope(again)});
  server().Reply("POST", "/achievement/v1/increment", {200, Envelope(again)});
  ach::UnlockRequest unlock;
  unlock.set_achievement_id("a1");
  ach::UnlockResponse ur;
  ASSERT_TRUE(achievement_->Unlock(Call(kAlice).get(), unlock, &ur).ok());
  pb::StreamMessage m = stream->Next();
  EXPECT_EQ(m.event_id(), 7001);
  ach::AchievementResult got = Unpacked<ach::AchievementResult>(m);
  EXPECT_FALSE(got.achievement().newly_unlocked());
  // The achievement is reported even when it was unlocked before, but a platinum achievement that
  // isn't newly unlocked is left out of the game's result.
  EXPECT_FALSE(got.has_platinum_achievement());

  ach::IncrementRequest inc;
  inc.set_trace_id("t-inc");
  inc.set_req_id(12);
  inc.set_achievement_id("a1");
  // Zero steps are passed on, not dropped as a default or refused: the recorded body must contain
  // "steps":0.
  inc.set_steps(0);
  ach::IncrementResponse ir;
  ASSERT_TRUE(achievement_->Increment(Call(kAlice).get(), inc, &ir).ok());
  EXPECT_EQ(ir.result(), pb::OK);
  m = stream->Next();
  EXPECT_EQ(m.event_id(), 7002);
  EXPECT_EQ(m.req_id(), 12);
  EXPECT_EQ(Unpacked<ach::AchievementResult>(m).achievement().current_steps(), 3u);
  EXPECT_EQ(json::parse(server().RequestsTo("/achievement/v1/increment").at(0).body),
            json({{"achievement_id", "a1"}, {"steps", 0}}));
  // A push of a later unlock is the first the user interface sees.
  achievement::SendUnlockNotification(Context(), "marker", false);
  // That something was not sent can't be waited for, so a marker is sent last. If either call had
  // pushed, that push would stand before the marker and the name check would fail.
  std::vector<json> pushes = conn_->Of("lumsdk_achievement_unlocked", 1);
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(json::parse(pushes[0]["data"].get<std::string>())["achievement_name"], "marker");
}

// ---------------------------------------------------------------- relations

TEST_F(FeatureCalls, FriendListAnswersAtOnceAndThePageFollows) {
  auto stream = Open(kAlice);
  server().Reply("GET", "/friend/v1/list-by-me", {200, Envelope(R"({"list":[
                    {"open_id":"f1","name":"Fay","avatar":"f.png","alias":"F",
                     "follow_status":{"followed_by":true,"following":false},"created_at":1700000000},
                    {"open_id":"f2","name":"Gus"}],
                    "next_continuation_token":"tok-2","is_truncated":false})")});
  rel::GetFriendListRequest req;
  req.set_trace_id("t-friends");
  req.set_req_id(21);
  req.set_continuation_token("tok-1");
  rel::GetFriendListResponse resp;
  ASSERT_TRUE(relation_->GetFriendList(Call(kAlice).get(), req, &resp).ok());
  EXPECT_EQ(resp.result(), pb::OK);
  pb::StreamMessage m = stream->Next();
  EXPECT_EQ(m.event_id(), 10001);
  EXPECT_EQ(m.trace_id(), "t-friends");
  EXPECT_EQ(m.req_id(), 21);
  rel::GetFriendListResult got = Unpacked<rel::GetFriendListResult>(m);
  // The last page (is_truncated false) carries no token, whatever the server
  // sent.
  EXPECT_EQ(got.continuation_token(), "");
  ASSERT_EQ(got.friends_size(), 2);
  EXPECT_EQ(got.friends(0).alias(), "F");
  EXPECT_EQ(got.friends(0).created_at(), 1700000000);
  EXPECT_TRUE(got.friends(0).follow_status().followed());
  EXPECT_FALSE(got.friends(0).follow_status().following());
  // A friend for whom the server sent no follow status has none, which a game can tell from a
  // status with both flags false, like the `following` of the first friend.
  EXPECT_FALSE(got.friends(1).has_follow_status());
  std::vector<server_stand_in::RecordedRequest> sent = server().RequestsTo("/friend/v1/list-by-me");
  ASSERT_EQ(sent.size(), 1u);
  // The token is in the query here because the request set one, after the two parameters sent with
  // every list.
  EXPECT_EQ(QueryKeys(sent[0]),
            (std::vector<std::string>{"X-UA", "client_id", "continuation_token"}));
}

TEST_F(FeatureCalls, FollowingsAndFansTakeTheirRoutesAndEvents) {
  auto stream = Open(kAlice);
  // One page serves both routes, so only the recorded route and the event id tell the lists apart.
  // With is_truncated true the token "more" must survive, unlike on the last page of the friend
  // list.
  const std::string page = Envelope(
      R"({"list":[{"open_id":"x"}],"next_continuation_token":"more","is_truncated":true})");
  server().Reply("GET", "/friend/v1/following-by-me", {200, page});
  server().Reply("GET", "/friend/v1/fans-by-me", {200, page});
  rel::GetFollowingListResponse r1;
  ASSERT_TRUE(
      relation_->GetFollowingList(Call(kAlice).get(), rel::GetFollowingListRequest(), &r1).ok());
  EXPECT_EQ(r1.result(), pb::OK);
  pb::StreamMessage m = stream->Next();
  EXPECT_EQ(m.event_id(), 10002);
  rel::GetFollowingListResult followings = Unpacked<rel::GetFollowingListResult>(m);
  ASSERT_EQ(followings.followings_size(), 1);
  EXPECT_EQ(followings.continuation_token(), "more");
  rel::GetFanListResponse r2;
  ASSERT_TRUE(relation_->GetFanList(Call(kAlice).get(), rel::GetFanListRequest(), &r2).ok());
  m = stream->Next();
  EXPECT_EQ(m.event_id(), 10003);
  EXPECT_EQ(Unpacked<rel::GetFanListResult>(m).fans(0).open_id(), "x");
  // A failed list: the error in the event.
  server().Reply("GET", "/friend/v1/fans-by-me",
                 {500, server_stand_in::ErrorEnvelope("server_error", "down")});
  ASSERT_TRUE(relation_->GetFanList(Call(kAlice).get(), rel::GetFanListRequest(), &r2).ok());
  m = stream->Next();
  EXPECT_EQ(m.event_id(), 10003);
  // The failure shows in the event alone, while the call itself still succeeds. The server's own
  // message is handed to the game, and the code differs from the 10 of a load that timed out.
  EXPECT_EQ(m.error_info().code(), 8);
  EXPECT_EQ(m.error_info().message(), "down");
}

TEST_F(FeatureCalls, SyncRelationshipChecksTheActionAndPicksTheEvent) {
  auto stream = Open(kAlice);
  server().Reply("POST", "/friend/v1/sync", {200, Envelope("{}")});
  // Action 2 is neither of the two that are accepted, 0 and 1. The enum field keeps the unknown
  // number on the wire, so the service has to check it, and it refuses with a result in the reply
  // rather than a gRPC error.
  rel::SyncRelationshipRequest bad;
  bad.set_action(static_cast<rel::SyncRelationshipAction>(2));
  rel::SyncRelationshipResponse resp;
  ASSERT_TRUE(relation_->SyncRelationship(Call(kAlice).get(), bad, &resp).ok());
  EXPECT_EQ(resp.result(), pb::InvalidArgument);

  struct Case {
    std::string union_id;
    int action, event, server_action;
  };
  // The game's action 0 goes to the server as 1 and is reported as event 10005; action 1 goes as 2
  // and is reported as 10004. The event number doubles as the request id, so a mixed-up event
  // fails both checks.
  for (const Case& c : std::vector<Case>{{"u-9", 0, 10005, 1}, {"", 1, 10004, 2}}) {
    rel::SyncRelationshipRequest req;
    req.set_trace_id("t-sync");
    req.set_req_id(c.event);
    req.set_action(static_cast<rel::SyncRelationshipAction>(c.action));
    req.set_nickname("me");
    req.set_friend_nickname("you");
    req.set_friend_open_id("o-9");
    req.set_friend_union_id(c.union_id);
    ASSERT_TRUE(relation_->SyncRelationship(Call(kAlice).get(), req, &resp).ok());
    EXPECT_EQ(resp.result(), pb::OK);
    pb::StreamMessage m = stream->Next();
    EXPECT_EQ(m.event_id(), c.event);
    EXPECT_EQ(m.req_id(), c.event);
    EXPECT_TRUE(m.response().Is<rel::SyncRelationshipResult>());
  }
  // The refused call sent nothing.
  std::vector<server_stand_in::RecordedRequest> sent = server().RequestsTo("/friend/v1/sync");
  ASSERT_EQ(sent.size(), 2u);
  json first = json::parse(sent[0].body);
  EXPECT_EQ(first["action"], 1);
  EXPECT_EQ(first["participant_union_id"], "u-9");
  EXPECT_EQ(first["participant_open_id"], "o-9");
  EXPECT_EQ(first["participant_nickname"], "you");
  // The bound tells milliseconds from seconds: a time in seconds, about 1.7 billion, would be far
  // below it.
  EXPECT_GT(first["created_time_ms"].get<std::uint64_t>(), 1700000000000u);
  EXPECT_EQ(json::parse(sent[1].body)["action"], 2);
}

TEST_F(FeatureCalls, CountsFromTheUserInterfaceReachTheAccountsStreams) {
  auto alice = Open(kAlice);
  auto bob = Open(kBob);
  pb::RequestResult result = pb::OK;
  // Type 5 isn't a known counter. The refusal is a result in the reply, with count 0 and no gRPC
  // error, which Count checks on its own.
  EXPECT_EQ(Count(static_cast<rel::CountType>(5), &result), 0u);
  EXPECT_EQ(result, pb::InvalidArgument);

  // A game listening before any store gets 0 at once.
  const Context alice_ctx =
      server_api::ContextWithUserID(session::WithSession(Context(), session::Get(kAlice)), 42);
  // Called in process and not through gRPC, so the context has to name alice's session and account
  // 42 itself. The event then goes to her stream.
  relation::ListenEvent(alice_ctx, relation::kEventNewFanCountChanged);
  pb::StreamMessage m = alice->Next();
  EXPECT_EQ(m.event_id(), 10102);
  EXPECT_EQ(Unpacked<rel::CountChangedEvent>(m).count(), 0u);

  // The same count twice: one event.
  const json fans3 = {{"type", "sync_count_type_new_fan"}, {"count", 3}};
  // Both posts report success although the second changes nothing. That it sent no event shows
  // further down, where the event after the 3 is the unread count of 5.
  EXPECT_EQ(SyncCount(fans3)["code"], 0);
  EXPECT_EQ(SyncCount(fans3)["code"], 0);
  EXPECT_EQ(SyncCount({{"type", "sync_count_type_unread_message"}, {"count", 5}})["code"], 0);
  m = alice->Next();
  EXPECT_EQ(m.event_id(), 10102);
  EXPECT_EQ(Unpacked<rel::CountChangedEvent>(m).count(), 3u);
  m = alice->Next();
  EXPECT_EQ(m.event_id(), 10101);
  EXPECT_EQ(Unpacked<rel::CountChangedEvent>(m).count(), 5u);
  EXPECT_EQ(Count(rel::COUNT_TYPE_NEW_FAN), 3u);
  EXPECT_EQ(Count(rel::COUNT_TYPE_UNREAD_MESSAGE), 5u);
  // Bob's stream got none of alice's counts.
  lumsdk_stream::SendToSession(kBob, 1, nullptr);
  // The marker with event id 1 was sent last, so if it is the first event that bob reads, nothing
  // was queued for him before it.
  EXPECT_EQ(bob->Next().event_id(), 1);

  // Alice signs in again: the counters of the old credential read 0, and the
  // first store under the new one resets the other counter.
  ASSERT_NO_FATAL_FAILURE(accounts_.SignInAgain("alice", 42));
  // No new count was posted in between: the stored 5 belongs to the old credential and is no
  // longer valid for the new one, although the user id is still 42.
  EXPECT_EQ(Count(rel::COUNT_TYPE_UNREAD_MESSAGE), 0u);
  EXPECT_EQ(SyncCount(fans3)["code"], 0);
  // The value is 3 again, as before the new sign-in, yet this time it makes an event, because
  // repeats are judged against the counters of the current credential, and those started from 0.
  m = alice->Next();
  EXPECT_EQ(m.event_id(), 10102);
  EXPECT_EQ(Unpacked<rel::CountChangedEvent>(m).count(), 3u);
  EXPECT_EQ(Count(rel::COUNT_TYPE_NEW_FAN), 3u);
  EXPECT_EQ(Count(rel::COUNT_TYPE_UNREAD_MESSAGE), 0u);
  relation::ListenEvent(alice_ctx, relation::kEventUnreadMessageCountChanged);
  m = alice->Next();
  EXPECT_EQ(m.event_id(), 10101);
  EXPECT_EQ(Unpacked<rel::CountChangedEvent>(m).count(), 0u);

  // Without the expected-account headers nothing is stored.
  json refused = SyncCount({{"type", "sync_count_type_new_fan"}, {"count", 8}}, false);
  EXPECT_EQ(refused["code"], 6) << refused.dump();
  EXPECT_EQ(refused["error_message"], "account expectation is required");
  // Still 3 and not 8: the refused post left the stored count as it was.
  EXPECT_EQ(Count(rel::COUNT_TYPE_NEW_FAN), 3u);
}

TEST_F(FeatureCalls, InvitesReachTheStreamsOfTheClient) {
  auto alice = Open(kAlice);
  // The return value is the number of streams reached. Without a team id the invite goes out as
  // event 10103, with one as 10104, and both carry the same message type.
  EXPECT_EQ(relation::SendInviteReceived(kClient, 42, "o", "u", ""), 1);
  pb::StreamMessage m = alice->Next();
  EXPECT_EQ(m.event_id(), 10103);
  rel::InviteReceivedEvent got = Unpacked<rel::InviteReceivedEvent>(m);
  EXPECT_EQ(got.open_id(), "o");
  EXPECT_EQ(got.union_id(), "u");
  EXPECT_EQ(relation::SendInviteReceived(kClient, 42, "o", "", "team-1"), 1);
  m = alice->Next();
  EXPECT_EQ(m.event_id(), 10104);
  EXPECT_EQ(Unpacked<rel::InviteReceivedEvent>(m).team_id(), "team-1");
  // Bob's game has no stream open; another client has none at all.
  EXPECT_EQ(relation::SendInviteReceived(kClient, 43, "o", "", ""), 0);
  EXPECT_EQ(relation::SendInviteReceived("client-other", 42, "o", "", ""), 0);
}

TEST_F(FeatureCalls, WithoutASessionEveryCallIsRefusedByTheChain) {
  lb::LoadScoresResponse r1;
  // Sends no session metadata at all and is refused as UNAUTHENTICATED, while an id that names no
  // saved session gets PERMISSION_DENIED. Both are gRPC errors, unlike the results that the
  // features themselves give in their replies.
  grpc::Status st = leaderboard_->LoadScores(Call("").get(), lb::LoadScoresRequest(), &r1);
  EXPECT_EQ(st.error_code(), grpc::UNAUTHENTICATED);
  ach::UnlockResponse r2;
  st = achievement_->Unlock(Call("nope").get(), ach::UnlockRequest(), &r2);
  EXPECT_EQ(st.error_code(), grpc::PERMISSION_DENIED);
  rel::GetCountResponse r3;
  st = relation_->GetCount(Call("").get(), rel::GetCountRequest(), &r3);
  EXPECT_EQ(st.error_code(), grpc::UNAUTHENTICATED);
  // In process, without a session: Uninitialized and nothing sent.
  EXPECT_EQ(leaderboard::LoadScores(Context(), lb::LoadScoresRequest()), pb::Uninitialized);
  EXPECT_EQ(achievement::Unlock(Context(), ach::UnlockRequest()), pb::Uninitialized);
  EXPECT_EQ(relation::GetFriendList(Context(), rel::GetFriendListRequest()), pb::Uninitialized);
  // Nothing was cleared during this test, so the count covers the three refused gRPC calls as well
  // as the three direct ones.
  EXPECT_EQ(server().RequestCount(), 0u);
}

}  // namespace
}  // namespace lumora::lumsdk::lumsdk_grpc
