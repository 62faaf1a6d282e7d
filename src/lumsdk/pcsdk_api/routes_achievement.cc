// The achievement routes of the SDK server API, bound to their messages.
#include "apis/lumsdk/achievement/achievement.pb.h"
#include "lumsdk/pcsdk_api/pcsdk_api.h"

namespace lumora::lumsdk::pcsdk_api {

namespace ach = apis::lumsdk::achievement;

const MethodDesc unlockMethodDesc{"Unlock", "POST", "/achievement/v1/unlock",
                                  ach::UnlockRequest::descriptor(),
                                  ach::UnlockResponse::descriptor()};
const MethodDesc incrementMethodDesc{"Increment", "POST", "/achievement/v1/increment",
                                     ach::IncrementRequest::descriptor(),
                                     ach::IncrementResponse::descriptor()};

}  // namespace lumora::lumsdk::pcsdk_api
