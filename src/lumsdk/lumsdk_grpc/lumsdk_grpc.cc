#include "lumsdk/lumsdk_grpc/lumsdk_grpc.h"

#include <grpc/grpc.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/server_callback.h>

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <unistd.h>

#include <deque>

#include <array>
#include <charconv>
#include <span>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "apis/lumpc/m/ws/ws.pb.h"
#include "core/buildinfo/buildinfo.h"
#include "core/ipc/conn_info.h"
#include "core/logging/logging.h"
#include "core/randx/randx.h"
#include "core/scopex/scope_exit.h"
#include "core/tasks/handover.h"
#include "core/timex/timex.h"
#include "lumsdk/lumsdk.grpc.pb.h"
#include "lumsdk/lumsdk/lumsdk.h"
#include "lumsdk/lumsdk_grpc/chain.h"
#include "lumsdk/lumsdk_grpc/internal/log.h"
#include "lumsdk/lumsdk_grpc/reactors.h"
#include "lumsdk/lumsdk_grpc/ui_calls.h"
#include "lumsdk/lumsdk_session/lumsdk_session.h"
#include "lumsdk/lumsdk_stream/lumsdk_stream.h"
#include "lumsdk/product/product.h"
#include "server_api/server_api/identity.h"
#include "server_api/server_api/server_error.h"
#include "settings/account_repo/account_repo.h"
#include "settings/settings/settings.h"
#include "track/sdk_observation/sdk_observation.h"
#include "track/track/track.h"
#include "ui_api/ws/hub.h"

