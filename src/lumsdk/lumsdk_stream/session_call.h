// The game SDK's feature calls that answer at once and deliver their outcome
// later as one event on the caller's session stream (leaderboards,
// achievements, relation lists, approved scopes), and the other work a call
// leaves behind (the SDK page OpenUI opens): all of it runs on one bounded
// pool, never on a thread per call.
//
//   int result = lumsdk_stream::StartSessionCall(
//       "lumsdk-leaderboard-load", ctx, event, req.trace_id(), req.req_id(), limit,
//       [query](const Context& c, const SessionPtr& s, const Deliver& deliver) {
//         ... ask the server under c ...
//         deliver(&result);   // or deliver(&sdk_error)
//       });
//
// `StartSessionCall`: without a session in `ctx` Uninitialized (1) and
// nothing else. Otherwise the work is queued on the pool under the call's
// values but not its cancellation, limited to `limit` from when it starts, and
// the call answers OK (0); what the work delivers goes to the session's stream
// as `event` with the call's trace id and request id (dropped when the stream
// is gone by then). When the pool is full the work is dropped uncalled, WARN
// "sdk call refused: busy" {call} is logged and the call answers SdkFailed (5)
// at once.
//
// `PostCallWork` queues other work of a call on the same pool; false (the
// work dropped, WARN logged) when it is full.
//
// The pool: at most kCallWorkers threads (started when work arrives, ended
// when idle), at most kCallQueue calls waiting. Threads: any.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/context/context.h"
#include "lumsdk/lumsdk_session/lumsdk_session.h"

namespace google::protobuf {
class Message;
}

namespace lumora::core::tasks {
class Executor;
}

namespace lumora::lumsdk::lumsdk_stream {

inline constexpr std::size_t kCallWorkers = 8;
inline constexpr std::size_t kCallQueue = 256;

// Sends one message (a result, or a lumsdk.Error) to the call's session.
using Deliver = std::function<void(const google::protobuf::Message* message)>;
using SessionWork = std::function<void(const Context& ctx, const lumsdk_session::SessionPtr& s,
                                       const Deliver& deliver)>;

// The RequestResult number of the call.
int StartSessionCall(std::string_view name, const Context& ctx, int event, std::string trace_id,
                     std::int64_t req_id, std::chrono::nanoseconds limit, SessionWork work);

[[nodiscard]] bool PostCallWork(std::string_view name, std::function<void()> work);

namespace testing {
// The pool (for tests that wait for it or count its threads).
core::tasks::Executor& CallPool();
}  // namespace testing

}  // namespace lumora::lumsdk::lumsdk_stream
