/*
 * Turns a game's leaderboard calls into requests to the SDK server API and the answers into the
 * game's own messages. Submitting and loading build a query, choose the friends or public route
 * and pass both to Async, whose work on the call pool delivers a converted result or an error to
 * the session's stream. ShowLeaderboards works without the pool and fills its response before
 * returning. The converters are mostly templates, because the friends and public answers are
 * separate message types with the same fields. The state shared between calls is the logger and
 * the replaceable time limit.
 */
#include "lumsdk/leaderboard/leaderboard.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "apis/lumsdk/leaderboard/leaderboard.pb.h"
#include "core/logging/logging.h"
#include "lumsdk/common/common.h"
#include "lumsdk/leaderboard/leaderboard.pb.h"
#include "lumsdk/lumsdk.pb.h"
#include "lumsdk/lumsdk_session/lumsdk_session.h"
#include "lumsdk/lumsdk_stream/session_call.h"
#include "lumsdk/pcsdk_api/pcsdk_api.h"

namespace lumora::lumsdk::leaderboard {
namespace {

namespace pb = ::lumsdk;
namespace lb = ::lumsdk::leaderboard;
namespace srv = ::apis::lumsdk::leaderboard;

// Allocated on first use and never deleted, so that a call still running while the process exits
// does not meet a destroyed logger.
const logging::Logger& Log() {
  static const auto* log = new logging::Logger(logging::Named("lumsdk.leaderboard"));
  return *log;
}

// Starts with kCallLimit, 10 seconds; ScopedCallLimit swaps the value for the whole process. Not
// deleted, for the same reason as the logger.
common::CallLimit& Limits() {
  static auto* limits = new common::CallLimit(kCallLimit);
  return *limits;
}
// Read when a call is started, so a replaced limit applies to calls started after it and not to
// those already handed to the pool.
std::chrono::nanoseconds Limit() { return Limits().Get(); }

using common::ToSdkError;

void ConvertPeriod(const srv::LeaderboardPeriod& in, lb::LeaderboardPeriod* out) {
  out->set_period_token(in.period_token());
  out->set_display(in.display());
}

// An absent instance leaves `leaderboard` absent.
template <class Out>
void ConvertInstance(bool present, const srv::LeaderboardInstance& in, Out* out) {
  // The caller passes presence separately because reading an absent message yields an empty
  // default, which would turn into a leaderboard with an empty id.
  if (!present) return;
  lb::LeaderboardInfo* info = out->mutable_leaderboard();
  info->set_id(in.id());
  info->set_name(in.name());
  // Tested first because mutable_period alone would already make the period present.
  if (in.has_period()) ConvertPeriod(in.period(), info->mutable_period());
  for (const srv::LeaderboardPeriod& p : in.available_periods()) {
    ConvertPeriod(p, info->add_available_periods());
  }
}

// False (and nothing written) for a score never submitted.
bool ConvertScore(const srv::LeaderboardScore& in, lb::LeaderboardScore* out) {
  // The time decides, not the score: a score of 0 with a submission time is a real one and is
  // kept.
  if (in.score_submitted_time() == 0) return false;
  out->set_rank(in.rank());
  out->set_score(in.score());
  out->set_score_submitted_time(in.score_submitted_time());
  if (in.has_user()) {
    lb::LeaderboardUserInfo* u = out->mutable_user();
    u->set_open_id(in.user().openid());
    u->set_union_id(in.user().unionid());
    u->set_name(in.user().name());
    u->set_avatar(in.user().avatar());
  }
  return true;
}

template <class List, class Out>
void ConvertScores(const List& in, Out* out) {
  out->mutable_scores()->Reserve(in.size());
  // The entry is added before the conversion and the returned false is ignored, so positions match
  // the server's. Three scores whose second has time 0 give three entries with the middle one
  // empty.
  for (const srv::LeaderboardScore& s : in) ConvertScore(s, out->add_scores());
}

// Shared by the top and friend pages. The token copied here is what the game hands back in its
// next LoadScores to get the following page.
template <class Page>
void ConvertAnyPage(const Page& page, lb::LoadScoresResult* out) {
  ConvertInstance(page.has_leaderboard(), page.leaderboard(), out);
  ConvertScores(page.scores(), out);
  out->set_continuation_token(page.next_continuation_token());
  out->set_is_truncated(page.is_truncated());
}

void ConvertSubmit(const srv::SubmitScoresResponse& in, lb::SubmitScoresResult* out) {
  for (const srv::ScoreSubmissionResult& r : in.results()) {
    lb::SubmitScoreResult* o = out->add_results();
    o->set_leaderboard_id(r.leaderboard_id());
    o->set_period_token(r.period_token());
    o->set_open_id(r.openid());
    o->set_union_id(r.unionid());
    // Without a score result the field stays absent, so the game can tell that from a result whose
    // new_best is false.
    if (r.has_score_result()) {
      o->mutable_score_result()->set_new_best(r.score_result().new_best());
      o->mutable_score_result()->set_raw_score(r.score_result().raw_score());
    }
  }
}

// An answer without a usable score is still a success: the result then holds the leaderboard
// alone.
template <class Resp>
void ConvertMine(const Resp& in, lb::LoadMyScoresResult* out) {
  ConvertInstance(in.has_leaderboard(), in.leaderboard(), out);
  if (in.has_current_user_score()) {
    // Converted into a local first, since calling mutable_score up front would make the score
    // present even when ConvertScore refuses it.
    lb::LeaderboardScore score;
    if (ConvertScore(in.current_user_score(), &score)) *out->mutable_score() = std::move(score);
  }
}

// Copies no continuation token or truncation mark, unlike ConvertAnyPage.
template <class Resp>
void ConvertCentered(const Resp& in, lb::LoadMyCenteredScoresResult* out) {
  ConvertInstance(in.has_leaderboard(), in.leaderboard(), out);
  ConvertScores(in.scores(), out);
}

// One server call on the SDK call pool: `ServerResp` from `desc` with
// `query`, turned into `Result` by `convert`, sent as `event`.
template <class ServerResp, class Result, class Query, class Convert>
int Async(const char* name, const Context& ctx, int event, const std::string& trace_id,
          std::int64_t req_id, const pcsdk_api::MethodDesc& desc, Query query, Convert convert) {
  // Only the address is captured, and the work may run after this function has returned, so `desc`
  // must outlive the call. The callers pass the descriptors of pcsdk_api, not locals.
  const pcsdk_api::MethodDesc* d = &desc;
  // Returns whether the call was started, not how the server answered. The query is moved into the
  // work because the caller's copy is gone once it returns.
  return lumsdk_stream::StartSessionCall(
      name, ctx, event, trace_id, req_id, Limit(),
      [d, query = std::move(query), convert](const Context& c, const lumsdk_session::SessionPtr& s,
                                             const lumsdk_stream::Deliver& deliver) {
        // Uses the context handed in by the pool, `c`, and not the caller's, whose cancellation
        // must not end the request. The session supplies the client id.
        auto answer = pcsdk_api::sendRequest<ServerResp>(
            c, *d, &query, pcsdk_api::WithCommonParams({s->ClientId}));
        // Both branches deliver exactly once under the same event, so the game gets either an
        // error or a result for its request.
        if (!answer) {
          pb::Error e = ToSdkError(answer.error());
          deliver(&e);
          return;
        }
        Result result;
        // The first star opens the answer, the second the message it points to; valid only after
        // the error check above.
        convert(**answer, &result);
        deliver(&result);
      });
}

bool Friends(lb::LeaderboardCollection c) { return c == lb::FRIENDS; }

}  // namespace

void ConvertPage(const srv::TopScoresResponse& page, lb::LoadScoresResult* out) {
  ConvertAnyPage(page, out);
}

// The items keep their order and are not filtered; an empty list is sent to the server as well.
int SubmitScores(const Context& ctx, const lb::SubmitScoresRequest& request) {
  srv::SubmitScoresRequest query;
  for (const lb::LeaderboardScoreItem& item : request.items()) {
    srv::SubmitScoreData* d = query.add_submit_scores();
    d->set_leaderboard_id(item.leaderboard_id());
    d->set_score(item.score());
  }
  return Async<srv::SubmitScoresResponse, lb::SubmitScoresResult>(
      "lumsdk-leaderboard-submit", ctx, pb::EventId_LeaderboardSubmitScores, request.trace_id(),
      request.req_id(), pcsdk_api::submitScoresMethodDesc, std::move(query), ConvertSubmit);
}

// The two routes need separate branches because Async takes the query and answer types at compile
// time. Event and call name are the same in both, so the game sees no difference in the event.
int LoadScores(const Context& ctx, const lb::LoadScoresRequest& request) {
  const int event = pb::EventId_LeaderboardLoadScores;
  if (Friends(request.collection())) {
    srv::FriendScoresRequest q;
    q.set_leaderboard_id(request.leaderboard_id());
    q.set_period_token(request.period_token());
    q.set_continuation_token(request.continuation_token());
    return Async<srv::FriendScoresResponse, lb::LoadScoresResult>(
        "lumsdk-leaderboard-load", ctx, event, request.trace_id(), request.req_id(),
        pcsdk_api::friendScoresMethodDesc, std::move(q),
        [](const srv::FriendScoresResponse& in, lb::LoadScoresResult* out) {
          ConvertAnyPage(in, out);
        });
  }
  srv::TopScoresRequest q;
  q.set_leaderboard_id(request.leaderboard_id());
  q.set_period_token(request.period_token());
  q.set_continuation_token(request.continuation_token());
  // The converter is wrapped in a lambda because a template's bare name cannot be passed as an
  // argument. The template is used directly, as ConvertPage does for callers outside.
  return Async<srv::TopScoresResponse, lb::LoadScoresResult>(
      "lumsdk-leaderboard-load", ctx, event, request.trace_id(), request.req_id(),
      pcsdk_api::topScoresMethodDesc, std::move(q),
      [](const srv::TopScoresResponse& in, lb::LoadScoresResult* out) { ConvertAnyPage(in, out); });
}

// Works like LoadScores but for a single score, so no continuation token is passed on.
int LoadMyScores(const Context& ctx, const lb::LoadMyScoresRequest& request) {
  const int event = pb::EventId_LeaderboardLoadMyScores;
  if (Friends(request.collection())) {
    srv::MyFriendScoreRequest q;
    q.set_leaderboard_id(request.leaderboard_id());
    q.set_period_token(request.period_token());
    return Async<srv::MyFriendScoreResponse, lb::LoadMyScoresResult>(
        "lumsdk-leaderboard-mine", ctx, event, request.trace_id(), request.req_id(),
        pcsdk_api::myFriendScoreMethodDesc, std::move(q),
        [](const srv::MyFriendScoreResponse& in, lb::LoadMyScoresResult* out) {
          ConvertMine(in, out);
        });
  }
  srv::MyTopScoreRequest q;
  q.set_leaderboard_id(request.leaderboard_id());
  q.set_period_token(request.period_token());
  return Async<srv::MyTopScoreResponse, lb::LoadMyScoresResult>(
      "lumsdk-leaderboard-mine", ctx, event, request.trace_id(), request.req_id(),
      pcsdk_api::myTopScoreMethodDesc, std::move(q),
      [](const srv::MyTopScoreResponse& in, lb::LoadMyScoresResult* out) { ConvertMine(in, out); });
}

// Selects by leaderboard id and max_results; unlike the other two loads it puts no period token
// into the query.
int LoadMyCenteredScores(const Context& ctx, const lb::LoadMyCenteredScoresRequest& request) {
  const int event = pb::EventId_LeaderboardLoadMyCenteredScores;
  if (Friends(request.collection())) {
    srv::UserCenteredFriendScoresRequest q;
    q.set_leaderboard_id(request.leaderboard_id());
    q.set_max_results(request.max_results());
    return Async<srv::UserCenteredFriendScoresResponse, lb::LoadMyCenteredScoresResult>(
        "lumsdk-leaderboard-centred", ctx, event, request.trace_id(), request.req_id(),
        pcsdk_api::userCenteredFriendScoresMethodDesc, std::move(q),
        [](const srv::UserCenteredFriendScoresResponse& in, lb::LoadMyCenteredScoresResult* out) {
          ConvertCentered(in, out);
        });
  }
  srv::UserCenteredTopScoresRequest q;
  q.set_leaderboard_id(request.leaderboard_id());
  q.set_max_results(request.max_results());
  return Async<srv::UserCenteredTopScoresResponse, lb::LoadMyCenteredScoresResult>(
      "lumsdk-leaderboard-centred", ctx, event, request.trace_id(), request.req_id(),
      pcsdk_api::userCenteredTopScoresMethodDesc, std::move(q),
      [](const srv::UserCenteredTopScoresResponse& in, lb::LoadMyCenteredScoresResult* out) {
        ConvertCentered(in, out);
      });
}

void ShowLeaderboards(const Context& ctx, const lb::ShowLeaderboardsRequest& request,
                      lb::ShowLeaderboardsResponse* response) {
  // Cleared first, so that a response used before cannot keep an old address next to a failure.
  response->Clear();
  lumsdk_session::SessionPtr s = lumsdk_session::FromContext(ctx);
  if (!s) {
    response->set_result(pb::Uninitialized);
    return;
  }
  srv::GetUrlRequest q;
  q.set_leaderboard_id(request.leaderboard_id());
  // Here the collection travels as text to a single route, where the loads choose between two
  // method descriptors.
  q.set_collection(Friends(request.collection()) ? "friends" : "public");
  // Sent on the caller's thread, which waits for the answer. Limit() is not applied, so only `ctx`
  // can bound the wait here.
  auto answer = pcsdk_api::sendRequest<srv::GetUrlResponse>(
      ctx, pcsdk_api::getUrlMethodDesc, &q, pcsdk_api::WithCommonParams({s->ClientId}));
  if (!answer) {
    Log().Warnw("get leaderboard url failed", "error", answer.error());
    // The error is reduced to its SDK code and then to a result number, because this response has
    // no place for the full error that Async delivers.
    response->set_result(static_cast<pb::RequestResult>(
        common::RequestResultForCode(common::SdkCode(answer.error()))));
    return;
  }
  // A missing url message and one with an empty uri count as the same failure, so OK comes only
  // with an address.
  if (!(*answer)->has_url() || (*answer)->url().uri().empty()) {
    Log().Warn("get leaderboard url returned empty url");
    response->set_result(pb::SdkFailed);
    return;
  }
  response->set_result(pb::OK);
  response->set_url((*answer)->url().uri());
}

namespace testing {
ScopedCallLimit::ScopedCallLimit(std::chrono::nanoseconds limit) { Limits().Replace(limit); }
// Goes back to no replacement rather than to the value found at construction. With two nested
// scopes, the end of the inner one would also drop the outer one's limit.
ScopedCallLimit::~ScopedCallLimit() { Limits().Replace(std::nullopt); }
}  // namespace testing

}  // namespace lumora::lumsdk::leaderboard
