/*
 * Talks to an emulator over gRPC on one Unix socket descriptor. Dial connects the socket and hands
 * it to FromConnectedFd, which builds the channel and stub that later calls share. The methods
 * made by the two macros go to Impl::Unary or Impl::Streaming; both refuse an ended context, then
 * let Prepare set the deadline and cancellation before the call starts. A stream lives on in a
 * ReaderStream, which owns what its call refers to.
 */
#include "emulator/orvex/client.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/support/channel_arguments.h>

#include <cerrno>
#include <cstring>

#include "orvex/v1/orvex_service.grpc.pb.h"
#include "orvex/v1/orvex_service.pb.h"

namespace lumora::emulator::orvex {
namespace {

// The status code is the index, so the names must stay in gRPC's numeric order: 0 is OK, 16 is
// Unauthenticated. Other codes give null, and StatusText prints them by number, as in Code(42).
const char* CodeName(int code) {
  static const char* const kNames[] = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  if (code >= 0 && code < static_cast<int>(std::size(kNames))) return kNames[code];
  return nullptr;
}

std::string StatusText(int code, const std::string& message) {
  const char* name = CodeName(code);
  return fmt::format("rpc error: code = {} desc = {}",
                     name ? std::string(name) : fmt::format("Code({})", code), message);
}

Error FromStatus(const grpc::Status& status) {
  if (status.ok()) return nullptr;
  return Error(
      std::make_shared<StatusError>(static_cast<int>(status.error_code()), status.error_message()));
}

// A call that our cancellation ended because the context's deadline passed
// reads as the deadline it is (gRPC's own timer for the same deadline may
// fire a moment later than the context's).
Error FromCallStatus(const grpc::Status& status, const Context& ctx) {
  // Both conditions are needed: a context cancelled by its owner must stay CANCELLED, and other
  // failures keep their own code even when the deadline has passed.
  if (status.error_code() == grpc::StatusCode::CANCELLED &&
      errors::Is(ctx.Err(), context::ErrDeadlineExceeded)) {
    return FromStatus(grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded"));
  }
  return FromStatus(status);
}

// Applies the context's deadline, the call's own limit and the context's
// cancellation to a call's client context. The registration must outlive the
// call.
context::Registration Prepare(grpc::ClientContext& cc, const Context& ctx,
                              const CallOptions& options) {
  std::optional<std::chrono::steady_clock::time_point> deadline = ctx.Deadline();
  // The earlier limit wins: with 5 s left on the context and a timeout of 200 ms the call gets 200
  // ms, while a timeout of 10 s changes nothing.
  if (options.timeout) {
    auto own = std::chrono::steady_clock::now() + *options.timeout;
    if (!deadline || own < *deadline) deadline = own;
  }
  if (deadline) {
    // The two clocks have different starting points, so only the time left carries over; a
    // deadline already passed gives a system time in the past.
    auto left = *deadline - std::chrono::steady_clock::now();
    cc.set_deadline(std::chrono::system_clock::now() +
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
  }
  // The callback holds a reference to cc, so the registration has to be dropped before cc is
  // destroyed.
  return ctx.OnDone([&cc] { cc.TryCancel(); });
}

template <class T>
class ReaderStream final : public ClientStream<T> {
 public:
  ReaderStream(std::shared_ptr<grpc::Channel> channel, Context ctx)
      : channel_(std::move(channel)), ctx_(std::move(ctx)) {}
  ~ReaderStream() override {
    // A reader left midway still has to be finished. Cancelling first makes the reads end even if
    // the server holds the stream open; the loop then discards what had already arrived, since
    // Finish is due after Read has returned false.
    if (reader_ && !finished_) {
      cc_.TryCancel();
      T drop;
      while (reader_->Read(&drop)) {
      }
      (void)reader_->Finish();
    }
    registration_ = context::Registration();
  }

  Error Recv(T* out) override {
    if (finished_) return ErrEndOfStream;
    // A false Read means a normal end or a failure, and only Finish tells which. It may run once,
    // so later calls answer ErrEndOfStream from the flag, even after a status error.
    if (reader_->Read(out)) return nullptr;
    finished_ = true;
    grpc::Status status = reader_->Finish();
    if (status.ok()) return ErrEndOfStream;
    return FromCallStatus(status, ctx_);
  }

  std::shared_ptr<grpc::Channel> channel_;  // kept alive while the call runs
  Context ctx_;
  grpc::ClientContext cc_;
  context::Registration registration_;
  // Declared after cc_ so that it is destroyed first: the reader uses that context until it is
  // gone.
  std::unique_ptr<grpc::ClientReader<T>> reader_;
  bool finished_ = false;
};

}  // namespace

// The base is initialised before message_, so StatusText reads the text before it is moved away.
StatusError::StatusError(int code, std::string message)
    : errors::ErrorInfo(StatusText(code, message)), code_(code), message_(std::move(message)) {}

// 0 is also the number of OK, so it does not by itself show success: a dial error gives 0 as well.
int StatusCodeOf(const Error& err) {
  const StatusError* s = errors::As<StatusError>(err);
  return s ? s->code() : 0;
}

struct OrvexServiceClient::Impl {
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<pb::OrvexService::Stub> stub;

  template <class Req, class Resp, class Method>
  Error Unary(Method method, const Context& ctx, const Req& request, Resp* response,
              const CallOptions& options) {
    // Nothing is sent for a context that has already ended; FromCallStatus turns this CANCELLED
    // into DeadlineExceeded when the deadline was the cause.
    if (Error err = ctx.Err(); err) {
      return FromCallStatus(grpc::Status(grpc::StatusCode::CANCELLED, err.message()), ctx);
    }
    grpc::ClientContext cc;
    context::Registration reg = Prepare(cc, ctx, options);
    grpc::Status status = ((*stub).*method)(&cc, request, response);
    reg = context::Registration();
    return FromCallStatus(status, ctx);
  }

  template <class T, class Req, class Method>
  Result<std::unique_ptr<ClientStream<T>>> Streaming(Method method, const Context& ctx,
                                                     const Req& request,
                                                     const CallOptions& options) {
    if (Error err = ctx.Err(); err) {
      return Fail(FromCallStatus(grpc::Status(grpc::StatusCode::CANCELLED, err.message()), ctx));
    }
    // Allocated before Prepare and the call, because both keep the address of cc_, which must not
    // move afterwards.
    auto stream = std::make_unique<ReaderStream<T>>(channel, ctx);
    stream->registration_ = Prepare(stream->cc_, ctx, options);
    stream->reader_ = ((*stub).*method)(&stream->cc_, request);
    if (!stream->reader_) {
      return Fail(FromStatus(grpc::Status(grpc::StatusCode::INTERNAL, "stream not opened")));
    }
    return std::unique_ptr<ClientStream<T>>(std::move(stream));
  }
};

OrvexServiceClient::OrvexServiceClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
OrvexServiceClient::~OrvexServiceClient() = default;

Result<std::unique_ptr<OrvexServiceClient>> OrvexServiceClient::Dial(
    const std::string& socket_path) {
  sockaddr_un addr{};
  // The path needs room for its terminating zero, which the zeroed addr supplies: with the 108
  // bytes Linux gives sun_path, 107 characters fit.
  if (socket_path.empty() || socket_path.size() >= sizeof(addr.sun_path)) {
    return Fail(errors::Wrap(errors::New(fmt::format("invalid socket path {:?}", socket_path)),
                             "gRPC dial failed"));
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(errors::Wrap(errors::FromErrno(errno), "gRPC dial failed"));
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // close may overwrite errno, so the cause is saved first.
    int number = errno;
    ::close(fd);
    return Fail(errors::Wrap(errors::PathErrorFromErrno("dial unix", socket_path, number),
                             "gRPC dial failed"));
  }
  return FromConnectedFd(fd);
}

Result<std::unique_ptr<OrvexServiceClient>> OrvexServiceClient::FromConnectedFd(int fd) {
  if (fd < 0) return Fail(errors::Wrap(errors::FromErrno(EBADF), "gRPC dial failed"));
  // gRPC drives the descriptor with its own poller: without O_NONBLOCK every
  // call would stall until its deadline.
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    int number = errno;
    ::close(fd);
    return Fail(errors::Wrap(errors::FromErrno(number), "gRPC dial failed"));
  }
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(kMaxReceiveMessageBytes);
  std::shared_ptr<grpc::Channel> channel =
      grpc::CreateCustomInsecureChannelFromFd("orvex", fd, args);
  if (!channel) {
    return Fail(errors::Wrap(errors::New("no channel on the descriptor"), "gRPC dial failed"));
  }
  auto impl = std::make_unique<Impl>();
  // The stub has to be made before channel is moved from on the next line.
  impl->stub = pb::OrvexService::NewStub(channel);
  impl->channel = std::move(channel);
  return std::unique_ptr<OrvexServiceClient>(new OrvexServiceClient(std::move(impl)));
}

#define LUMORA_ORVEX_UNARY(Name, Req, Resp)                                              \
  Error OrvexServiceClient::Name(const Context& ctx, const Req& request, Resp* response, \
                                 const CallOptions& options) {                           \
    return impl_->Unary(&pb::OrvexService::Stub::Name, ctx, request, response, options); \
  }
// The cast spells out the stub method's type, so a request or message type that does not match the
// service fails to compile.
#define LUMORA_ORVEX_STREAM(Name, Req, T)                                               \
  Result<std::unique_ptr<ClientStream<T>>> OrvexServiceClient::Name(                    \
      const Context& ctx, const Req& request, const CallOptions& options) {             \
    return impl_->Streaming<T>(                                                         \
        static_cast<std::unique_ptr<grpc::ClientReader<T>> (pb::OrvexService::Stub::*)( \
            grpc::ClientContext*, const Req&)>(&pb::OrvexService::Stub::Name),          \
        ctx, request, options);                                                         \
  }

// Each entry must match a declaration in the header, name and types alike, since it defines that
// member.
LUMORA_ORVEX_UNARY(GetStatus, Empty, pb::EmulatorStatus)
LUMORA_ORVEX_STREAM(WatchEvents, pb::WatchEventsRequest, pb::EmulatorEvent)
LUMORA_ORVEX_STREAM(TakeOverLifecycle, pb::TakeOverLifecycleRequest, pb::LifecycleEvent)
LUMORA_ORVEX_UNARY(Shutdown, pb::ShutdownRequest, Empty)
LUMORA_ORVEX_UNARY(GetWindowState, Empty, pb::WindowState)
LUMORA_ORVEX_UNARY(SetWindowState, pb::SetWindowStateRequest, pb::WindowState)
LUMORA_ORVEX_UNARY(ExecShell, pb::ExecShellRequest, pb::ExecShellResponse)
LUMORA_ORVEX_STREAM(ExecShellStream, pb::ExecShellRequest, pb::ShellOutput)
LUMORA_ORVEX_UNARY(InstallApp, pb::InstallAppRequest, Empty)
LUMORA_ORVEX_UNARY(PushFile, pb::PushFileRequest, pb::PushFileResponse)
LUMORA_ORVEX_UNARY(SendConnectorMessage, pb::SendConnectorMessageRequest, Empty)
LUMORA_ORVEX_UNARY(SetGameProfileBundle, pb::SetGameProfileBundleRequest,
                   pb::SetGameProfileBundleResponse)
LUMORA_ORVEX_UNARY(SetKeymapping, pb::SetKeymappingRequest, pb::SetKeymappingResponse)
LUMORA_ORVEX_UNARY(SwitchScheme, pb::SwitchSchemeRequest, pb::SwitchSchemeResponse)
LUMORA_ORVEX_STREAM(StreamScreenshot, pb::StreamScreenshotRequest, pb::ScreenshotFrame)
LUMORA_ORVEX_UNARY(SimulateKeyEvent, pb::SimulateKeyEventRequest, pb::SimulateKeyEventResponse)

#undef LUMORA_ORVEX_UNARY
#undef LUMORA_ORVEX_STREAM

}  // namespace lumora::emulator::orvex