namespace lumora::lumsdk::lumsdk_grpc {
namespace {

namespace pb = ::lumsdk;
namespace session = lumsdk_session;
namespace obs = track::sdk_observation;

// Session ids longer than this are no operation id of a usage record.
constexpr std::size_t kMaxOperationIdLength = 160;
using session::Handler;
using session::Status;

using internal::Log;

using internal::Answer;
using internal::CallContext;
using internal::NotImplemented;
using internal::ToGrpc;

constexpr std::string_view kService = "lumsdk.LumSDK";
constexpr std::string_view kStreamMethod = "/lumsdk.LumSDK/Stream";

// ---------------------------------------------------------------- hooks

std::mutex hooks_mu;
ProcessCheck& ProcessCheckSlot() {
  static auto* slot = new ProcessCheck();
  return *slot;
}
InstanceLookup& InstanceLookupSlot() {
  static auto* slot = new InstanceLookup();
  return *slot;
}
std::optional<std::chrono::nanoseconds>& InitLimitSlot() {
  static auto* slot = new std::optional<std::chrono::nanoseconds>();
  return *slot;
}
std::chrono::nanoseconds InitLimit() {
  std::lock_guard lock(hooks_mu);
  return InitLimitSlot().value_or(kInitLimit);
}
std::optional<std::string>& OAuthHostSlot() {
  static auto* slot = new std::optional<std::string>();
  return *slot;
}

bool KnownProcess(const std::string& client_id, std::uint32_t pid) {
  ProcessCheck check;
  {
    std::lock_guard lock(hooks_mu);
    check = ProcessCheckSlot();
  }
  return check && check(client_id, pid);
}

std::string OAuthHost() {
  {
    std::lock_guard lock(hooks_mu);
    if (OAuthHostSlot()) return *OAuthHostSlot();
  }
  return settings::Default().OAuthAPIHost();
}

std::string HostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

// ---------------------------------------------------------------- Init

void PushInit(const Context& ctx, bool success, const std::string& mode, const std::string& error,
              const std::string& game_hwnd) {
  ::apis::lumpc::m::ws::Message_LUMSDK_INIT push;
  push.set_success(success);
  push.set_mode(mode);
  push.set_error_message(error);
  push.set_game_hwnd(game_hwnd);
  // The push is information for the desktop; its failure changes nothing.
  (void)ui_api::ws::Send(ctx, ::apis::lumpc::m::ws::LUMSDK_INIT, &push);
}

obs::SessionInfo InfoOf(const session::Session& s) {
  return {s.SessionId, s.InstanceID, s.ClientId, s.AppId, s.AccountUserID};
}

// The operation of `ctx` renamed for the session `s`.
Context RebindOperation(const Context& ctx, const session::Session& s) {
  std::optional<obs::Operation> op = obs::From(ctx);
  if (!op) return ctx;
  obs::SessionInfo info = InfoOf(s);
  return obs::With(ctx, obs::ForSession(&info, op->id, op->function));
}

std::uint64_t AppIdOfFailure(const Error& err) {
  Error server = server_api::ToError(err);
  const server_api::ServerError* se = server_api::AsServerError(server);
  if (!se) return 0;
  auto it = se->metadata().find("app_id");
  if (it == se->metadata().end()) return 0;
  std::uint64_t v = 0;
  const char* end = it->second.data() + it->second.size();
  auto [ptr, ec] = std::from_chars(it->second.data(), end, v);
  return ec == std::errc() && ptr == end ? v : 0;
}

Status InitHandler(const Context& call_ctx, const pb::InitRequest& req, pb::InitResponse* resp) {
  auto [held, release] = settings::account_repo::Default().HoldGameStart(call_ctx);
  core::scopex::ScopeExit release_guard{[fn = release] {
    if (fn) fn();
  }};
  Context ctx = held;
  const std::uint64_t active = settings::account_repo::Default().ActiveUserID();
  std::optional<core::ipc::ConnInfo> conn = core::ipc::ConnInfoFromContext(call_ctx);
  const std::uint32_t pid = conn ? conn->process_id : 0;
  const bool dev = req.mode() != pb::InitRequest::REL;
  if (!dev && !KnownProcess(req.client_id(), pid)) {
    Log().Errorw("game is not running by Lumora", "client_id", req.client_id(), "process_id",
                 static_cast<std::uint64_t>(pid));
  }
  if (buildinfo::SupportsMultiAccount()) ctx = server_api::ContextWithUserID(ctx, active);
  session::Session s;
  s.SessionId = NewSessionID();
  s.ClientId = req.client_id();
  s.Mode = dev ? "dev" : "rel";
  s.LoaderVersion = req.lumsdk_loader_version();
  s.CoreVersion = req.lumsdk_core_version();
  s.AccountUserID = active;
  s.LaunchCheckUserID = active;
  s.CreatedOrder = session::NextCreatedOrder();
  s.ProcessID = pid;
  s.DeviceName = HostName();
  ctx = RebindOperation(ctx, s);
  Result<ClientInfoPtr> info = [&] {
    auto [limited, cancel] = context::WithTimeout(ctx, InitLimit());
    Result<ClientInfoPtr> r =
        Init(limited, s.ClientId, s.Mode, GameSession{s.SessionId, s.DeviceName});
    cancel();
    return r;
  }();
  if (!info) {
    s.AppId = AppIdOfFailure(info.error());
    const std::string text = info.error().message();
    PushInit(session::WithSession(ctx, std::make_shared<const session::Session>(std::move(s))),
             false, dev ? "dev" : "rel", text, req.game_hwnd());
    return {2, text};
  }
  s.AppId = (*info)->AppId;
  s.AchievementURL = (*info)->AchievementListURI.value_or("");
  ctx = RebindOperation(ctx, s);
  const std::string session_id = s.SessionId;
  resp->set_client_id((*info)->ClientId);
  resp->set_app_id(std::to_string((*info)->AppId));
  resp->set_openid((*info)->Openid);
  resp->set_oauth_api_host(OAuthHost());
  resp->set_session_id(session_id);
  resp->set_clock_skew(core::timex::ServerTimeOffset().count());
  if ((*info)->AchievementListURI) {
    resp->mutable_sdk_open_urls()->mutable_achievement_my_list_url()->set_uri(
        *(*info)->AchievementListURI);
  }
  Context registered = session::ToContext(ctx, std::move(s));
  if (std::optional<obs::Operation> op = obs::From(registered)) {
    obs::Emit("session_bound", "success", nullptr, *op);
  }
  PushInit(registered, true, dev ? "dev" : "rel", "", req.game_hwnd());
  return {};
}

// ---------------------------------------------------------------- Record

// Who a Record call's logs come from (multi-account build).
struct RecordSource {
  bool known = false;
  std::uint64_t user_id = 0;
  std::string instance_id;
  std::string session_id;
};

RecordSource SourceOf(const Context& ctx) {
  RecordSource src;
  std::optional<core::ipc::ConnInfo> conn = core::ipc::ConnInfoFromContext(ctx);
  if (!conn || conn->process_id == 0) return src;
  const std::uint32_t pid = conn->process_id;
  session::SessionPtr named = session::FromIncomingContext(ctx);
  if (std::optional<InstanceOfProcess> inst = LookUpInstance(pid)) {
    src.known = true;
    src.user_id = inst->anonymous ? 0 : inst->sdk_user_id;
    src.instance_id = inst->id;
    if (named && named->ProcessID == pid && named->InstanceID == inst->id &&
        named->AccountUserID == src.user_id) {
      src.session_id = named->SessionId;
    }
    return src;
  }
  if (named && named->ProcessID == pid && named->AccountUserID != 0) {
    src.known = true;
    src.user_id = named->AccountUserID;
    src.instance_id = named->InstanceID;
    src.session_id = named->SessionId;
  }
  return src;
}

void ApplySource(const RecordSource& src, track::Fields& params) {
  std::optional<std::string> claimed;
  params.erase("source_user_id");
  params.erase("source_instance_id");
  if (auto it = params.find("sdk_session_id"); it != params.end()) {
    if (const auto* text = std::get_if<std::string>(&it->second)) claimed = *text;
    params.erase(it);
  }
  params.erase("operation_id");
  if (auto it = params.find("session_id"); it != params.end()) {
    const auto* text = std::get_if<std::string>(&it->second);
    if (text && text->size() <= kMaxOperationIdLength) params["operation_id"] = *text;
  }
  if (!src.known) return;
  if (!src.session_id.empty() && claimed && *claimed == src.session_id) {
    params["sdk_session_id"] = src.session_id;
  }
  // An anonymous launch (user 0) is written as null.
  if (src.user_id != 0) {
    params["source_user_id"] = std::to_string(src.user_id);
  } else {
    params["source_user_id"] = nullptr;
  }
  if (!src.instance_id.empty()) params["source_instance_id"] = src.instance_id;
}

Status RecordHandler(const Context& ctx, const pb::RecordRequest& req) {
  const bool multi = buildinfo::SupportsMultiAccount();
  RecordSource src;
  if (multi) src = SourceOf(ctx);
  for (const pb::RecordLog& log : req.logs()) {
    if (log.action().empty()) continue;
    track::Fields params;
    for (const pb::RecordLog_Arg& arg : log.args()) params[arg.key()] = arg.value();
    if (multi) ApplySource(src, params);
    std::uint64_t ts = log.timestamp();
    if (ts == 0) {
      ts = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
    }
    track::UploadEvent(log.action(), params,
                       {track::WithField("event_trigger_ts", std::to_string(ts))});
  }
  return {};
}

// ---------------------------------------------------------------- Stream

class StreamCall;
class StreamReactor;

// The stream's messages cross gRPC as bytes (the method is registered in its
// raw form, see Service): gRPC fills a read's buffer on its own thread before
// any code of ours runs there, so the request is parsed by our reaction, and
// a send is serialized by its caller.

// The transport of one call: a queue of sends written one at a time, and the
// finish once the stream is over.
class StreamIO final : public lumsdk_stream::Transport {
 public:
  explicit StreamIO(StreamCall* call) : call_(call) {}

