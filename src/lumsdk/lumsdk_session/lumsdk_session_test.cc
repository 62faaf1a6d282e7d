/*
 * Exercises the process-wide session table and what rests on it: saving and removing sessions,
 * carrying one in a Context, admitting calls by their lumsdk-session metadata, and stamping
 * WebSocket pushes with the session they are sent for. The table outlives a single test, so the
 * Sessions fixture empties it around each one and its tests can assert exact sizes. PushMetadata
 * adds a real server on a local socket, which has to be listening before the client connects and
 * has to be closed before its thread is joined.
 */
#include "lumsdk/lumsdk_session/lumsdk_session.h"

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "apis/lumpc/m/ws/ws.pb.h"
#include "core/ipc/ipc.h"
#include "core/netx/listener.h"
#include "lumsdk/lumsdk.pb.h"
#include "testing/subprocess/subprocess.h"
#include "ui_api/lumpc_ws/lumpc_ws.h"
#include "ui_api/ws/hub.h"

namespace lumora::lumsdk::lumsdk_session {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;

class Sessions : public ::testing::Test {
 protected:
  // Clearing on both sides keeps leftovers of other tests in the same binary out of the size
  // checks, and leaves nothing behind for them.
  void SetUp() override { testing::ClearSessions(); }
  void TearDown() override { testing::ClearSessions(); }
};

// Only builds the session. It enters the table when passed to Save or ToContext, and its
// CreatedOrder is still unset then, so Save stamps it.
Session Named(std::string id, std::string instance = "") {
  Session s;
  s.SessionId = std::move(id);
  s.InstanceID = std::move(instance);
  return s;
}

TEST_F(Sessions, SaveStampsConsecutiveOrdersKeepsASetOneAndReplacesById) {
  SessionPtr a = Save(Named("a"));
  SessionPtr b = Save(Named("b"));
  EXPECT_NE(a->CreatedOrder, 0u);
  EXPECT_EQ(b->CreatedOrder, a->CreatedOrder + 1);
  Session kept = Named("c");
  // A non-zero order counts as set and uses up no number: if a got n and b got n+1, c keeps 5 and
  // the next number is n+2.
  kept.CreatedOrder = 5;
  EXPECT_EQ(Save(kept)->CreatedOrder, 5u);
  // The counter is shared with Init, which stamps its own.
  EXPECT_EQ(NextCreatedOrder(), b->CreatedOrder + 1);

  Session again = Named("a");
  again.ClientId = "second";
  Save(again);
  EXPECT_EQ(Get("a")->ClientId, "second");
  // An empty id is stored under the empty key.
  Save(Named(""));
  EXPECT_NE(Get(""), nullptr);
  // a, b, c and the empty id make four; the second save of a replaced its entry instead of adding
  // one.
  EXPECT_EQ(All().size(), 4u);
}

TEST_F(Sessions, DeleteInstanceRemovesOnlyThatInstancesSessions) {
  Save(Named("s1", "inst-1"));
  Save(Named("s2", "inst-1"));
  Save(Named("s3", "inst-2"));
  Save(Named("s4"));
  // The empty id removes nothing, not even the sessions bound to none.
  EXPECT_TRUE(DeleteInstance("").empty());
  EXPECT_EQ(All().size(), 4u);
  std::vector<SessionPtr> gone = DeleteInstance("inst-1");
  // Compared as a set, so the order in which the removed sessions come back is left open.
  std::set<std::string> ids;
  for (const SessionPtr& s : gone) ids.insert(s->SessionId);
  EXPECT_EQ(ids, (std::set<std::string>{"s1", "s2"}));
  EXPECT_EQ(Get("s1"), nullptr);
  EXPECT_NE(Get("s3"), nullptr);
  EXPECT_NE(Get("s4"), nullptr);
}

// A stream's own close (Delete) and its instance's close (DeleteInstance) can
// race for one session; whoever removes it ends it, so exactly one of them
// may report it.
TEST_F(Sessions, ASessionRemovedByTwoCallersAtOnceIsReportedByOne) {
  // The overlap depends on timing, so one round would prove little; many rounds make a double or
  // lost report likely to show.
  constexpr int kRounds = 2000;
  int reported_twice = 0;
  int reported_by_none = 0;
  for (int i = 0; i < kRounds; ++i) {
    const std::string id = "race-" + std::to_string(i);
    Save(Named(id, "inst-race"));
    // The other thread spins on this flag, so once it is running the two removals start close
    // together.
    std::atomic<bool> go{false};
    bool by_delete = false;
    std::thread other([&] {
      while (!go.load()) {
      }
      by_delete = Delete(id);
    });
    go.store(true);
    // Each round saves just one session for the instance, so a size of 1 means this caller removed
    // it.
    const bool by_instance = DeleteInstance("inst-race").size() == 1;
    // by_delete is a plain bool written by the other thread; it may be read only after the join.
    other.join();
    // Exactly one winner adds 0 to both counters. Two winners add 1 here, no winner adds 1 to the
    // next.
    reported_twice += by_delete && by_instance;
    reported_by_none += !by_delete && !by_instance;
  }
  EXPECT_EQ(reported_twice, 0);
  EXPECT_EQ(reported_by_none, 0);
}

TEST_F(Sessions, LaunchExpiresExactlyAtItsDeadline) {
  core::clock::ManualClock clock;
  Session s;
  EXPECT_FALSE(s.LaunchExpired(clock));  // no deadline
  s.LaunchDeadline = clock.WallNow() + 10s;
  EXPECT_FALSE(s.LaunchExpired(clock));
  // The deadline itself already counts as expired: at 10s less 1ns the launch is still valid, and
  // one nanosecond later it is not.
  clock.Advance(10s - 1ns);
  EXPECT_FALSE(s.LaunchExpired(clock));
  clock.Advance(1ns);
  EXPECT_TRUE(s.LaunchExpired(clock));
  clock.Advance(1h);
  EXPECT_TRUE(s.LaunchExpired(clock));
}

TEST_F(Sessions, ContextsCarryTheSavedSession) {
  Session s = Named("ctx-1");
  s.ClientId = "cid";
  Context ctx = ToContext(Context(), s);
  ASSERT_NE(FromContext(ctx), nullptr);
  EXPECT_EQ(FromContext(ctx)->ClientId, "cid");
  // s was never passed to Save, so finding the same pointer in the table shows that ToContext
  // stores the session as well.
  EXPECT_EQ(FromContext(ctx), Get("ctx-1"));
  EXPECT_EQ(FromContext(Context()), nullptr);
}

// A handler that records the session its context carries.
struct Probe {
  int calls = 0;
  SessionPtr seen;
  // The handler captures this, so the Probe has to outlive the call that runs it.
  Handler handler() {
    return [this](const Context& ctx) {
      ++calls;
      seen = FromContext(ctx);
      return Status{};
    };
  }
};

// Runs every case through both the unary and the stream interceptor, which must agree on code,
// message and whether the handler runs.
TEST_F(Sessions, InterceptorsCheckTheFirstValueOfTheKey) {
  Save(Named("good"));
  Save(Named("KVR/0:activity:12"));
  // Save derives the connector flag from the id. Such a session is in the table, yet a call naming
  // it is refused just like an unknown id.
  EXPECT_TRUE(Get("KVR/0:activity:12")->connector);
  EXPECT_FALSE(Get("good")->connector);
  const std::string check = "/lumsdk.LumSDK/SessionCheck";
  struct Case {
    std::string name;
    // nullopt attaches no metadata to the context at all, which gives a different message from
    // metadata that lacks the key.
    std::optional<IncomingMetadata> md;
    int code;
    std::string message;
    std::string session;  // the handler's, when it runs
  };
  const std::vector<Case> cases = {
      {"no metadata", std::nullopt, kCodeUnauthenticated, "missing metadata", ""},
      {"no key", IncomingMetadata{{"other", "x"}}, kCodeUnauthenticated, "missing lumsdk-session",
       ""},
      {"empty value", IncomingMetadata{{"lumsdk-session", ""}}, kCodeUnauthenticated,
       "missing lumsdk-session", ""},
      {"empty first, valid second",
       IncomingMetadata{{"lumsdk-session", ""}, {"lumsdk-session", "good"}}, kCodeUnauthenticated,
       "missing lumsdk-session", ""},
      {"unknown id", IncomingMetadata{{"lumsdk-session", "nope"}}, kCodePermissionDenied,
       "invalid lumsdk-session", ""},
      {"connector id", IncomingMetadata{{"lumsdk-session", "KVR/0:activity:12"}},
       kCodePermissionDenied, "invalid lumsdk-session", ""},
      {"valid", IncomingMetadata{{"lumsdk-session", "good"}}, 0, "", "good"},
      {"valid first, unknown second",
       IncomingMetadata{{"lumsdk-session", "good"}, {"lumsdk-session", "nope"}}, 0, "", "good"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Context ctx = c.md ? WithIncomingMetadata(Context(), *c.md) : Context();
    for (bool stream : {false, true}) {
      Probe p;
      Status st = stream ? ServerStreamInterceptor(ctx, p.handler())
                         : ServerUnaryInterceptor(ctx, check, p.handler());
      EXPECT_EQ(st.code, c.code) << stream;
      EXPECT_EQ(st.message, c.message) << stream;
      // A refused call must never reach the handler; an admitted one reaches it once.
      EXPECT_EQ(p.calls, c.code == 0 ? 1 : 0) << stream;
      if (c.code == 0) {
        ASSERT_NE(p.seen, nullptr);
        EXPECT_EQ(p.seen->SessionId, c.session);
      }
    }
  }
}

TEST_F(Sessions, AllowListedMethodsPassWithoutASession) {
  Save(Named("good"));
  Context with_session =
      WithIncomingMetadata(Context(), IncomingMetadata{{"lumsdk-session", "good"}});
  for (const char* m :
       {"/lumsdk.LumSDK/Init", "/lumsdk.LumSDK/Record", "/lumsdk.LumSDK/HealthCheck"}) {
    // Even with a valid session in the metadata, these methods see none: the interceptor skips the
    // lookup instead of making it optional.
    for (const Context& ctx : {Context(), with_session}) {
      Probe p;
      EXPECT_TRUE(ServerUnaryInterceptor(ctx, m, p.handler()).ok()) << m;
      EXPECT_EQ(p.calls, 1);
      EXPECT_EQ(p.seen, nullptr) << m;
    }
  }
  // A method outside the list is still refused without metadata, so the list is not a general
  // bypass.
  Probe p;
  EXPECT_EQ(ServerUnaryInterceptor(Context(), "/lumsdk.LumSDK/OpenUI", p.handler()).code,
            kCodeUnauthenticated);
}

// Stricter than the interceptors, which look at the first value only: here two values give null
// even when both are the same valid id.
TEST_F(Sessions, FromIncomingContextNeedsExactlyOneKnownValue) {
  Save(Named("good"));
  Save(Named("KVR/1:activity:3"));
  auto from = [](IncomingMetadata md) {
    return FromIncomingContext(WithIncomingMetadata(Context(), std::move(md)));
  };
  EXPECT_EQ(FromIncomingContext(Context()), nullptr);
  ASSERT_NE(from({{"lumsdk-session", "good"}}), nullptr);
  EXPECT_EQ(from({{"lumsdk-session", "good"}, {"lumsdk-session", "good"}}), nullptr);
  EXPECT_EQ(from({{"lumsdk-session", ""}}), nullptr);
  EXPECT_EQ(from({{"lumsdk-session", "nope"}}), nullptr);
  EXPECT_EQ(from({{"lumsdk-session", "KVR/1:activity:3"}}), nullptr);
}

// The id is read from messages of different types, whichever of the three fields they have set.
// With none set, the result is the empty string and not an error.
TEST(RequestOperationID, TraceThenOperationThenSession) {
  ::lumsdk::GetApprovedScopesRequest scopes;
  EXPECT_EQ(RequestOperationID(scopes), "");
  scopes.set_trace_id("t-1");
  EXPECT_EQ(RequestOperationID(scopes), "t-1");
  ::lumsdk::OpenUIRequest ui;
  ui.set_operation_id("op-2");
  EXPECT_EQ(RequestOperationID(ui), "op-2");
  ::lumsdk::AuthorizeRequest auth;
  auth.set_session_id("s-3");
  EXPECT_EQ(RequestOperationID(auth), "s-3");
  EXPECT_EQ(RequestOperationID(::lumsdk::HealthCheckRequest()), "");
}

// A WebSocket client of the push socket in this process.
class PushMetadata : public Sessions {
 protected:
  void SetUp() override {
    Sessions::SetUp();
    InstallPushMetadata();
    // The process id keeps test runs going on at the same time from sharing a socket directory.
    dir_ = ::testing::TempDir() + "/lumsdk_session_ws_" + std::to_string(::getpid());
    // Has to come before Listen and SocketPath, so that both use the test's directory.
    core::ipc::SetSocketDir(dir_);
    auto l = core::ipc::Listen("lumpc_cn_ws");
    ASSERT_TRUE(l) << l.error().message();
    path_ = core::ipc::SocketPath("lumpc_cn_ws");
    server_ = ui_api::lumpc_ws::New();
    // Serve runs for the server's lifetime, so it gets its own thread. The listener is moved into
    // the lambda, which must be mutable to move it on.
    serve_ = std::thread(
        [this, l = std::move(*l)]() mutable { (void)server_->Serve(netx::FromIPC(std::move(l))); });
  }
  void TearDown() override {
    (void)server_->Close();
    // Close comes first because the thread ends only when Serve returns; joining before it would
    // wait forever.
    serve_.join();
    Sessions::TearDown();
  }

  std::string dir_, path_;
  std::unique_ptr<ui_api::http_server::Server> server_;
  std::thread serve_;
};

TEST_F(PushMetadata, PushesSentWithASessionsContextCarryIt) {
  asio::io_context io;
  beast::websocket::stream<asio::local::stream_protocol::socket, false> c(io);
  c.next_layer().connect(asio::local::stream_protocol::endpoint(path_));
  c.handshake("localhost", "/ws");
  // Waits until the hub counts the connection, so that both pushes have a receiver.
  ASSERT_TRUE(subprocess::WaitUntil([] { return ui_api::ws::NumConnections() == 1; }, 30s));

  Session s = Named("sess-push");
  s.ClientId = "client-push";
  // Larger than 32 bits can hold (4294967295), so a narrowed app id would fail the comparison
  // below.
  s.AppId = 1234567890123ull;
  s.LoaderVersion = "1.2.0";
  s.CoreVersion = "3.4.5";
  Context ctx = ToContext(Context(), s);
  ASSERT_FALSE(ui_api::ws::Send(ctx, ::apis::lumpc::m::ws::RESTORE_WINDOW, nullptr));
  ASSERT_FALSE(ui_api::ws::Send(Context(), ::apis::lumpc::m::ws::RESTORE_WINDOW, nullptr));

  // Frames of both pushes (and their resends) in any order.
  std::optional<nlohmann::json> with, without;
  beast::flat_buffer buf;
  while (!with || !without) {
    bool done = false;
    beast::error_code ec;
    // Read asynchronously so that run_for can bound the wait; a blocking read would hang the test
    // if a push never came.
    c.async_read(buf, [&](beast::error_code e, std::size_t) {
      ec = e;
      done = true;
    });
    // An io_context that ran out of work stays stopped, so without this the second pass would
    // return at once with nothing read.
    io.restart();
    io.run_for(60s);
    ASSERT_TRUE(done && !ec);
    nlohmann::json j = nlohmann::json::parse(beast::buffers_to_string(buf.data()));
    // Reads append to the buffer; a frame left in it would be parsed together with the next one.
    buf.consume(buf.size());
    c.text(true);
    // Every frame, a resend included, is answered with its own message_id in a text frame.
    c.write(asio::buffer(R"({"message_id":")" + j["message_id"].get<std::string>() + R"("})"));
    (j["metadata"].is_null() ? without : with) = j;
  }
  EXPECT_EQ(
      (*with)["metadata"],
      nlohmann::json::parse(R"({"lumsdk":{"client_id":"client-push","session_id":"sess-push",)"
                            R"("app_id":1234567890123,"loader_version":"1.2.0",)"
                            R"("core_version":"3.4.5"}})"));
  EXPECT_TRUE((*without)["metadata"].is_null());
  c.close(beast::websocket::close_code::normal);
}

}  // namespace
}  // namespace lumora::lumsdk::lumsdk_session
