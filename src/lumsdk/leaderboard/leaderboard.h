// Leaderboards of games: submitting scores, loading a page, the player's own
// score and the scores centred on it, and the leaderboard page's address. The
// back end keeps no leaderboard data: each call is one request to the SDK
// server API for the game's session (its client id) and the account bound to
// the call, and the answer is copied field by field.
//
// `SubmitScores`, `LoadScores`, `LoadMyScores`, `LoadMyCenteredScores`:
// without a session in the context Uninitialized (1) and nothing else;
// otherwise OK (0) at once, and the SDK call pool (lumsdk_stream
// StartSessionCall) makes the call under the call's values but not its
// cancellation, at most kCallLimit, and sends the session's stream its event
// (9001 to 9004) with the request's trace_id and req_id: the result, or the
// SDK Error in error_info; SdkFailed (5) at once when the pool is full. A
// `collection` of FRIENDS (1) takes the friends route, any other value the
// public one. Empty tokens and a max_results of 0 are not sent; max_size never
// is. A score without a submission time (0) converts to none: alone it leaves
// the result without a score, inside a list it stays at its place as an empty
// entry. Nothing is checked, limited or retried here.
//
// `ShowLeaderboards` answers in the call: GET "/leaderboard/v1/get-url" with
// collection "friends" for FRIENDS, else "public", under the call's own
// context; OK with the address, SdkFailed (5) for an empty one (WARN "get
// leaderboard url returned empty url"), or the failure's code mapped by
// common::RequestResultForCode (WARN "get leaderboard url failed").
//
// The converters are public for the benchmark. Threads: any; no state.
#pragma once

#include <chrono>

#include "core/context/context.h"

namespace lumsdk::leaderboard {
class SubmitScoresRequest;
class LoadScoresRequest;
class LoadScoresResult;
class LoadMyScoresRequest;
class LoadMyCenteredScoresRequest;
class ShowLeaderboardsRequest;
class ShowLeaderboardsResponse;
}  // namespace lumsdk::leaderboard

namespace apis::lumsdk::leaderboard {
class TopScoresResponse;
}

namespace lumora::lumsdk::leaderboard {

inline constexpr std::chrono::seconds kCallLimit{10};

// The RequestResult number of the call.
int SubmitScores(const Context& ctx, const ::lumsdk::leaderboard::SubmitScoresRequest& request);
int LoadScores(const Context& ctx, const ::lumsdk::leaderboard::LoadScoresRequest& request);
int LoadMyScores(const Context& ctx, const ::lumsdk::leaderboard::LoadMyScoresRequest& request);
int LoadMyCenteredScores(const Context& ctx,
                         const ::lumsdk::leaderboard::LoadMyCenteredScoresRequest& request);

// Fills `response` (result and url).
void ShowLeaderboards(const Context& ctx,
                      const ::lumsdk::leaderboard::ShowLeaderboardsRequest& request,
                      ::lumsdk::leaderboard::ShowLeaderboardsResponse* response);

// The game's page of a server page (also the friends route's, same fields).
void ConvertPage(const ::apis::lumsdk::leaderboard::TopScoresResponse& page,
                 ::lumsdk::leaderboard::LoadScoresResult* out);

namespace testing {
// Makes the asynchronous calls wait at most `limit` until destroyed.
class ScopedCallLimit {
 public:
  explicit ScopedCallLimit(std::chrono::nanoseconds limit);
  ~ScopedCallLimit();
  ScopedCallLimit(const ScopedCallLimit&) = delete;
  ScopedCallLimit& operator=(const ScopedCallLimit&) = delete;
};
}  // namespace testing

}  // namespace lumora::lumsdk::leaderboard
