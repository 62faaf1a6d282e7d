/*
 * Keeps the current stream of each SDK session, passes requests read from it to handlers
 * registered by event id, and sends replies and pushes by session, client or user. Accept lists a
 * stream under its session and its client; OnClosed unlists it and, if that also removed the
 * session from the session table, ends the session through Fini and the closed handlers.
 * Cancelling a stream's context posts OnClosed to a background pool. accept_mu makes changes to
 * both maps and the matching table checks one step, while each stream's mu orders its sends.
 */
#include "lumsdk/lumsdk_stream/lumsdk_stream.h"

#include <google/protobuf/any.pb.h>
#include <google/protobuf/descriptor.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/api_errors/recover.h"
#include "core/buildinfo/buildinfo.h"
#include "core/clock/clock.h"
#include "core/logging/logging.h"
#include "core/randx/randx.h"
#include "core/safemap/safemap.h"
#include "core/scopex/scope_exit.h"
#include "core/tasks/tasks.h"
#include "lumsdk/common/common.h"
#include "lumsdk/lumsdk.pb.h"
#include "lumsdk/lumsdk/lumsdk.h"
#include "server_api/server_api/identity.h"
#include "settings/account_repo/account_repo.h"
#include "settings/settings/settings.h"
#include "track/sdk_observation/sdk_observation.h"

namespace lumora::lumsdk::lumsdk_stream {
namespace {

namespace pb = ::lumsdk;
namespace repo = settings::account_repo;
namespace obs = track::sdk_observation;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr std::size_t kMaxObservations = 256;
// Counts the first try, so 2 means one retry. Each attempt gets its own 5s limit, and the pause
// lies between them.
constexpr int kFiniAttempts = 2;
constexpr auto kFiniLimit = 5s;
constexpr auto kFiniPause = 1s;

const logging::Logger& Log() {
  // Never destroyed, so background tasks still running at process exit can log. The pools and the
  // state below are kept the same way.
  static const auto* log = new logging::Logger(logging::Named("lumsdk_stream"));
  return *log;
}

bool Multi() { return buildinfo::SupportsMultiAccount(); }

std::string EventName(int event_id) {
  const std::string& name = pb::EventId_Name(static_cast<pb::EventId>(event_id));
  // An id the enum doesn't know has an empty name and is shown as its number instead.
  return name.empty() ? std::to_string(event_id) : name;
}

// Runs posted functions on at most `max` background tasks, started when work
// arrives and ended when none is left.
class Runner {
 public:
  // The name is kept as a pointer, not copied, so it has to outlive the runner; string literals
  // do.
  Runner(const char* name, int max) : name_(name), max_(max) {}
  void Post(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(fn));
    // pending_ counts functions that are queued or running, running_ counts loops. With max 2 and
    // three quick posts, two loops start and the third function waits for whichever is free first.
    ++pending_;
    if (running_ < max_) {
      ++running_;
      // If no task could be started, the count is taken back, and the function stays queued for
      // the next loop that runs.
      if (!tasks::Go(name_, [this] { Loop(); })) --running_;
    }
  }
  // Returns false if work is still queued or running when the limit passes.
  bool WaitIdle(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return idle_.wait_for(lock, limit, [&] { return pending_ == 0; });
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    while (!queue_.empty()) {
      std::function<void()> fn = std::move(queue_.front());
      queue_.pop_front();
      // Functions run without the lock, so they can post to this runner themselves and don't block
      // other posts.
      lock.unlock();
      try {
        // An exception is logged and goes no further. Otherwise it would end the loop and leave
        // pending_ too high, and WaitIdle could never succeed.
        fn();
      } catch (...) {
        Log()
            .WithError(core::api_errors::Recover(std::current_exception()))
            .Error("stream task failed");
      }
      lock.lock();
      if (--pending_ == 0) idle_.notify_all();
    }
    // Done under the same lock hold that found the queue empty. With a gap between the two, a Post
    // could still count this loop as running, start none, and leave its function waiting.
    --running_;
  }

