// The friend, following and fan lists of games and the relationships they
// report: one server call per request on the SDK call pool, its outcome as
// an event on the caller's session.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "apis/lumsdk/friend/friend.pb.h"
#include "core/clock/clock.h"
#include "lumsdk/common/common.h"
#include "lumsdk/lumsdk.pb.h"
#include "lumsdk/lumsdk_session/lumsdk_session.h"
#include "lumsdk/lumsdk_stream/session_call.h"
#include "lumsdk/pcsdk_api/pcsdk_api.h"
#include "lumsdk/relation/relation.h"
#include "lumsdk/relation/relation.pb.h"

namespace lumora::lumsdk::relation {
namespace {

namespace pb = ::lumsdk;
namespace rel = ::lumsdk::relation;
namespace fr = ::apis::lumsdk::friend_;

common::CallLimit& Limits() {
  static auto* limits = new common::CallLimit(kCallLimit);
  return *limits;
}
std::chrono::nanoseconds Limit() { return Limits().Get(); }

using common::ToSdkError;

void ConvertFriendInfo(const fr::FriendInfo& in, rel::FriendInfo* out) {
  out->set_open_id(in.open_id());
  out->set_name(in.name());
  out->set_alias(in.alias());
  out->set_avatar(in.avatar());
  out->set_created_at(static_cast<std::int64_t>(in.created_at()));
  if (in.has_follow_status()) {
    rel::FollowStatus* st = out->mutable_follow_status();
    st->set_following(in.follow_status().following());
    st->set_followed(in.follow_status().followed_by());
    st->set_blocking(in.follow_status().blocking());
    st->set_blocked(in.follow_status().blocked_by());
  }
}

// The three list queries: server request, reply and game result types, and
// the result's list.
template <class ServerReq, class ServerResp, class Result, class Request, class AddFn>
int ListQuery(const char* name, const Context& ctx, const Request& request,
              const pcsdk_api::MethodDesc& desc, int event, AddFn add) {
  const std::string token = request.continuation_token();
  const pcsdk_api::MethodDesc* d = &desc;
  return lumsdk_stream::StartSessionCall(
      name, ctx, event, request.trace_id(), request.req_id(), Limit(),
      [token, d, add](const Context& c, const lumsdk_session::SessionPtr& s,
                      const lumsdk_stream::Deliver& send) {
        ServerReq query;
        query.set_continuation_token(token);
        auto answer = pcsdk_api::sendRequest<ServerResp>(
            c, *d, &query, pcsdk_api::WithCommonParams({s->ClientId}));
        if (!answer) {
          pb::Error e = ToSdkError(answer.error());
          send(&e);
          return;
        }
        Result result;
        for (const fr::FriendInfo& f : (*answer)->list()) ConvertFriendInfo(f, add(result));
        // The last page (nothing more follows) carries no token.
        if ((*answer)->is_truncated()) {
          result.set_continuation_token((*answer)->next_continuation_token());
        }
        send(&result);
      });
}

}  // namespace

int GetFriendList(const Context& ctx, const rel::GetFriendListRequest& request) {
  return ListQuery<fr::ListByMeRequest, fr::ListByMeResponse, rel::GetFriendListResult>(
      "lumsdk-relation-friends", ctx, request, pcsdk_api::listByMeMethodDesc,
      pb::EventId_RelationGetFriendList,
      [](rel::GetFriendListResult& r) { return r.add_friends(); });
}

int GetFollowingList(const Context& ctx, const rel::GetFollowingListRequest& request) {
  return ListQuery<fr::FollowingByMeRequest, fr::FollowingByMeResponse,
                   rel::GetFollowingListResult>(
      "lumsdk-relation-followings", ctx, request, pcsdk_api::followingByMeMethodDesc,
      pb::EventId_RelationGetFollowingList,
      [](rel::GetFollowingListResult& r) { return r.add_followings(); });
}

int GetFanList(const Context& ctx, const rel::GetFanListRequest& request) {
  return ListQuery<fr::FansByMeRequest, fr::FansByMeResponse, rel::GetFanListResult>(
      "lumsdk-relation-fans", ctx, request, pcsdk_api::fansByMeMethodDesc,
      pb::EventId_RelationGetFanList, [](rel::GetFanListResult& r) { return r.add_fans(); });
}

int SyncRelationship(const Context& ctx, const rel::SyncRelationshipRequest& request) {
  lumsdk_session::SessionPtr s = lumsdk_session::FromContext(ctx);
  if (!s) return pb::Uninitialized;
  fr::SyncRequest sync;
  switch (request.action()) {
    case rel::SYNC_RELATIONSHIP_ACTION_ADD: sync.set_action(fr::SyncRequest::ACTION_CREATE); break;
    case rel::SYNC_RELATIONSHIP_ACTION_REMOVE:
      sync.set_action(fr::SyncRequest::ACTION_DELETE);
      break;
    default: return pb::InvalidArgument;
  }
  const int event = request.friend_union_id().empty()
                        ? pb::EventId_RelationSyncRelationshipWithOpenID
                        : pb::EventId_RelationSyncRelationshipWithUnionID;
  sync.set_nickname(request.nickname());
  sync.set_participant_open_id(request.friend_open_id());
  sync.set_participant_union_id(request.friend_union_id());
  sync.set_participant_nickname(request.friend_nickname());
  return lumsdk_stream::StartSessionCall(
      "lumsdk-relation-sync", ctx, event, request.trace_id(), request.req_id(), Limit(),
      [sync](const Context& c, const lumsdk_session::SessionPtr& s,
             const lumsdk_stream::Deliver& send) mutable {
        const auto now = core::clock::Real().WallNow().time_since_epoch();
        sync.set_created_time_ms(static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(now).count()));
        auto answer = pcsdk_api::sendRequest<fr::SyncResponse>(
            c, pcsdk_api::friendSyncMethodDesc, &sync, pcsdk_api::WithCommonParams({s->ClientId}));
        if (!answer) {
          pb::Error e = ToSdkError(answer.error());
          send(&e);
          return;
        }
        rel::SyncRelationshipResult result;
        send(&result);
      });
}

namespace testing {
ScopedCallLimit::ScopedCallLimit(std::chrono::nanoseconds limit) { Limits().Replace(limit); }
ScopedCallLimit::~ScopedCallLimit() { Limits().Replace(std::nullopt); }
}  // namespace testing

}  // namespace lumora::lumsdk::relation
