// The game-facing Unlock and Increment calls.
#include <string>

#include "apis/lumsdk/achievement/achievement.pb.h"
#include "lumsdk/achievement/achievement.h"
#include "lumsdk/achievement/achievement.pb.h"
#include "lumsdk/common/common.h"
#include "lumsdk/lumsdk.pb.h"
#include "lumsdk/lumsdk_session/lumsdk_session.h"
#include "lumsdk/lumsdk_stream/session_call.h"
#include "lumsdk/pcsdk_api/pcsdk_api.h"

namespace lumora::lumsdk::achievement {
namespace {

namespace pb = ::lumsdk;
namespace game = ::lumsdk::achievement;
namespace srv = ::apis::lumsdk::achievement;

void Fill(const srv::UpdatedUserAchievement& in, game::AchievementInfo* out) {
  out->set_id(in.id());
  out->set_name(in.name());
  out->set_current_steps(in.current_steps());
  out->set_newly_unlocked(in.newly_unlocked());
}

UnlockNotificationDetails DetailsOf(const srv::UpdatedUserAchievement& a) {
  return UnlockNotificationDetails{0, a.id(), a.icon(), a.detail_id()};
}

// The game's result of a server answer; notifies what the call newly unlocked.
template <class Response>
game::AchievementResult ProcessAchievementResponse(const Context& ctx, const Response& in) {
  game::AchievementResult out;
  // With no achievement in the answer the game gets an empty result, and the platinum part isn't
  // looked at either.
  if (!in.has_achievement()) return out;
  // Copied whether or not it was unlocked, so an Increment that only moves current_steps still
  // reports its progress. Only the notification depends on newly_unlocked.
  Fill(in.achievement(), out.mutable_achievement());
  if (in.achievement().newly_unlocked()) {
    SendUnlockNotification(ctx, in.achievement().name(), false, {DetailsOf(in.achievement())});
  }
  // Unlike the ordinary achievement, the platinum one is left out of the result unless this call
  // unlocked it. One call can therefore send two notifications, the ordinary one first.
  if (in.has_platinum_achievement() && in.platinum_achievement().newly_unlocked()) {
    Fill(in.platinum_achievement(), out.mutable_platinum_achievement());
    SendUnlockNotification(ctx, in.platinum_achievement().name(), true,
                           {DetailsOf(in.platinum_achievement())});
  }
  return out;
}

// Common path of Unlock and Increment. The caller has to name ServerResp, since no argument
// carries it, while ServerReq is deduced. The int is StartSessionCall's own return value; the
// achievement or the error goes out through deliver.
template <class ServerResp, class ServerReq>
int Start(const char* name, const Context& ctx, int event, const std::string& trace_id,
          std::int64_t req_id, const pcsdk_api::MethodDesc& desc, ServerReq query) {
  // The lambda keeps this pointer and not a copy of the descriptor, so desc must outlive the call.
  // The query is moved in because the caller's q is a local.
  const pcsdk_api::MethodDesc* d = &desc;
  return lumsdk_stream::StartSessionCall(
      name, ctx, event, trace_id, req_id, kCallLimit,
      [d, query = std::move(query)](const Context& c, const lumsdk_session::SessionPtr& s,
                                    const lumsdk_stream::Deliver& deliver) {
        auto answer = pcsdk_api::sendRequest<ServerResp>(
            c, *d, &query, pcsdk_api::WithCommonParams({s->ClientId}));
        if (!answer) {
          // A failed request delivers an Error in place of the AchievementResult and returns here,
          // so one run delivers one message and notifies nothing on failure.
          pb::Error e;
          common::FillSdkError(answer.error(), &e);
          deliver(&e);
          return;
        }
        game::AchievementResult result = ProcessAchievementResponse(c, **answer);
        deliver(&result);
      });
}

}  // namespace

int Unlock(const Context& ctx, const game::UnlockRequest& request) {
  srv::UnlockRequest q;
  q.set_achievement_id(request.achievement_id());
  return Start<srv::UnlockResponse>("lumsdk-achievement-unlock", ctx, pb::EventId_AchievementUnlock,
                                    request.trace_id(), request.req_id(),
                                    pcsdk_api::unlockMethodDesc, std::move(q));
}

int Increment(const Context& ctx, const game::IncrementRequest& request) {
  srv::IncrementRequest q;
  q.set_achievement_id(request.achievement_id());
  // The step count goes to the server as the game gave it.
  q.set_steps(request.steps());
  return Start<srv::IncrementResponse>(
      "lumsdk-achievement-increment", ctx, pb::EventId_AchievementIncrement, request.trace_id(),
      request.req_id(), pcsdk_api::incrementMethodDesc, std::move(q));
}

}  // namespace lumora::lumsdk::achievement