  const char* name_;
  const int max_;
  std::mutex mu_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> queue_;
  int running_ = 0;
  int pending_ = 0;
};

// Apart from Finisher, so that Fini calls, which may take up to 5s each, don't hold up the closing
// of streams.
Runner& Closer() {
  static auto* r = new Runner("sdk-stream-close", 2);
  return *r;
}
Runner& Finisher() {
  static auto* r = new Runner("sdk-fini", 4);
  return *r;
}

// Filled by position, so the order here has to match the fields of SessionInfo.
obs::SessionInfo InfoOf(const lumsdk_session::Session& s) {
  return {s.SessionId, s.InstanceID, s.ClientId, s.AppId, s.AccountUserID};
}

void Observe(const lumsdk_session::Session& s, const std::string& trace, int event_id,
             std::int64_t req_id, std::string_view stage, std::string_view result,
             const json& fields = json()) {
  if (!obs::Enabled()) return;
  // Passed to ForSession by address, so it stays in scope until Emit has returned.
  obs::SessionInfo info = InfoOf(s);
  obs::Operation op = obs::ForSession(&info, trace, EventName(event_id));
  op.request_id = req_id;
  obs::Emit(stage, result, fields, op);
}

// A request id alone doesn't identify a request; the event is part of the key. Ordered by id, then
// event: {3,9} before {4,1} before {4,2}.
struct ObservationKey {
  std::int64_t id;
  int event;
  friend bool operator<(const ObservationKey& a, const ObservationKey& b) {
    return a.id != b.id ? a.id < b.id : a.event < b.event;
  }
};
struct Pending {
  std::string trace;
  // Steady time, because entries are compared by age and a change of the wall clock must not
  // reorder them.
  std::chrono::steady_clock::time_point created;
};

}  // namespace

// One accepted connection of one session. The maps and current users share ownership. Transport,
// session, context and cancel function are const and may be read without mu. A session can get a
// newer stream while this one is still closing, so an old stream has to check that it is current
// before it acts for the session.
class ClientStream {
 public:
  ClientStream(std::shared_ptr<Transport> t, SessionPtr s, Context ctx, context::CancelFunc c)
      : transport(std::move(t)), sess(std::move(s)), ctx(std::move(ctx)), cancel(std::move(c)) {}

  Error SendMessage(pb::StreamMessage& m);
  void OnClosed();

  const std::shared_ptr<Transport> transport;
  const SessionPtr sess;
  std::mutex mu;  // serialises sends; guards observations
  const Context ctx;
  const context::CancelFunc cancel;
  // OnClosed can be called from the cancel callback, the end of reading and the close functions;
  // this lets only the first call through.
  std::atomic<bool> closed{false};
  std::map<ObservationKey, Pending> observations;  // guarded by mu
  context::Registration closer;                    // set once by Accept
};