  // The context whose SDK log fields the message lines carry.
  void SetLogContext(const Context& ctx) {
    std::lock_guard lock(mu_);
    log_ctx_ = ctx;
  }
  Error Write(const pb::StreamMessage& message) override;
  void OnWriteDone(bool ok);
  void RequestFinish(grpc::Status status);
  void Detach() {
    std::lock_guard lock(mu_);
    call_ = nullptr;
  }

 private:
  void FinishLocked(std::unique_lock<std::mutex>& lock);

  std::mutex mu_;
  StreamCall* call_;                    // null once the call is done
  std::deque<grpc::ByteBuffer> queue_;  // serialized; front: being written while writing_
  bool writing_ = false;
  bool broken_ = false;
  std::optional<grpc::Status> finish_;  // requested
  bool finished_ = false;
  Context log_ctx_;
};

// The call's state and work; its reactor (StreamReactor) passes gRPC's
// reactions on and carries out its operations.
class StreamCall final {
 public:
  StreamCall(StreamReactor* reactor, grpc::CallbackServerContext* sc)
      : reactor_(reactor), io_(std::make_shared<StreamIO>(this)) {
    Start(sc);
    core::tasks::HandOver(this);
  }

  void StartWrite(const grpc::ByteBuffer* message);
  void Finish(grpc::Status status);

