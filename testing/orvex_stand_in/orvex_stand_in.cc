/*
 * Runs an in-process gRPC server whose handlers look up what to answer in two maps filled by the
 * test, keyed by short method name: one for unary calls, one for streams. Each generated handler
 * passes through one of two templates, which first log the request and then play the script. A
 * held-open stream registers itself in a shared list, through which the test feeds it messages or
 * ends it. One mutex guards the maps, the list and the log, and one condition variable announces
 * changes to the waiting sides. The handler threads use this state, so it has to outlive the
 * server's shutdown.
 */
#include "testing/orvex_stand_in/orvex_stand_in.h"

#include <unistd.h>

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_context.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>

#include "orvex/v1/orvex_service.grpc.pb.h"
#include "orvex/v1/orvex_service.pb.h"

namespace lumora::orvex_stand_in {

namespace pb = ::orvex::v1;
using google::protobuf::Empty;

std::string Encode(const google::protobuf::MessageLite& message) {
  return message.SerializeAsString();
}

namespace {
// Only the call log carries this prefix; the script maps and the open streams are keyed by the
// bare method name.
constexpr const char* kPrefix = "/orvex.v1.OrvexService/";

// The default value doubles as the answer of an unscripted stream: no messages, then an immediate
// OK.
struct StreamScript {
  std::vector<std::string> messages;
  bool hold_open = false;
  int code = 0;
  std::string message;
};

// Lives on the stack of the handler that serves the stream, so a pointer to it is valid only while
// it is listed in `open` and `mu` is held.
struct OpenStream {
  std::string method;
  std::deque<std::string> queue;
  bool ended = false;
};
}  // namespace

struct OrvexStandIn::Impl final : public pb::OrvexService::Service {
  // Guards the members below except `server`, which only Start and Stop touch.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::map<std::string, Script, std::less<>> unary;
  std::map<std::string, StreamScript, std::less<>> streams;
  // Borrowed pointers: each handler adds its own stream and takes it out before it returns.
  std::vector<OpenStream*> open;
  std::vector<Call> calls;
  bool stopping = false;
  std::unique_ptr<grpc::Server> server;

  // Logs the call before it is answered, so a client that has its answer will find the call in the
  // log. The notification wakes WaitForCalls.
  void Record(const char* name, const google::protobuf::MessageLite& request) {
    std::lock_guard lock(mu);
    calls.push_back(Call{std::string(kPrefix) + name, request.SerializeAsString()});
    cv.notify_all();
  }

  // Goes through wire bytes in both directions, so one script type serves every unary method
  // whatever its message classes. Code 5, for example, reaches the client as NOT_FOUND with the
  // answer's text, and the response bytes are then ignored.
  template <class Req, class Resp>
  grpc::Status Unary(const char* name, const Req* request, Resp* response) {
    Record(name, *request);
    Script script;
    {
      std::lock_guard lock(mu);
      auto it = unary.find(name);
      if (it != unary.end()) script = it->second;
    }
    if (!script) return grpc::Status::OK;
    Answer answer = script(request->SerializeAsString());
    if (answer.code != 0) {
      return grpc::Status(static_cast<grpc::StatusCode>(answer.code), answer.message);
    }
    // Bytes that are not valid for this method's response type surface as an INTERNAL status
    // rather than as an empty answer.
    if (!response->ParseFromString(answer.response)) {
      return grpc::Status(grpc::StatusCode::INTERNAL, "stand-in: scripted answer does not parse");
    }
    return grpc::Status::OK;
  }