namespace {

using StreamMap = core::safemap::SafeMap<std::string, StreamPtr>;
using ClientMap = core::safemap::SafeMap<std::string, std::shared_ptr<StreamMap>>;

// Sends read the maps without accept_mu, since each map is a SafeMap; the mutex is for steps that
// check and change several things together. hooks_mu is held only to copy or change hooks, never
// while one runs.
struct State {
  StreamMap session_streams;
  ClientMap client_streams;
  std::mutex accept_mu;
  std::mutex hooks_mu;
  std::unordered_map<int, RequestHandler> handlers;            // guarded by hooks_mu
  std::vector<std::function<void(const SessionPtr&)>> closed;  // guarded by hooks_mu
  InstanceAdmission admission;                                 // guarded by hooks_mu
};

State& S() {
  static auto* s = new State();
  return *s;
}

// The newest stream accepted for the session, or null. It may already be cancelled, as it stays
// listed until OnClosed has run.
StreamPtr Current(const std::string& session_id) {
  auto [st, ok] = S().session_streams.Get(session_id);
  return ok ? st : nullptr;
}

RequestHandler HandlerOf(int event_id) {
  // The handler is copied out and called after the lock is released, so it may take long or
  // register hooks itself.
  std::lock_guard lock(S().hooks_mu);
  auto it = S().handlers.find(event_id);
  return it == S().handlers.end() ? nullptr : it->second;
}

std::vector<std::function<void(const SessionPtr&)>> ClosedHandlers() {
  std::lock_guard lock(S().hooks_mu);
  return S().closed;
}

// The clock of the fini retry's pause (testing::ScopedClock).
std::mutex clock_mu;
core::clock::Clock* fini_clock = nullptr;  // guarded by clock_mu; null: the real clock
core::clock::Clock& FiniClock() {
  std::lock_guard lock(clock_mu);
  return fini_clock ? *fini_clock : core::clock::Real();
}

// Retries armed on the clock and not yet handed to the pool (WaitIdle).
std::mutex retry_mu;
std::condition_variable retry_cv;
int retries_waiting = 0;  // guarded by retry_mu

// The platform is told that the session ended, on the bounded pool. The pause
// before the second attempt is an alarm on the clock: no worker waits it out.
void FinalizeServerSession(const SessionPtr& sess, int attempt = 1) {
  // The session is captured by shared pointer because it has already left the table and nothing
  // else need hold it.
  Finisher().Post([sess, attempt] {
    // Starts from a fresh context: the stream's own may already be cancelled, and the call would
    // then fail at once.
    Context base =
        Multi() ? server_api::ContextWithUserID(Context(), sess->AccountUserID) : Context();
    auto [ctx, cancel] = context::WithTimeout(base, kFiniLimit);
    Error err = Fini(ctx, sess->AppId, sess->SessionId);
    cancel();
    if (!err) return;
    Log().WithError(err).Warnw("sdk fini failed", "client_id", sess->ClientId, "session_id",
                               sess->SessionId, "attempt", attempt);
    // Attempt 1 fails and arms a retry; attempt 2 fails and stops here, with the warning as its
    // only trace.
    if (attempt >= kFiniAttempts) return;
    {
      // Counted before the alarm is armed and while this task is still pending in the pool, so
      // WaitIdle finds the retry in one place or the other.
      std::lock_guard lock(retry_mu);
      ++retries_waiting;
    }
    (void)FiniClock().After(kFiniPause, [sess, attempt] {
      // Posted before the count drops, for the same reason: there is no moment at which the retry
      // is in neither.
      FinalizeServerSession(sess, attempt + 1);
      std::lock_guard lock(retry_mu);
      --retries_waiting;
      retry_cv.notify_all();
    });
  });
}

// To be called only by whoever removed the session from the table, and without accept_mu. Fini is
// merely posted, so the closed handlers run on the caller's thread without waiting for it.
void EndSession(const SessionPtr& sess) {
  FinalizeServerSession(sess);
  for (const auto& h : ClosedHandlers()) h(sess);
}

// Returns a list of its own, so callers can close streams, which changes the map, while walking
// it.
std::vector<StreamPtr> AllStreams() { return S().session_streams.Values(); }

}  // namespace

