// The SDK server with its whole chain: C++ gRPC clients on the Unix socket and
// the loopback TCP listener of this process (and one in a child process), the
// stand-in as the platform's client API and SDK server API, the push hub's
// record of sent pushes, cn and global builds.
#include "lumsdk/lumsdk_grpc/lumsdk_grpc.h"

#include <unistd.h>

#include <grpcpp/client_context.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "apis/lumpc/m/ws/ws.pb.h"
#include "core/logging/logging.h"
#include "core/scopex/scope_exit.h"
#include "core/tasks/executor.h"
#include "lumsdk/cloudsave/cloudsave.grpc.pb.h"
#include "lumsdk/lumsdk.grpc.pb.h"
#include "lumsdk/lumsdk/lumsdk.h"
#include "lumsdk/lumsdk/testing/accounts.h"
#include "lumsdk/lumsdk_grpc/chain.h"
#include "lumsdk/lumsdk_grpc/testing/sdk_answers.h"
#include "lumsdk/lumsdk_grpc/testing/serve.h"
#include "lumsdk/lumsdk_session/lumsdk_session.h"
#include "lumsdk/lumsdk_stream/lumsdk_stream.h"
#include "lumsdk/pcsdk_api/pcsdk_api.h"
#include "lumsdk/product/product.grpc.pb.h"
#include "lumsdk/product/product.h"
#include "server_api/server_api/test_support.h"
#include "testing/gate/gate.h"
#include "testing/subprocess/subprocess.h"
#include "track/sdk_observation/sdk_observation.h"
#include "track/sls/sls.h"
#include "track/track/fields.h"
#include "track/track/track.h"
#include "ui_api/ws/hub.h"

namespace lumora::lumsdk::lumsdk_grpc {
namespace {

namespace pb = ::lumsdk;
namespace cs = ::lumsdk::cloudsave;
namespace prod = ::lumsdk::product;
namespace repo = settings::account_repo;
namespace test = server_api::test;
namespace session = lumsdk_session;
namespace obs = track::sdk_observation;
using server_stand_in::Answer;
using server_stand_in::Envelope;
using server_stand_in::ErrorEnvelope;
using json = nlohmann::json;
using namespace std::chrono_literals;
using lumsdk_grpc::testing::GlobalBuild;
using lumsdk_grpc::testing::InitAnswer;
using lumsdk_grpc::testing::kInitPath;
using lumsdk_grpc::testing::kScopesPath;

constexpr const char* kDetailsPath = "/product/v1/query-details";

// An empty argument means that the key is not sent at all, which differs from sending it with an
// empty value. The deadline is an absolute time two minutes ahead, so a call that hangs ends with
// an error instead of blocking the test.
std::unique_ptr<grpc::ClientContext> Call(const std::string& session_id,
                                          const std::string& operation_id = "") {
  auto c = std::make_unique<grpc::ClientContext>();
  c->set_deadline(std::chrono::system_clock::now() + 120s);
  if (!session_id.empty()) c->AddMetadata("lumsdk-session", session_id);
  if (!operation_id.empty()) c->AddMetadata("lumsdk-operation-id", operation_id);
  return c;
}

// The LUMSDK_INIT pushes sent since `after` pushes, as their envelopes.
std::vector<json> InitPushes(std::size_t after) {
  // `after` is used as an index into the list of recent messages: with 5 messages before the
  // action and 8 now, entries 5, 6 and 7 are looked at. This holds while older entries stay in the
  // list. A message whose bytes cannot be made is left out, so it shows up as a wrong count in the
  // caller.
  std::vector<json> out;
  auto all = ui_api::ws::RecentMessages();
  for (std::size_t i = after; i < all.size(); ++i) {
    if (all[i]->command != ::apis::lumpc::m::ws::LUMSDK_INIT) continue;
    Result<std::string> bytes = all[i]->Bytes();
    if (bytes) out.push_back(json::parse(*bytes));
  }
  return out;
}

// The fixture: alice (42, active) and bob (43) signed in, the server on both
// listeners, the stand-in for both platform APIs.
class SdkServerChain : public ::testing::Test {
 protected:
  // The build is a parameter so that a derived fixture can run the same server under other rules;
  // by default it is the build with account binding.
  explicit SdkServerChain(buildinfo::BuildInfo build = lumsdk::testing::MultiAccountBuild())
      : build_(std::move(build)) {}

  // Closes the fixture's Init gate and returns it; the platform's answer to
  // each Init waits on it. The gate outlives the stand-in, whose threads may
  // still pass it after the test (an Init sent before its cancel arrived), and
  // is opened before the stand-in stops.
  gate::Gate& HoldInits() {
    // Closed before the handler is installed, so an Init that meets the new handler cannot slip
    // through an open gate. Inits sent before this call keep the old answer.
    init_gate_.Close();
    server().Handle("POST", kInitPath, [this](const server_stand_in::RecordedRequest&) {
      init_gate_.Pass();
      return Answer(200, InitAnswer("client-a", 77));
    });
    return init_gate_;
  }
  ~SdkServerChain() override { init_gate_.Open(); }

  void SetUp() override {
    ASSERT_TRUE(platform_.ok());
    // Sessions, observations and recent events live in the process and not in the fixture, so what
    // an earlier test left is dropped before the server starts.
    testing::ResetSdkState();
    obs::internal::Reset();
    track::internal::ClearRecentEventsForTesting();
    // Telemetry's common fields from nothing of this machine.
    track::internal::FieldSources fields;
    fields.setting = [](std::string_view) { return std::string(); };
    fields.system_facts = [] { return track::TextFields{}; };
    fields.xua = [] { return std::string(); };
    fields.identity_xua = [](std::uint64_t) { return std::string(); };
    fields.remote_ip = [] { return std::string(); };
    fields.ipv4_api_host = [] { return std::string(); };
    fields.plain_xua = [] { return std::string(); };
    track::internal::SetFieldSources(std::move(fields));
    track::internal::SetIPv4ForTesting("127.0.0.1");
    // A fatal assertion inside a helper returns from that helper alone; this wrapper makes SetUp
    // stop too, before `accounts_.store()` is used.
    ASSERT_NO_FATAL_FAILURE(accounts_.Start());
    store_ = &accounts_.store();
    testing::ReplyStartAndEnd(server());
    // Created here and not as a plain member, so that the server comes up when the state is reset
    // and the accounts exist. Since it is declared after them, it is also destroyed before the
    // accounts and the platform it calls.
    served_ = std::make_unique<testing::ServedSdk>(::testing::TempDir(),
                                                   "lumsdk_server_" + std::to_string(::getpid()));
    ASSERT_TRUE(served_->ok());
    ASSERT_FALSE(served_->TcpAddr().empty());
    unix_ = pb::LumSDK::NewStub(served_->Channel());
    tcp_ = pb::LumSDK::NewStub(served_->TcpChannel());
  }
  void TearDown() override {
    // Streams must have ended before their state is reset, so a test that opens one has to cancel
    // and finish it. This is an EXPECT, so the cleanup below still runs when the wait fails.
    EXPECT_TRUE(lumsdk_stream::testing::WaitIdle(30s));
    lumsdk_stream::testing::Reset();
    session::testing::ClearSessions();
    // The lookup is process-wide and a test's version refers to that test's own variables, so it
    // must not stay for the next test.
    SetInstanceLookup(nullptr);
    track::internal::SetFieldSources({});
  }

