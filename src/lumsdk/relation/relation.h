// Relations of games: the signed-in user's friends, followings and fans, the
// relationships games report, the two counters that the user interface feeds
// (unread messages, new fans), and game invites.
//
// Lists and reports (`GetFriendList`, `GetFollowingList`, `GetFanList`,
// `SyncRelationship`) need the caller's SDK session in the context (else
// Uninitialized, 1, and nothing else); they answer OK (0) at once and the SDK
// call pool (lumsdk_stream StartSessionCall; SdkFailed, 5, at once when it is
// full) asks the SDK server API under the call's values but not its
// cancellation, at most kCallLimit, with the session's client id, and sends
// the session's stream the event with the request's trace_id and req_id: the
// result, or the SDK Error. Lists send only the game's
// continuation_token (never max_size); a result's continuation_token is the
// server's next token only while is_truncated is true. Follow status is
// absent when the server gave none; followed_by becomes followed.
// `SyncRelationship`: an action other than ADD or REMOVE is InvalidArgument
// (4) with nothing sent; POST "/friend/v1/sync" with ACTION_CREATE /
// ACTION_DELETE and created_time_ms = now; event 10005 when friend_union_id
// is set, else 10004.
//
// Counters. One process-wide table from account key to the two counters, the
// credential under which they were stored, and a delivery mutex. The key is
// the context's account user id in the multi-account build (region cn,
// product lumpc), else 0. `StoreCount` (the UI route) stores a value and,
// when it changed, sends 10101 (unread) or 10102 (new fans) with a
// CountChangedEvent to every stream of that account (SendToUser); in the
// multi-account build it needs a current account reference bound to the
// context (else it stores nothing), and the first store under a new
// credential (after a sign-out and sign-in) resets both counters to 0.
// `LoadCount` reads 0 for an unknown account and, multi-account, for
// counters stored under a credential that is no longer current. `GetCount`
// answers InvalidArgument and 0 for an unknown type. `ListenEvent` (called by
// the core SDK service's ListenEvent handler) sends the listening session, for
// 10101 and 10102 only, the current value at once (0 when none is known). The
// delivery mutex of an account is taken before the table's mutex and held
// across the push, so one account's initial value and its changes reach the
// games in the order of storing. The table is one mutex over a map because
// that mutex also guards every entry's fields.
//
// Invites. An invite link is "kvq<client id>://<action>?open_id=..&union_id=..
// &team_id=.." (trimmed of white space first): its scheme, read in lower case,
// is the prefix "kvq" followed by the game's non-empty SDK client id, its host
// the action ("invite_game" or "invite_team"). The query is read part by part
// (split at "&", cut at the first "="), each decoded with percent escapes
// only: "+" stays a plus sign; a later key wins. `ParseInviteScheme` gives
// none (an INFO line) for an empty text, an unparsable link, another scheme
// or an empty client id. `SendInviteReceived` sends the team event 10104 when
// the team id is not empty, else the game event 10103, to every SDK stream of
// the client id (lumsdk_stream::Send; in the multi-account build only streams
// of that account user) and answers how many it reached. A test may install
// another sender with `SetInviteSender`.
//
// `InstallService` mounts the user interface's `apis.lumpc.lumsdk.relation.
// Relation` (POST "/lumsdk/relation/sync-count"): multi-account, a request
// without the expected-account headers (no reference bound) fails with code 6
// "account expectation is required"; an unknown type is logged at WARN "sync
// count: unknown type" and answered with success.
//
// Threads: any. Logger "lumsdk.relation".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/context/context.h"
#include "core/errors/error.h"

namespace lumsdk {
class ListenEventRequest;
namespace relation {
class GetFriendListRequest;
class GetFollowingListRequest;
class GetFanListRequest;
class SyncRelationshipRequest;
class GetCountRequest;
class GetCountResponse;
}  // namespace relation
}  // namespace lumsdk

namespace lumora::lumsdk::relation {

inline constexpr std::string_view kInvitePrefix = "kvq";
inline constexpr int kEventUnreadMessageCountChanged = 10101;
inline constexpr int kEventNewFanCountChanged = 10102;
inline constexpr int kEventGameInviteReceived = 10103;
inline constexpr int kEventTeamInviteReceived = 10104;

// How long a list or sync task waits for the server.
inline constexpr std::chrono::seconds kCallLimit{5};

// ---- lists and reports: the RequestResult number of the call

int GetFriendList(const Context& ctx, const ::lumsdk::relation::GetFriendListRequest& request);
int GetFollowingList(const Context& ctx,
                     const ::lumsdk::relation::GetFollowingListRequest& request);
int GetFanList(const Context& ctx, const ::lumsdk::relation::GetFanListRequest& request);
int SyncRelationship(const Context& ctx,
                     const ::lumsdk::relation::SyncRelationshipRequest& request);

// ---- counters

enum class Counter { kUnreadMessage, kNewFan };

std::uint32_t LoadCount(const Context& ctx, Counter counter);
void StoreCount(const Context& ctx, std::uint32_t count, Counter counter);
// Fills `response` (result and count).
void GetCount(const Context& ctx, const ::lumsdk::relation::GetCountRequest& request,
              ::lumsdk::relation::GetCountResponse* response);
// The current value of the counter that event 10101 or 10102 names, sent to
// the context's session at once; nothing without a session or for another
// event.
void ListenEvent(const Context& ctx, const ::lumsdk::ListenEventRequest& request);
void ListenEvent(const Context& ctx, int event_id);

// ---- the user interface's service

Error InstallService();

// ---- invites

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
using InviteSender = std::function<int(int event_id, const std::string& client_id,
                                       std::uint64_t user_id, const std::string& open_id,
                                       const std::string& union_id, const std::string& team_id)>;
// Replaces the SDK streams' sender; null restores it.
void SetInviteSender(InviteSender sender);

int SendInviteReceived(const std::string& client_id, std::uint64_t user_id,
                       const std::string& open_id, const std::string& union_id,
                       const std::string& team_id);

// A copy of the link for logs: the query's values replaced by "***".
std::string MaskInviteScheme(std::string_view scheme);

namespace testing {
// Forgets every account's counters.
void ResetCounts();
// Makes the list and sync tasks wait at most `limit` until destroyed.
class ScopedCallLimit {
 public:
  explicit ScopedCallLimit(std::chrono::nanoseconds limit);
  ~ScopedCallLimit();
  ScopedCallLimit(const ScopedCallLimit&) = delete;
  ScopedCallLimit& operator=(const ScopedCallLimit&) = delete;
};
}  // namespace testing

}  // namespace lumora::lumsdk::relation