// Returns null once the message is written. It may fill in the trace id of m, which is why senders
// to several streams give each its own message. mu is held through the write, so messages of one
// stream don't interleave.
Error ClientStream::SendMessage(pb::StreamMessage& m) {
  std::lock_guard lock(mu);
  // Links a reply to its request. If request 7 came with trace t1, a reply 7 for the same event
  // with no trace gets t1 and the entry goes. A reply with another trace keeps its own and leaves
  // the entry.
  auto it = observations.find({m.req_id(), static_cast<int>(m.event_id())});
  if (it != observations.end()) {
    if (m.trace_id().empty()) {
      m.set_trace_id(it->second.trace);
      observations.erase(it);
    } else if (m.trace_id() == it->second.trace) {
      observations.erase(it);
    }
  }
  json fields;
  if (obs::Enabled()) {
    fields = {{"target_sdk_session_id", sess->SessionId},
              {"actual_user_id", std::to_string(sess->AccountUserID)},
              {"event_type", std::to_string(static_cast<int>(m.event_id()))}};
  }
  auto dropped = [&](Error err) {
    Observe(*sess, m.trace_id(), m.event_id(), m.req_id(), "callback_delivery", "dropped", fields);
    return err;
  };
  if (Error err = ctx.Err(); err) return dropped(err);
  // A stream that was replaced or closed must not send for the session any more, even if its
  // transport would still accept the write.
  if (Current(sess->SessionId).get() != this) return dropped(context::ErrCanceled);
  if (Error err = transport->Write(m); err) {
    // With observation off, fields is still null; nlohmann::json turns null into an object when
    // indexed by key, so this works either way.
    fields["error_code"] = "stream_send_failed";
    Observe(*sess, m.trace_id(), m.event_id(), m.req_id(), "callback_delivery", "failed", fields);
    return err;
  }
  // A message that carries an error still counts as sent: the result tells of delivery, not of the
  // request's outcome.
  if (m.has_error_info()) fields["error_code"] = std::to_string(m.error_info().code());
  Observe(*sess, m.trace_id(), m.event_id(), m.req_id(), "callback_delivery", "sent", fields);
  return nullptr;
}

void ClientStream::OnClosed() {
  if (closed.exchange(true)) return;
  State& s = S();
  bool removed = false;
  {
    // Keeps Accept from putting in a newer stream between the check and the removals.
    std::lock_guard lock(s.accept_mu);
    // A newer stream has taken over the session, so neither its map entries nor the session may be
    // removed.
    if (Current(sess->SessionId).get() != this) return;
    s.session_streams.Del(sess->SessionId);
    if (auto [inner, ok] = s.client_streams.Get(sess->ClientId); ok) {
      inner->Del(sess->SessionId);
      // An empty client entry is dropped so that the map doesn't grow with each client seen.
      // Accept adds under the same lock and so can't be filling a map that is being dropped.
      if (inner->Len() == 0) s.client_streams.Del(sess->ClientId);
    }
    // True only for the call that took the session out, which makes it the one to end it.
    removed = lumsdk_session::Delete(sess->SessionId);
  }
  // Whoever takes the session out of the table ends it, once: an instance's
  // close (CloseInstanceSessions) may already have taken it while this
  // stream's own close was on its way.
  if (removed) EndSession(sess);
}

