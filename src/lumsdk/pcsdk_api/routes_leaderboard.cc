// The leaderboard routes of the SDK server API, bound to their messages.
#include "apis/lumsdk/leaderboard/leaderboard.pb.h"
#include "lumsdk/pcsdk_api/pcsdk_api.h"

namespace lumora::lumsdk::pcsdk_api {

namespace lb = apis::lumsdk::leaderboard;

// The only POST among these routes: the scores go as a JSON array in the body, in the order they
// were added, and an empty list is still sent as [].
const MethodDesc submitScoresMethodDesc{"SubmitScores", "POST", "/leaderboard/v1/submit-scores",
                                        lb::SubmitScoresRequest::descriptor(),
                                        lb::SubmitScoresResponse::descriptor()};
const MethodDesc friendScoresMethodDesc{"FriendScores", "GET", "/leaderboard/v1/friend-scores",
                                        lb::FriendScoresRequest::descriptor(),
                                        lb::FriendScoresResponse::descriptor()};
// Tokens are dropped from the query while empty, so a first page of the current listing sends just
// leaderboard_id beside the client id.
const MethodDesc topScoresMethodDesc{"TopScores", "GET", "/leaderboard/v1/top-scores",
                                     lb::TopScoresRequest::descriptor(),
                                     lb::TopScoresResponse::descriptor()};
const MethodDesc myFriendScoreMethodDesc{"MyFriendScore", "GET", "/leaderboard/v1/my-friend-score",
                                         lb::MyFriendScoreRequest::descriptor(),
                                         lb::MyFriendScoreResponse::descriptor()};
// A reply can hold the leaderboard without a current_user_score, so callers have to check
// has_current_user_score before they use the score.
const MethodDesc myTopScoreMethodDesc{"MyTopScore", "GET", "/leaderboard/v1/my-top-score",
                                      lb::MyTopScoreRequest::descriptor(),
                                      lb::MyTopScoreResponse::descriptor()};
const MethodDesc userCenteredFriendScoresMethodDesc{
    "UserCenteredFriendScores", "GET", "/leaderboard/v1/user-centered-friend-scores",
    lb::UserCenteredFriendScoresRequest::descriptor(),
    lb::UserCenteredFriendScoresResponse::descriptor()};
// max_results is sent only when it is not zero: 25 adds max_results=25, 0 leaves the pair out.
const MethodDesc userCenteredTopScoresMethodDesc{"UserCenteredTopScores", "GET",
                                                 "/leaderboard/v1/user-centered-top-scores",
                                                 lb::UserCenteredTopScoresRequest::descriptor(),
                                                 lb::UserCenteredTopScoresResponse::descriptor()};
// The address comes back nested, as uri inside a url object, and the leaderboard id is sent as
// text.
const MethodDesc getUrlMethodDesc{"GetUrl", "GET", "/leaderboard/v1/get-url",
                                  lb::GetUrlRequest::descriptor(),
                                  lb::GetUrlResponse::descriptor()};

}  // namespace lumora::lumsdk::pcsdk_api
