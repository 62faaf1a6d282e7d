// The SDK services' start hook and the calls of games that reach beyond their
// session: C++ gRPC clients with sessions and open streams on a Unix socket of
// this process, the stand-in as the platform ("/pcsdk/core/v1/health-check",
// the SDK server API), the health loop's pauses on a manual clock, a push-hub
// connection in this process; cn and global builds.
#include <unistd.h>

#include <grpcpp/client_context.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <future>
#include <mutex>

#include "apis/lumpc/m/system_info.pb.h"
#include "core/api_errors/recover.h"
#include "core/clock/clock.h"
#include "core/tasks/tasks.h"
#include "lumsdk/common/common.h"
#include "lumsdk/lumsdk.grpc.pb.h"
#include "lumsdk/lumsdk/lumsdk.h"
#include "lumsdk/lumsdk/testing/accounts.h"
#include "lumsdk/lumsdk_grpc/lumsdk_grpc.h"
#include "lumsdk/lumsdk_grpc/testing/sdk_answers.h"
#include "lumsdk/lumsdk_grpc/testing/serve.h"
#include "lumsdk/lumsdk_grpc/ui_calls.h"
#include "lumsdk/lumsdk_session/lumsdk_session.h"
#include "lumsdk/lumsdk_stream/lumsdk_stream.h"
#include "lumsdk/onlinegame/onlinegame.h"
#include "lumsdk/pcsdk_api/pcsdk_api.h"
#include "lumsdk/relation/relation.h"
#include "lumsdk/relation/relation.pb.h"
#include "lumsdk/sdk_ui/sdk_ui.h"
#include "lumsdk/service/service.h"
#include "lumsdk/systemstate/systemstate.h"
#include "platform/systeminfo/systeminfo.h"
#include "server_api/server_api/identity.h"
#include "server_api/server_api/test_support.h"
#include "settings/settings/settings.h"
#include "testing/ui_push_conn/ui_push_conn.h"
#include "ui_api/ws/hub.h"

namespace lumora::lumsdk {
namespace {

namespace pb = ::lumsdk;
namespace repo = settings::account_repo;
namespace test = server_api::test;
namespace session = lumsdk_session;
using json = nlohmann::json;
using server_stand_in::Answer;
using server_stand_in::Envelope;
using server_stand_in::ErrorEnvelope;
using namespace std::chrono_literals;
using lumsdk_grpc::testing::GlobalBuild;
using lumsdk_grpc::testing::kInitPath;
using lumsdk_grpc::testing::kScopesPath;

// The tests count the requests to this path to know how many probes the health loop has made.
constexpr const char* kHealthPath = "/pcsdk/core/v1/health-check";

// The deadline also covers a stream opened with this context, so such a stream lasts 120 s at most
// and a blocked Read ends with it.
std::unique_ptr<grpc::ClientContext> Call(const std::string& session_id) {
  auto c = std::make_unique<grpc::ClientContext>();
  c->set_deadline(std::chrono::system_clock::now() + 120s);
  if (!session_id.empty()) c->AddMetadata("lumsdk-session", session_id);
  return c;
}

// A manual clock that remembers the length of every sleep asked of it.
class PauseClock final : public core::clock::Clock {
 public:
  core::clock::TimePoint Now() const override { return manual.Now(); }
  core::clock::WallTime WallNow() const override { return manual.WallNow(); }
  // The length is noted before the sleep begins, so a thread that sees the sleeper also finds its
  // pause in the list. The lock is released first: the sleep lasts until another thread advances
  // the clock, and Pauses needs the lock meanwhile.
  bool SleepUntil(const Context& ctx, core::clock::TimePoint when) override {
    {
      std::lock_guard lock(mu);
      pauses.push_back(when - manual.Now());
    }
    return manual.SleepUntil(ctx, when);
  }
  // Returns a copy, so the caller can compare it without the lock while the loop adds more.
  std::vector<core::clock::Duration> Pauses() const {
    std::lock_guard lock(mu);
    return pauses;
  }

  core::clock::ManualClock manual;
  mutable std::mutex mu;
  std::vector<core::clock::Duration> pauses;  // guarded by mu
};

// One game: its session and its open event stream.
struct Game {
  std::string session_id;
  // Declared before the stream, so it is destroyed after it: the stream uses its context as long
  // as it lives.
  std::unique_ptr<grpc::ClientContext> ctx;
  std::unique_ptr<grpc::ClientReaderWriter<pb::StreamRequest, pb::StreamMessage>> stream;