Result<Accepted> Accept(const Context& call_ctx, std::shared_ptr<Transport> transport) {
  // Held until Accept returns, on failure too. The guards run in reverse order: admission is
  // released first, the game start last.
  auto [held_ctx, release_start] = repo::HoldGameStart(call_ctx);
  (void)held_ctx;
  core::scopex::ScopeExit start_guard{[fn = release_start] {
    if (fn) fn();
  }};
  // Declared ahead of its guard and captured by reference, since it is set only later. On the
  // early returns before that it is empty and the guard does nothing.
  std::function<void()> admission_release;
  core::scopex::ScopeExit admission_guard{[&admission_release] {
    if (admission_release) admission_release();
  }};
  SessionPtr sess = lumsdk_session::FromContext(call_ctx);
  if (!sess) return Fail(errors::New("connnection unauthorized"));
  if (Multi() && !repo::Default().HasUser(sess->AccountUserID)) {
    return Fail(errors::New("SDK account was removed"));
  }
  if (sess->SessionId.empty()) return Fail(errors::New("missing lumsdk-session"));
  if (!sess->InstanceID.empty()) {
    InstanceAdmission admission;
    {
      std::lock_guard lock(S().hooks_mu);
      admission = S().admission;
    }
    // Refuses when no hook is installed, so a session bound to an instance is never accepted
    // unchecked. Sessions without an instance skip this step.
    if (!admission) return Fail(errors::New("instance admission is unavailable"));
    ASSIGN_OR_RETURN(admission_release, admission(sess));
  }
  State& s = S();
  StreamPtr stream;
  StreamPtr previous;
  {
    std::lock_guard lock(s.accept_mu);
    // Compared by pointer and under the lock: a session that was deleted since the call began, or
    // replaced by another with the same id, is refused.
    if (lumsdk_session::Get(sess->SessionId) != sess || sess->LaunchExpired()) {
      return Fail(errors::New("SDK session has expired"));
    }
    (void)s.client_streams.SetIfNotExist(sess->ClientId, std::make_shared<StreamMap>());
    // The deadline is wall time, but the context runs on its own clock, so the time left is
    // carried over: with a deadline 10s ahead, the context ends at its clock's now plus 10s.
    // Without a deadline, only a cancel ends it, here or in the call's context.
    std::pair<Context, context::CancelFunc> made =
        sess->LaunchDeadline != core::clock::WallTime{}
            ? context::WithDeadline(
                  call_ctx, context::Clock::now() +
                                std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    sess->LaunchDeadline - std::chrono::system_clock::now()))
            : context::WithCancel(call_ctx);
    stream = std::make_shared<ClientStream>(std::move(transport), sess, made.first, made.second);
    // Read before Set overwrites the entry; afterwards the old stream could no longer be found to
    // cancel it.
    previous = Current(sess->SessionId);
    s.session_streams.Set(sess->SessionId, stream);
    if (auto [inner, ok] = s.client_streams.Get(sess->ClientId); ok) {
      inner->Set(sess->SessionId, stream);
    }
  }
  // Cancelled outside the lock: its own close then finds the newer stream.
  if (previous) previous->cancel();
  // The stream owns the registration, so a callback holding a strong pointer would keep the stream
  // alive through itself.
  std::weak_ptr<ClientStream> weak = stream;
  stream->closer = stream->ctx.OnDone([weak] {
    // The callback only posts, so closing runs on the pool and not wherever the context happens to
    // end.
    Closer().Post([weak] {
      if (StreamPtr st = weak.lock()) st->OnClosed();
    });
  });
  // Checked again now that the stream is listed. CloseUserSessions sees only listed streams, so an
  // account removed since the first check could have been missed by it.
  if (Multi() && !repo::Default().HasUser(sess->AccountUserID)) stream->cancel();
  Log().Debugf("accept client {} session {}", sess->ClientId, sess->SessionId);
  return Accepted{stream, stream->ctx};
}

// Handles one request on the caller's thread. Only a failure is answered from here; after success
// the handler's side sends any reply through the send functions below.
void OnRequest(const StreamPtr& stream, const pb::StreamRequest& request) {
  const lumsdk_session::Session& sess = *stream->sess;
  if (sess.LaunchExpired()) return;
  const int event = static_cast<int>(request.event_id());
  RequestHandler handler = HandlerOf(event);
  // Only logged: the client gets no reply for an event nobody handles.
  if (!handler) {
    Log().Warnw("handler not found", "eventId", EventName(event));
    return;
  }
  std::string trace = request.trace_id();
  if (Multi()) {
    const bool frame = EventName(event).find("SendFrameInput") != std::string::npos;
    // Requests without a trace get a new id, but frame input only when full frames are observed.
    // Otherwise its trace stays empty and it takes no room in observations.
    if (trace.empty() && (!frame || obs::FullFramesEnabled())) trace = core::randx::ID();
    if (!trace.empty()) {
      std::optional<std::pair<ObservationKey, Pending>> evicted;
      {
        std::lock_guard lock(stream->mu);
        auto& m = stream->observations;
        const ObservationKey key{request.req_id(), event};
        // Only a new key in a full map pushes out the oldest entry, found by a scan; a repeated
        // key overwrites its own. With 256 entries, one goes and one comes, so the limit holds.
        if (m.size() >= kMaxObservations && m.find(key) == m.end()) {
          auto oldest = m.begin();
          for (auto it = m.begin(); it != m.end(); ++it) {
            if (it->second.created < oldest->second.created) oldest = it;
          }
          evicted.emplace(oldest->first, oldest->second);
          m.erase(oldest);
        }
        // Stored before the handler runs, so a reply sent from inside it already finds its trace.
        m[key] = Pending{trace, std::chrono::steady_clock::now()};
      }
      // Reported after the lock is released, from the copy made before the erase.
      if (evicted) {
        Observe(sess, evicted->second.trace, evicted->first.event, 0, "correlation_evicted",
                "unavailable");
      }
    }
  }
  Observe(sess, trace, event, request.req_id(), "stream_request", "received");
  Error result;
  // A session whose account has no current credential never reaches the handler; the client gets
  // SDK error 2 instead.
  if (Multi() &&
      !repo::Default().IsCredentialCurrent(repo::Default().ReferenceForUser(sess.AccountUserID))) {
    result = common::NewSdkError(2, "SDK account requires login");
  } else {
    // The handler gets a copy, since the request is const and the trace may have been created
    // here.
    pb::StreamRequest copy = request;
    copy.set_trace_id(trace);
    result = handler(stream->sess, copy);
  }
  if (result) {
    Observe(sess, trace, event, request.req_id(), "stream_request_returned", "rejected",
            {{"error_code", std::to_string(common::SdkCode(result))}});
    pb::Error e;
    common::FillSdkError(result, &e);
    pb::StreamMessage m;
    // The error goes back with the request's id, event and trace, so SendMessage also clears the
    // matching entry from observations.
    NewStreamMessage(event, trace, request.req_id(), &e, {}, &m);
    (void)stream->SendMessage(m);
    return;
  }
  Observe(sess, trace, event, request.req_id(), "stream_request_returned", "accepted",
          {{"actual_user_id", std::to_string(sess.AccountUserID)}});
}