  // Plays the scripted messages first and joins the open streams only afterwards, so Push cannot
  // reach a stream that is still sending its script. A test should call WaitForOpenStreams before
  // it pushes.
  template <class Req, class T>
  grpc::Status Streaming(const char* name, grpc::ServerContext* sc, const Req* request,
                         grpc::ServerWriter<T>* writer) {
    Record(name, *request);
    StreamScript script;
    {
      // Works on a copy: a later ReplyStream affects only calls that start after it.
      std::lock_guard lock(mu);
      auto it = streams.find(name);
      if (it != streams.end()) script = it->second;
    }
    for (const std::string& bytes : script.messages) {
      T message;
      if (!message.ParseFromString(bytes)) {
        return grpc::Status(grpc::StatusCode::INTERNAL,
                            "stand-in: scripted message does not parse");
      }
      // A failed write means that the client is gone or the call was cancelled, so the remaining
      // messages are pointless.
      if (!writer->Write(message)) return grpc::Status::CANCELLED;
    }
    // A held-open stream ends with OK further down; the script's `code` and `message` count only
    // when it is not held open.
    if (script.hold_open) {
      OpenStream stream;
      stream.method = name;
      std::unique_lock lock(mu);
      open.push_back(&stream);
      cv.notify_all();
      bool alive = true;
      while (alive) {
        // The sync server gives no cancellation callback: look every 20 ms.
        cv.wait_for(lock, std::chrono::milliseconds(20),
                    [&] { return stopping || stream.ended || !stream.queue.empty(); });
        // The queue is emptied before `ended` is looked at, so messages pushed just before
        // EndStreams still go out.
        while (!stream.queue.empty()) {
          std::string bytes = std::move(stream.queue.front());
          stream.queue.pop_front();
          // Parsing and writing happen without the lock, because a client that reads slowly would
          // otherwise block every other call and Push. The bytes were moved out first, so the
          // queue may grow meanwhile.
          lock.unlock();
          T message;
          bool ok = message.ParseFromString(bytes) && writer->Write(message);
          lock.lock();
          if (!ok) alive = false;
        }
        // Cancellation wakes nobody; it is noticed here after the 20 ms wait has run out.
        if (stopping || stream.ended || sc->IsCancelled()) alive = false;
      }
      // Has to happen under the lock and before the return, since `stream` dies with this frame
      // and Push would otherwise write through a dangling pointer.
      std::erase(open, &stream);
      cv.notify_all();
      return grpc::Status::OK;
    }
    if (script.code != 0) {
      return grpc::Status(static_cast<grpc::StatusCode>(script.code), script.message);
    }
    return grpc::Status::OK;
  }

// `#Name` turns the method's name into the key for the script maps, so the name given to Reply or
// ReplyStream must match the service's spelling exactly.
#define UNARY(Name, Req, Resp)                                                           \
  grpc::Status Name(grpc::ServerContext*, const Req* request, Resp* response) override { \
    return Unary(#Name, request, response);                                              \
  }
#define STREAM(Name, Req, T)                                                               \
  grpc::Status Name(grpc::ServerContext* sc, const Req* request, grpc::ServerWriter<T>* w) \
      override {                                                                           \
    return Streaming(#Name, sc, request, w);                                               \
  }
  UNARY(GetStatus, Empty, pb::EmulatorStatus)
  STREAM(WatchEvents, pb::WatchEventsRequest, pb::EmulatorEvent)
  STREAM(TakeOverLifecycle, pb::TakeOverLifecycleRequest, pb::LifecycleEvent)
  UNARY(Shutdown, pb::ShutdownRequest, Empty)
  UNARY(GetWindowState, Empty, pb::WindowState)
  UNARY(SetWindowState, pb::SetWindowStateRequest, pb::WindowState)
  UNARY(ExecShell, pb::ExecShellRequest, pb::ExecShellResponse)
  STREAM(ExecShellStream, pb::ExecShellRequest, pb::ShellOutput)
  UNARY(InstallApp, pb::InstallAppRequest, Empty)
  UNARY(PushFile, pb::PushFileRequest, pb::PushFileResponse)
  UNARY(SendConnectorMessage, pb::SendConnectorMessageRequest, Empty)
  UNARY(SetGameProfileBundle, pb::SetGameProfileBundleRequest, pb::SetGameProfileBundleResponse)
  UNARY(SetKeymapping, pb::SetKeymappingRequest, pb::SetKeymappingResponse)
  UNARY(SwitchScheme, pb::SwitchSchemeRequest, pb::SwitchSchemeResponse)
  STREAM(StreamScreenshot, pb::StreamScreenshotRequest, pb::ScreenshotFrame)
  UNARY(SimulateKeyEvent, pb::SimulateKeyEventRequest, pb::SimulateKeyEventResponse)
#undef UNARY
#undef STREAM
};

OrvexStandIn::OrvexStandIn(std::unique_ptr<Impl> impl, std::string socket_path)
    : impl_(std::move(impl)), socket_path_(std::move(socket_path)) {}

OrvexStandIn::~OrvexStandIn() { Stop(); }

std::unique_ptr<OrvexStandIn> OrvexStandIn::Start(const std::string& socket_path) {
  ::unlink(socket_path.c_str());
  auto impl = std::make_unique<Impl>();
  grpc::ServerBuilder builder;
  builder.AddListeningPort("unix:" + socket_path, grpc::InsecureServerCredentials());
  builder.RegisterService(impl.get());
  // -1 lifts gRPC's message size limits, so large requests and scripted answers pass.
  builder.SetMaxReceiveMessageSize(-1);
  builder.SetMaxSendMessageSize(-1);
  impl->server = builder.BuildAndStart();
  if (!impl->server) {
    std::fprintf(stderr, "orvex stand-in: cannot serve on %s\n", socket_path.c_str());
    return nullptr;
  }
  return std::unique_ptr<OrvexStandIn>(new OrvexStandIn(std::move(impl), socket_path));
}

// Does nothing on a second call, because `server` is reset at the end; the destructor can
// therefore follow an explicit Stop.
void OrvexStandIn::Stop() {
  if (!impl_ || !impl_->server) return;
  {
    // Held-open handlers must be told to return first. Without this they would keep Shutdown
    // waiting until its 5 s deadline, when gRPC cancels the calls still running.
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    impl_->cv.notify_all();
  }
  impl_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
  impl_->server->Wait();
  impl_->server.reset();
  ::unlink(socket_path_.c_str());
}

// Serializes right away, so later changes to `response` do not alter the answer.
void OrvexStandIn::Reply(std::string_view method, const google::protobuf::MessageLite& response) {
  std::string bytes = response.SerializeAsString();
  Handle(method, [bytes](const std::string&) { return Answer{0, {}, bytes}; });
}

void OrvexStandIn::ReplyStatus(std::string_view method, int code, std::string message) {
  Handle(method, [code, message](const std::string&) { return Answer{code, message, {}}; });
}

// Replaces an earlier script of the method, whether it came from Reply, ReplyStatus or Handle.
void OrvexStandIn::Handle(std::string_view method, Script script) {
  std::lock_guard lock(impl_->mu);
  impl_->unary[std::string(method)] = std::move(script);
}

void OrvexStandIn::ReplyStream(std::string_view method, std::vector<std::string> messages,
                               bool hold_open, int code, std::string message) {
  std::lock_guard lock(impl_->mu);
  impl_->streams[std::string(method)] =
      StreamScript{std::move(messages), hold_open, code, std::move(message)};
}

// Only queues the bytes; the handler threads write them later, so the returned count says how many
// streams were given the message, not how many clients received it. Zero means that no stream of
// the method was open.
int OrvexStandIn::Push(std::string_view method, const google::protobuf::MessageLite& message) {
  std::string bytes = message.SerializeAsString();
  std::lock_guard lock(impl_->mu);
  int reached = 0;
  for (OpenStream* s : impl_->open) {
    if (s->method == method && !s->ended) {
      s->queue.push_back(bytes);
      ++reached;
    }
  }
  impl_->cv.notify_all();
  return reached;
}

// Marks only the streams open now; one that opens later is not affected.
void OrvexStandIn::EndStreams() {
  std::lock_guard lock(impl_->mu);
  for (OpenStream* s : impl_->open) s->ended = true;
  impl_->cv.notify_all();
}

int OrvexStandIn::OpenStreams() const {
  std::lock_guard lock(impl_->mu);
  return static_cast<int>(impl_->open.size());
}

// Counts the open streams of all methods together, and is already satisfied by more than `n`.
bool OrvexStandIn::WaitForOpenStreams(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout,
                            [&] { return static_cast<int>(impl_->open.size()) >= n; });
}

std::vector<Call> OrvexStandIn::Calls() const {
  std::lock_guard lock(impl_->mu);
  return impl_->calls;
}

// Rebuilds the full name to compare with the log, so `method` is the short one: "GetStatus"
// matches "/orvex.v1.OrvexService/GetStatus".
std::vector<Call> OrvexStandIn::CallsTo(std::string_view method) const {
  std::string full = std::string(kPrefix) + std::string(method);
  std::vector<Call> out;
  std::lock_guard lock(impl_->mu);
  for (const Call& c : impl_->calls) {
    if (c.method == full) out.push_back(c);
  }
  return out;
}

// `n` is a total over all methods since the start, not a number of further calls. With 3 calls
// logged, waiting for two more means passing 5.
bool OrvexStandIn::WaitForCalls(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->calls.size() >= n; });
}

}  // namespace lumora::orvex_stand_in
