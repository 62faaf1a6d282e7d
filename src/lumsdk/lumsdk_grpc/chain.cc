// The chains, outermost first:
//   unary:  connection info -> logging -> failure recovery -> observation ->
//           session -> account identity -> handler
//   stream: connection info -> logging -> failure recovery -> session ->
//           account identity -> handler
// Observation and account identity act in the multi-account build only.
#include "lumsdk/lumsdk_grpc/chain.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tuple>

#include <fmt/format.h>

#include "core/api_errors/recover.h"
#include "core/buildinfo/buildinfo.h"
#include "core/ipc/conn_info.h"
#include "core/logging/logging.h"
#include "core/tasks/executor.h"
#include "core/tasks/handover.h"
#include "lumsdk/lumsdk_grpc/internal/log.h"
#include "lumsdk/lumsdk_grpc/lumsdk_grpc.h"
#include "lumsdk/lumsdk_grpc/reactors.h"
#include "server_api/server_api/identity.h"
#include "settings/account_repo/account_repo.h"
#include "track/sdk_observation/sdk_observation.h"

namespace lumora::lumsdk::lumsdk_grpc {
namespace internal {
namespace {

namespace session = lumsdk_session;
namespace obs = track::sdk_observation;
namespace gpb = google::protobuf;
using session::Handler;
using session::Status;

constexpr std::string_view kOperationKey = "lumsdk-operation-id";
constexpr std::string_view kRequiresLogin = "SDK account requires login";
constexpr std::string_view kInvalidAccountSession = "invalid SDK account session";
constexpr int kChainCodeInternal = 13;
constexpr int kChainCodeResourceExhausted = 8;
constexpr std::string_view kBusy = "SDK server is busy";

// The test probe (ScopedHandlerProbe).
std::mutex probe_mu;
// Set while a probe is installed, so that calls without one take no lock.
std::atomic<bool> probe_installed{false};
testing::ScopedHandlerProbe::Probe& ProbeSlot() {
  static auto* probe = new testing::ScopedHandlerProbe::Probe();
  return *probe;
}
void RunProbe(std::string_view method, const Context& ctx) {
  if (!probe_installed.load(std::memory_order_acquire)) return;
  testing::ScopedHandlerProbe::Probe probe;
  {
    std::lock_guard lock(probe_mu);
    probe = ProbeSlot();
  }
  if (probe) probe(method, ctx);
}

bool Ignored(std::string_view full) { return full == "/lumsdk.LumSDK/SessionCheck"; }

std::int64_t MicrosecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

std::string CostText(std::int64_t us) {
  return fmt::format("{:.3f}ms", static_cast<double>(us) / 1000.0);
}

std::string CostText(std::chrono::steady_clock::time_point start) {
  return CostText(MicrosecondsSince(start));
}

// "/<service>/<name>" without a heap copy for the usual lengths.
class FullMethod {
 public:
  FullMethod(std::string_view service, std::string_view name) {
    const std::size_t n = service.size() + name.size() + 2;
    char* out = buf_;
    if (n > sizeof buf_) {
      heap_.resize(n);
      out = heap_.data();
    }
    out[0] = '/';
    service.copy(out + 1, service.size());
    out[service.size() + 1] = '/';
    name.copy(out + service.size() + 2, name.size());
    view_ = std::string_view(out, n);
  }
  FullMethod(const FullMethod&) = delete;
  FullMethod& operator=(const FullMethod&) = delete;
  std::string_view view() const { return view_; }

