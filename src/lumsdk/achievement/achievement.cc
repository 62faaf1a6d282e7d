/*
 * Builds the push record for a newly unlocked achievement and publishes it on the caller's
 * context. The name is shortened first, then the session or the pinned user supplies the identity,
 * and the first details record fills the rest. That order matters, because the details' app id
 * counts only while the record still holds 0.
 */
#include "lumsdk/achievement/achievement.h"

#include "apis/lumpc/m/ws/ws.pb.h"
#include "core/logging/logging.h"
#include "lumsdk/lumsdk_session/lumsdk_session.h"
#include "server_api/server_api/identity.h"
#include "ui_api/ws/hub.h"

namespace lumora::lumsdk::achievement {
namespace {

constexpr std::size_t kNameLimit = 15;

// UTF-8 bytes after a character's first have the form 10xxxxxx.
bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

std::string NotificationName(const std::string& name) {
  std::size_t points = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (IsContinuation(static_cast<unsigned char>(name[i]))) continue;
    // Tested at the first byte of the sixteenth code point, so the cut never splits a character
    // and exactly fifteen pass unchanged.
    if (points == kNameLimit) return name.substr(0, i) + "...";
    ++points;
  }
  return name;
}

void SendUnlockNotification(const Context& ctx, const std::string& name, bool is_platinum,
                            const std::vector<UnlockNotificationDetails>& details) {
  apis::lumpc::m::ws::Message_LUMSDK_ACHIEVEMENT_UNLOCKED record;
  record.set_achievement_name(NotificationName(name));
  record.set_is_platinum(is_platinum);
  if (lumsdk_session::SessionPtr s = lumsdk_session::FromContext(ctx)) {
    record.set_app_id(s->AppId);
    record.set_user_id(s->AccountUserID);
  } else {
    record.set_user_id(server_api::PinnedUserID(ctx).value_or(0));
  }
  if (!details.empty()) {
    const UnlockNotificationDetails& d = details.front();
    if (record.app_id() == 0) record.set_app_id(d.AppId);
    record.set_achievement_id(d.AchievementId);
    record.set_icon(d.Icon);
    record.set_achievement_detail_id(d.AchievementDetailId);
  }
  if (Error err = ui_api::ws::Send(ctx, apis::lumpc::m::ws::LUMSDK_ACHIEVEMENT_UNLOCKED, &record);
      err) {
    // Allocated once and never deleted, so it stays usable during static destruction.
    static const logging::Logger& log =
        *new logging::Logger(logging::Named("SendUnlockNotification"));
    log.Errorw("failed to send unlock notification", "error", err);
  }
}

}  // namespace lumora::lumsdk::achievement
