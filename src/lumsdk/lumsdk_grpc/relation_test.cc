// The relation service on the SDK server: C++ gRPC clients on a real Unix
// socket of this process, in a region global build (one account, no
// account-identity check), and its results on the game's event stream.
// (The multi-account behaviour is in features_test.cc.)
#include <unistd.h>

#include <grpcpp/client_context.h>
#include <gtest/gtest.h>

#include <functional>

#include "lumsdk/lumsdk.grpc.pb.h"
#include "lumsdk/lumsdk/testing/accounts.h"
#include "lumsdk/lumsdk_grpc/testing/sdk_answers.h"
#include "lumsdk/lumsdk_grpc/testing/serve.h"
#include "lumsdk/lumsdk_session/lumsdk_session.h"
#include "lumsdk/lumsdk_stream/lumsdk_stream.h"
#include "lumsdk/pcsdk_api/pcsdk_api.h"
#include "lumsdk/relation/relation.grpc.pb.h"
#include "server_api/server_api/test_support.h"

namespace lumora::lumsdk::lumsdk_grpc {
namespace {

namespace pb = ::lumsdk;
namespace rel = ::lumsdk::relation;
namespace session = lumsdk_session;
using namespace std::chrono_literals;
using lumsdk_grpc::testing::GlobalBuild;

// SetUp saves a session under this id and the tests send it as metadata; a call is let in only if
// both are the same string.
const std::string kSession = "relation-session-0123456789";

// SetUp puts one session for account 42 straight into the session store, without an Init call, and
// makes two stubs on the same served socket. Sessions and stream state are shared by the whole
// process, so they are cleared on both sides of each test. Members are built in the order of their
// declaration: the build kind and the platform come before the server that depends on them.
class RelationService : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform_.ok());
    ASSERT_TRUE(served_.ok());
    ASSERT_FALSE(buildinfo::SupportsMultiAccount());
    ASSERT_NO_FATAL_FAILURE(accounts_.Start());
    platform_.server().Reply("POST", "/pcsdk/core/v1/sdk-fini",
                             {200, server_stand_in::Envelope("{}")});
    // Clearing comes before Save below; the other way round would drop the session just stored.
    session::testing::ClearSessions();
    lumsdk_stream::testing::Reset();
    session::Session s;
    s.SessionId = kSession;
    s.ClientId = "client-r";
    s.AppId = 9;
    s.AccountUserID = 42;
    session::Save(s);
    relation_ = rel::Relation::NewStub(served_.Channel());
    core_ = pb::LumSDK::NewStub(served_.Channel());
  }
  void TearDown() override {
    // Sending must have come to rest before Reset, or work still running would meet state already
    // cleared.
    EXPECT_TRUE(lumsdk_stream::testing::WaitIdle(30s));
    lumsdk_stream::testing::Reset();
    session::testing::ClearSessions();
  }

  // The deadline turns a hanging call into a failed one. An empty id leaves the metadata out
  // altogether, which differs from sending an empty value. A ClientContext serves one call only,
  // so each call gets its own.
  static std::unique_ptr<grpc::ClientContext> Call(const std::string& session_id) {
    auto c = std::make_unique<grpc::ClientContext>();
    c->set_deadline(std::chrono::system_clock::now() + 60s);
    if (!session_id.empty()) c->AddMetadata("lumsdk-session", session_id);
    return c;
  }

  buildinfo::testing::ScopedBuildInfo build_{GlobalBuild()};
  server_api::test::StandInPlatform platform_;
  pcsdk_api::testing::ScopedHost pcsdk_host_{platform_.ok() ? platform_.server().BaseURL()
                                                            : std::string()};
  lumsdk::testing::SignedInAccounts accounts_{"lumsdk_relation"};
  // The process id keeps test processes that run side by side in one temporary directory from
  // sharing a name.
  testing::ServedSdk served_{::testing::TempDir(), "lumsdk_relation_" + std::to_string(::getpid())};
  std::unique_ptr<rel::Relation::Stub> relation_;
  std::unique_ptr<pb::LumSDK::Stub> core_;
};