 private:
  char buf_[128];
  std::string heap_;
  std::string_view view_;
};

std::string ConnText(const std::optional<core::ipc::ConnInfo>& conn) {
  if (!conn) return {};
  return fmt::format("{{pid:{} conn:{}}}", conn->process_id, conn->connection_id);
}

// Whether `s` belongs to the caller of `ctx`: a session of process 0 belongs
// to everyone, any other to callers of its own process only.
bool BoundToCaller(const session::Session& s, const Context& ctx) {
  if (s.ProcessID == 0) return true;
  const core::ipc::ConnInfo* conn = core::ipc::ConnInfoIn(ctx);
  return conn && conn->process_id == s.ProcessID;
}

// The single value of the operation-id key, else "".
std::string MetadataOperationID(const Context& ctx) {
  const session::IncomingMetadata* md = session::IncomingMetadataFromContext(ctx);
  if (!md) return {};
  std::string value;
  int n = 0;
  for (const auto& [k, v] : *md) {
    if (k == kOperationKey) {
      value = v;
      ++n;
    }
  }
  return n == 1 ? value : std::string();
}

std::string OperationID(const Context& ctx, const gpb::Message* request) {
  std::string id = request ? session::RequestOperationID(*request) : std::string();
  if (id.empty()) id = MetadataOperationID(ctx);
  return id;
}

// Who a call comes from, as the logging and observation steps read it: the
// session its metadata names when that is bound to the caller, and its
// operation id. Looked up once per call.
struct Caller {
  // The session the metadata names, bound to the caller or not (the session
  // step takes it from here instead of the table).
  session::SessionPtr named;
  bool bound = false;
  std::string operation_id;

  // The session when it is bound to the caller, else null.
  const session::Session* session() const { return bound ? named.get() : nullptr; }
};

Caller CallerOf(const Context& ctx, const gpb::Message* request) {
  Caller c;
  c.named = session::FromIncomingContext(ctx);
  c.bound = c.named && BoundToCaller(*c.named, ctx);
  c.operation_id = OperationID(ctx, request);
  return c;
}

logging::Fields FieldsOf(const Caller& c) {
  logging::Fields f;
  if (const session::Session* s = c.session()) {
    f.emplace("sdk_session_id", s->SessionId);
    f.emplace("source_instance_id", s->InstanceID);
    f.emplace("source_user_id", std::to_string(s->AccountUserID));
  }
  if (obs::ValidID(c.operation_id)) f.emplace("operation_id", c.operation_id);
  return f;
}

logging::Fields CallLogFields(const Context& ctx, const gpb::Message* request) {
  return FieldsOf(CallerOf(ctx, request));
}

// The line of the logging step about one unary call. Its text and fields are
// made only when the line is written or the log's ring is read, from what the
// call left here. Made when the call begins, it also holds the call's caller,
// and the session that the call's contexts carry is shared through it: the
// session's own count, which every call of a game would touch, is touched
// once a call.
struct UnaryLine final : logging::DeferredText {
  std::string_view service;  // static text
  std::string_view name;     // static text
  Caller caller;
  // The message types' names, owned by their descriptors (never freed).
  const std::string* request_type = nullptr;
  const std::string* response_type = nullptr;  // of a call that succeeded
  std::optional<core::ipc::ConnInfo> conn;
  std::string peer;
  std::string error;  // of a call that failed
  bool failed = false;
  std::int64_t cost_us = 0;