  // Blocks until a message comes or the stream ends. At an end it records a failure and returns an
  // empty message, so the caller's own checks fail too instead of hanging.
  pb::StreamMessage Next() {
    pb::StreamMessage m;
    EXPECT_TRUE(stream->Read(&m)) << "the stream ended";
    return m;
  }
  // May be called again: the stream is reset at the end and a second call returns at once.
  // Cancelling comes first, because the loop below reads until the stream ends and nothing else
  // here would end it.
  void Close() {
    if (!stream) return;
    ctx->TryCancel();
    pb::StreamMessage m;
    while (stream->Read(&m)) {
    }
    (void)stream->Finish();
    stream.reset();
  }
};

// A message of another type records a failure and yields the default state.
pb::SystemState StateOf(const pb::StreamMessage& m) {
  pb::SystemStateChangedEvent e;
  EXPECT_TRUE(m.response().UnpackTo(&e));
  return e.state();
}

class SdkServices : public ::testing::Test {
 protected:
  // The build kind is a parameter because build_ is the first member: it has to be chosen before
  // the others are constructed, which is too early for SetUp of a derived fixture.
  explicit SdkServices(buildinfo::BuildInfo build = lumsdk::testing::MultiAccountBuild())
      : build_(std::move(build)) {}

  void SetUp() override {
    ASSERT_TRUE(platform_.ok());
    lumsdk_grpc::testing::ResetSdkState();
    ASSERT_NO_FATAL_FAILURE(accounts_.Start());
    settings::Init();
    // The restore may still be going on when Init returns; the server should not start on
    // half-restored settings.
    settings::Default().WaitRestored();
    lumsdk_grpc::testing::ReplyStartAndEnd(server());
    server().Reply("GET", kHealthPath, {200, Envelope("{}")});
    // Made here and not as a plain member, so that the server starts only after the reset, the
    // accounts, the settings and the platform's answers above are in place.
    served_ = std::make_unique<lumsdk_grpc::testing::ServedSdk>(
        ::testing::TempDir(), "lumsdk_services_" + std::to_string(::getpid()));
    ASSERT_TRUE(served_->ok());
    stub_ = pb::LumSDK::NewStub(served_->Channel());
    // From here on the pushes of the default hub also reach ui_, where the tests look them up by
    // name.
    ui_api::ws::DefaultHub().AddConn(ui_);
  }
  void TearDown() override {
    service::Stop();
    // The loop uses monitor_ and clock_, which are members of this fixture; it has to be over
    // before they are destroyed.
    EXPECT_TRUE(test::Eventually([&] { return !monitor_.Running(); }, 30s));
    for (Game& g : games_) g.Close();
    // Closing the streams on the client does not mean the server has let go of them, so both its
    // live sessions and its pending work are waited for before the state is cleared.
    EXPECT_TRUE(test::Eventually([] { return !lumsdk_stream::HasLiveSessions(); }, 30s));
    EXPECT_TRUE(lumsdk_stream::testing::WaitIdle(30s));
    lumsdk_stream::testing::Reset();
    session::testing::ClearSessions();
    sdk_ui::testing::Clear();
    ui_api::ws::DefaultHub().ClearConn(ui_);
    (void)ui_->Close();
  }

  server_stand_in::ServerStandIn& server() { return platform_.server(); }

  // Inits a game and opens its stream, waiting until the server holds it.
  Game& Open() {
    // The first call carries no session id, as Init is what creates the session; the id in its
    // reply is then used for the stream and for later calls.
    pb::InitRequest req;
    req.set_client_id("client-a");
    req.set_mode(pb::InitRequest::DEV);
    pb::InitResponse resp;
    grpc::Status st = stub_->Init(Call("").get(), req, &resp);
    // EXPECT and not ASSERT here and below: ASSERT returns without a value, which a function
    // returning a reference does not allow.
    EXPECT_TRUE(st.ok()) << st.error_message();
    Game& g = games_.emplace_back();
    g.session_id = resp.session_id();
    g.ctx = Call(g.session_id);
    g.stream = stub_->Stream(g.ctx.get());
    EXPECT_TRUE(test::Eventually(
        [&] {
          session::SessionPtr s = session::Get(g.session_id);
          return s && lumsdk_stream::HasSession(s);
        },
        60s));
    return g;
  }

  // Takes a plain int so that tests can also send ids that have no name in the enum or no
  // subscription behind them.
  grpc::Status Listen(const Game& g, int event_id) {
    pb::ListenEventRequest req;
    req.set_event_id(static_cast<pb::EventId>(event_id));
    pb::ListenEventResponse resp;
    return stub_->ListenEvent(Call(g.session_id).get(), req, &resp);
  }

  // Waits until the loop has made `n` probes in all and sleeps again.
  void AwaitProbes(std::size_t n) {
    // The n-th request shows that the previous sleep is over, so the sleeper awaited next is the
    // one after that probe. Only then are the exact counts stable: the loop cannot probe again
    // until the clock is advanced, and each probe has been followed by one pause.
    ASSERT_TRUE(
        test::Eventually([&] { return server().RequestsTo(kHealthPath).size() >= n; }, 30s));
    ASSERT_TRUE(clock_.manual.WaitForSleepers(1, 30s));
    ASSERT_EQ(server().RequestsTo(kHealthPath).size(), n);
    ASSERT_EQ(clock_.Pauses().size(), n);
  }

