// Game invites: the parse of a game's invite link and the delivery of a
// received invite to the game's SDK streams.
//
// An invite link is "kvq<client id>://<action>?open_id=..&union_id=..&team_id=.."
// (trimmed of white space first): its scheme is the invite prefix "kvq"
// followed by the game's non-empty SDK client id, its host the action
// ("invite_game" or "invite_team"). `ParseInviteScheme` gives none for an
// empty text, an unparsable link, another scheme or an empty client id.
//
// `SendInviteReceived` sends the invite-received event (the team event 10104
// when the team id is not empty, else the game event 10103) to every SDK
// stream of the client id, in the multi-account build only to streams of that
// account user, and answers how many accepted it. The SDK streams live in the
// game SDK service, which installs the sender with `SetInviteSender`; until
// it does, no stream exists and the answer is 0.
//
// Threads: any thread. The sender is replaced as a whole under a lock and
// called outside it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace lumora::lumsdk::relation {

inline constexpr std::string_view kInvitePrefix = "kvq";
inline constexpr int kEventGameInviteReceived = 10103;
inline constexpr int kEventTeamInviteReceived = 10104;

struct Invite {
  std::string Scheme;  // the whole trimmed link
  std::string ClientId;
  std::string Action;
  std::string OpenId;
  std::string UnionId;
  std::string TeamId;
};

std::optional<Invite> ParseInviteScheme(std::string_view text);

// (event id, client id, account user id, open id, union id, team id) -> receivers
using InviteSender =
    std::function<int(int event_id, const std::string& client_id, std::uint64_t user_id,
                      const std::string& open_id, const std::string& union_id,
                      const std::string& team_id)>;
// Installs the SDK service's sender; null removes it.
void SetInviteSender(InviteSender sender);

int SendInviteReceived(const std::string& client_id, std::uint64_t user_id,
                       const std::string& open_id, const std::string& union_id,
                       const std::string& team_id);

// A copy of the link for logs: the query's values replaced by "***".
std::string MaskInviteScheme(std::string_view scheme);

}  // namespace lumora::lumsdk::relation