void OnReadEnded(const StreamPtr& stream, const Error& err) {
  Log().Infow("stream closed", "client", stream->sess->ClientId, "sess", stream->sess->SessionId,
              "error", err ? err.message() : std::string("EOF"));
  // Closing comes first and runs on this thread. The cancel after it may post another OnClosed,
  // which then finds closed set and returns.
  stream->OnClosed();
  stream->cancel();
}

void RegisterRequestHandler(int event_id, RequestHandler handler) {
  bool added = false;
  {
    std::lock_guard lock(S().hooks_mu);
    // emplace keeps an existing handler, so a second registration never replaces the first.
    added = S().handlers.emplace(event_id, std::move(handler)).second;
  }
  // A programming error: the failure ends the start-up that registers.
  if (!added) core::api_errors::Panic("handler already exists");
}

// Handlers run in the order added, on the thread that ends the session, when the session has
// already left the table.
void AddStreamClosedHandler(std::function<void(const SessionPtr&)> handler) {
  std::lock_guard lock(S().hooks_mu);
  S().closed.push_back(std::move(handler));
}

// Replaces the hook set before. Setting null makes Accept refuse every session bound to an
// instance.
void SetInstanceAdmission(InstanceAdmission admission) {
  std::lock_guard lock(S().hooks_mu);
  S().admission = std::move(admission);
}

// Fills out with one kind of payload: raw bytes when message is null, otherwise the authorisation
// event, an error, or the message packed into an Any.
void NewStreamMessage(int event_id, const std::string& trace_id, std::int64_t req_id,
                      const google::protobuf::Message* message, const std::string& raw,
                      pb::StreamMessage* out) {
  out->Clear();
  out->set_event_id(static_cast<pb::EventId>(event_id));
  out->set_trace_id(trace_id);
  out->set_req_id(req_id);
  if (!message) {
    out->set_rsp_data(raw);
    return;
  }
  // An authorisation's end carries its event and nothing else: any other
  // message, an Error included, is dropped.
  if (event_id == pb::EventId_AuthorizeFinished) {
    if (const auto* a = dynamic_cast<const pb::AuthorizeFinishedEvent*>(message)) {
      *out->mutable_authorize_finished() = *a;
    }
    return;
  }
  if (const auto* e = dynamic_cast<const pb::Error*>(message)) {
    *out->mutable_error_info() = *e;
    return;
  }
  if (!out->mutable_response()->PackFrom(*message)) {
    // mutable_response has already created the field, so it is cleared to leave the error as the
    // only payload.
    out->clear_response();
    out->mutable_error_info()->set_code(9);
    out->mutable_error_info()->set_message("internal sdk error");
  }
}