  // gRPC runs OnDone only once every reaction has returned, so each may hand
  // the call over at its end.
  void OnReadDone(bool ok) {
    core::tasks::TakeOver(this);
    ReadDone(ok);
    core::tasks::HandOver(this);
  }
  void OnWriteDone(bool ok) {
    core::tasks::TakeOver(this);
    io_->OnWriteDone(ok);
    core::tasks::HandOver(this);
  }
  void OnCancel() {
    core::tasks::TakeOver(this);
    cancel_();
    core::tasks::HandOver(this);
  }
  void OnDone() {
    core::tasks::TakeOver(this);
    io_->Detach();
    done_.Reset();
    grpc::Status status;
    {
      std::lock_guard lock(end_mu_);
      status = end_status_;
    }
    internal::LogStreamEnd(begun_ctx_, std::move(end_fields_), peer_, kStreamMethod, status,
                           start_);
    cancel_();
    this->~StreamCall();
    core::tasks::HandOver(CallsEnded());
  }

 private:
  // The constructor and the reactions run on gRPC's threads in an order gRPC
  // keeps inside its library; each hands the call over (core/tasks/handover.h).
  void Read();

  void Start(grpc::CallbackServerContext* sc) {
    auto [ctx, cancel] = CallContext(sc);
    call_ctx_ = ctx;
    cancel_ = cancel;
    peer_ = sc->peer();
    Status st = internal::RunStream(
        call_ctx_, peer_, kService, "Stream",
        [this](const Context& c) {
          log_ctx_ = c;
          handled_ = true;
          io_->SetLogContext(c);
          Result<lumsdk_stream::Accepted> a = lumsdk_stream::Accept(c, io_);
          if (!a) return Status{2, a.error().message()};
          stream_ = a->stream;
          stream_ctx_ = a->ctx;
          return Status{};
        },
        &begun_ctx_);
    if (!handled_) {
      log_ctx_ = begun_ctx_;
      io_->SetLogContext(begun_ctx_);
    }
    end_fields_ = internal::SdkLogFields(log_ctx_, nullptr);
    // A refused stream ends with its status; one whose handler failed
    // unexpectedly before it was accepted ends without an error status.
    if (!st.ok() || !stream_) {
      end_status_ = ToGrpc(st);
      io_->RequestFinish(end_status_);
      return;
    }
    std::weak_ptr<StreamIO> weak = io_;
    Context sctx = stream_ctx_;
    done_ = stream_ctx_.OnDone([this, weak, sctx] {
      if (auto io = weak.lock()) {
        Error err = sctx.Err();
        grpc::Status status = errors::Is(err, context::ErrDeadlineExceeded)
                                  ? grpc::Status(grpc::DEADLINE_EXCEEDED, err.message())
                                  : grpc::Status(grpc::CANCELLED, err.message());
        {
          std::lock_guard lock(end_mu_);
          if (end_status_.ok()) end_status_ = status;
        }
        io->RequestFinish(std::move(status));
      }
    });
    // A stream that ended at once (its account was removed) reads nothing.
    if (!stream_ctx_.Done()) Read();
  }

  void ReadDone(bool ok) {
    // The read's buffer, which gRPC filled on this thread: a message the
    // game sent that is no StreamRequest ends the reads as the end of the
    // game's side does.
    std::unique_ptr<grpc::ByteBuffer> incoming = std::move(incoming_);
    pb::StreamRequest request;
    if (ok) {
      ok = grpc::SerializationTraits<pb::StreamRequest>::Deserialize(incoming.get(), &request).ok();
    }
    incoming.reset();
    if (!ok) {
      // The game's sending side ended; a cancelled call ends silently.
      if (!call_ctx_.Done()) {
        Log().Emit(logging::Level::kWarn,
                   fmt::format("grpc stream recv error: method={} err={}", kStreamMethod, "EOF"),
                   internal::SdkLogFields(log_ctx_, nullptr), logging::SourceLocation::Current());
      }
      lumsdk_stream::OnReadEnded(stream_, errors::New("stream read ended"));
      return;
    }
    if (Log().IsDebug()) {
      logging::Fields f = internal::SdkLogFields(log_ctx_, &request);
      f.emplace("msg_type", "lumsdk.StreamRequest");
      Log().Emit(logging::Level::kDebug, fmt::format("grpc stream recv: method={}", kStreamMethod),
                 std::move(f), logging::SourceLocation::Current());
    }
    lumsdk_stream::OnRequest(stream_, request);
    // Once the stream is over its finish is on the way: no further read.
    if (stream_ctx_.Done()) {
      lumsdk_stream::OnReadEnded(stream_, stream_ctx_.Err());
      return;
    }
    Read();
  }

