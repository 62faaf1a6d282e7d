/*
 * Runs the work that SDK calls leave behind on one bounded pool and turns what it delivers into
 * events on a session's stream. StartSessionCall finds the session first, then moves everything
 * the work needs into a closure, since the caller's frame may be gone when it runs. Results are
 * addressed by session id, not by a stream object held since the call.
 */
#include "lumsdk/lumsdk_stream/session_call.h"

#include <memory>
#include <utility>

#include "core/context/without_cancel.h"
#include "core/logging/logging.h"
#include "core/tasks/executor.h"
#include "lumsdk/lumsdk.pb.h"
#include "lumsdk/lumsdk_stream/lumsdk_stream.h"

namespace lumora::lumsdk::lumsdk_stream {
namespace {

namespace pb = ::lumsdk;

const logging::Logger& CallLog() {
  static const auto* log = new logging::Logger(logging::Named("lumsdk_stream"));
  return *log;
}

core::tasks::Executor& Pool() {
  // Allocated once and never deleted, so no static destructor ends the pool while work still runs
  // at exit.
  static auto* pool = new core::tasks::Executor(
      "sdk-calls", {.max_workers = kCallWorkers, .max_queued = kCallQueue});
  return *pool;
}

}  // namespace

bool PostCallWork(std::string_view name, std::function<void()> work) {
  if (Pool().Post(std::move(work))) return true;
  CallLog().Warnw("sdk call refused: busy", "call", std::string(name));
  return false;
}

int StartSessionCall(std::string_view name, const Context& ctx, int event, std::string trace_id,
                     std::int64_t req_id, std::chrono::nanoseconds limit, SessionWork work) {
  lumsdk_session::SessionPtr s = lumsdk_session::FromContext(ctx);
  if (!s) return pb::Uninitialized;
  const bool posted =
      PostCallWork(name, [detached = context::WithoutCancel(ctx), s, event,
                          trace_id = std::move(trace_id), req_id, limit, work = std::move(work)] {
        auto [limited, cancel] = context::WithTimeout(detached, limit);
        // The deliver function borrows this closure's state by reference, so work must call it
        // before returning and must not keep it.
        work(limited, s, [&](const google::protobuf::Message* message) {
          SendToSessionEx(s->SessionId, event, trace_id, req_id, message);
        });
        cancel();
      });
  return posted ? pb::OK : pb::SdkFailed;
}

namespace testing {
core::tasks::Executor& CallPool() { return Pool(); }
}  // namespace testing

}  // namespace lumora::lumsdk::lumsdk_stream
