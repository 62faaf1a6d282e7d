// The event stream of the game SDK: one `Stream` call per session, on which
// the back end sends results and events and the game sends its own requests.
//
// `Accept` binds a Stream call to the session its context carries (put there
// by the stream interceptor) and registers it by session id and client id; a
// newer stream of a session replaces the older (whose context is cancelled).
// The server hands each request the game sends to `OnRequest` and the end of
// the game's side to `OnReadEnded`; requests are dispatched by event id to the
// `requestHandlers`, and a handler's Error (or the account check's
// {2, "SDK account requires login"}) is answered at once on the stream.
// Sends go through the transport's queue, one stream's sends serialised by
// its mutex. A stream ends when the game closes its side, the call ends, a
// newer stream replaces it, its launch deadline passes, its account logs out
// (or, single-account builds, signs out), or its game instance ends. The
// session of a stream ends with its current stream: it leaves the session
// table, the platform is told (sdk-fini, up to 2 attempts of 5 s, 1 s apart,
// on a bounded pool of background tasks; the pause is an alarm on the clock,
// testing::ScopedClock, and holds no worker) and the `streamClosedHandlers`
// run.
//
// The server side is given as a `Transport` and the reads are pushed in, so no
// task waits in a read per stream: a stream costs its registry entries and the
// transport's queue, never a thread. Closes run on a small bounded pool of
// tasks, never on the thread that cancelled a stream's context.
//
// Multi-account builds (region cn, product lumpc): a request without a trace
// id gets one (except frame inputs while full-frame observation is off) and
// its {req_id, event_id} is remembered (at most 256 per stream, the oldest
// evicted with the observation "correlation_evicted"), so that a later send
// for it without a trace id carries that trace id.
//
// Threads: everything is safe from any thread. Registration and unregistration
// are serialised by one mutex; the registries are SafeMaps.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/context/context.h"
#include "core/errors/error.h"
#include "lumsdk/lumsdk_session/lumsdk_session.h"

namespace lumsdk {
class StreamMessage;
class StreamRequest;
}  // namespace lumsdk

namespace google::protobuf {
class Message;
}

namespace lumora::core::clock {
class Clock;
}

namespace lumora::lumsdk::lumsdk_stream {

using lumsdk_session::SessionPtr;

// The server side of one Stream call.
class Transport {
 public:
  virtual ~Transport() = default;
  // Queues one message for the game without waiting for it to be written;
  // fails once the call is over or when its queue is full.
  virtual Error Write(const ::lumsdk::StreamMessage& message) = 0;
};

class ClientStream;
using StreamPtr = std::shared_ptr<ClientStream>;

struct Accepted {
  StreamPtr stream;
  // Ends when the stream is over; the Stream call then ends.
  Context ctx;
};
// Errors (the game gets gRPC code UNKNOWN with the text): "connnection
// unauthorized", "SDK account was removed", "missing lumsdk-session",
// "instance admission is unavailable", the admission's error, "SDK session has
// expired".
Result<Accepted> Accept(const Context& call_ctx, std::shared_ptr<Transport> transport);
void OnRequest(const StreamPtr& stream, const ::lumsdk::StreamRequest& request);
void OnReadEnded(const StreamPtr& stream, const Error& err);

// Request handlers by event id; an Error result (a common::SdkError) is sent
// back to the game. Register before serving; a second handler for an id is a
// programming error: api_errors::Panic("handler already exists"), the first
// handler stays.
using RequestHandler = std::function<Error(const SessionPtr&, const ::lumsdk::StreamRequest&)>;
void RegisterRequestHandler(int event_id, RequestHandler handler);
// Functions run, in order, when a session ends with its stream.
void AddStreamClosedHandler(std::function<void(const SessionPtr&)> handler);
// The admission of a session bound to a game instance: a release function,
// held while the stream is accepted, or the refusal.
using InstanceAdmission = std::function<Result<std::function<void()>>(const SessionPtr&)>;
void SetInstanceAdmission(InstanceAdmission admission);

// Sends. `message` may be null.
void SendToSessionEx(const std::string& session_id, int event_id, const std::string& trace_id,
                     std::int64_t req_id, const google::protobuf::Message* message);
void SendToSession(const std::string& session_id, int event_id,
                   const google::protobuf::Message* message);
// The number of streams reached: the client id's streams (multi-account: of
// that account only).
int Send(const std::string& client_id, std::uint64_t user_id, int event_id,
         const google::protobuf::Message* message);
void SendToUser(std::uint64_t user_id, int event_id, const google::protobuf::Message* message);
void SendToAllSessions(int event_id, const google::protobuf::Message* message);

// Queries over the live streams.
bool HasSession(const SessionPtr& session);
bool HasLiveSessions();
bool HasLegacySessions();
bool HasLiveSessionsForUser(std::uint64_t user_id);
bool HasAccountSwitchBlockingSessions();

// Ends every stream and session bound to the instance; "" does nothing.
void CloseInstanceSessions(const std::string& instance_id);
// Closes the streams of a user (the logout hook).
void CloseUserSessions(std::uint64_t user_id);

// The message for an event: for event 2001 an AuthorizeFinishedEvent into
// `authorize_finished` (any other message, an Error too, is dropped); for any
// other event a lumsdk.Error into `error_info`, else the message packed into
// `response`; no message: `raw` into `rsp_data`.
void NewStreamMessage(int event_id, const std::string& trace_id, std::int64_t req_id,
                      const google::protobuf::Message* message, const std::string& raw,
                      ::lumsdk::StreamMessage* out);

// The account hooks: multi-account, a logout closes that account's streams;
// otherwise an empty token closes all. Call once at start (once per store),
// after the account store and the settings are up.
void InstallAccountHooks();

namespace testing {
// Waits until every close and session end posted so far has run (a fini
// retry that waits for its pause included).
bool WaitIdle(std::chrono::milliseconds limit);
// Puts `clock` in the place of the real clock for the fini retry's pause
// until destroyed.
class ScopedClock {
 public:
  explicit ScopedClock(core::clock::Clock& clock);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;
};
// Forgets every stream, handler and hook registration (the account hooks
// stay).
void Reset();
}  // namespace testing

}  // namespace lumora::lumsdk::lumsdk_stream
