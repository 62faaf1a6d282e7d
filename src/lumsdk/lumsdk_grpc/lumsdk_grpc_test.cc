/*
 * Runs an SDK gRPC server in this process and checks which calls its session step lets through.
 * Before a test, the fixture saves two sessions: an ordinary one, and one whose id starts with
 * "KVR/0:" and is expected to be refused. Calls then go out with different "lumsdk-session"
 * values, and their status code and message are compared. A probe in the handlers copies what
 * their context held into `seen_`, so a test can tell a call that reached its handler from one
 * refused before it. Probe and test share `seen_`, so both take its mutex.
 */
#include "lumsdk/lumsdk_grpc/lumsdk_grpc.h"

#include <unistd.h>

#include <grpcpp/client_context.h>
#include <gtest/gtest.h>

#include <mutex>

#include "core/buildinfo/buildinfo.h"
#include "core/ipc/conn_info.h"
#include "lumsdk/lumsdk.grpc.pb.h"
#include "lumsdk/lumsdk_grpc/testing/serve.h"
#include "lumsdk/lumsdk_session/lumsdk_session.h"

namespace lumora::lumsdk::lumsdk_grpc {
namespace {

namespace pb = ::lumsdk;
namespace session = lumsdk_session;
using namespace std::chrono_literals;

// What the handlers saw.
struct Seen {
  std::mutex mu;
  std::string method;
  session::SessionPtr session;
  session::SessionPtr incoming;
  std::optional<core::ipc::ConnInfo> conn;
  int calls = 0;
};

buildinfo::BuildInfo GlobalBuild() {
  buildinfo::BuildInfo b = buildinfo::Compiled();
  b.region = "global";
  return b;
}

// The session step alone: a build without account binding.
class SdkServer : public ::testing::Test {
 protected:
  // Declared before `served_`, so it is constructed first and destroyed last: the server starts
  // and stops under the global build.
  buildinfo::testing::ScopedBuildInfo build_{GlobalBuild()};
  void SetUp() override {
    ASSERT_TRUE(served_.ok());
    stub_ = pb::LumSDK::NewStub(served_.Channel());
    session::testing::ClearSessions();
    session::Session s;
    s.SessionId = "valid-session-id-0123456789";
    session::Save(s);
    // Reuses `s` under a second id; the valid cases below rely on the first entry still being
    // there after this save.
    s.SessionId = "KVR/0:activity:7";
    session::Save(s);
  }
  void TearDown() override { session::testing::ClearSessions(); }

  // A client context with the given values of "lumsdk-session".
  static std::unique_ptr<grpc::ClientContext> WithKey(const std::vector<std::string>& values) {
    auto c = std::make_unique<grpc::ClientContext>();
    c->set_deadline(std::chrono::system_clock::now() + 60s);
    // AddMetadata appends, so two values travel as two entries under the same key, in this order.
    for (const std::string& v : values) c->AddMetadata("lumsdk-session", v);
    return c;
  }

