// The client of the control service `orvex.v1.OrvexService` that every running
// Orvex emulator instance serves on its Unix socket ("orvex_<index>_grpc.sock"
// in the IPC directory).
//
// Transport: gRPC over HTTP/2 in clear text on one connection that we connect
// ourselves (`Dial`), or on a socket the caller has already connected and
// checked (`FromConnectedFd`). The channel is made on that descriptor with a
// receive limit of 32 MiB per answer (kMaxReceiveMessageBytes; one byte more
// fails the call) and the default send limit. Such a channel is connected when
// made and never reconnects: once the emulator has gone, every call fails.
// A failure to connect reads "gRPC dial failed: <cause>".
//
// Every operation takes a Context: its deadline becomes the call's deadline
// and its end cancels the call. A unary operation fills the answer or returns
// the call's status as an error (`StatusError`, "rpc error: code = <Code>
// desc = <text>"). A server-streaming operation sends its one request, closes
// its sending side and returns a `ClientStream`, whose `Recv` gives the next
// message, `ErrEndOfStream` when the server finished the stream normally, or
// the status error; a stream that could not be opened (or sent on) reports
// that status at its first `Recv` (gRPC's blocking reader starts the call in
// one step and tells its outcome only there). Nothing here retries or keeps state beyond the
// channel.
//
// Threads: one client carries every call of an instance and may be used from
// any number of tasks at once; each stream is read by one task. The generated
// gRPC and protobuf headers stay out of this header: callers that fill or read
// messages include "orvex/v1/orvex_service.pb.h" themselves.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/context/context.h"
#include "core/errors/error.h"

namespace google::protobuf {
class Empty;
}  // namespace google::protobuf

namespace orvex::v1 {
class EmulatorStatus;
class WatchEventsRequest;
class EmulatorEvent;
class TakeOverLifecycleRequest;
class LifecycleEvent;
class ShutdownRequest;
class WindowState;
class SetWindowStateRequest;
class ExecShellRequest;
class ExecShellResponse;
class ShellOutput;
class InstallAppRequest;
class PushFileRequest;
class PushFileResponse;
class SendConnectorMessageRequest;
class SetGameProfileBundleRequest;
class SetGameProfileBundleResponse;
class SetKeymappingRequest;
class SetKeymappingResponse;
class SwitchSchemeRequest;
class SwitchSchemeResponse;
class StreamScreenshotRequest;
class ScreenshotFrame;
class SimulateKeyEventRequest;
class SimulateKeyEventResponse;
}  // namespace orvex::v1

namespace lumora::emulator::orvex {

namespace pb = ::orvex::v1;
using Empty = google::protobuf::Empty;

// The largest answer a call accepts: 32 MiB.
inline constexpr int kMaxReceiveMessageBytes = 32 * 1024 * 1024;
// The prefix of every method's full name ("/orvex.v1.OrvexService/GetStatus").
inline constexpr const char* kMethodPrefix = "/orvex.v1.OrvexService/";

// What `ClientStream::Recv` gives when the server finished the stream normally.
inline const Error& ErrEndOfStream = errors::Sentinel("EOF");

// A call that ended with a gRPC status other than OK.
class StatusError final : public errors::ErrorInfo {
 public:
  StatusError(int code, std::string message);
  // The gRPC status code (grpc::StatusCode numbers: 1 cancelled, 4 deadline
  // exceeded, 8 resource exhausted, 14 unavailable, ...).
  int code() const noexcept { return code_; }
  const std::string& status_message() const noexcept { return message_; }

 private:
  int code_;
  std::string message_;
};
// The gRPC status code of an error (0 when it carries none).
int StatusCodeOf(const Error& err);

// Optional settings of one call.
struct CallOptions {
  // A time limit of the call's own, besides the context's deadline.
  std::optional<std::chrono::milliseconds> timeout;
};

// The receiving side of a server-streaming call. Destroying it cancels the
// call when it has not ended.
template <class T>
class ClientStream {
 public:
  virtual ~ClientStream() = default;
  // The next message into `out`; ErrEndOfStream at the normal end; the
  // status error otherwise. After either, the stream is over.
  virtual Error Recv(T* out) = 0;
};

class OrvexServiceClient {
 public:
  // Connects to the Unix socket at `socket_path` and makes the channel on it.
  static Result<std::unique_ptr<OrvexServiceClient>> Dial(const std::string& socket_path);
  // Makes the channel on a connected Unix socket, which the client then owns
  // (closed on failure too).
  static Result<std::unique_ptr<OrvexServiceClient>> FromConnectedFd(int fd);
  ~OrvexServiceClient();
  OrvexServiceClient(const OrvexServiceClient&) = delete;
  OrvexServiceClient& operator=(const OrvexServiceClient&) = delete;

  Error GetStatus(const Context& ctx, const Empty& request, pb::EmulatorStatus* response,
                  const CallOptions& options = {});
  Result<std::unique_ptr<ClientStream<pb::EmulatorEvent>>> WatchEvents(
      const Context& ctx, const pb::WatchEventsRequest& request, const CallOptions& options = {});
  Result<std::unique_ptr<ClientStream<pb::LifecycleEvent>>> TakeOverLifecycle(
      const Context& ctx, const pb::TakeOverLifecycleRequest& request,
      const CallOptions& options = {});
  Error Shutdown(const Context& ctx, const pb::ShutdownRequest& request, Empty* response,
                 const CallOptions& options = {});
  Error GetWindowState(const Context& ctx, const Empty& request, pb::WindowState* response,
                       const CallOptions& options = {});
  Error SetWindowState(const Context& ctx, const pb::SetWindowStateRequest& request,
                       pb::WindowState* response, const CallOptions& options = {});
  Error ExecShell(const Context& ctx, const pb::ExecShellRequest& request,
                  pb::ExecShellResponse* response, const CallOptions& options = {});
  Result<std::unique_ptr<ClientStream<pb::ShellOutput>>> ExecShellStream(
      const Context& ctx, const pb::ExecShellRequest& request, const CallOptions& options = {});
  Error InstallApp(const Context& ctx, const pb::InstallAppRequest& request, Empty* response,
                   const CallOptions& options = {});
  Error PushFile(const Context& ctx, const pb::PushFileRequest& request,
                 pb::PushFileResponse* response, const CallOptions& options = {});
  Error SendConnectorMessage(const Context& ctx, const pb::SendConnectorMessageRequest& request,
                             Empty* response, const CallOptions& options = {});
  Error SetGameProfileBundle(const Context& ctx, const pb::SetGameProfileBundleRequest& request,
                             pb::SetGameProfileBundleResponse* response,
                             const CallOptions& options = {});
  Error SetKeymapping(const Context& ctx, const pb::SetKeymappingRequest& request,
                      pb::SetKeymappingResponse* response, const CallOptions& options = {});
  Error SwitchScheme(const Context& ctx, const pb::SwitchSchemeRequest& request,
                     pb::SwitchSchemeResponse* response, const CallOptions& options = {});
  Result<std::unique_ptr<ClientStream<pb::ScreenshotFrame>>> StreamScreenshot(
      const Context& ctx, const pb::StreamScreenshotRequest& request,
      const CallOptions& options = {});
  Error SimulateKeyEvent(const Context& ctx, const pb::SimulateKeyEventRequest& request,
                         pb::SimulateKeyEventResponse* response, const CallOptions& options = {});

  struct Impl;

 private:
  explicit OrvexServiceClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumora::emulator::orvex