  StreamReactor* const reactor_;
  std::shared_ptr<StreamIO> io_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::string peer_;
  Context begun_ctx_;  // after the connection step
  Context log_ctx_;    // the handler's, else begun_ctx_
  bool handled_ = false;
  logging::Fields end_fields_;  // the SDK log fields, as the stream began
  std::mutex end_mu_;
  grpc::Status end_status_;  // guarded by end_mu_: how the stream ended
  Context call_ctx_;
  context::CancelFunc cancel_;
  lumsdk_stream::StreamPtr stream_;
  Context stream_ctx_;
  context::Registration done_;
  // The buffer of the read in flight (Read), ours again in its OnReadDone.
  std::unique_ptr<grpc::ByteBuffer> incoming_;
};

// The reactor of one Stream call, in the call's own memory (reactors.h):
// what is ours is the StreamCall, in that memory too, which OnDone ends. Its
// reactions take it over from its making (core/tasks/handover.h).
class StreamReactor final : public grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  static StreamReactor* New(grpc::CallbackServerContext* sc) {
    auto* reactor = NewReactor<StreamReactor>(sc);
    reactor->call_ = new (InCallArena<StreamCall>(sc)) StreamCall(reactor, sc);
    core::tasks::HandOver(reactor);
    return reactor;
  }

  void OnReadDone(bool ok) override {
    core::tasks::TakeOver(this);
    call_->OnReadDone(ok);
  }
  void OnWriteDone(bool ok) override {
    core::tasks::TakeOver(this);
    call_->OnWriteDone(ok);
  }
  void OnCancel() override {
    core::tasks::TakeOver(this);
    call_->OnCancel();
  }
  void OnDone() override {
    core::tasks::TakeOver(this);
    call_->OnDone();
  }

  StreamReactor() = default;  // NewReactor's