// Does nothing but log if the session has no stream. The send's result is dropped, so the caller
// isn't told of a failure.
void SendToSessionEx(const std::string& session_id, int event_id, const std::string& trace_id,
                     std::int64_t req_id, const google::protobuf::Message* message) {
  StreamPtr st = Current(session_id);
  if (!st) {
    Log().Debugf("session {} not found", session_id);
    return;
  }
  pb::StreamMessage m;
  NewStreamMessage(event_id, trace_id, req_id, message, {}, &m);
  (void)st->SendMessage(m);
  Log().Debugf("push event to session {} eventId={}", session_id, EventName(event_id));
}

void SendToSession(const std::string& session_id, int event_id,
                   const google::protobuf::Message* message) {
  // Trace empty and request id 0: a push that answers no request.
  SendToSessionEx(session_id, event_id, "", 0, message);
}

// Returns how many of the client's streams took the message. In multi-account builds only those of
// user_id are tried; otherwise user_id is ignored.
int Send(const std::string& client_id, std::uint64_t user_id, int event_id,
         const google::protobuf::Message* message) {
  auto [inner, ok] = S().client_streams.Get(client_id);
  if (!ok) {
    Log().Debugf("client {} not found", client_id);
    return 0;
  }
  int reached = 0;
  for (const StreamPtr& st : inner->Values()) {
    if (Multi() && st->sess->AccountUserID != user_id) continue;
    pb::StreamMessage m;
    NewStreamMessage(event_id, "", 0, message, {}, &m);
    // SendMessage returns an error on failure, so true means not reached. With three streams, one
    // of another user and one failing, a multi-account build returns 1.
    if (st->SendMessage(m)) continue;
    ++reached;
    Log().Debugf("push event to client {} session {} eventId={}", client_id, st->sess->SessionId,
                 EventName(event_id));
  }
  return reached;
}

void SendToUser(std::uint64_t user_id, int event_id, const google::protobuf::Message* message) {
  pb::StreamMessage m;
  NewStreamMessage(event_id, "", 0, message, {}, &m);
  for (const StreamPtr& st : AllStreams()) {
    if (Multi() && st->sess->AccountUserID != user_id) continue;
    // Copied for each stream because SendMessage may write a trace id into it, which must not
    // reach the next one.
    pb::StreamMessage copy = m;
    (void)st->SendMessage(copy);
  }
}

// Takes no account of users, in multi-account builds too.
void SendToAllSessions(int event_id, const google::protobuf::Message* message) {
  pb::StreamMessage m;
  NewStreamMessage(event_id, "", 0, message, {}, &m);
  for (const StreamPtr& st : AllStreams()) {
    pb::StreamMessage copy = m;
    (void)st->SendMessage(copy);
  }
}

namespace {
template <class Pred>
bool AnyLive(Pred pred) {
  bool found = false;
  S().session_streams.ForEach([&](const std::string&, const StreamPtr& st) {
    // ForEach goes through the whole map, so found makes the remaining calls skip the test.
    // Streams already cancelled but still waiting to be closed don't count as live.
    if (!found && !st->ctx.Done() && pred(*st->sess)) found = true;
  });
  return found;
}
}  // namespace

bool HasSession(const SessionPtr& session) {
  if (!session) return false;
  StreamPtr st = Current(session->SessionId);
  // Compares pointers: a different session saved under the same id doesn't count as this one.
  return st && st->sess == session && !st->ctx.Done();
}

bool HasLiveSessions() {
  return AnyLive([](const lumsdk_session::Session&) { return true; });
}

bool HasLegacySessions() {
  return AnyLive([](const lumsdk_session::Session& s) {
    return s.InstanceID.empty() && !s.DetachedManagedLaunch;
  });
}