TEST_F(RelationService, EveryMethodNeedsASessionAndAnswersInTheReply) {
  using CallFn = std::function<grpc::Status(grpc::ClientContext*)>;
  // The reply types differ, so each lambda owns its reply and gives back only the status, which
  // lets one loop check all the methods.
  const std::vector<std::pair<std::string, CallFn>> methods = {
      {"GetFriendList",
       [&](grpc::ClientContext* c) {
         rel::GetFriendListResponse r;
         return relation_->GetFriendList(c, rel::GetFriendListRequest(), &r);
       }},
      {"GetFollowingList",
       [&](grpc::ClientContext* c) {
         rel::GetFollowingListResponse r;
         return relation_->GetFollowingList(c, rel::GetFollowingListRequest(), &r);
       }},
      {"GetFanList",
       [&](grpc::ClientContext* c) {
         rel::GetFanListResponse r;
         return relation_->GetFanList(c, rel::GetFanListRequest(), &r);
       }},
      {"SyncRelationship",
       [&](grpc::ClientContext* c) {
         rel::SyncRelationshipResponse r;
         return relation_->SyncRelationship(c, rel::SyncRelationshipRequest(), &r);
       }},
      {"GetCount",
       [&](grpc::ClientContext* c) {
         rel::GetCountResponse r;
         return relation_->GetCount(c, rel::GetCountRequest(), &r);
       }},
  };
  for (const auto& [name, call] : methods) {
    SCOPED_TRACE(name);
    grpc::Status st = call(Call("").get());
    EXPECT_EQ(st.error_code(), grpc::UNAUTHENTICATED);
    EXPECT_EQ(st.error_message(), "missing lumsdk-session");
    st = call(Call("no-such-session").get());
    EXPECT_EQ(st.error_code(), grpc::PERMISSION_DENIED);
    st = call(Call(kSession).get());
    // The request is empty, yet the status is OK: what relation makes of it belongs in the reply.
    EXPECT_TRUE(st.ok()) << st.error_message();
  }
  // The core service still answers on the same server.
  pb::SessionCheckResponse r;
  EXPECT_TRUE(core_->SessionCheck(Call(kSession).get(), pb::SessionCheckRequest(), &r).ok());
}

TEST_F(RelationService, ResultsArriveOnTheStreamPackedUnderTheirOwnNames) {
  auto ctx = Call(kSession);
  auto stream = core_->Stream(ctx.get());
  // Stream returns on the client without showing that the server holds the stream yet; a message
  // sent before that could miss it.
  ASSERT_TRUE(server_api::test::Eventually(
      [&] {
        session::SessionPtr s = session::Get(kSession);
        return s && lumsdk_stream::HasSession(s);
      },
      60s));

  rel::GetFriendListResult page;
  rel::FriendInfo* f = page.add_friends();
  f->set_open_id("o-1");
  f->set_created_at(1700000000);
  f->mutable_follow_status()->set_followed(true);
  lumsdk_stream::SendToSessionEx(kSession, pb::EventId_RelationGetFriendList, "trace-1", 5, &page);
  pb::StreamMessage m;
  ASSERT_TRUE(stream->Read(&m));
  EXPECT_EQ(m.event_id(), pb::EventId_RelationGetFriendList);
  // The number itself is checked beside the enum, since a renumbered enum would still equal itself
  // while games built earlier expect 10001.
  EXPECT_EQ(m.event_id(), 10001);
  EXPECT_EQ(m.trace_id(), "trace-1");
  EXPECT_EQ(m.req_id(), 5);
  const std::string suffix = "lumsdk.relation.GetFriendListResult";
  // Without this check a shorter URL would make the subtraction below wrap around and substr
  // throw.
  ASSERT_GE(m.response().type_url().size(), suffix.size());
  EXPECT_EQ(m.response().type_url().substr(m.response().type_url().size() - suffix.size()), suffix);
  EXPECT_FALSE(m.has_error_info());
  rel::GetFriendListResult got;
  ASSERT_TRUE(m.response().UnpackTo(&got));
  ASSERT_EQ(got.friends_size(), 1);
  EXPECT_EQ(got.friends(0).open_id(), "o-1");
  EXPECT_TRUE(got.friends(0).follow_status().followed());
  EXPECT_EQ(got.continuation_token(), "");

  // A failed server call: the same event, trace and request number, the error
  // in error_info and no response.
  pb::Error failed;
  failed.set_code(10);
  failed.set_message("network error");
  // The same send function is given an Error in place of a result, and that type decides that it
  // travels in error_info.
  lumsdk_stream::SendToSessionEx(kSession, pb::EventId_RelationSyncRelationshipWithUnionID,
                                 "trace-2", 6, &failed);
  ASSERT_TRUE(stream->Read(&m));
  EXPECT_EQ(m.event_id(), 10005);
  EXPECT_EQ(m.trace_id(), "trace-2");
  EXPECT_EQ(m.req_id(), 6);
  EXPECT_EQ(m.error_info().code(), 10);
  EXPECT_FALSE(m.has_response());

  // Finish waits for the end of the call, which an open stream does not reach by itself: cancel
  // first, then read until nothing is left. The resulting status is of no interest.
  ctx->TryCancel();
  while (stream->Read(&m)) {
  }
  (void)stream->Finish();
}

}  // namespace
}  // namespace lumora::lumsdk::lumsdk_grpc
