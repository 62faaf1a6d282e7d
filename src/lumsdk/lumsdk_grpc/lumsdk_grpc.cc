#include "lumsdk/lumsdk_grpc/lumsdk_grpc.h"

#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/server_callback.h>

#include <chrono>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

#include <deque>

#include "core/api_errors/recover.h"
#include "core/buildinfo/buildinfo.h"
#include "core/ipc/conn_info.h"
#include "core/logging/logging.h"
#include "core/randx/randx.h"
#include "core/timex/timex.h"
#include "lumsdk/lumsdk.grpc.pb.h"
#include "lumsdk/lumsdk/lumsdk.h"
#include "lumsdk/lumsdk_grpc/internal/chain.h"
#include "lumsdk/lumsdk_session/lumsdk_session.h"
#include "lumsdk/lumsdk_stream/lumsdk_stream.h"
#include "server_api/server_api/identity.h"
#include "settings/account_repo/account_repo.h"
#include "settings/settings/settings.h"

namespace lumora::lumsdk::lumsdk_grpc {
namespace {

namespace pb = ::lumsdk;
namespace session = lumsdk_session;
using session::Handler;
using session::Status;

const logging::Logger& Log() {
  static const auto* log = new logging::Logger(logging::Named("lumsdk_grpc"));
  return *log;
}

std::mutex probe_mu;
testing::ScopedHandlerProbe::Probe& ProbeSlot() {
  static auto* probe = new testing::ScopedHandlerProbe::Probe();
  return *probe;
}

void RunProbe(std::string_view method, const Context& ctx) {
  testing::ScopedHandlerProbe::Probe probe;
  {
    std::lock_guard lock(probe_mu);
    probe = ProbeSlot();
  }
  if (probe) probe(method, ctx);
}

grpc::Status ToGrpc(const Status& s) {
  return s.ok() ? grpc::Status::OK
                : grpc::Status(static_cast<grpc::StatusCode>(s.code), s.message);
}

Status NotImplemented(std::string_view name) {
  return {session::kCodeUnimplemented, "method " + std::string(name) + " not implemented"};
}

// The call's own context: its incoming metadata and its deadline. The call
// cancels it when it ends.
std::pair<Context, context::CancelFunc> CallContext(const grpc::CallbackServerContext* sc) {
  session::IncomingMetadata md;
  for (const auto& [k, v] : sc->client_metadata()) {
    md.emplace_back(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  }
  Context ctx = session::WithIncomingMetadata(Context(), std::move(md));
  const auto deadline = sc->deadline();
  if (deadline == std::chrono::system_clock::time_point::max()) return context::WithCancel(ctx);
  auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
      deadline - std::chrono::system_clock::now());
  return context::WithDeadline(ctx, context::Clock::now() + left);
}

// The members of the chains that do not depend on the kind of call.
Status Logged(const Context& ctx, std::string_view full_method, const Handler& next) {
  const auto start = std::chrono::steady_clock::now();
  Status s = next(ctx);
  Log().WithCost(start).Debugw("grpc request", "method", std::string(full_method), "code",
                               s.code, "message", s.message);
  return s;
}

Status Recovered(const Context& ctx, std::string_view full_method, const Handler& next) {
  try {
    return next(ctx);
  } catch (...) {
    Error err = core::api_errors::Recover(std::current_exception());
    Log().WithError(err).Errorw("grpc handler failed", "method", std::string(full_method));
    return {13, "internal error"};
  }
}

}  // namespace

namespace internal {
Status RunUnary(const grpc::CallbackServerContext* sc, std::string_view service,
                std::string_view name, const Handler& handler) {
  const std::string full = "/" + std::string(service) + "/" + std::string(name);
  auto [call_ctx, cancel] = CallContext(sc);
  Context ctx = core::ipc::UnaryServerConnInfoInjector(call_ctx, sc->peer());
  Status s = Logged(ctx, full, [&](const Context& c) {
    return Recovered(c, full, [&](const Context& c2) {
      return session::ServerUnaryInterceptor(c2, full, [&](const Context& c3) {
        RunProbe(name, c3);
        return handler(c3);
      });
    });
  });
  cancel();
  return s;
}

grpc::ServerUnaryReactor* Answer(grpc::CallbackServerContext* sc, const Status& s) {
  grpc::ServerUnaryReactor* reactor = sc->DefaultReactor();
  reactor->Finish(ToGrpc(s));
  return reactor;
}

grpc::ServerUnaryReactor* Unimplemented(grpc::CallbackServerContext* sc,
                                        std::string_view service, std::string_view name) {
  return Answer(sc, RunUnary(sc, service, name,
                             [name](const Context&) { return NotImplemented(name); }));
}
}  // namespace internal

namespace {

using internal::Answer;
constexpr std::string_view kService = "lumsdk.LumSDK";

Status RunUnary(const grpc::CallbackServerContext* sc, std::string_view name,
                const Handler& handler) {
  return internal::RunUnary(sc, kService, name, handler);
}

// The stream chain runs with the call's context, which the call cancels when
// it ends (not when the chain returns).
Status RunStream(const Context& call_ctx, std::string_view peer, std::string_view name,
                 const Handler& handler) {
  const std::string full = "/lumsdk.LumSDK/" + std::string(name);
  Context ctx = call_ctx;
  if (std::optional<Context> with_conn = core::ipc::StreamServerConnInfoInjector(ctx, peer)) {
    ctx = *with_conn;
  }
  return Logged(ctx, full, [&](const Context& c) {
    return Recovered(c, full, [&](const Context& c2) {
      return session::ServerStreamInterceptor(c2, [&](const Context& c3) {
        RunProbe(name, c3);
        return handler(c3);
      });
    });
  });
}

// ---------------------------------------------------------------- hooks

std::mutex hooks_mu;
ProcessCheck& ProcessCheckSlot() {
  static auto* slot = new ProcessCheck();
  return *slot;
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

Status InitHandler(const Context& call_ctx, const pb::InitRequest& req, pb::InitResponse* resp) {
  auto [held, release] = settings::account_repo::HoldGameStart(call_ctx);
  struct Release {
    std::function<void()> fn;
    ~Release() {
      if (fn) fn();
    }
  } release_guard{release};
  Context ctx = held;
  std::optional<core::ipc::ConnInfo> conn = core::ipc::ConnInfoFromContext(call_ctx);
  const std::uint32_t pid = conn ? conn->process_id : 0;
  const bool dev = req.mode() == pb::InitRequest::DEV;
  if (!dev && !KnownProcess(req.client_id(), pid)) {
    Log().Errorw("game is not running by Lumora", "client_id", req.client_id(), "process_id",
                 static_cast<std::uint64_t>(pid));
  }
  const std::uint64_t active = settings::account_repo::ActiveUserID();
  if (buildinfo::SupportsMultiAccount()) ctx = server_api::ContextWithUserID(ctx, active);
  session::Session s;
  s.SessionId = core::randx::ID();
  s.ClientId = req.client_id();
  s.Mode = dev ? "dev" : "rel";
  s.LoaderVersion = req.lumsdk_loader_version();
  s.CoreVersion = req.lumsdk_core_version();
  s.AccountUserID = active;
  s.LaunchCheckUserID = active;
  s.CreatedOrder = session::NextCreatedOrder();
  s.ProcessID = pid;
  s.DeviceName = HostName();
  Result<ClientInfoPtr> info =
      Init(ctx, s.ClientId, s.Mode, GameSession{s.SessionId, s.DeviceName});
  if (!info) return {2, info.error().message()};
  s.AppId = (*info)->AppId;
  s.AchievementURL = (*info)->AchievementListURI.value_or("");
  const std::string session_id = s.SessionId;
  (void)session::ToContext(ctx, std::move(s));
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
  return {};
}

// ---------------------------------------------------------------- Stream

class StreamCall;

// The transport of one call: a queue of sends written one at a time, and the
// finish once the stream is over.
class StreamIO final : public lumsdk_stream::Transport {
 public:
  explicit StreamIO(StreamCall* call) : call_(call) {}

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
  std::deque<pb::StreamMessage> queue_;  // front: being written while writing_
  bool writing_ = false;
  bool broken_ = false;
  std::optional<grpc::Status> finish_;  // requested
  bool finished_ = false;
};

class StreamCall final : public grpc::ServerBidiReactor<pb::StreamRequest, pb::StreamMessage> {
 public:
  explicit StreamCall(grpc::CallbackServerContext* sc) : io_(std::make_shared<StreamIO>(this)) {
    auto [ctx, cancel] = CallContext(sc);
    call_ctx_ = ctx;
    cancel_ = cancel;
    Status st = RunStream(call_ctx_, sc->peer(), "Stream", [this](const Context& c) {
      Result<lumsdk_stream::Accepted> a = lumsdk_stream::Accept(c, io_);
      if (!a) return Status{2, a.error().message()};
      stream_ = a->stream;
      stream_ctx_ = a->ctx;
      return Status{};
    });
    if (!st.ok()) {
      io_->RequestFinish(ToGrpc(st));
      return;
    }
    std::weak_ptr<StreamIO> weak = io_;
    Context sctx = stream_ctx_;
    done_ = stream_ctx_.OnDone([weak, sctx] {
      if (auto io = weak.lock()) {
        Error err = sctx.Err();
        io->RequestFinish(errors::Is(err, context::ErrDeadlineExceeded)
                              ? grpc::Status(grpc::DEADLINE_EXCEEDED, err.message())
                              : grpc::Status(grpc::CANCELLED, err.message()));
      }
    });
    // A stream that ended at once (its account was removed) reads nothing.
    if (!stream_ctx_.Done()) StartRead(&request_);
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      lumsdk_stream::OnReadEnded(stream_, errors::New("stream read ended"));
      return;
    }
    lumsdk_stream::OnRequest(stream_, request_);
    // Once the stream is over its finish is on the way: no further read.
    if (stream_ctx_.Done()) {
      lumsdk_stream::OnReadEnded(stream_, stream_ctx_.Err());
      return;
    }
    StartRead(&request_);
  }
  void OnWriteDone(bool ok) override { io_->OnWriteDone(ok); }
  void OnCancel() override { cancel_(); }
  void OnDone() override {
    io_->Detach();
    done_.Reset();
    cancel_();
    delete this;
  }

 private:
  std::shared_ptr<StreamIO> io_;
  Context call_ctx_;
  context::CancelFunc cancel_;
  lumsdk_stream::StreamPtr stream_;
  Context stream_ctx_;
  context::Registration done_;
  pb::StreamRequest request_;
};

Error StreamIO::Write(const pb::StreamMessage& message) {
  std::unique_lock lock(mu_);
  if (!call_ || finish_ || broken_) return errors::New("stream is closed");
  if (queue_.size() >= kMaxQueuedSends) return errors::New("stream send queue is full");
  queue_.push_back(message);
  if (writing_) return nullptr;
  writing_ = true;
  StreamCall* call = call_;
  const pb::StreamMessage* front = &queue_.front();
  lock.unlock();
  call->StartWrite(front);
  return nullptr;
}

void StreamIO::OnWriteDone(bool ok) {
  std::unique_lock lock(mu_);
  queue_.pop_front();
  if (!ok) {
    broken_ = true;
    queue_.clear();
  }
  if (!queue_.empty() && !finish_) {
    StreamCall* call = call_;
    const pb::StreamMessage* front = &queue_.front();
    lock.unlock();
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
  call->Finish(std::move(status));
}


class Service final : public pb::LumSDK::CallbackService {
 public:
  grpc::ServerUnaryReactor* Init(grpc::CallbackServerContext* sc, const pb::InitRequest* req,
                                 pb::InitResponse* resp) override {
    return Answer(sc, RunUnary(sc, "Init", [&](const Context& ctx) {
      return InitHandler(ctx, *req, resp);
    }));
  }
  grpc::ServerUnaryReactor* ListenEvent(grpc::CallbackServerContext* sc,
                                        const pb::ListenEventRequest*,
                                        pb::ListenEventResponse*) override {
    return Unimplemented(sc, "ListenEvent");
  }
  grpc::ServerUnaryReactor* OpenUI(grpc::CallbackServerContext* sc, const pb::OpenUIRequest*,
                                   pb::OpenUIResponse*) override {
    return Unimplemented(sc, "OpenUI");
  }
  grpc::ServerUnaryReactor* Authorize(grpc::CallbackServerContext* sc,
                                      const pb::AuthorizeRequest*,
                                      pb::AuthorizeResponse*) override {
    return Unimplemented(sc, "Authorize");
  }
  grpc::ServerUnaryReactor* GetApprovedScopes(grpc::CallbackServerContext* sc,
                                              const pb::GetApprovedScopesRequest*,
                                              pb::GetApprovedScopesResponse*) override {
    return Unimplemented(sc, "GetApprovedScopes");
  }
  grpc::ServerBidiReactor<pb::StreamRequest, pb::StreamMessage>* Stream(
      grpc::CallbackServerContext* sc) override {
    return new StreamCall(sc);
  }
  grpc::ServerUnaryReactor* Record(grpc::CallbackServerContext* sc, const pb::RecordRequest*,
                                   pb::RecordResponse*) override {
    return Unimplemented(sc, "Record");
  }
  grpc::ServerUnaryReactor* HealthCheck(grpc::CallbackServerContext* sc,
                                        const pb::HealthCheckRequest*,
                                        pb::HealthCheckResponse*) override {
    return Answer(sc, RunUnary(sc, "HealthCheck", [](const Context&) { return Status{}; }));
  }
  grpc::ServerUnaryReactor* SessionCheck(grpc::CallbackServerContext* sc,
                                         const pb::SessionCheckRequest*,
                                         pb::SessionCheckResponse*) override {
    return Answer(sc, RunUnary(sc, "SessionCheck", [](const Context&) { return Status{}; }));
  }

 private:
  static grpc::ServerUnaryReactor* Unimplemented(grpc::CallbackServerContext* sc,
                                                 std::string_view name) {
    return internal::Unimplemented(sc, kService, name);
  }
};

}  // namespace

std::unique_ptr<grpc::Server> New() {
  session::InstallPushMetadata();
  // Services must outlive their server, so they are kept for the life of the
  // process (one per server built).
  static std::mutex mu;
  static auto* services = new std::vector<std::unique_ptr<grpc::Service>>();
  std::lock_guard lock(mu);
  grpc::ServerBuilder builder;
  services->push_back(std::make_unique<Service>());
  builder.RegisterService(services->back().get());
  services->push_back(internal::NewRelationService());
  builder.RegisterService(services->back().get());
  return builder.BuildAndStart();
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

ScopedHandlerProbe::ScopedHandlerProbe(Probe probe) {
  std::lock_guard lock(probe_mu);
  ProbeSlot() = std::move(probe);
}
ScopedHandlerProbe::~ScopedHandlerProbe() {
  std::lock_guard lock(probe_mu);
  ProbeSlot() = nullptr;
}
}  // namespace testing

}  // namespace lumora::lumsdk::lumsdk_grpc