 private:
  StreamCall* call_ = nullptr;  // set before gRPC sees the reactor; ended by its OnDone
};

void StreamCall::StartWrite(const grpc::ByteBuffer* message) { reactor_->StartWrite(message); }

void StreamCall::Finish(grpc::Status status) { reactor_->Finish(std::move(status)); }

void StreamCall::Read() {
  // Each read fills a buffer of its own, made out of ThreadSanitizer's sight
  // as gRPC's own parts are: the first access the tool sees is gRPC's fill on
  // the thread of the read's reaction, which then hands it to our code. (A
  // buffer used again would carry the previous read's fill on another of
  // gRPC's threads, which no code of ours runs before on the next one.)
  grpc::ByteBuffer* buffer = nullptr;
  {
    core::tasks::LibraryCode grpc_code;
    buffer = new grpc::ByteBuffer();
  }
  incoming_.reset(buffer);
  // The read's reaction may start on another thread before this one returns.
  core::tasks::HandOver(this);
  core::tasks::LibraryCode grpc_code;
  reactor_->StartRead(buffer);
}

Error StreamIO::Write(const pb::StreamMessage& message) {
  grpc::ByteBuffer bytes;
  bool own = false;
  if (!grpc::SerializationTraits<pb::StreamMessage>::Serialize(message, &bytes, &own).ok()) {
    return errors::New("stream message cannot be serialized");
  }
  std::unique_lock lock(mu_);
  if (!call_ || finish_ || broken_) return errors::New("stream is closed");
  if (queue_.size() >= kMaxQueuedSends) return errors::New("stream send queue is full");
  queue_.emplace_back().Swap(&bytes);
  if (Log().IsDebug()) {
    logging::Fields f = internal::SdkLogFields(log_ctx_, &message);
    f.emplace("msg_type", "lumsdk.StreamMessage");
    f.emplace("event_id", static_cast<std::int64_t>(message.event_id()));
    Log().Emit(logging::Level::kDebug, fmt::format("grpc stream send: method={}", kStreamMethod),
               std::move(f), logging::SourceLocation::Current());
  }
  if (writing_) return nullptr;
  writing_ = true;
  StreamCall* call = call_;
  const grpc::ByteBuffer* front = &queue_.front();
  lock.unlock();
  core::tasks::LibraryCode grpc_code;
  call->StartWrite(front);
  return nullptr;
}

void StreamIO::OnWriteDone(bool ok) {
  std::unique_lock lock(mu_);
  queue_.pop_front();
  if (!ok) {
    Log().Emit(
        logging::Level::kWarn,
        fmt::format("grpc stream send error: method={} err={}", kStreamMethod, "write failed"),
        internal::SdkLogFields(log_ctx_, nullptr), logging::SourceLocation::Current());
    broken_ = true;
    queue_.clear();
  }
  if (!queue_.empty() && !finish_) {
    StreamCall* call = call_;
    const grpc::ByteBuffer* front = &queue_.front();
    lock.unlock();
    core::tasks::LibraryCode grpc_code;
    call->StartWrite(front);
    return;
  }
  writing_ = false;
  FinishLocked(lock);
}

void StreamIO::RequestFinish(grpc::Status status) {
  std::unique_lock lock(mu_);
  if (finish_) return;
  finish_ = std::move(status);
  FinishLocked(lock);
}

void StreamIO::FinishLocked(std::unique_lock<std::mutex>& lock) {
  if (!finish_ || writing_ || finished_ || !call_) return;
  finished_ = true;
  StreamCall* call = call_;
  grpc::Status status = *finish_;
  lock.unlock();
  core::tasks::LibraryCode grpc_code;
  call->Finish(std::move(status));
}

template <class Req, class Resp, class Fn>
grpc::ServerUnaryReactor* Serve(grpc::CallbackServerContext* sc, std::string_view name,
                                const Req* req, Resp* resp, Fn fn) {
  return Answer(sc, internal::RunUnary(sc, kService, name, *req, *resp,
                                       [&](const Context& ctx) { return fn(ctx); }));
}

// The callback service with Stream in its raw form (messages as bytes).
using ServiceBase = pb::LumSDK::WithCallbackMethod_Init<pb::LumSDK::WithCallbackMethod_ListenEvent<
    pb::LumSDK::WithCallbackMethod_OpenUI<pb::LumSDK::WithCallbackMethod_Authorize<
        pb::LumSDK::WithCallbackMethod_GetApprovedScopes<pb::LumSDK::WithRawCallbackMethod_Stream<
            pb::LumSDK::WithCallbackMethod_Record<pb::LumSDK::WithCallbackMethod_HealthCheck<
                pb::LumSDK::WithCallbackMethod_SessionCheck<pb::LumSDK::Service>>>>>>>>>;

class Service final : public ServiceBase {
 public:
  // Init waits for the platform: on the platform pool.
  grpc::ServerUnaryReactor* Init(grpc::CallbackServerContext* sc, const pb::InitRequest* req,
                                 pb::InitResponse* resp) override {
    return internal::RunUnaryOnPool(
        sc, kService, "Init", *req, *resp,
        [req, resp](const Context& ctx) { return InitHandler(ctx, *req, resp); }, internal::Busy);
  }
  grpc::ServerUnaryReactor* ListenEvent(grpc::CallbackServerContext* sc,
                                        const pb::ListenEventRequest* req,
                                        pb::ListenEventResponse* resp) override {
    return Serve(sc, "ListenEvent", req, resp, [&](const Context& ctx) {
      internal::ListenEvent(ctx, *req);
      return Status{};
    });
  }
  grpc::ServerUnaryReactor* OpenUI(grpc::CallbackServerContext* sc, const pb::OpenUIRequest* req,
                                   pb::OpenUIResponse* resp) override {
    return Serve(sc, "OpenUI", req, resp, [&](const Context& ctx) {
      return internal::OpenUI(ctx, *req, resp, [sc](std::string_view key, std::string_view value) {
        sc->AddTrailingMetadata(std::string(key), std::string(value));
        return true;
      });
    });
  }
  grpc::ServerUnaryReactor* Authorize(grpc::CallbackServerContext* sc,
                                      const pb::AuthorizeRequest* req,
                                      pb::AuthorizeResponse* resp) override {
    return Serve(sc, "Authorize", req, resp, [&](const Context& ctx) {
      resp->set_result(static_cast<pb::AuthorizeRequestResult>(internal::Authorize(ctx, *req)));
      return Status{};
    });
  }
  grpc::ServerUnaryReactor* GetApprovedScopes(grpc::CallbackServerContext* sc,
                                              const pb::GetApprovedScopesRequest* req,
                                              pb::GetApprovedScopesResponse* resp) override {
    return Serve(sc, "GetApprovedScopes", req, resp, [&](const Context& ctx) {
      resp->set_result(static_cast<pb::RequestResult>(product::GetApprovedScopes(ctx, *req)));
      return Status{};
    });
  }
  grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>* Stream(
      grpc::CallbackServerContext* sc) override {
    return StreamReactor::New(sc);
  }
  grpc::ServerUnaryReactor* Record(grpc::CallbackServerContext* sc, const pb::RecordRequest* req,
                                   pb::RecordResponse* resp) override {
    return Serve(sc, "Record", req, resp,
                 [&](const Context& ctx) { return RecordHandler(ctx, *req); });
  }
  grpc::ServerUnaryReactor* HealthCheck(grpc::CallbackServerContext* sc,
                                        const pb::HealthCheckRequest* req,
                                        pb::HealthCheckResponse* resp) override {
    return Serve(sc, "HealthCheck", req, resp, [](const Context&) { return Status{}; });
  }
  grpc::ServerUnaryReactor* SessionCheck(grpc::CallbackServerContext* sc,
                                         const pb::SessionCheckRequest* req,
                                         pb::SessionCheckResponse* resp) override {
    return Serve(sc, "SessionCheck", req, resp, [](const Context&) { return Status{}; });
  }
};

}  // namespace