  // The process id in the name keeps two runs of this program apart when they share a temp
  // directory.
  testing::ServedSdk served_{::testing::TempDir(), "lumsdk_test_" + std::to_string(::getpid())};
  std::unique_ptr<pb::LumSDK::Stub> stub_;
  Seen seen_;
  // Declared after `seen_`, so it is destroyed before the object that its lambda writes to.
  testing::ScopedHandlerProbe probe_{[this](std::string_view method, const Context& ctx) {
    std::lock_guard lock(seen_.mu);
    seen_.method = method;
    seen_.session = session::FromContext(ctx);
    seen_.incoming = session::FromIncomingContext(ctx);
    seen_.conn = core::ipc::ConnInfoFromContext(ctx);
    ++seen_.calls;
  }};
};

const std::string kValid = "valid-session-id-0123456789";

TEST_F(SdkServer, SessionCheckPassesOnlyWithAKnownSessionInTheFirstValue) {
  struct Case {
    std::string name;
    std::vector<std::string> values;
    grpc::StatusCode code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no key", {}, grpc::UNAUTHENTICATED, "missing lumsdk-session"},
      {"unknown id", {"no-such-session"}, grpc::PERMISSION_DENIED, "invalid lumsdk-session"},
      {"empty first, valid second", {"", kValid}, grpc::UNAUTHENTICATED, "missing lumsdk-session"},
      {"connector session",
       {"KVR/0:activity:7"},
       grpc::PERMISSION_DENIED,
       "invalid lumsdk-session"},
      {"valid", {kValid}, grpc::OK, ""},
      {"valid first of two", {kValid, "no-such-session"}, grpc::OK, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(seen_.mu);
      // The lock's scope ends before the call is sent, because the probe takes the same mutex;
      // holding it across the call would block the handler.
      seen_.calls = 0;
    }
    auto ctx = WithKey(c.values);
    pb::SessionCheckResponse resp;
    grpc::Status st = stub_->SessionCheck(ctx.get(), pb::SessionCheckRequest(), &resp);
    EXPECT_EQ(st.error_code(), c.code);
    EXPECT_EQ(st.error_message(), c.message);
    std::lock_guard lock(seen_.mu);
    // Zero calls in a refused case shows that the session step stopped it ahead of the handler.
    EXPECT_EQ(seen_.calls, c.code == grpc::OK ? 1 : 0);
    // After a refusal `seen_` still holds what an earlier case left, so the checks below make
    // sense for passed calls alone.
    if (c.code != grpc::OK) continue;
    ASSERT_NE(seen_.session, nullptr);
    EXPECT_EQ(seen_.session->SessionId, kValid);
    // FromIncomingContext wants exactly one value.
    EXPECT_EQ(seen_.incoming != nullptr, c.values.size() == 1);
    // The connection's peer is this process, found through its descriptor.
    ASSERT_TRUE(seen_.conn);
    EXPECT_EQ(seen_.conn->process_id, static_cast<std::uint32_t>(::getpid()));
  }
}

TEST_F(SdkServer, HealthCheckNeedsNoSessionAndItsHandlerSeesNone) {
  for (const std::vector<std::string>& values :
       {std::vector<std::string>{}, std::vector<std::string>{kValid}}) {
    auto ctx = WithKey(values);
    pb::HealthCheckResponse resp;
    EXPECT_TRUE(stub_->HealthCheck(ctx.get(), pb::HealthCheckRequest(), &resp).ok());
    std::lock_guard lock(seen_.mu);
    EXPECT_EQ(seen_.method, "HealthCheck");
    // Null even with a valid id sent: the session step is skipped for this method, not merely
    // lenient.
    EXPECT_EQ(seen_.session, nullptr);
  }
}

TEST_F(SdkServer, TheOtherMethodsAreBehindTheSessionCheck) {
  auto call = [&](const std::string& name, const std::vector<std::string>& values) {
    auto ctx = WithKey(values);
    if (name == "Init") {
      pb::InitResponse r;
      return stub_->Init(ctx.get(), pb::InitRequest(), &r);
    }
    if (name == "Record") {
      pb::RecordResponse r;
      return stub_->Record(ctx.get(), pb::RecordRequest(), &r);
    }
    if (name == "OpenUI") {
      pb::OpenUIResponse r;
      return stub_->OpenUI(ctx.get(), pb::OpenUIRequest(), &r);
    }
    if (name == "ListenEvent") {
      pb::ListenEventResponse r;
      return stub_->ListenEvent(ctx.get(), pb::ListenEventRequest(), &r);
    }
    if (name == "Authorize") {
      pb::AuthorizeResponse r;
      return stub_->Authorize(ctx.get(), pb::AuthorizeRequest(), &r);
    }
    if (name == "GetApprovedScopes") {
      pb::GetApprovedScopesResponse r;
      return stub_->GetApprovedScopes(ctx.get(), pb::GetApprovedScopesRequest(), &r);
    }
    auto stream = stub_->Stream(ctx.get());
    pb::StreamMessage m;
    // Reads until the stream ends, since Finish delivers the final status once no message is left
    // to read.
    while (stream->Read(&m)) {
    }
    return stream->Finish();
  };
  EXPECT_TRUE(call("Record", {}).ok());
  for (const char* name : {"OpenUI", "ListenEvent", "Authorize", "GetApprovedScopes", "Stream"}) {
    grpc::Status st = call(name, {});
    EXPECT_EQ(st.error_code(), grpc::UNAUTHENTICATED) << name;
    EXPECT_EQ(st.error_message(), "missing lumsdk-session") << name;
    // This id was saved in SetUp, so the refusal comes from its form and not from its being
    // unknown.
    st = call(name, {"KVR/0:activity:7"});
    EXPECT_EQ(st.error_code(), grpc::PERMISSION_DENIED) << name;
  }
}

}  // namespace
}  // namespace lumora::lumsdk::lumsdk_grpc
