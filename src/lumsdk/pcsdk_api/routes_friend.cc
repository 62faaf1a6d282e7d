// The friend routes of the SDK server API, bound to their messages.
#include "apis/lumsdk/friend/friend.pb.h"
#include "lumsdk/pcsdk_api/pcsdk_api.h"

namespace lumora::lumsdk::pcsdk_api {

namespace fr = apis::lumsdk::friend_;

// Both paging fields go in the query and are left out at their zero value, so a first page sends
// neither.
const MethodDesc listByMeMethodDesc{"ListByMe", "GET", "/friend/v1/list-by-me",
                                    fr::ListByMeRequest::descriptor(),
                                    fr::ListByMeResponse::descriptor()};
// Bound to its own message pair, so the messages of another list do not fit this route although
// the lists look alike.
const MethodDesc followingByMeMethodDesc{"FollowingByMe", "GET", "/friend/v1/following-by-me",
                                         fr::FollowingByMeRequest::descriptor(),
                                         fr::FollowingByMeResponse::descriptor()};
const MethodDesc fansByMeMethodDesc{"FansByMe", "GET", "/friend/v1/fans-by-me",
                                    fr::FansByMeRequest::descriptor(),
                                    fr::FansByMeResponse::descriptor()};
// The one friend route whose name differs from its schema method, which is plain Sync; the schema
// test maps that name by hand.
const MethodDesc friendSyncMethodDesc{"FriendSync", "POST", "/friend/v1/sync",
                                      fr::SyncRequest::descriptor(),
                                      fr::SyncResponse::descriptor()};

}  // namespace lumora::lumsdk::pcsdk_api