bool HasLiveSessionsForUser(std::uint64_t user_id) {
  return AnyLive([&](const lumsdk_session::Session& s) { return s.AccountUserID == user_id; });
}

bool HasAccountSwitchBlockingSessions() {
  return AnyLive([](const lumsdk_session::Session& s) {
    // The legacy sessions plus detached launches marked to close on a switch. Such a launch blocks
    // a switch here, but isn't counted by HasLegacySessions.
    return s.InstanceID.empty() && (!s.DetachedManagedLaunch || s.DetachedCloseOnAccountSwitch);
  });
}

void CloseInstanceSessions(const std::string& instance_id) {
  // Without this, an empty id would match the streams of all sessions that belong to no instance.
  if (instance_id.empty()) return;
  for (const StreamPtr& st : AllStreams()) {
    if (st->sess->InstanceID != instance_id) continue;
    st->cancel();
    // Called directly so that closing doesn't wait for the pool; the call posted by cancel then
    // finds nothing to do.
    st->OnClosed();
  }
  // Takes the instance's sessions that are left, such as those that never had a stream. Sessions
  // ended by OnClosed are already out of the table, so none is ended twice.
  for (const SessionPtr& s : lumsdk_session::DeleteInstance(instance_id)) EndSession(s);
}

// Works from the listed streams, so a session of the user without a stream stays in the table.
void CloseUserSessions(std::uint64_t user_id) {
  for (const StreamPtr& st : AllStreams()) {
    if (st->sess->AccountUserID != user_id) continue;
    st->cancel();
    st->OnClosed();
  }
}

void InstallAccountHooks() {
  if (Multi()) {
    repo::Default().AddChangeHook([](const repo::Change& change) {
      if (change.reason != repo::Reason::ACCOUNT_LOGGED_OUT) return;
      const std::uint64_t user = change.user_id;
      // Posted so that the hook returns without doing the closing. The id was copied because
      // change is only a reference.
      Closer().Post([user] { CloseUserSessions(user); });
    });
    return;
  }
  settings::Default().AddAccessTokenUpdate([](const repo::AccessToken& token) {
    // A token with both parts set is still a login. If either is empty, all streams are closed,
    // whatever their user.
    if (!token.kid.empty() && !token.mac_key.empty()) return;
    Closer().Post([] {
      for (const StreamPtr& st : AllStreams()) {
        st->OnClosed();
        st->cancel();
        Log().Debugf("close session {}", st->sess->SessionId);
      }
    });
  });
}

namespace testing {
bool WaitIdle(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    bool retries_done = false;
    {
      std::unique_lock lock(retry_mu);
      retries_done = retry_cv.wait_for(lock, left, [] { return retries_waiting == 0; });
    }
    // Work moves from Closer to Finisher, to an alarm and back to Finisher, so an earlier check
    // can be outdated by a later one. Closer and the retry count are therefore looked at again,
    // and any work found starts another round until the limit.
    if (retries_done && Closer().WaitIdle(left) && Finisher().WaitIdle(left) &&
        Closer().WaitIdle(0ms)) {
      std::lock_guard lock(retry_mu);
      if (retries_waiting == 0) return true;
    }
  }
}

ScopedClock::ScopedClock(core::clock::Clock& clock) {
  std::lock_guard lock(clock_mu);
  // Only the address is kept, so the clock has to outlive this scope and any fini task using it.
  // The destructor goes back to the real clock, not to one set before.
  fini_clock = &clock;
}
ScopedClock::~ScopedClock() {
  std::lock_guard lock(clock_mu);
  fini_clock = nullptr;
}

// Empties maps and hooks without closing anything: no session is ended and no closed handler runs.
// Work already in the pools is not waited for; WaitIdle does that.
void Reset() {
  State& s = S();
  s.session_streams.Clear();
  s.client_streams.Clear();
  std::lock_guard lock(s.hooks_mu);
  s.handlers.clear();
  s.closed.clear();
  s.admission = nullptr;
}
}  // namespace testing

}  // namespace lumora::lumsdk::lumsdk_stream