  void Fill(std::string& message, logging::Fields& f) const override {
    const FullMethod full(service, name);
    message = failed ? fmt::format("grpc unary method={} err={} cost={}", full.view(), error,
                                   CostText(cost_us))
                     : fmt::format("grpc unary method={} cost={}", full.view(), CostText(cost_us));
    f = FieldsOf(caller);
    f.emplace("request_type", *request_type);
    f.emplace("conn_info", ConnText(conn));
    f.emplace("conn_addr", peer);
    if (!failed) f.emplace("response_type", *response_type);
  }
};

template <class Next>
Status Logged(const Context& ctx, std::string_view service, std::string_view name,
              std::string_view peer, const gpb::Message& request, const gpb::Message& response,
              std::shared_ptr<UnaryLine> line, Next&& next) {
  const auto start = std::chrono::steady_clock::now();
  Status s = next(ctx);
  if (!line) return s;  // not logged
  line->cost_us = MicrosecondsSince(start);
  line->service = service;
  line->name = name;
  line->request_type = &request.GetDescriptor()->full_name();
  line->conn = core::ipc::ConnInfoFromContext(ctx);
  line->peer = std::string(peer);
  if (!s.ok()) {
    line->failed = true;
    line->error = s.message;
    Log().EmitDeferred(logging::Level::kWarn, std::move(line), logging::SourceLocation::Current());
  } else {
    line->response_type = &response.GetDescriptor()->full_name();
    Log().EmitDeferred(logging::Level::kInfo, std::move(line), logging::SourceLocation::Current());
  }
  return s;
}

template <class Next>
Status Recovered(const Context& ctx, std::string_view kind, std::string_view full, Next&& next) {
  try {
    return next(ctx);
  } catch (...) {
    Error err = core::api_errors::Recover(std::current_exception());
    Log().WithError(err).Error(fmt::format("grpc {} panic recovered: method={}", kind, full));
    // A unary call gets no reply (INTERNAL); a stream just ends.
    if (kind == "stream") return {};
    return {kChainCodeInternal, "internal error"};
  }
}

// ---------------------------------------------------------------- observation

obs::SessionInfo ChainInfoOf(const session::Session& s) {
  return {s.SessionId, s.InstanceID, s.ClientId, s.AppId, s.AccountUserID};
}

// The field `name` of a message type (null: none), kept per thread for the
// types of the generated pool, which live as long as the process: every call
// asks it of its request and its reply.
template <const char* kName>
const gpb::FieldDescriptor* FieldNamed(const gpb::Descriptor* type) {
  static const gpb::DescriptorPool* const generated = gpb::DescriptorPool::generated_pool();
  if (type->file()->pool() != generated) return type->FindFieldByName(kName);
  struct Kept {
    const gpb::Descriptor* type = nullptr;
    const gpb::FieldDescriptor* field = nullptr;
  };
  constexpr std::size_t kKept = 8;
  thread_local Kept kept[kKept];
  thread_local std::size_t next = 0;
  for (const Kept& k : kept) {
    if (k.type == type) return k.field;
  }
  Kept& slot = kept[next++ % kKept];
  slot = {type, type->FindFieldByName(kName)};
  return slot.field;
}
constexpr char kReqIdField[] = "req_id";
constexpr char kResultField[] = "result";

std::int64_t RequestID(const gpb::Message& m) {
  const gpb::FieldDescriptor* f = FieldNamed<kReqIdField>(m.GetDescriptor());
  if (!f || f->is_repeated()) return 0;
  const gpb::Reflection* r = m.GetReflection();
  switch (f->cpp_type()) {
    case gpb::FieldDescriptor::CPPTYPE_INT64: return r->GetInt64(m, f);
    case gpb::FieldDescriptor::CPPTYPE_INT32: return r->GetInt32(m, f);
    case gpb::FieldDescriptor::CPPTYPE_UINT64: return static_cast<std::int64_t>(r->GetUInt64(m, f));
    case gpb::FieldDescriptor::CPPTYPE_UINT32: return r->GetUInt32(m, f);
    default: return 0;
  }
}

constexpr std::string_view kCodeNames[] = {
    "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
    "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
    "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
    "DataLoss", "Unauthenticated"};

std::string CodeName(int code) {
  if (code >= 0 && code < static_cast<int>(std::size(kCodeNames))) {
    return std::string(kCodeNames[code]);
  }
  return fmt::format("Code({})", code);
}

// The outcome of a reply: "accepted" / "rejected" with the number by its
// `result` enum, else "returned".
std::pair<std::string, std::string> ReplyOutcome(const gpb::Message& reply) {
  const gpb::FieldDescriptor* f = FieldNamed<kResultField>(reply.GetDescriptor());
  if (!f || f->is_repeated() || f->cpp_type() != gpb::FieldDescriptor::CPPTYPE_ENUM) {
    return {"returned", ""};
  }
  const int value = reply.GetReflection()->GetEnumValue(reply, f);
  const gpb::EnumValueDescriptor* named = f->enum_type()->FindValueByNumber(value);
  const std::string_view name = named ? std::string_view(named->name()) : std::string_view();
  if (name == "OK" || name.ends_with("_OK")) return {"accepted", ""};
  return {"rejected", std::to_string(value)};
}

template <class Next>
Status Observed(const Context& ctx, std::string_view full, const gpb::Message& request,
                const gpb::Message& response, const Caller* caller, Next&& next) {
  if (!caller || !buildinfo::SupportsMultiAccount() || full == "/lumsdk.LumSDK/Record" ||
      full == "/lumsdk.LumSDK/HealthCheck") {
    return next(ctx);
  }
  const session::Session* s = caller->session();
  std::string id = caller->operation_id;
  if (!obs::ValidID(id)) id = obs::NewID();
  obs::SessionInfo info;
  if (s) info = ChainInfoOf(*s);
  // One operation, shared by both records and the handlers' context.
  auto made = std::make_shared<obs::Operation>(
      obs::ForSession(s ? &info : nullptr, std::move(id), std::string(full)));
  obs::Operation& op = *made;
  if (std::int64_t req_id = RequestID(request); req_id != 0) op.request_id = req_id;
  if (full == "/lumsdk.LumSDK/Init" && !s) {
    if (std::optional<core::ipc::ConnInfo> conn = core::ipc::ConnInfoFromContext(ctx)) {
      if (std::optional<InstanceOfProcess> inst = LookUpInstance(conn->process_id)) {
        op.instance_id = inst->id;
        op.user_id = inst->anonymous ? "0" : std::to_string(inst->sdk_user_id);
      }
    }
  }
  const std::shared_ptr<const obs::Operation> shared = std::move(made);
  obs::Emit("request_received", "received", {}, shared);
  const auto start = std::chrono::steady_clock::now();
  auto returned = [&](std::string_view result, std::string_view code) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    const obs::Detail details[] = {{"duration_ms", static_cast<std::int64_t>(ms)},
                                   {"error_code", code}};
    obs::Emit("request_returned", result, details, shared);
  };
  Status st;
  try {
    st = next(obs::With(ctx, shared));
  } catch (...) {
    returned("failed", "panic");
    throw;
  }
  if (!st.ok()) {
    returned("failed", CodeName(st.code));
  } else {
    auto [result, code] = ReplyOutcome(response);
    returned(result, code);
  }
  return st;
}

// ---------------------------------------------------------------- account

template <class Next>
Status UnaryAccount(const Context& ctx, std::string_view full, Next&& next) {
  if (!buildinfo::SupportsMultiAccount()) return next(ctx);
  const session::Session* s = session::SessionIn(ctx);
  if (!s) return next(ctx);
  namespace repo = settings::account_repo;
  const auto refused = [] {
    return Status{session::kCodeUnauthenticated, std::string(kRequiresLogin)};
  };
  if (!BoundToCaller(*s, ctx)) return refused();
  if (full == "/lumsdk.LumSDK/SessionCheck") {
    if (!repo::Default().HasUser(s->AccountUserID)) return refused();
    return next(server_api::ContextWithUserID(ctx, s->AccountUserID));
  }
  // A stored account (HasUser) whose reference holds a current credential
  // (ReferenceForUser, IsCredentialCurrent), read at once.
  std::optional<repo::Reference> ref = repo::Default().CurrentReferenceForUser(s->AccountUserID);
  if (!ref) return refused();
  return next(server_api::ContextWithUserAndReference(ctx, std::move(*ref)));
}

Status StreamAccount(const Context& ctx, const Handler& next) {
  if (!buildinfo::SupportsMultiAccount()) return next(ctx);
  session::SessionPtr s = session::FromContext(ctx);
  if (!s || !BoundToCaller(*s, ctx) ||
      !settings::account_repo::Default().HasUser(s->AccountUserID)) {
    return {session::kCodeUnauthenticated, std::string(kInvalidAccountSession)};
  }
  return next(server_api::ContextWithUserID(ctx, s->AccountUserID));
}

}  // namespace

std::pair<Context, context::CancelFunc> CallContext(const grpc::CallbackServerContext* sc) {
  session::IncomingMetadata md;
  md.reserve(sc->client_metadata().size());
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

grpc::Status ToGrpc(const Status& s) {
  return s.ok() ? grpc::Status::OK : grpc::Status(static_cast<grpc::StatusCode>(s.code), s.message);
}

grpc::ServerUnaryReactor* Answer(grpc::CallbackServerContext* sc, const Status& s) {
  // gRPC's own reactor, made in the call's context (reactors.h).
  grpc::ServerUnaryReactor* reactor = nullptr;
  {
    core::tasks::LibraryCode grpc_code;
    reactor = sc->DefaultReactor();
  }
  reactor->Finish(ToGrpc(s));
  return reactor;
}

Status NotImplemented(std::string_view name) {
  return {session::kCodeUnimplemented, "method " + std::string(name) + " not implemented"};
}

namespace {

// The chain of one unary call under its own context. The steps are nested
// calls of templates, so that no step costs an allocation of its own.
Status RunChain(const Context& call_ctx, const std::string& peer, std::string_view service,
                std::string_view name, const gpb::Message& request, const gpb::Message& response,
                const Handler& handler) {
  const FullMethod method(service, name);
  const std::string_view full = method.view();
  Context ctx = core::ipc::UnaryServerConnInfoInjector(call_ctx, peer);
  // SessionCheck is neither logged nor observed.
  std::shared_ptr<UnaryLine> line;
  if (!Ignored(full)) {
    line = std::make_shared<UnaryLine>();
    line->caller = CallerOf(ctx, &request);
  }
  const Caller* who = line ? &line->caller : nullptr;
  // The named session, owned through the line (see UnaryLine).
  session::SessionPtr named;
  if (who && who->named) named = session::SessionPtr(line, who->named.get());
  // What runs behind the session step; the handler given to it refers to this
  // one only, which std::function keeps without an allocation.
  auto after_session = [&](const Context& c4) {
    return UnaryAccount(c4, full, [&](const Context& c5) {
      RunProbe(name, c5);
      return handler(c5);
    });
  };
  const Handler behind_session = [&after_session](const Context& c4) { return after_session(c4); };
  return Logged(
      ctx, service, name, peer, request, response, std::move(line), [&](const Context& c1) {
        return Recovered(c1, "unary", full, [&](const Context& c2) {
          return Observed(c2, full, request, response, who, [&](const Context& c3) {
            if (!who) return session::ServerUnaryInterceptor(c3, full, behind_session);
            return session::ServerUnaryInterceptor(c3, full, behind_session, std::move(named));
          });
        });
      });
}

std::mutex pool_mu;
core::tasks::Executor* replaced_pool = nullptr;  // guarded by pool_mu

// A call answered from the platform pool: it lives until gRPC is done with
// it, and a game's cancel ends the call's context.
//
// New, OnCancel and OnDone run on gRPC's threads one after the other, in an
// order gRPC keeps inside its library: each hands the call over
// (core/tasks/handover.h). The work reaches the call through its executor and
// ends it with End; the bind (after the method returned, on gRPC's thread,
// which may come after the work ended the call) is the reactor's own
// (reactors.h). It lives in the call's own memory (reactors.h): OnDone ends
// only its members.
class PooledCall final : public SelfBoundUnaryReactor {
 public:
  static PooledCall* New(grpc::CallbackServerContext* sc) {
    auto* call = NewReactor<PooledCall>(sc);
    std::tie(call->ctx_, call->cancel_) = CallContext(sc);
    core::tasks::HandOver(call);
    return call;
  }

  const Context& ctx() const { return ctx_; }
  void End(const Status& s) {
    cancel_();
    Complete(ToGrpc(s));
  }
  void OnCancel() override {
    core::tasks::TakeOver(this);
    cancel_();
    core::tasks::HandOver(this);
  }
  void OnDone() override {
    core::tasks::TakeOver(this);
    WaitCompletedAndBound();
    std::destroy_at(&cancel_);
    std::destroy_at(&ctx_);
    core::tasks::HandOver(CallsEnded());
  }

  PooledCall() = default;  // NewReactor's

 private:
  Context ctx_;                 // set by New, then read only
  context::CancelFunc cancel_;  // set by New
};

}  // namespace

core::tasks::Executor& PlatformCalls() {
  {
    std::lock_guard lock(pool_mu);
    if (replaced_pool) return *replaced_pool;
  }
  static auto* pool = new core::tasks::Executor(
      "sdk-platform", {.max_workers = kPlatformCallWorkers, .max_queued = kPlatformCallQueue});
  return *pool;
}

Status Busy() { return {kChainCodeResourceExhausted, std::string(kBusy)}; }

Status RunUnary(grpc::CallbackServerContext* sc, std::string_view service, std::string_view name,
                const gpb::Message& request, const gpb::Message& response, const Handler& handler) {
  auto [call_ctx, cancel] = CallContext(sc);
  Status s = RunChain(call_ctx, sc->peer(), service, name, request, response, handler);
  cancel();
  return s;
}

grpc::ServerUnaryReactor* RunUnaryOnPool(grpc::CallbackServerContext* sc, std::string_view service,
                                         std::string_view name, const gpb::Message& request,
                                         const gpb::Message& response, Handler handler,
                                         Refusal refusal) {
  auto* call = PooledCall::New(sc);
  std::string peer = sc->peer();
  const bool posted = PlatformCalls().Post(
      [call, peer, service, name, &request, &response, handler = std::move(handler)] {
        call->End(RunChain(call->ctx(), peer, service, name, request, response, handler));
      });
  if (!posted) {
    call->End(RunChain(call->ctx(), peer, service, name, request, response,
                       [&](const Context&) { return refusal(); }));
  }
  return call;
}

Status RunStream(const Context& call_ctx, std::string_view peer, std::string_view service,
                 std::string_view name, const Handler& handler, Context* begun) {
  const std::string full = "/" + std::string(service) + "/" + std::string(name);
  Context ctx = call_ctx;
  if (std::optional<Context> with_conn = core::ipc::StreamServerConnInfoInjector(ctx, peer)) {
    ctx = *with_conn;
  }
  if (begun) *begun = ctx;
  if (Log().IsDebug()) {
    Log().Debug(
        fmt::format("grpc stream begin: method={} client_stream=true server_stream=true", full));
  }
  return Recovered(ctx, "stream", full, [&](const Context& c1) {
    return session::ServerStreamInterceptor(c1, [&](const Context& c2) {
      return StreamAccount(c2, [&](const Context& c3) {
        RunProbe(name, c3);
        return handler(c3);
      });
    });
  });
}

logging::Fields SdkLogFields(const Context& ctx, const gpb::Message* message) {
  return CallLogFields(ctx, message);
}

void LogStreamEnd(const Context& begun, logging::Fields f, std::string_view peer,
                  std::string_view full, const grpc::Status& status,
                  std::chrono::steady_clock::time_point start) {
  f.emplace("error", status.error_message());
  f.emplace("conn_info", ConnText(core::ipc::ConnInfoFromContext(begun)));
  f.emplace("conn_addr", std::string(peer));
  std::string text = fmt::format("grpc stream end: method={} cost={}", full, CostText(start));
  if (!status.ok() && status.error_code() != grpc::StatusCode::CANCELLED) {
    Log()
        .WithError(errors::New(status.error_message()))
        .Emit(logging::Level::kWarn, std::move(text), std::move(f),
              logging::SourceLocation::Current());
    return;
  }
  Log().Emit(logging::Level::kInfo, std::move(text), std::move(f),
             logging::SourceLocation::Current());
}

grpc::ServerUnaryReactor* Unimplemented(grpc::CallbackServerContext* sc, std::string_view service,
                                        std::string_view name, const gpb::Message& request,
                                        const gpb::Message& response) {
  return Answer(sc, RunUnary(sc, service, name, request, response,
                             [name](const Context&) { return NotImplemented(name); }));
}

}  // namespace internal

namespace testing {
ScopedPlatformCalls::ScopedPlatformCalls(core::tasks::Executor& pool) {
  std::lock_guard lock(internal::pool_mu);
  internal::replaced_pool = &pool;
}
ScopedPlatformCalls::~ScopedPlatformCalls() {
  std::lock_guard lock(internal::pool_mu);
  internal::replaced_pool = nullptr;
}

ScopedHandlerProbe::ScopedHandlerProbe(Probe probe) {
  std::lock_guard lock(internal::probe_mu);
  internal::probe_installed.store(probe != nullptr, std::memory_order_release);
  internal::ProbeSlot() = std::move(probe);
}
ScopedHandlerProbe::~ScopedHandlerProbe() {
  std::lock_guard lock(internal::probe_mu);
  internal::ProbeSlot() = nullptr;
  internal::probe_installed.store(false, std::memory_order_release);
}
}  // namespace testing

}  // namespace lumora::lumsdk::lumsdk_grpc
