#include "lumsdk/lumsdk_grpc/lumsdk_grpc.h"

#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/server_callback.h>

#include <chrono>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "core/api_errors/recover.h"
#include "core/ipc/conn_info.h"
#include "core/logging/logging.h"
#include "lumsdk/lumsdk.grpc.pb.h"
#include "lumsdk/lumsdk_session/lumsdk_session.h"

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

Status RunUnary(const grpc::CallbackServerContext* sc, std::string_view name,
                const Handler& handler) {
  const std::string full = "/lumsdk.LumSDK/" + std::string(name);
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

Status RunStream(const grpc::CallbackServerContext* sc, std::string_view name,
                 const Handler& handler) {
  const std::string full = "/lumsdk.LumSDK/" + std::string(name);
  auto [ctx, cancel] = CallContext(sc);
  if (std::optional<Context> with_conn = core::ipc::StreamServerConnInfoInjector(ctx, sc->peer())) {
    ctx = *with_conn;
  }
  Status s = Logged(ctx, full, [&](const Context& c) {
    return Recovered(c, full, [&](const Context& c2) {
      return session::ServerStreamInterceptor(c2, [&](const Context& c3) {
        RunProbe(name, c3);
        return handler(c3);
      });
    });
  });
  cancel();
  return s;
}

class FinishedBidi final : public grpc::ServerBidiReactor<pb::StreamRequest, pb::StreamMessage> {
 public:
  explicit FinishedBidi(grpc::Status s) { Finish(std::move(s)); }
  void OnDone() override { delete this; }
};

grpc::ServerUnaryReactor* Answer(grpc::CallbackServerContext* sc, const Status& s) {
  grpc::ServerUnaryReactor* reactor = sc->DefaultReactor();
  reactor->Finish(ToGrpc(s));
  return reactor;
}

class Service final : public pb::LumSDK::CallbackService {
 public:
  grpc::ServerUnaryReactor* Init(grpc::CallbackServerContext* sc, const pb::InitRequest*,
                                 pb::InitResponse*) override {
    return Unimplemented(sc, "Init");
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
    Status s = RunStream(sc, "Stream", [](const Context&) { return NotImplemented("Stream"); });
    return new FinishedBidi(ToGrpc(s));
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
    return Answer(sc, RunUnary(sc, name, [name](const Context&) { return NotImplemented(name); }));
  }
};

}  // namespace

std::unique_ptr<grpc::Server> New() {
  session::InstallPushMetadata();
  // Services must outlive their server, so they are kept for the life of the
  // process (one per server built).
  static std::mutex mu;
  static auto* services = new std::vector<std::unique_ptr<Service>>();
  std::lock_guard lock(mu);
  services->push_back(std::make_unique<Service>());
  grpc::ServerBuilder builder;
  builder.RegisterService(services->back().get());
  return builder.BuildAndStart();
}

namespace testing {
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