  server_stand_in::ServerStandIn& server() { return platform_.server(); }

  // Sends no session, since this call creates one. The mode and the window handle are fixed values
  // that the tests find again in the push that Init causes.
  grpc::Status Init(pb::LumSDK::Stub& stub, pb::InitResponse* resp,
                    const std::string& client = "client-a") {
    auto ctx = Call("");
    pb::InitRequest req;
    req.set_client_id(client);
    req.set_mode(pb::InitRequest::DEV);
    req.set_lumsdk_loader_version("1.0");
    req.set_lumsdk_core_version("2.0");
    req.set_game_hwnd("hwnd-1");
    return stub.Init(ctx.get(), req, resp);
  }
  // A failed Init is recorded but does not stop the caller, which goes on with whatever id the
  // response holds; the first failure reported is then the one that matters.
  std::string Open(pb::LumSDK::Stub& stub) {
    pb::InitResponse resp;
    grpc::Status st = Init(stub, &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return resp.session_id();
  }
  // Whether the server holds the session's stream (waits for it).
  static bool StreamOpen(const std::string& sid) {
    // The client's Stream call returns without waiting for the server to register the stream. A
    // test that expects an event must wait here first, or the event could be made before there is
    // a stream to carry it.
    return test::Eventually(
        [&] {
          session::SessionPtr s = session::Get(sid);
          return s && lumsdk_stream::HasSession(s);
        },
        60s);
  }
  grpc::Status Check(pb::LumSDK::Stub& stub, const std::string& session_id) {
    auto ctx = Call(session_id);
    pb::SessionCheckResponse r;
    return stub.SessionCheck(ctx.get(), pb::SessionCheckRequest(), &r);
  }

  buildinfo::testing::ScopedBuildInfo build_;
  gate::Gate init_gate_;  // see HoldInits
  test::StandInPlatform platform_;
  lumsdk::testing::SignedInAccounts accounts_{"lumsdk_server"};
  repo::Store* store_ = nullptr;
  testing::ScopedOAuthHost oauth_{"https://oauth.example"};
  pcsdk_api::testing::ScopedHost pcsdk_host_{platform_.ok() ? platform_.server().BaseURL()
                                                            : std::string()};
  std::unique_ptr<testing::ServedSdk> served_;
  std::unique_ptr<pb::LumSDK::Stub> unix_;
  std::unique_ptr<pb::LumSDK::Stub> tcp_;
};

class SdkServerGlobal : public SdkServerChain {
 protected:
  SdkServerGlobal() : SdkServerChain(GlobalBuild()) {}
};

// ---------------------------------------------------------------- session step

TEST_F(SdkServerChain, TheSessionStepOnBothListeners) {
  // In process, a context without incoming metadata.
  session::Status in_process = session::ServerUnaryInterceptor(
      Context(), "/lumsdk.LumSDK/SessionCheck", [](const Context&) { return session::Status{}; });
  // Having no metadata at all is answered differently from lacking the key: over gRPC, a call
  // without the key gets "missing lumsdk-session", as the first case below shows.
  EXPECT_EQ(in_process.code, session::kCodeUnauthenticated);
  EXPECT_EQ(in_process.message, "missing metadata");

  // Opened over the Unix socket and then used on both listeners, so the loop also shows that a
  // session is not tied to the listener it came from.
  const std::string sid = Open(*unix_);
  for (auto* stub : {unix_.get(), tcp_.get()}) {
    SCOPED_TRACE(stub == unix_.get() ? "unix" : "tcp");
    struct Case {
      std::vector<std::string> values;
      grpc::StatusCode code;
      std::string message;
    };
    for (const Case& c : std::vector<Case>{
             {{}, grpc::UNAUTHENTICATED, "missing lumsdk-session"},
             {{""}, grpc::UNAUTHENTICATED, "missing lumsdk-session"},
             {{"no-such-session-id"}, grpc::PERMISSION_DENIED, "invalid lumsdk-session"},
             {{sid}, grpc::OK, ""}}) {
      auto ctx = Call("");
      // Added by hand because Call drops an empty id, and the second case needs the key present
      // with an empty value.
      for (const auto& v : c.values) ctx->AddMetadata("lumsdk-session", v);
      pb::SessionCheckResponse r;
      grpc::Status st = stub->SessionCheck(ctx.get(), pb::SessionCheckRequest(), &r);
      EXPECT_EQ(st.error_code(), c.code) << st.error_message();
      EXPECT_EQ(st.error_message(), c.message);
    }
    // Init, Record and HealthCheck need none.
    pb::HealthCheckResponse h;
    // The temporary context lives until the end of the full expression, and the call is
    // synchronous, so the raw pointer stays valid for as long as gRPC uses it.
    EXPECT_TRUE(stub->HealthCheck(Call("").get(), pb::HealthCheckRequest(), &h).ok());
    pb::RecordResponse rr;
    EXPECT_TRUE(stub->Record(Call("").get(), pb::RecordRequest(), &rr).ok());
    pb::InitResponse ir;
    EXPECT_TRUE(Init(*stub, &ir).ok());
  }
}

// ---------------------------------------------------------------- Init

TEST_F(SdkServerChain, InitOpensASessionAndPushesItsOutcome) {
  // Remembers how many messages exist, so that the pushes of the two Inits below can be told from
  // older ones.
  const std::size_t before = ui_api::ws::RecentMessages().size();
  pb::InitResponse first, second;
  ASSERT_TRUE(Init(*unix_, &first).ok());
  ASSERT_TRUE(Init(*unix_, &second).ok());
  // The id has 32 characters from an alphabet of 64: 26 capitals, 26 small letters, 10 digits, "-"
  // and "_".
  EXPECT_EQ(first.session_id().size(), 32u);
  EXPECT_EQ(first.session_id().find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_NE(first.session_id(), second.session_id());
  EXPECT_EQ(first.oauth_api_host(), "https://oauth.example");
  session::SessionPtr a = session::Get(first.session_id());
  session::SessionPtr b = session::Get(second.session_id());
  ASSERT_TRUE(a && b);
  // CreatedOrder grows with each of these Inits, so two sessions of the same client can be put in
  // order without comparing clock times.
  EXPECT_LT(a->CreatedOrder, b->CreatedOrder);
  EXPECT_EQ(a->ProcessID, static_cast<std::uint32_t>(::getpid()));

  std::vector<json> pushes = InitPushes(before);
  ASSERT_EQ(pushes.size(), 2u);
  // The envelope's "data" is JSON held in a string, so it takes a second parse; "metadata" is a
  // plain object and is read directly.
  json data = json::parse(pushes[0]["data"].get<std::string>());
  // The default is the opposite of what is expected, so a missing field fails the check instead of
  // passing it.
  EXPECT_EQ(data.value("success", false), true);
  EXPECT_EQ(data.value("mode", ""), "dev");
  EXPECT_EQ(data.value("game_hwnd", ""), "hwnd-1");
  EXPECT_EQ(pushes[0]["metadata"]["lumsdk"]["session_id"], first.session_id());
  EXPECT_EQ(pushes[1]["metadata"]["lumsdk"]["session_id"], second.session_id());
}

TEST_F(SdkServerChain, AFailedInitPushesItsAppIdAndLeavesNoSession) {
  server().Reply(
      "POST", kInitPath,
      {400, ErrorEnvelope("forbidden", "client is not allowed", 0, 0, {{"app_id", "991"}})});
  const std::size_t before = ui_api::ws::RecentMessages().size();
  pb::InitResponse resp;
  grpc::Status st = Init(*unix_, &resp);
  EXPECT_EQ(st.error_code(), grpc::UNKNOWN);
  EXPECT_NE(st.error_message().find("client is not allowed"), std::string::npos)
      << st.error_message();
  std::vector<json> pushes = InitPushes(before);
  ASSERT_EQ(pushes.size(), 1u);
  json data = json::parse(pushes[0]["data"].get<std::string>());
  EXPECT_EQ(data.value("success", true), false);
  // The interface gets the same text as the game: the push repeats the message of the gRPC status.
  EXPECT_EQ(data.value("error_message", ""), st.error_message());
  const json& md = pushes[0]["metadata"]["lumsdk"];
  // The platform sent the id as the string "991", and the push carries it as a number.
  EXPECT_EQ(md["app_id"], 991);
  // The would-be id was never registered.
  const std::string would_be = md["session_id"].get<std::string>();
  // Makes sure that a real id is checked next. With an empty one, Check would send no key and get
  // "missing lumsdk-session", which says nothing about registration.
  EXPECT_EQ(would_be.size(), 32u);
  grpc::Status check = Check(*unix_, would_be);
  EXPECT_EQ(check.error_code(), grpc::PERMISSION_DENIED);
  EXPECT_EQ(check.error_message(), "invalid lumsdk-session");
}

TEST_F(SdkServerChain, AStalledInitEndsAtItsLimitAndLetsAWaitingSwitchGoOn) {
  testing::ScopedInitLimit limit(500ms);
  Answer slow(200, InitAnswer("client-a", 77));
  // The answer takes 20 s while the limit is 500 ms, so the Init that ends here was ended by its
  // limit and not by a late answer.
  slow.delay = 20s;
  server().Reply("POST", kInitPath, slow);
  const std::size_t before = ui_api::ws::RecentMessages().size();
  auto init = std::async(std::launch::async, [&] {
    pb::InitResponse resp;
    return Init(*unix_, &resp);
  });
  // The switch to bob waits on the game-start gate that Init holds.
  ASSERT_TRUE(test::Eventually([&] { return server().RequestsTo(kInitPath).size() == 1u; }, 60s));
  // Started once the platform has the Init request, so the Init is certainly under way. Activate
  // blocks until the gate is free, hence its own thread.
  auto sw = std::async(std::launch::async, [&] {
    return store_->Activate(Context(), 43, accounts_.fake().Func(), {});
  });
  // Returns when the limit has passed; from here on nothing should keep the switch waiting.
  grpc::Status st = init.get();
  EXPECT_EQ(st.error_code(), grpc::UNKNOWN);
  // A bounded wait before get(), so that a switch that is still blocked is reported as a failed
  // assertion at this point.
  ASSERT_EQ(sw.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(sw.get());
  // The switch took effect and did not merely return: bob is active although the Init before it
  // failed.
  EXPECT_EQ(store_->ActiveUserID(), 43u);
  std::vector<json> pushes = InitPushes(before);
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(json::parse(pushes[0]["data"].get<std::string>()).value("success", true), false);
}

// Inits that the platform holds (the stand-in's answer waits on `gate`) wait
// on the platform pool, not on gRPC's threads: the checks of every game are
// answered meanwhile, on both listeners.
TEST_F(SdkServerChain, ChecksAreAnsweredWhileSixtyFourInitsAreHeld) {
  // Opened before HoldInits, because an Init sent afterwards would wait at the closed gate and
  // this test would never get its session.
  const std::string sid = Open(*unix_);
  // Far longer than the test takes, so the limit does not end a held Init while the checks run.
  testing::ScopedInitLimit limit(600s);
  gate::Gate& gate = HoldInits();
  static constexpr int kHeld = 64;
  std::atomic<int> answered_ok{0};
  // At the end (also after a failed assertion) the platform answers and every
  // Init ends with a session.
  struct Joined {
    // Both members are references to objects declared earlier, which are therefore still alive
    // when this destructor runs.
    gate::Gate& g;
    std::atomic<int>& ok;
    std::vector<std::thread> threads;
    // The gate must open before the joins, as the threads wait for answers that stay behind it.
    // Running at scope end, this comes after the final checks below, which need the Inits still
    // held, and it also covers an early return from a failed assertion, where destroying a
    // joinable thread would terminate the program.
    ~Joined() {
      g.Open();
      for (auto& t : threads) t.join();
      EXPECT_EQ(ok.load(), kHeld);
    }
  } joined{gate, answered_ok, {}};
  std::vector<std::thread>& inits = joined.threads;
  for (int i = 0; i < kHeld; ++i) {
    inits.emplace_back([&, i] {
      pb::InitResponse resp;
      // Odd numbers go over the Unix socket and even ones over TCP, so each listener carries 32 of
      // the 64 held calls.
      if (Init(i % 2 ? *unix_ : *tcp_, &resp).ok()) ++answered_ok;
    });
  }
  // Every Init is taken by the pool (running or waiting) and none answered.
  ASSERT_TRUE(gate.WaitArrived(1));
  ASSERT_TRUE(test::Eventually(
      [] { return internal::PlatformCalls().Pending() == static_cast<std::size_t>(kHeld); }, 120s))
      << internal::PlatformCalls().Pending();
  for (auto* stub : {unix_.get(), tcp_.get()}) {
    SCOPED_TRACE(stub == unix_.get() ? "unix" : "tcp");
    // Several rounds, so that one lucky free thread on a listener is not enough to pass.
    for (int round = 0; round < 3; ++round) {
      pb::HealthCheckResponse h;
      grpc::Status health = stub->HealthCheck(Call("").get(), pb::HealthCheckRequest(), &h);
      EXPECT_TRUE(health.ok()) << health.error_message();
      grpc::Status check = Check(*stub, sid);
      EXPECT_TRUE(check.ok()) << check.error_message();
    }
  }
  // Read after the checks: no Init was answered and 64 are still pending, so the checks above
  // really were served during the hold.
  EXPECT_EQ(answered_ok.load(), 0);
  EXPECT_EQ(internal::PlatformCalls().Pending(), static_cast<std::size_t>(kHeld));
}

// A full pool refuses at once: Init with RESOURCE_EXHAUSTED, a feature call
// with SdkFailed; a game that gives up on a held call frees its worker.
TEST_F(SdkServerChain, AFullPlatformPoolRefusesAtOnceAndACancelFreesAWorker) {
  // Needs the normal pool and an open gate, so it comes before both are replaced.
  const std::string sid = Open(*unix_);
  // One worker and one queue place give room for two calls; the third finds the pool full.
  core::tasks::Executor pool("test-platform", {.max_workers = 1, .max_queued = 1});
  // Declared after `pool`, so the server stops using the pool before the pool is destroyed.
  testing::ScopedPlatformCalls use(pool);
  testing::ScopedInitLimit limit(600s);
  gate::Gate& gate = HoldInits();
  // Declared before the futures, so the contexts outlive the calls that use them.
  std::vector<std::unique_ptr<grpc::ClientContext>> held_ctx;
  std::vector<std::future<grpc::Status>> held;
  // The position matters. The future of std::async waits for its thread when it is destroyed, and
  // locals go in reverse order, so this opens the gate before `held` starts waiting. Declared
  // above `held`, an early return from a failed assertion would wait for calls that nothing
  // releases.
  core::scopex::ScopeExit opener{[&gate] { gate.Open(); }};
  // One Init runs (held by the platform), then one waits in the queue.
  for (int i = 0; i < 2; ++i) {
    held_ctx.push_back(Call(""));
    // The context's raw pointer is copied into the lambda. It stays valid when the vector grows,
    // as the unique_ptr moves but the context does not; a reference to the vector's element could
    // go stale while the thread starts.
    held.push_back(std::async(std::launch::async, [&, c = held_ctx.back().get()] {
      pb::InitRequest req;
      req.set_client_id("client-a");
      req.set_mode(pb::InitRequest::DEV);
      pb::InitResponse resp;
      return unix_->Init(c, req, &resp);
    }));
    // The first Init must have reached the platform before the second is sent. This settles which
    // one occupies the worker and which one waits in the queue, and the counts at the end depend
    // on it.
    if (i == 0) {
      ASSERT_TRUE(gate.WaitArrived(1));
    }
  }
  ASSERT_TRUE(test::Eventually([&] { return pool.Pending() == 2u; }, 60s)) << pool.Pending();

  const auto since = std::chrono::system_clock::now();
  pb::InitResponse refused;
  grpc::Status st = Init(*unix_, &refused);
  EXPECT_EQ(st.error_code(), grpc::RESOURCE_EXHAUSTED);
  EXPECT_EQ(st.error_message(), "SDK server is busy");
  // Logged like any failed call (its cost varies: matched by prefix).
  std::size_t refusal_lines = 0;
  for (const logging::Log& r : logging::RecentRecords()) {
    // Three filters pick the line: its time, so that earlier tests do not count, its logger, and a
    // prefix that stops before the varying cost.
    if (r.time >= since && r.name == "api.grpc.lumsdk" &&
        r.message.starts_with("grpc unary method=/lumsdk.LumSDK/Init err=SDK server is busy")) {
      ++refusal_lines;
    }
  }
  EXPECT_EQ(refusal_lines, 1u);
  auto products = prod::Product::NewStub(served_->Channel());
  prod::QueryDetailsRequest q;
  q.add_ids("p1");
  prod::QueryDetailsResponse details;
  st = products->QueryDetails(Call(sid).get(), q, &details);
  EXPECT_TRUE(st.ok()) << st.error_message();
  // The gRPC status stays OK and the refusal sits in the response's result, unlike Init, where the
  // status itself carries it. That the platform has no request for this path shows that the call
  // was turned away before it was sent.
  EXPECT_EQ(details.result(), pb::SdkFailed);
  EXPECT_EQ(server().RequestsTo(kDetailsPath).size(), 0u);

  // The games give up: the held Init ends and the waiting one never reaches
  // the platform, while the platform still holds its answer. The two cancels
  // reach the server one by one: the waiting Init, taken by the worker that
  // the first cancel freed, is held before its handler until its own cancel
  // has arrived (the server cannot honour one it has not yet received).
  std::atomic<int> taken{0};
  std::atomic<bool> ended_before_handler{true};
  // Installed when the first Init is already past its handler's start and waits at the gate, so
  // the count covers the second one. WaitFor gives true when the context ends within the time,
  // which here means that the cancel has arrived.
  testing::ScopedHandlerProbe probe([&](std::string_view method, const Context& ctx) {
    if (method != "Init") return;
    ++taken;
    if (!ctx.WaitFor(60s)) ended_before_handler = false;
  });
  for (auto& c : held_ctx) c->TryCancel();
  // A cancelled client sees CANCELLED at once, whatever the server is still doing, so this alone
  // does not show that the worker is free; the idle wait below does.
  for (auto& f : held) EXPECT_EQ(f.get().error_code(), grpc::CANCELLED);
  // Waits until the server's side has finished too. Otherwise the counts could be read too early,
  // and a handler could still use the probe's local variables.
  EXPECT_TRUE(pool.WaitIdle(60s));
  EXPECT_EQ(taken.load(), 1);
  EXPECT_TRUE(ended_before_handler.load());
  // One arrival, from the first Init: the second was taken by the worker but ended without asking
  // the platform.
  EXPECT_EQ(gate.Arrived(), 1);
}

// ---------------------------------------------------------------- account step

TEST_F(SdkServerChain, ASessionIsBoundToTheProcessThatOpenedIt) {
  const std::string sid = Open(*unix_);
  // Over TCP from this process: the same process.
  EXPECT_TRUE(Check(*tcp_, sid).ok());
  // From a child process over TCP: not its session. Its output goes to a
  // directory of this run's own (other runs of this program write theirs too).
  subprocess::TempDir out;
  ASSERT_FALSE(out.path().empty());
  // The child gets the TCP address and the session id as arguments and makes the call itself, so
  // the server sees a peer with another process id but the very same session.
  subprocess::Child c = subprocess::Child::Start({LUMORA_SDK_CALL, served_->TcpAddr(), sid}, {},
                                                 out.path(), "sdk_call");
  ASSERT_TRUE(c.Started());
  // Exit code 0 means that the child ran and printed its result, even though the call it made was
  // refused; the refusal is read from its output.
  ASSERT_EQ(c.Wait(120s), std::optional<int>(0)) << c.Err();
  // 16 is gRPC's number for UNAUTHENTICATED. An unknown id would have been answered with
  // PERMISSION_DENIED, so the session was found and the account step refused it.
  EXPECT_EQ(c.Out(), "code=16 message=SDK account requires login\n");

  // A session opened over TCP by a process whose id cannot be read would have
  // process 0 and serve everyone; here its opener is known.
  const std::string over_tcp = Open(*tcp_);
  ASSERT_NE(session::Get(over_tcp), nullptr);
  EXPECT_EQ(session::Get(over_tcp)->ProcessID, static_cast<std::uint32_t>(::getpid()));
}

TEST_F(SdkServerChain, AnAccountWithoutCredentialIsRefusedButSessionCheckPasses) {
  const std::string sid = Open(*unix_);
  Result<repo::Snapshot> snap = store_->ReferenceForUser(42).Snapshot();
  ASSERT_TRUE(snap);
  // The rejection names both the snapshot and the active revision, so it concerns the credential
  // alice holds right now; the session opened above is left as it is.
  ASSERT_TRUE(store_->RejectSnapshotForRevision(*snap, store_->ActiveRevision()));
  const auto since = std::chrono::system_clock::now();
  EXPECT_TRUE(Check(*unix_, sid).ok());
  // A SessionCheck that passes leaves no line of the logging step, unlike the other unary calls
  // checked in this file.
  EXPECT_TRUE(
      test::RecordsSince(since, "api.grpc.lumsdk", "grpc unary method=/lumsdk.LumSDK/SessionCheck")
          .empty());
  pb::GetApprovedScopesResponse r;
  grpc::Status st = unix_->GetApprovedScopes(Call(sid).get(), pb::GetApprovedScopesRequest(), &r);
  EXPECT_EQ(st.error_code(), grpc::UNAUTHENTICATED);
  EXPECT_EQ(st.error_message(), "SDK account requires login");

  // A session of an account that is no longer stored opens no stream.
  session::Session gone;
  // Saved directly, because Init could not produce it: the fixture's accounts are 42 and 43, and
  // 99 belongs to neither.
  gone.SessionId = "session-of-a-removed-account-01";
  gone.ClientId = "client-a";
  gone.AccountUserID = 99;
  session::Save(gone);
  auto ctx = Call(gone.SessionId);
  auto stream = unix_->Stream(ctx.get());
  pb::StreamMessage m;
  // No message comes, so the read returns false; the reason is then available from Finish.
  EXPECT_FALSE(stream->Read(&m));
  grpc::Status end = stream->Finish();
  EXPECT_EQ(end.error_code(), grpc::UNAUTHENTICATED);
  EXPECT_EQ(end.error_message(), "invalid SDK account session");
}

TEST_F(SdkServerGlobal, WithoutAccountBindingEveryCallReachesItsHandler) {
  const std::string sid = Open(*unix_);
  session::Session gone;
  gone.SessionId = "session-of-a-removed-account-02";
  gone.AccountUserID = 99;
  // With account binding this session would be refused twice over, for its process and for its
  // account. Here the loop sends it over TCP from this process and expects both calls to pass.
  gone.ProcessID = 1;  // another process
  session::Save(gone);
  for (const std::string& id : {sid, gone.SessionId}) {
    EXPECT_TRUE(Check(*tcp_, id).ok()) << id;
    auto stub = cs::CloudSave::NewStub(served_->TcpChannel());
    cs::ListResponse r;
    EXPECT_TRUE(stub->List(Call(id).get(), cs::ListRequest(), &r).ok());
    // SdkFailed is the cloud save handler's own answer inside an OK status. It proves that the
    // handler ran, where a refusal by a step before it would show in the gRPC status.
    EXPECT_EQ(r.result(), cs::SdkFailed);
  }
  // The empty list covers the calls above too: this build records no observations.
  EXPECT_TRUE(obs::Snapshot(0, "", "")["events"].empty());
}

// ---------------------------------------------------------------- observation

TEST_F(SdkServerChain, CallsAreObservedWithTheirOperationAndOutcome) {
  const std::string sid = Open(*unix_);
  auto save = cs::CloudSave::NewStub(served_->Channel());
  auto product = prod::Product::NewStub(served_->Channel());
  // The two lengths sit on either side of the limit for an operation id: 160 characters are kept
  // and 161 are replaced.
  const std::string ok160(160, 'a');
  const std::string long161(161, 'b');
  struct Case {
    std::string name;
    std::string operation;  // the metadata value
    bool kept;
    std::function<void()> call;
    std::string result;
    std::string code;
  };
  // The expected outcome has three forms. An OK status with a failing result is "rejected" with
  // the result's number, as the first two cases show. A success is "accepted" with an empty code.
  // A call stopped by the session step is "failed" with the name of its gRPC status.
  const std::vector<Case> cases = {
      {"160 characters", ok160, true,
       [&] {
         cs::ListResponse r;
         (void)save->List(Call(sid, ok160).get(), cs::ListRequest(), &r);
       },
       "rejected", "5"},
      {"161 characters", long161, false,
       [&] {
         prod::QueryDetailsResponse r;
         (void)product->QueryDetails(Call(sid, long161).get(), prod::QueryDetailsRequest(), &r);
       },
       "rejected", "4"},
      {"a slash", "op/1", false,
       [&] {
         pb::GetApprovedScopesResponse r;
         (void)unix_->GetApprovedScopes(Call(sid, "op/1").get(), pb::GetApprovedScopesRequest(),
                                        &r);
       },
       "accepted", ""},
      {"no session", "op-unauth", true,
       [&] {
         cs::ListResponse r;
         (void)save->List(Call("", "op-unauth").get(), cs::ListRequest(), &r);
       },
       "failed", "Unauthenticated"},
  };
  server().Reply("GET", kScopesPath, {200, Envelope(R"({"scopes":[]})")});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The last sequence number serves as a bookmark: the snapshot after the call starts from it
    // and so leaves out the events of earlier cases.
    const std::uint64_t after = obs::Snapshot(0, "", "")["last_sequence"].get<std::uint64_t>();
    c.call();
    json events = obs::Snapshot(after, "", "")["events"];
    json returned;
    // `returned` stays null unless the call's final event is found, which the is_object check
    // below turns into a failure that prints the events.
    for (const json& e : events) {
      if (e.value("stage", "") == "request_returned") returned = e;
    }
    ASSERT_TRUE(returned.is_object()) << events.dump();
    EXPECT_EQ(returned.value("result", ""), c.result) << returned.dump();
    EXPECT_EQ(returned.value("error_code", ""), c.code) << returned.dump();
    const std::string id = returned.value("operation_id", "");
    if (c.kept) {
      EXPECT_EQ(id, c.operation);
    } else {
      // An unusable id is not shortened or dropped but replaced: the event carries a different id,
      // which passes the same validity test.
      EXPECT_NE(id, c.operation);
      EXPECT_TRUE(obs::ValidID(id)) << id;
    }
  }
  // The handler answers before the platform has been asked, so the request may arrive after the
  // call returned and has to be polled for.
  EXPECT_TRUE(test::Eventually([&] { return server().RequestsTo(kScopesPath).size() == 1u; }, 60s));
}

// The logging step's line of a unary call and the observation lines, with
// their fields, whether the level writes them or the log's ring only keeps
// them (made when it is read).
TEST_F(SdkServerChain, EachUnaryCallLeavesItsLinesWrittenOrKeptWithTheSameFields) {
  const std::string sid = Open(*unix_);
  const session::SessionPtr opened = session::Get(sid);
  ASSERT_NE(opened, nullptr);
  const logging::Level level = logging::Global().level();
  // The level belongs to the process-wide logger. Restoring it in a destructor keeps an early
  // return from a failed assertion from leaving other tests at kError.
  struct Restore {
    logging::Level level;
    ~Restore() { logging::Global().SetLevel(level); }
  } restore{level};
  auto save = cs::CloudSave::NewStub(served_->Channel());
  const std::string conn_prefix = "{pid:" + std::to_string(::getpid()) + " conn:";
  auto lines = [](std::chrono::system_clock::time_point since, std::string_view name,
                  std::string_view prefix) {
    std::vector<logging::Log> out;
    for (logging::Log& r : logging::RecentRecords()) {
      if (r.time >= since && r.name == name && r.message.starts_with(prefix)) {
        out.push_back(std::move(r));
      }
    }
    return out;
  };
  auto keys = [](const logging::Log& r) {
    std::vector<std::string> out;
    for (const auto& [k, v] : r.fields) out.push_back(k);
    return out;
  };
  // At kInfo both the info and the warning line are written. At kError both are below the level
  // and exist in the ring alone. The same assertions run for each, so the two ways of making a
  // record must agree.
  for (const logging::Level at : {logging::Level::kInfo, logging::Level::kError}) {
    SCOPED_TRACE(logging::LevelName(at));
    logging::Global().SetLevel(at);
    const auto since = std::chrono::system_clock::now();
    cs::ListResponse r;
    // One call that passes and one that is refused, so that a round yields both forms of the line.
    ASSERT_TRUE(save->List(Call(sid, "op-lines").get(), cs::ListRequest(), &r).ok());
    EXPECT_EQ(save->List(Call("no-such-session").get(), cs::ListRequest(), &r).error_code(),
              grpc::PERMISSION_DENIED);

    // The prefix tells the two forms apart: a successful call has "cost=" right after the method,
    // a failed one has "err=" there.
    const std::vector<logging::Log> ok =
        lines(since, "api.grpc.lumsdk", "grpc unary method=/lumsdk.cloudsave.CloudSave/List cost=");
    ASSERT_EQ(ok.size(), 1u);
    EXPECT_EQ(ok[0].level, logging::Level::kInfo);
    EXPECT_TRUE(ok[0].message.ends_with("ms")) << ok[0].message;
    // Compares the complete list of names in order, so a field that is added, lost or moved fails
    // here even if the values checked below are right.
    EXPECT_EQ(keys(ok[0]),
              (std::vector<std::string>{"conn_addr", "conn_info", "operation_id", "request_type",
                                        "response_type", "sdk_session_id", "source_instance_id",
                                        "source_user_id"}));
    EXPECT_EQ(test::TextField(ok[0], "sdk_session_id"), sid);
    EXPECT_EQ(test::TextField(ok[0], "source_instance_id"), opened->InstanceID);
    EXPECT_EQ(test::TextField(ok[0], "source_user_id"), "42");
    EXPECT_EQ(test::TextField(ok[0], "operation_id"), "op-lines");
    EXPECT_EQ(test::TextField(ok[0], "request_type"), "lumsdk.cloudsave.ListRequest");
    EXPECT_EQ(test::TextField(ok[0], "response_type"), "lumsdk.cloudsave.ListResponse");
    EXPECT_TRUE(test::TextField(ok[0], "conn_info").starts_with(conn_prefix))
        << test::TextField(ok[0], "conn_info");
    EXPECT_TRUE(test::TextField(ok[0], "conn_addr").starts_with("fd:"))
        << test::TextField(ok[0], "conn_addr");

    const std::vector<logging::Log> refused = lines(
        since, "api.grpc.lumsdk",
        "grpc unary method=/lumsdk.cloudsave.CloudSave/List err=invalid lumsdk-session cost=");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].level, logging::Level::kWarn);
    // The refused call has no session to name, so its line keeps the connection and the request
    // type and lacks the session, source and operation fields of the successful one.
    EXPECT_EQ(keys(refused[0]),
              (std::vector<std::string>{"conn_addr", "conn_info", "request_type"}));

    // The observation lines of the call that succeeded.
    std::vector<logging::Log> observed;
    for (logging::Log& l : lines(since, "sdk.observation", "SDK operation")) {
      // Narrowed to this operation id, so that observation lines of the refused call do not enter
      // the count below.
      if (test::TextField(l, "operation_id") == "op-lines") observed.push_back(std::move(l));
    }
    // Exactly two and in this order: one when the request came in, one when its answer went out.
    ASSERT_EQ(observed.size(), 2u);
    EXPECT_EQ(test::TextField(observed[0], "stage"), "request_received");
    EXPECT_EQ(test::TextField(observed[0], "result"), "received");
    EXPECT_EQ(test::TextField(observed[1], "stage"), "request_returned");
    EXPECT_EQ(test::TextField(observed[1], "result"), "rejected");
    EXPECT_EQ(test::TextField(observed[1], "error_code"), std::to_string(cs::SdkFailed));
    // The duration differs from run to run, so its presence is checked and not its value.
    EXPECT_NE(test::TextField(observed[1], "duration_ms"), "<missing>");
    for (const logging::Log& l : observed) {
      EXPECT_EQ(test::TextField(l, "function"), "/lumsdk.cloudsave.CloudSave/List");
      EXPECT_EQ(test::TextField(l, "sdk_session_id"), sid);
      EXPECT_EQ(test::TextField(l, "source_user_id"), "42");
      EXPECT_EQ(test::TextField(l, "client_current_user_id"), "42");
    }
  }
}

TEST_F(SdkServerChain, AFailingHandlerIsAnsweredInternalAndTheServerGoesOn) {
  const std::string sid = Open(*unix_);
  std::atomic<bool> fail{true};
  testing::ScopedHandlerProbe probe([&](std::string_view method, const Context&) {
    // exchange returns the old value and stores false in one step, so the first SessionCheck
    // throws and later ones pass, with the probe still installed.
    if (method == "SessionCheck" && fail.exchange(false)) throw std::runtime_error("boom");
  });
  const auto since = std::chrono::system_clock::now();
  grpc::Status st = Check(*unix_, sid);
  EXPECT_EQ(st.error_code(), grpc::INTERNAL);
  EXPECT_EQ(test::RecordsSince(since, "api.grpc.lumsdk",
                               "grpc unary panic recovered: method=/lumsdk.LumSDK/SessionCheck")
                .size(),
            1u);
  // The same session works again right after the exception, which shows that it harmed neither the
  // session nor the server.
  EXPECT_TRUE(Check(*unix_, sid).ok());
}

TEST_F(SdkServerChain, AFailingStreamEndsWithoutAnErrorStatus) {
  const std::string sid = Open(*unix_);
  std::atomic<bool> fail{true};
  testing::ScopedHandlerProbe probe([&](std::string_view method, const Context&) {
    if (method == "Stream" && fail.exchange(false)) throw std::runtime_error("boom");
  });
  const auto since = std::chrono::system_clock::now();
  auto ctx = Call(sid);
  auto stream = unix_->Stream(ctx.get());
  pb::StreamMessage m;
  // False here means that the stream ended without a message; whether that was an error is told by
  // Finish alone.
  EXPECT_FALSE(stream->Read(&m));
  grpc::Status end = stream->Finish();
  // A unary call that fails this way reports INTERNAL, but a stream ends like a finished one. The
  // client cannot tell the two apart, so the log line checked next is the trace of what happened.
  EXPECT_TRUE(end.ok()) << end.error_code() << " " << end.error_message();
  EXPECT_EQ(test::RecordsSince(since, "api.grpc.lumsdk",
                               "grpc stream panic recovered: method=/lumsdk.LumSDK/Stream")
                .size(),
            1u);
  EXPECT_TRUE(Check(*unix_, sid).ok());
}

// ---------------------------------------------------------------- Record

const track::sls::Event* FindAction(const std::vector<track::EventPtr>& events,
                                    const std::string& action) {
  // Gives the first match in list order, or null. The pointer does not own the event, so an event
  // is valid for as long as a list still holds it.
  for (const auto& e : events) {
    auto it = e->fields.find("action");
    if (it != e->fields.end() && it->second == action) return e.get();
  }
  return nullptr;
}

// The arguments are stored as JSON text in one field. A record without them gives an empty object,
// so callers can ask for a key directly; `e` itself must not be null.
json ArgsOf(const track::sls::Event* e) {
  auto it = e->fields.find("action_args");
  return it == e->fields.end() ? json::object() : json::parse(it->second);
}

// Sends two records that differ in the length of their "session_id" argument, on either side of
// the 160 limit, and in having a timestamp or zero. Both also claim an operation id of "forged",
// so the tests can see whether the server keeps or replaces it.
void SendRecords(pb::LumSDK::Stub& stub, const std::string& sid) {
  pb::RecordRequest req;
  auto add = [&](const std::string& action, const std::string& session_arg, std::uint64_t ts) {
    pb::RecordLog* log = req.add_logs();
    log->set_action(action);
    log->set_timestamp(ts);
    pb::RecordLog_Arg* a = log->add_args();
    a->set_key("session_id");
    a->set_value(session_arg);
    a = log->add_args();
    a->set_key("operation_id");
    a->set_value("forged");
  };
  add("rec_160", std::string(160, 's'), 1234);
  add("rec_161", std::string(161, 's'), 0);
  req.add_logs()->set_action("");  // skipped
  pb::RecordResponse resp;
  // A fatal failure here returns from this helper alone; the calling test goes on and then fails
  // to find its records.
  ASSERT_TRUE(stub.Record(Call(sid).get(), req, &resp).ok());
}

TEST_F(SdkServerChain, RecordsCarryTheirOperationAndTime) {
  const std::string sid = Open(*unix_);
  // Taken before and after the call in whole milliseconds, the unit of the record's time. The
  // bounds are inclusive, as a quick call can begin and end within one millisecond.
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  SendRecords(*unix_, sid);
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  auto events = track::RecentTrackEvents();
  const track::sls::Event* kept = FindAction(events, "rec_160");
  const track::sls::Event* cut = FindAction(events, "rec_161");
  ASSERT_TRUE(kept && cut);
  // The operation id comes from the "session_id" argument and takes the place of "forged".
  EXPECT_EQ(ArgsOf(kept).value("operation_id", ""), std::string(160, 's'));
  EXPECT_EQ(kept->fields.at("event_trigger_ts"), "1234");
  // With 161 characters the argument is not usable as an operation id, and the caller's "forged"
  // does not survive either: the key is absent.
  EXPECT_FALSE(ArgsOf(cut).contains("operation_id")) << ArgsOf(cut).dump();
  const std::int64_t ts = std::stoll(cut->fields.at("event_trigger_ts"));
  // This record was sent with timestamp 0, so the server put in its own time, which must lie
  // within the call.
  EXPECT_GE(ts, before);
  EXPECT_LE(ts, after);
  // The caller's own session names it.
  EXPECT_EQ(ArgsOf(kept).value("source_user_id", ""), "42");
}

TEST_F(SdkServerGlobal, RecordsKeepTheirArgumentsAsTheyCame) {
  const std::string sid = Open(*unix_);
  SendRecords(*unix_, sid);
  auto events = track::RecentTrackEvents();
  const track::sls::Event* kept = FindAction(events, "rec_160");
  ASSERT_TRUE(kept);
  // Without account binding the caller's value passes through unchanged and no source is added,
  // the reverse of the test before.
  EXPECT_EQ(ArgsOf(kept).value("operation_id", ""), "forged");
  EXPECT_FALSE(ArgsOf(kept).contains("source_user_id"));
}

TEST_F(SdkServerChain, AGameOfALaunchInstanceIsObservedAndRecordedAsIt) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  // Atomic because the lookup runs on the server's threads while the test changes the value
  // between rounds.
  std::atomic<bool> anonymous{false};
  SetInstanceLookup([&](std::uint32_t pid) -> std::optional<InstanceOfProcess> {
    // Other processes have no instance; a match on the process id alone decides whose game is
    // calling.
    if (pid != self) return std::nullopt;
    return InstanceOfProcess{"inst-9", 42, anonymous.load()};
  });
  for (bool anon : {false, true}) {
    SCOPED_TRACE(anon ? "anonymous" : "bound");
    anonymous = anon;
    const std::uint64_t after = obs::Snapshot(0, "", "")["last_sequence"].get<std::uint64_t>();
    const std::string sid = Open(*unix_);
    json received;
    const json events = obs::Snapshot(after, "", "")["events"];
    for (const json& e : events) {
      // Stage and method together pick the event, as one Init leaves more than one and other calls
      // may add theirs.
      if (e.value("stage", "") == "request_received" &&
          e.value("function", "") == "/lumsdk.LumSDK/Init") {
        received = e;
      }
    }
    ASSERT_TRUE(received.is_object());
    EXPECT_EQ(received.value("source_instance_id", ""), "inst-9");
    // For an anonymous instance the observation says "0" for the user, although the lookup still
    // returned 42.
    EXPECT_EQ(received.value("source_user_id", ""), anon ? "0" : "42");

    // Usage records of that process name the instance; the session only when
    // it is the instance's own (this one is not bound to the instance).
    track::internal::ClearRecentEventsForTesting();
    pb::RecordRequest req;
    pb::RecordLog* log = req.add_logs();
    // Both rounds use the same action, and FindAction returns the first match, so the events were
    // cleared above to keep the second round from reading the first one's record.
    log->set_action("rec_inst");
    pb::RecordLog_Arg* a = log->add_args();
    a->set_key("sdk_session_id");
    a->set_value(sid);
    a = log->add_args();
    a->set_key("source_user_id");
    // A false claim: the checks below expect 42, or null for an anonymous instance, in its place.
    a->set_value("7");
    pb::RecordResponse resp;
    ASSERT_TRUE(unix_->Record(Call(sid).get(), req, &resp).ok());
    const track::sls::Event* e = FindAction(track::RecentTrackEvents(), "rec_inst");
    ASSERT_TRUE(e);
    json args = ArgsOf(e);
    EXPECT_EQ(args.value("source_instance_id", ""), "inst-9") << args.dump();
    EXPECT_FALSE(args.contains("sdk_session_id")) << args.dump();
    if (anon) {
      // The presence check must come first: operator[] on a non-const JSON object inserts a null
      // for a missing key, so the null check alone would pass without the field.
      ASSERT_TRUE(args.contains("source_user_id")) << args.dump();
      EXPECT_TRUE(args["source_user_id"].is_null()) << args.dump();
    } else {
      EXPECT_EQ(args.value("source_user_id", ""), "42") << args.dump();
    }
  }
}

// ---------------------------------------------------------------- products, scopes, saves

TEST_F(SdkServerChain, ProductDetailsAreAskedForOnceWithinTheirLimits) {
  const std::string sid = Open(*unix_);
  auto stub = prod::Product::NewStub(served_->Channel());
  server().Reply(
      "GET", kDetailsPath,
      {200, Envelope(R"({"details":[{"id":"p1","name":"One","owned":2,"org_prc":9},)"
                     R"({"id":"p2","owned":1,"discnt_prc":3,"discnt_beg":5,"discnt_end":6}]})")});
  // Asks for n products named p1 to pn and expects the gRPC call itself to succeed, since errors
  // of the query are carried in the response's result.
  auto query = [&](int n) {
    prod::QueryDetailsRequest req;
    for (int i = 0; i < n; ++i) req.add_ids("p" + std::to_string(i + 1));
    prod::QueryDetailsResponse resp;
    grpc::Status st = stub->QueryDetails(Call(sid).get(), req, &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return resp;
  };
  prod::QueryDetailsResponse twenty = query(20);
  EXPECT_EQ(twenty.result(), pb::OK);
  ASSERT_EQ(server().RequestsTo(kDetailsPath).size(), 1u);
  auto q = server().RequestsTo(kDetailsPath)[0].Query();
  EXPECT_EQ(q["client_id"], std::vector<std::string>{"client-a"});
  ASSERT_EQ(q["ids"].size(), 1u);
  // The ids travel as one comma-separated parameter, so 20 ids show as 19 commas.
  EXPECT_EQ(std::count(q["ids"][0].begin(), q["ids"][0].end(), ','), 19);
  ASSERT_EQ(twenty.details_size(), 2);
  // "owned" is a number on the platform's side and not a flag: 2 becomes false here, and 1 becomes
  // true for the second product.
  EXPECT_FALSE(twenty.details(0).owned());
  EXPECT_EQ(twenty.details(0).original_price(), 9);
  EXPECT_TRUE(twenty.details(1).owned());
  EXPECT_EQ(twenty.details(1).discounted_price(), 3);
  EXPECT_EQ(twenty.details(1).discount_start_time(), 5);
  EXPECT_EQ(twenty.details(1).discount_end_time(), 6);

  // Just outside the accepted range: 0 and 21 are refused where 20 passed. The request count below
  // stays at 1, so they were refused without asking the platform.
  for (int n : {0, 21}) {
    prod::QueryDetailsResponse r = query(n);
    EXPECT_EQ(r.result(), pb::InvalidArgument) << n;
    EXPECT_EQ(r.details_size(), 0);
  }
  EXPECT_EQ(server().RequestsTo(kDetailsPath).size(), 1u);

  // The HTTP status is 200, so the error can be recognized by the envelope alone, whose
  // "network_error" becomes NetworkError.
  server().Reply("GET", kDetailsPath, {200, ErrorEnvelope("network_error", "try later")});
  EXPECT_EQ(query(1).result(), pb::NetworkError);
}

TEST_F(SdkServerChain, ApprovedScopesArriveAsAnEventOnTheStream) {
  const std::string sid = Open(*unix_);
  // Must outlive the stream, which keeps using the context until it is finished.
  auto sctx = Call(sid);
  auto stream = unix_->Stream(sctx.get());
  ASSERT_TRUE(StreamOpen(sid));
  server().Reply("GET", kScopesPath, {200, Envelope(R"({"scopes":["user_info","friends"]})")});

  // In process, with the session's context.
  Context ctx = session::WithSession(Context(), session::Get(sid));
  pb::GetApprovedScopesRequest req;
  req.set_trace_id("trace-7");
  req.set_req_id(7);
  // OK says that the query was accepted, not that it succeeded. The scopes come later on the
  // stream, and the trace id and request id tie that event to this request.
  EXPECT_EQ(product::GetApprovedScopes(ctx, req), pb::OK);
  pb::StreamMessage m;
  ASSERT_TRUE(stream->Read(&m));
  EXPECT_EQ(m.event_id(), pb::EventId_UserGetApprovedScopes);
  EXPECT_EQ(m.trace_id(), "trace-7");
  EXPECT_EQ(m.req_id(), 7);
  pb::GetApprovedScopesResult result;
  // UnpackTo fails when the packed message has another type, so this also checks which result type
  // the event carries.
  ASSERT_TRUE(m.response().UnpackTo(&result));
  EXPECT_EQ(result.scopes_size(), 2);
  EXPECT_EQ(server().RequestsTo(kScopesPath)[0].Query()["client_id"],
            std::vector<std::string>{"client-a"});

  // A platform that stalls past the limit: error_info 10.
  product::testing::ScopedQueryLimit limit(300ms);
  Answer slow(200, Envelope(R"({"scopes":[]})"));
  // The platform would answer after 5 s, long past the 300 ms limit, so the event read below was
  // caused by the limit.
  slow.delay = 5s;
  server().Reply("GET", kScopesPath, slow);
  req.set_trace_id("trace-8");
  req.set_req_id(8);
  // Still OK, as the failure is not known yet; it arrives as an event under this request's own
  // ids.
  EXPECT_EQ(product::GetApprovedScopes(ctx, req), pb::OK);
  ASSERT_TRUE(stream->Read(&m));
  EXPECT_EQ(m.trace_id(), "trace-8");
  EXPECT_EQ(m.req_id(), 8);
  EXPECT_EQ(m.error_info().code(), 10);

  // Without a session.
  EXPECT_EQ(product::GetApprovedScopes(Context(), req), pb::Uninitialized);
  // The order matters: cancel first, then read until nothing is left, then finish. Without the
  // cancel the read loop would wait on an open stream, and TearDown waits for streams to end.
  sctx->TryCancel();
  while (stream->Read(&m)) {
  }
  (void)stream->Finish();
}

TEST_F(SdkServerChain, CloudSaveCallsAllAnswerSdkFailedAndSendNothing) {
  const std::string sid = Open(*unix_);
  auto sctx = Call(sid);
  auto stream = unix_->Stream(sctx.get());
  ASSERT_TRUE(StreamOpen(sid));
  auto stub = cs::CloudSave::NewStub(served_->Channel());
  // Each entry makes one cloud save call, stores the response's own result through the pointer and
  // returns the gRPC status. This lets one loop check six response types that share no base with a
  // result.
  std::vector<std::function<grpc::Status(int*)>> calls = {
      [&](int* r) {
        cs::ListResponse x;
        auto s = stub->List(Call(sid).get(), cs::ListRequest(), &x);
        *r = x.result();
        return s;
      },
      [&](int* r) {
        cs::CreateRequest q;
        q.set_save_path("/no/such/file");
        cs::CreateResponse x;
        auto s = stub->Create(Call(sid).get(), q, &x);
        *r = x.result();
        return s;
      },
      [&](int* r) {
        cs::UpdateResponse x;
        auto s = stub->Update(Call(sid).get(), cs::UpdateRequest(), &x);
        *r = x.result();
        return s;
      },
      [&](int* r) {
        cs::DeleteResponse x;
        auto s = stub->Delete(Call(sid).get(), cs::DeleteRequest(), &x);
        *r = x.result();
        return s;
      },
      [&](int* r) {
        cs::GetDataResponse x;
        auto s = stub->GetData(Call(sid).get(), cs::GetDataRequest(), &x);
        *r = x.result();
        return s;
      },
      [&](int* r) {
        cs::GetCoverResponse x;
        auto s = stub->GetCover(Call(sid).get(), cs::GetCoverRequest(), &x);
        *r = x.result();
        return s;
      },
  };
  // Counted after the session was opened, so the request of Init is already included and does not
  // disturb the comparison.
  const std::size_t requests = server().RequestCount();
  // A second round shows that a first failed call changes nothing for the next one.
  for (int round = 0; round < 2; ++round) {
    for (auto& call : calls) {
      // Starts at a value that is not the expected one, so a call that leaves it unset fails the
      // check.
      int result = -1;
      grpc::Status st = call(&result);
      EXPECT_TRUE(st.ok()) << st.error_message();
      EXPECT_EQ(result, cs::SdkFailed);
    }
  }
  // The total is unchanged after twelve calls, so none of them asked the platform.
  EXPECT_EQ(server().RequestCount(), requests);
  // The first event on the stream is a later call's, not a cloud save's.
  server().Reply("GET", kScopesPath, {200, Envelope(R"({"scopes":[]})")});
  pb::GetApprovedScopesRequest req;
  req.set_trace_id("after-saves");
  pb::GetApprovedScopesResponse resp;
  // Events arrive in order, so if a cloud save call had sent one, it would be read below ahead of
  // this call's answer and carry another trace id.
  ASSERT_TRUE(unix_->GetApprovedScopes(Call(sid).get(), req, &resp).ok());
  pb::StreamMessage m;
  ASSERT_TRUE(stream->Read(&m));
  EXPECT_EQ(m.event_id(), pb::EventId_UserGetApprovedScopes);
  EXPECT_EQ(m.trace_id(), "after-saves");
  sctx->TryCancel();
  while (stream->Read(&m)) {
  }
  (void)stream->Finish();
}

}  // namespace
}  // namespace lumora::lumsdk::lumsdk_grpc