  buildinfo::testing::ScopedBuildInfo build_;
  test::StandInPlatform platform_;
  lumsdk::testing::SignedInAccounts accounts_{"lumsdk_services"};
  lumsdk_grpc::testing::ScopedOAuthHost oauth_{"https://oauth.example"};
  pcsdk_api::testing::ScopedHost pcsdk_host_{platform_.ok() ? platform_.server().BaseURL()
                                                            : std::string()};
  PauseClock clock_;
  // Keeps using clock_, which is therefore declared before it; scoped_monitor_ comes after it and
  // so is undone before the monitor goes.
  systemstate::Monitor monitor_{clock_, systemstate::PlatformProbe};
  systemstate::testing::ScopedMonitor scoped_monitor_{monitor_};
  std::shared_ptr<ui_push_conn::UIConn> ui_ = std::make_shared<ui_push_conn::UIConn>();
  std::unique_ptr<lumsdk_grpc::testing::ServedSdk> served_;
  std::unique_ptr<pb::LumSDK::Stub> stub_;
  // A deque because Open returns references: adding a second game must not move the first, as a
  // growing vector would.
  std::deque<Game> games_;
};

// Runs the same set-up in a global build, where OpenUI is refused and Authorize pushes without
// account fields.
class SdkServicesGlobal : public SdkServices {
 protected:
  SdkServicesGlobal() : SdkServices(GlobalBuild()) {}
};

// ---------------------------------------------------------------- health

TEST_F(SdkServices, EveryOpenStreamLearnsWhenThePlatformGoesOfflineAndComesBack) {
  Game& a = Open();
  Game& b = Open();
  // Set before Init, whose loop probes at once; otherwise the first probe would meet the healthy
  // answer of SetUp.
  server().Reply("GET", kHealthPath, {503, ErrorEnvelope("server_error", "down")});
  service::Init();

  // The first probe at once; then 5 s after each failure. Three failures
  // send nothing, the fourth sends offline once.
  ASSERT_NO_FATAL_FAILURE(AwaitProbes(1));
  for (std::size_t n = 2; n <= 4; ++n) {
    // Looked at after failures 1, 2 and 3, each time before the clock moves on; the fourth
    // failure, in the last round, is the one that turns it true.
    EXPECT_FALSE(monitor_.NetworkDown());
    clock_.manual.Advance(systemstate::kRetryPause);
    ASSERT_NO_FATAL_FAILURE(AwaitProbes(n));
  }
  EXPECT_TRUE(monitor_.NetworkDown());
  for (Game* g : {&a, &b}) {
    pb::StreamMessage m = g->Next();
    EXPECT_EQ(m.event_id(), pb::EventId_SystemStateChanged);
    EXPECT_EQ(StateOf(m), pb::SystemState_PlatformOffline);
    // No request of the game caused this message, so it has no trace id and request number 0.
    EXPECT_EQ(m.trace_id(), "");
    EXPECT_EQ(m.req_id(), 0);
  }
  // A fifth failure sends nothing: the next message of each stream is the
  // answer of its own ListenEvent, still offline.
  clock_.manual.Advance(systemstate::kRetryPause);
  ASSERT_NO_FATAL_FAILURE(AwaitProbes(5));
  EXPECT_EQ(monitor_.ConsecutiveFailures(), 5u);
  // A push wrongly sent for the fifth failure would look just like the answer read here. It would
  // show up further down: the real answer would then be left over, and the read that expects
  // online would get offline.
  for (Game* g : {&a, &b}) {
    ASSERT_TRUE(Listen(*g, pb::EventId_SystemStateChanged).ok());
    pb::StreamMessage m = g->Next();
    EXPECT_EQ(m.event_id(), pb::EventId_SystemStateChanged);
    EXPECT_EQ(StateOf(m), pb::SystemState_PlatformOffline);
    EXPECT_EQ(m.req_id(), 0);
  }

  // The next success sends online once and resets the count; the next probe
  // comes 60 s later, and a success while online sends nothing.
  server().Reply("GET", kHealthPath, {200, Envelope("{}")});
  clock_.manual.Advance(systemstate::kRetryPause);
  ASSERT_NO_FATAL_FAILURE(AwaitProbes(6));
  EXPECT_FALSE(monitor_.NetworkDown());
  EXPECT_EQ(monitor_.ConsecutiveFailures(), 0u);
  for (Game* g : {&a, &b}) EXPECT_EQ(StateOf(g->Next()), pb::SystemState_PlatformOnline);
  // Both steps together make exactly one online pause, so the seventh probe falls due with the
  // last millisecond.
  clock_.manual.Advance(systemstate::kOnlinePause - 1ms);
  clock_.manual.Advance(1ms);
  ASSERT_NO_FATAL_FAILURE(AwaitProbes(7));
  for (Game* g : {&a, &b}) {
    ASSERT_TRUE(Listen(*g, pb::EventId_SystemStateChanged).ok());
    EXPECT_EQ(StateOf(g->Next()), pb::SystemState_PlatformOnline);
  }

  using core::clock::Duration;
  // One pause for each of the seven probes: five failures are followed by 5 s each, the two
  // successes by 60 s each.
  const std::vector<Duration> want = {5s, 5s, 5s, 5s, 5s, 60s, 60s};
  EXPECT_EQ(clock_.Pauses(), want);
}

TEST_F(SdkServices, TheLoopEndsWithItsContextAndProbesNoMore) {
  service::Init();
  ASSERT_NO_FATAL_FAILURE(AwaitProbes(1));
  ASSERT_TRUE(monitor_.Running());
  service::Stop();
  // Stop only ends the context; the loop leaves on its own thread, so its end is waited for before
  // the clock moves.
  ASSERT_TRUE(test::Eventually([&] { return !monitor_.Running(); }, 30s));
  // Long enough for three more probes if the loop were still alive; the count below must stay at
  // the one made at the start.
  clock_.manual.Advance(systemstate::kOnlinePause * 3);
  EXPECT_EQ(server().RequestsTo(kHealthPath).size(), 1u);
  EXPECT_EQ(clock_.manual.Sleepers(), 0u);
  service::Stop();  // a second stop does nothing

  // A probe that is running when the context ends changes nothing.
  core::clock::ManualClock other;
  auto [ctx, cancel] = context::WithCancel(Context());
  // The probe cancels its own context and then reports a failure. The init-capture gives cancel a
  // name of its own, since C++17 does not let a lambda capture a structured binding directly.
  systemstate::Monitor held(other, [&cancel = cancel](const Context&) {
    cancel();
    return errors::New("unreachable");
  });
  // Five rounds are one more than the four failures that mean offline, so the zero count and the
  // unchanged state show that failures under an ended context are not counted.
  for (int i = 0; i < 5; ++i) held.Check(ctx);
  EXPECT_EQ(held.ConsecutiveFailures(), 0u);
  EXPECT_FALSE(held.NetworkDown());
}

TEST_F(SdkServices, AFailingProbeIsLoggedAndTheLoopGoesOn) {
  // Taken before the first check, so log records left by earlier tests in this process stay out of
  // the counts.
  const auto since = std::chrono::system_clock::now();
  core::clock::ManualClock other;
  int calls = 0;
  systemstate::Monitor m(other, [&](const Context&) -> Error {
    if (++calls == 1) throw std::runtime_error("probe blew up");
    return nullptr;
  });
  // The first check has to swallow the exception, as nothing here catches it; the second shows
  // that the monitor still works afterwards.
  m.Check(Context());
  m.Check(Context());
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(test::RecordsSince(since, "", "networkCheck() panic").size(), 1u);
  EXPECT_EQ(test::RecordsSince(since, "", "network check succeeded").size(), 1u);
}

// ---------------------------------------------------------------- ListenEvent

TEST_F(SdkServices, ListenEventAnswersTheSystemStateAndTheRelationCounts) {
  Game& g = Open();
  // Offline (four failed probes, run here one by one).
  server().Reply("GET", kHealthPath, {503, ErrorEnvelope("server_error", "down")});
  // No loop runs in this test: the checks are made on this thread, so the fourth failure has been
  // handled when the loop ends.
  for (int i = 0; i < 4; ++i) monitor_.Check(Context());
  ASSERT_TRUE(monitor_.NetworkDown());
  // This reads the push caused by the fourth failure. Left in the stream, it would be taken for
  // the answer to the ListenEvent below.
  EXPECT_EQ(StateOf(g.Next()), pb::SystemState_PlatformOffline);

  ASSERT_TRUE(Listen(g, pb::EventId_SystemStateChanged).ok());
  pb::StreamMessage m = g.Next();
  EXPECT_EQ(m.event_id(), pb::EventId_SystemStateChanged);
  EXPECT_EQ(StateOf(m), pb::SystemState_PlatformOffline);
  EXPECT_EQ(m.req_id(), 0);
  EXPECT_EQ(m.trace_id(), "");

  // The relation counts: 0 when none is known, else the stored count.
  ASSERT_TRUE(Listen(g, pb::EventId_RelationNewFanCountChanged).ok());
  m = g.Next();
  EXPECT_EQ(m.event_id(), pb::EventId_RelationNewFanCountChanged);
  pb::relation::CountChangedEvent count;
  ASSERT_TRUE(m.response().UnpackTo(&count));
  EXPECT_EQ(count.count(), 0u);
  Context account =
      server_api::ContextWithReference(Context(), repo::Default().ReferenceForUser(42));
  // Storing a count is itself announced on the stream of the account's game. That message is read
  // first, so that the next one is the answer to ListenEvent.
  relation::StoreCount(account, 5, relation::Counter::kUnreadMessage);
  EXPECT_EQ(g.Next().event_id(), pb::EventId_RelationUnreadMessageCountChanged);  // the change
  ASSERT_TRUE(Listen(g, pb::EventId_RelationUnreadMessageCountChanged).ok());
  m = g.Next();
  EXPECT_EQ(m.event_id(), pb::EventId_RelationUnreadMessageCountChanged);
  ASSERT_TRUE(m.response().UnpackTo(&count));
  EXPECT_EQ(count.count(), 5u);

  // Any other id gets nothing: the next message is a later subscription's.
  for (int other : {0, 2003, 10103, 1000000001}) ASSERT_TRUE(Listen(g, other).ok());
  ASSERT_TRUE(Listen(g, pb::EventId_RelationNewFanCountChanged).ok());
  EXPECT_EQ(g.Next().event_id(), pb::EventId_RelationNewFanCountChanged);

  // Without a session the call is refused before its handler.
  pb::ListenEventRequest req;
  req.set_event_id(pb::EventId_SystemStateChanged);
  pb::ListenEventResponse resp;
  EXPECT_EQ(stub_->ListenEvent(Call("").get(), req, &resp).error_code(),
            grpc::StatusCode::UNAUTHENTICATED);
}

// ---------------------------------------------------------------- online games

TEST_F(SdkServices, OnlineGameRequestsAreAnsweredInternalSdkError) {
  service::Init();
  Game& g = Open();
  for (std::int64_t event : {1000000001, 1000000007, 1000000015}) {
    pb::StreamRequest r;
    r.set_event_id(static_cast<pb::EventId>(event));
    r.set_trace_id("online-" + std::to_string(event));
    // Gives each request its own number, for example 1 for 1000000001 and 15 for 1000000015, so an
    // answer that mixed up two requests would be noticed.
    r.set_req_id(event % 100);
    ASSERT_TRUE(g.stream->Write(r));
    pb::StreamMessage m = g.Next();
    EXPECT_EQ(m.event_id(), event);
    EXPECT_EQ(m.trace_id(), "online-" + std::to_string(event));
    EXPECT_EQ(m.req_id(), event % 100);
    EXPECT_EQ(m.error_info().code(), 9);
    EXPECT_EQ(m.error_info().message(), "internal sdk error");
  }
}

TEST_F(SdkServices, ASecondRegistrationOfAnIdFailsTheStartUp) {
  service::Init();
  try {
    service::Init();
    // Reached only if the second Init returns; the exception expected here skips it.
    ADD_FAILURE() << "the second registration passed";
  } catch (const core::api_errors::PanicException& e) {
    EXPECT_EQ(e.text(), "handler already exists");
  }

  // Registration is in ascending order: with 1000000008 taken, the ids below
  // it are registered and those above are not.
  lumsdk_stream::testing::Reset();
  // Reset has dropped the handlers of the first Init, so this one stands alone when Initialize
  // runs. Its code 5 differs from the 9 of the online game handlers, which tells in the answers
  // below who replied.
  lumsdk_stream::RegisterRequestHandler(1000000008,
                                        [](const session::SessionPtr&, const pb::StreamRequest&) {
                                          return common::NewSdkError(5, "taken");
                                        });
  EXPECT_THROW(onlinegame::Initialize(), core::api_errors::PanicException);
  Game& g = Open();
  for (std::int64_t event : {1000000007, 1000000008, 1000000009, 1000000001}) {
    pb::StreamRequest r;
    r.set_event_id(static_cast<pb::EventId>(event));
    r.set_trace_id("t" + std::to_string(event));
    ASSERT_TRUE(g.stream->Write(r));
  }
  // 1000000009 has no handler and is answered with nothing.
  std::vector<std::pair<std::int64_t, std::int64_t>> got;
  // Three reads for four requests, since a fourth would wait until the stream's deadline. The
  // answer to 1000000001, written after 1000000009, arriving third shows that nothing came for the
  // one between.
  for (int i = 0; i < 3; ++i) {
    pb::StreamMessage m = g.Next();
    got.emplace_back(m.event_id(), m.error_info().code());
  }
  EXPECT_EQ(got, (std::vector<std::pair<std::int64_t, std::int64_t>>{
                     {1000000007, 9}, {1000000008, 5}, {1000000001, 9}}));
}

// ---------------------------------------------------------------- GetApprovedScopes

TEST_F(SdkServices, ApprovedScopesAreAnsweredAtOnceAndArriveAsEvent2003) {
  Game& g = Open();
  // Holds the platform's answer back until the test sets the value. If the test returns early,
  // destroying the promise makes the future ready with an error, and wait returns for that as
  // well, so the handler is not left blocked.
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  server().Handle("GET", kScopesPath, [released](const server_stand_in::RecordedRequest&) {
    released.wait();
    return Answer(200, Envelope(R"({"scopes":["user_info","friends"]})"));
  });
  pb::GetApprovedScopesRequest req;
  req.set_trace_id("scopes-1");
  req.set_req_id(11);
  pb::GetApprovedScopesResponse resp;
  // Answered while the platform still holds its answer.
  ASSERT_TRUE(stub_->GetApprovedScopes(Call(g.session_id).get(), req, &resp).ok());
  EXPECT_EQ(resp.result(), pb::OK);
  // The request is recorded while its handler is still waiting, which shows that the lookup goes
  // on after the game already has its OK.
  EXPECT_TRUE(test::Eventually([&] { return !server().RequestsTo(kScopesPath).empty(); }, 30s));
  release->set_value();
  pb::StreamMessage m = g.Next();
  EXPECT_EQ(m.event_id(), pb::EventId_UserGetApprovedScopes);
  EXPECT_EQ(m.trace_id(), "scopes-1");
  EXPECT_EQ(m.req_id(), 11);
  pb::GetApprovedScopesResult result;
  ASSERT_TRUE(m.response().UnpackTo(&result));
  EXPECT_EQ(std::vector<std::string>(result.scopes().begin(), result.scopes().end()),
            (std::vector<std::string>{"user_info", "friends"}));

  // A refusal of the platform arrives as the Error.
  server().Reply("GET", kScopesPath, {403, ErrorEnvelope("forbidden", "not for you")});
  req.set_trace_id("scopes-2");
  req.set_req_id(12);
  ASSERT_TRUE(stub_->GetApprovedScopes(Call(g.session_id).get(), req, &resp).ok());
  // The reply says only that the request was taken; the refusal comes later on the stream, as code
  // 6 with the platform's own message.
  EXPECT_EQ(resp.result(), pb::OK);
  m = g.Next();
  EXPECT_EQ(m.event_id(), pb::EventId_UserGetApprovedScopes);
  EXPECT_EQ(m.trace_id(), "scopes-2");
  EXPECT_EQ(m.req_id(), 12);
  EXPECT_EQ(m.error_info().code(), 6);
  EXPECT_EQ(m.error_info().message(), "not for you");
}

// ---------------------------------------------------------------- Authorize, OpenUI (cn)

pb::AuthorizeRequest AuthorizeOf(const std::string& session_id, const std::string& state) {
  // Only the session id and the state vary, so tests can repeat a request exactly or change one
  // thing in it. This session id names the authorisation and is not the game's session, which
  // travels in the metadata. The sdk_ua given here is one that the server replaces by a text it
  // builds from the client id, the system, the device and the version.
  pb::AuthorizeRequest req;
  req.set_scope("user_info");
  req.set_response_type("code");
  req.set_redirect_uri("https://game.example/cb");
  req.set_state(state);
  req.set_version("3.1.4");
  req.set_client_id("client-a");
  req.set_sdk_ua("lumora_api_dll");
  req.set_session_id(session_id);
  return req;
}

// The data of a push is a string that itself holds JSON, so it is parsed a second time; a push
// without data gives an empty object.
json PushData(const json& envelope) { return json::parse(envelope.value("data", "{}")); }

TEST_F(SdkServices, AuthorizeStartsOneFlowPerSessionAndReportsItsOutcome) {
  Game& g = Open();
  auto authorize = [&](const pb::AuthorizeRequest& req) {
    pb::AuthorizeResponse resp;
    grpc::Status st = stub_->Authorize(Call(g.session_id).get(), req, &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return resp.result();
  };
  EXPECT_EQ(authorize(AuthorizeOf("auth-1", "st-1")), pb::AuthorizeRequestResult_OK);
  std::vector<json> pushes = ui_->Of("lumsdk_authorize", 1);
  ASSERT_EQ(pushes.size(), 1u);
  const json d = PushData(pushes[0]);
  // Checked first because an empty id on both sides would let the comparison below pass without
  // proving anything.
  ASSERT_FALSE(settings::Default().DeviceUUID().empty());
  EXPECT_EQ(d.value("sdk_ua", ""),
            "client_id=client-a&name=LumSDK-CPP-" + platform::systeminfo::Get().os_type() +
                "&uuid=" + settings::Default().DeviceUUID() + "&version=3.1.4");
  EXPECT_EQ(d.value("session_id", ""), "auth-1");
  EXPECT_EQ(d.value("source_user_id", ""), "42");

  // An identical repeat is accepted without a second push; another
  // authorisation of the session is in flight; changed parameters fail.
  EXPECT_EQ(authorize(AuthorizeOf("auth-1", "st-1")), pb::AuthorizeRequestResult_OK);
  EXPECT_EQ(authorize(AuthorizeOf("auth-2", "st-1")), pb::AuthorizeRequestResult_InFlight);
  EXPECT_EQ(authorize(AuthorizeOf("auth-1", "st-other")), pb::AuthorizeRequestResult_Failed);
  // The next push is a later page's: still one 201.
  pb::OpenUIRequest page;
  page.set_action(pb::OpenUIRequest::SHOW_PROFILE);
  pb::OpenUIResponse resp;
  ASSERT_TRUE(stub_->OpenUI(Call(g.session_id).get(), page, &resp).ok());
  ASSERT_EQ(ui_->Of("lumsdk_open_ui", 1).size(), 1u);
  // The page was pushed after the repeated and refused calls, so a second authorize push caused by
  // one of them would be counted here.
  EXPECT_EQ(ui_->Of("lumsdk_authorize").size(), 1u);
}

TEST_F(SdkServices, OpenUIChecksItsRequestAndOpensThePageAfterTheAnswer) {
  // Has to be in place before Open: the achievements address comes with the answer to Init and is
  // used at the end of this test.
  server().Reply(
      "POST", kInitPath,
      {200, Envelope(json{
                {"client_id", "client-a"},
                {"app_id", 77},
                {"openid", "open-1"},
                {"expired_at_timestamp", 0},
                {"sdk_open_urls",
                 {{"achievement_my_list_url", {{"uri", "https://achievements.example/mine"}}}}}}
                         .dump())});
  service::Init();
  Game& g = Open();
  auto open = [&](const pb::OpenUIRequest& req, pb::OpenUIResponse* resp) {
    return stub_->OpenUI(Call(g.session_id).get(), req, resp);
  };

  struct Refusal {
    int action;
    std::string dlc_id, team_id, message;
  };
  // The cases sit at the edges: 0 and 8 are not valid actions, the store page needs a DLC id, and
  // 1025 characters are one more than a team id may have. The 1024 characters sent further down
  // are accepted.
  const std::vector<Refusal> refusals = {
      {0, "", "", "invalid SDK UI action"},
      {8, "", "", "invalid SDK UI action"},
      {pb::OpenUIRequest::SHOW_STORE, "", "", "missing DLC ID"},
      {pb::OpenUIRequest::INVITE_TEAM, "", std::string(1025, 't'), "SDK UI parameter too long"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.message);
    pb::OpenUIRequest req;
    req.set_action(static_cast<pb::OpenUIRequest::Action>(r.action));
    req.set_dlc_id(r.dlc_id);
    req.set_team_id(r.team_id);
    pb::OpenUIResponse resp;
    grpc::Status st = open(req, &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(st.error_message(), r.message);
  }

  // A valid request is answered 0; the page push follows with its six params.
  pb::OpenUIRequest store;
  store.set_action(pb::OpenUIRequest::INVITE_TEAM);
  store.set_team_id(std::string(1024, 't'));
  store.set_operation_id("op-team");
  pb::OpenUIResponse resp;
  ASSERT_TRUE(open(store, &resp).ok());
  EXPECT_EQ(resp.result(), pb::OK);
  std::vector<json> pushes = ui_->Of("lumsdk_open_ui", 1);
  ASSERT_EQ(pushes.size(), 1u);
  json d = PushData(pushes[0]);
  EXPECT_EQ(d.value("action", ""), "INVITE_TEAM");
  EXPECT_EQ(d.value("operation_id", ""), "op-team");
  EXPECT_EQ(d.value("sdk_session_id", ""), g.session_id);
  EXPECT_EQ(d.value("page_url", ""), "");
  // All six parameters are there whatever the action is: those not set are empty strings, and the
  // collection number is written as text.
  EXPECT_EQ(d["params"], (json{{"dlc_id", ""},
                               {"open_id", ""},
                               {"union_id", ""},
                               {"team_id", std::string(1024, 't')},
                               {"leaderboard_id", ""},
                               {"collection", "0"}}));

  // The leaderboard page: the stand-in's address, or the lookup's failure.
  server().Reply("GET", "/leaderboard/v1/get-url",
                 {200, Envelope(R"({"url":{"uri":"https://leaderboards.example/page"}})")});
  pb::OpenUIRequest board;
  board.set_action(pb::OpenUIRequest::SHOW_LEADERBOARDS);
  board.set_leaderboard_id("123456789012345678");
  // The same value appears in two forms: the page gets it as "1", while the query to the platform
  // says "friends".
  board.set_collection(1);
  ASSERT_TRUE(open(board, &resp).ok());
  EXPECT_EQ(resp.result(), pb::OK);
  // The connection keeps the earlier pushes, so the count grows by one with each page and the
  // newest is the last element.
  pushes = ui_->Of("lumsdk_open_ui", 2);
  ASSERT_EQ(pushes.size(), 2u);
  d = PushData(pushes[1]);
  EXPECT_EQ(d.value("page_url", ""), "https://leaderboards.example/page");
  EXPECT_EQ(d.value("error_code", ""), "");
  EXPECT_EQ(d["params"].value("collection", ""), "1");
  ASSERT_EQ(server().RequestsTo("/leaderboard/v1/get-url").size(), 1u);
  EXPECT_EQ(server().RequestsTo("/leaderboard/v1/get-url")[0].Query()["collection"],
            std::vector<std::string>{"friends"});
  server().Reply("GET", "/leaderboard/v1/get-url", {503, ErrorEnvelope("server_error", "down")});
  // The game still gets its answer, as the address is looked up afterwards. The failure reaches
  // the page instead, as an error code with an empty address.
  ASSERT_TRUE(open(board, &resp).ok());
  pushes = ui_->Of("lumsdk_open_ui", 3);
  ASSERT_EQ(pushes.size(), 3u);
  d = PushData(pushes[2]);
  EXPECT_EQ(d.value("page_url", ""), "");
  EXPECT_EQ(d.value("error_code", ""), "leaderboard_url_failed");

  // The achievements page is the session's address.
  pb::OpenUIRequest mine;
  mine.set_action(pb::OpenUIRequest::SHOW_ACHIEVEMENTS);
  ASSERT_TRUE(open(mine, &resp).ok());
  pushes = ui_->Of("lumsdk_open_ui", 4);
  ASSERT_EQ(pushes.size(), 4u);
  EXPECT_EQ(PushData(pushes[3]).value("page_url", ""), "https://achievements.example/mine");
}

// ---------------------------------------------------------------- global build

TEST_F(SdkServicesGlobal, AuthorizePushes201WithTheRequestsFields) {
  Game& g = Open();
  pb::AuthorizeRequest req;
  req.set_scope("user_info");
  req.set_response_type("code");
  req.set_redirect_uri("https://game.example/cb");
  req.set_code_challenge("challenge");
  req.set_code_challenge_method("S256");
  req.set_state("st-1");
  req.set_info("info");
  req.set_version("3.1.4");
  req.set_client_id("client-a");
  req.set_game_hwnd("hwnd-9");
  req.set_sdk_ua(std::string(lumsdk_grpc::internal::kNativeSdkUserAgent));
  req.set_session_id("auth-1");
  pb::AuthorizeResponse resp;
  ASSERT_TRUE(stub_->Authorize(Call(g.session_id).get(), req, &resp).ok());
  EXPECT_EQ(resp.result(), pb::AuthorizeRequestResult_OK);
  std::vector<json> pushes = ui_->Of("lumsdk_authorize", 1);
  ASSERT_EQ(pushes.size(), 1u);
  const json d = PushData(pushes[0]);
  EXPECT_EQ(d.value("game_type", ""), "pc");
  // Checks only that the keys exist; the values that matter are compared one by one below.
  for (const char* key :
       {"scope", "response_type", "redirect_uri", "code_challenge", "code_challenge_method",
        "state", "info", "version", "client_id", "session_id", "game_hwnd"}) {
    EXPECT_TRUE(d.contains(key)) << key;
  }
  EXPECT_EQ(d.value("redirect_uri", ""), "https://game.example/cb");
  EXPECT_EQ(d.value("session_id", ""), "auth-1");
  EXPECT_EQ(d.value("game_hwnd", ""), "hwnd-9");
  EXPECT_EQ(d.value("state", ""), "st-1");
  ASSERT_FALSE(settings::Default().DeviceUUID().empty());
  EXPECT_EQ(d.value("sdk_ua", ""),
            "client_id=client-a&name=LumSDK-CPP-" + platform::systeminfo::Get().os_type() +
                "&uuid=" + settings::Default().DeviceUUID() + "&version=3.1.4");
  for (const char* key :
       {"extra", "source_user_id", "source_instance_id", "credential_id", "xua"}) {
    // Passes for a missing key as well as for an empty value: this build names no source account
    // in the push.
    EXPECT_EQ(d.value(key, ""), "") << key;
  }
  // The push names the game's session.
  EXPECT_EQ(pushes[0]["metadata"]["lumsdk"].value("session_id", ""), g.session_id);

  // Another letter case passes unchanged.
  req.set_sdk_ua("Lumora_API_DLL");
  // The comparison with the native name is exact, so this spelling is not replaced. The call
  // repeats auth-1 and still yields a push of its own.
  ASSERT_TRUE(stub_->Authorize(Call(g.session_id).get(), req, &resp).ok());
  pushes = ui_->Of("lumsdk_authorize", 2);
  ASSERT_EQ(pushes.size(), 2u);
  EXPECT_EQ(PushData(pushes[1]).value("sdk_ua", ""), "Lumora_API_DLL");
}

TEST_F(SdkServicesGlobal, OpenUIIsRefusedWithTheSingleAccountTrailer) {
  Game& g = Open();
  pb::OpenUIRequest req;
  req.set_action(pb::OpenUIRequest::SHOW_PROFILE);
  pb::OpenUIResponse resp;
  // Kept in a variable because the trailers are read from the context after the call; they are
  // available only once it has finished.
  auto ctx = Call(g.session_id);
  grpc::Status st = stub_->OpenUI(ctx.get(), req, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(st.error_message(), "SDK UI account routing is CN only");
  const auto& trailers = ctx->GetServerTrailingMetadata();
  auto it = trailers.find("lumsdk-ui-legacy-single-account");
  ASSERT_NE(it, trailers.end());
  // The value is a view into gRPC's memory and need not end in a zero, so the string is built from
  // pointer and length.
  EXPECT_EQ(std::string(it->second.data(), it->second.size()), "1");

  // A trailer that cannot be set.
  lumsdk_session::Status refused = lumsdk_grpc::internal::OpenUI(
      Context(), req, &resp, [](std::string_view, std::string_view) { return false; });
  // 13 is gRPC's INTERNAL. The callback above returns false for every trailer, so the
  // UNIMPLEMENTED answer, which relies on the trailer, is not given.
  EXPECT_EQ(refused.code, 13);
  EXPECT_EQ(refused.message, "failed to declare single-account SDK UI compatibility");
  // Neither refusal may have opened a page, so no push of that name is expected.
  EXPECT_TRUE(ui_->Of("lumsdk_open_ui", 0, 0s).empty());
}

}  // namespace
}  // namespace lumora::lumsdk