std::unique_ptr<grpc::Server> New() {
  session::InstallPushMetadata();
  if (buildinfo::SupportsMultiAccount()) {
    obs::Configure([]() -> std::optional<std::uint64_t> {
      return settings::account_repo::Default().ActiveUserID();
    });
  }
  // Services must outlive their server, so they are kept for the life of the
  // process (one per server built).
  static std::mutex mu;
  static auto* services = new std::vector<std::unique_ptr<Service>>();
  std::lock_guard lock(mu);
  services->push_back(std::make_unique<Service>());
  grpc::ServerBuilder builder;
  builder.RegisterService(services->back().get());
  internal::AddFeatureServices(builder);
  return builder.BuildAndStart();
}

std::string NewSessionID() {
  std::array<std::uint8_t, 24> bytes{};
  core::randx::SecureRandom(bytes);
  return core::randx::Base64URL(std::span<const std::uint8_t>(bytes));
}

void SetInstanceLookup(InstanceLookup lookup) {
  std::lock_guard lock(hooks_mu);
  InstanceLookupSlot() = std::move(lookup);
}

std::optional<InstanceOfProcess> LookUpInstance(std::uint32_t pid) {
  InstanceLookup lookup;
  {
    std::lock_guard lock(hooks_mu);
    lookup = InstanceLookupSlot();
  }
  if (!lookup || pid == 0) return std::nullopt;
  return lookup(pid);
}

void SetProcessCheck(ProcessCheck check) {
  std::lock_guard lock(hooks_mu);
  ProcessCheckSlot() = std::move(check);
}

namespace testing {
ScopedOAuthHost::ScopedOAuthHost(std::string host) {
  std::lock_guard lock(hooks_mu);
  OAuthHostSlot() = std::move(host);
}
ScopedOAuthHost::~ScopedOAuthHost() {
  std::lock_guard lock(hooks_mu);
  OAuthHostSlot().reset();
}

ScopedInitLimit::ScopedInitLimit(std::chrono::nanoseconds limit) {
  std::lock_guard lock(hooks_mu);
  InitLimitSlot() = limit;
}
ScopedInitLimit::~ScopedInitLimit() {
  std::lock_guard lock(hooks_mu);
  InitLimitSlot().reset();
}
}  // namespace testing

}  // namespace lumora::lumsdk::lumsdk_grpc
