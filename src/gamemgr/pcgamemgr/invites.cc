// Invites to running games: delivery to the game's SDK streams, the forward
// of an invite answer to a running game, and the forward to a named game
// instance (which this platform does not run).

#include "core/logging/logging.h"
#include "gamemgr/pcgamemgr/internal/log.h"
#include "gamemgr/pcgamemgr/pcgamemgr.h"
#include "server_api/server_api/identity.h"

namespace lumora::gamemgr::pcgamemgr {

namespace {

using internal::Log;

// Quotes a string for an error message so that control bytes cannot break the line: byte 0x01
// becomes \x01. Bytes from 0x80 up pass unchanged, which keeps UTF-8 text readable; the unsigned
// loop variable stops them from comparing as below 0x20.
std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace

// Validates the invite before anything is sent. On success the number tells the caller whether a
// session was reached, with 0 meaning none.
Result<int> Manager::SendInviteToRunningGame(const Context& ctx, const std::string& client_id,
                                             const std::optional<Invite>& invite) {
  if (!invite) return Fail(errors::New("invalid invite scheme"));
  if (invite->Action != "invite_game" && invite->Action != "invite_team") {
    return Fail(errors::Newf("invite action {} not supported", Quote(invite->Action)));
  }
  if (invite->Action == "invite_team" && invite->TeamId.empty()) {
    return Fail(errors::New("invite_team missing team_id"));
  }
  // The caller's client id wins over the one in the invite; ForwardInviteResponseToGame passes an
  // empty one to use the invite's.
  const std::string client = client_id.empty() ? invite->ClientId : client_id;
  if (client.empty()) return Fail(errors::New("invite missing client_id"));
  return lumsdk::relation::SendInviteReceived(client, server_api::AccountUserID(ctx),
                                              invite->OpenId, invite->UnionId, invite->TeamId);
}

Error Manager::ForwardInviteResponseToGame(const Context& ctx, std::uint64_t app_id,
                                           const std::optional<Invite>& invite) {
  Result<int> sent = SendInviteToRunningGame(ctx, "", invite);
  if (!sent) {
    // A failed send, including an invite that did not pass validation, is only logged and the
    // caller sees success. Zero sessions is the one outcome returned as an error.
    Log().Infow("send invite to running game failed", "app_id", app_id, "error",
                sent.error().message());
    return Error();
  }
  if (*sent == 0) {
    Log().Infow("no sdk session online", "app_id", app_id);
    return errors::Newf("game {} has no sdk session online", app_id);
  }
  // The invite has been delivered by now, so failing to raise the window does not fail the call.
  if (Error err = BringToForeground(ctx, app_id)) {
    Log().Infow("bring to foreground after forward failed", "app_id", app_id, "error",
                err.message());
  }
  return Error();
}

Error Manager::ForwardInviteToInstance(const Context&, std::uint64_t, const std::string&,
                                       const std::optional<Invite>&) {
  return errors::New("接收邀请的游戏实例不可用");
}

}  // namespace lumora::gamemgr::pcgamemgr
