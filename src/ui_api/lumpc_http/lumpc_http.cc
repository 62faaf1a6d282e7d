/*
 * Builds one process-wide framework server from protobuf service descriptors and decides which
 * processes may call it. A request passes the account expectation check, the proxy and the caller
 * check before it reaches a slot, which forwards it to the implementation installed at that
 * moment. The slots are shared between the server's routes and SetServiceImpl, so an
 * implementation can change without routes being registered again. Server and slots are built
 * together on first use and stay alive until the process ends, which the references kept inside
 * the bound calls depend on.
 */
#include "ui_api/lumpc_http/lumpc_http.h"

#include <google/protobuf/descriptor.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "apis/lumpc/accounts/accounts.pb.h"
#include "apis/lumpc/custom_game_profile/custom_game_profile.pb.h"
#include "apis/lumpc/emulator/emulator.pb.h"
#include "apis/lumpc/epic_gamemgr/epic_gamemgr.pb.h"
#include "apis/lumpc/gamemgr/gamemgr.pb.h"
#include "apis/lumpc/instant_games_runtime/instant_games_runtime.pb.h"
#include "apis/lumpc/kvstore/kvstore.pb.h"
#include "apis/lumpc/launcher/launcher.pb.h"
#include "apis/lumpc/local_gamemgr/local_gamemgr.pb.h"
#include "apis/lumpc/lumsdk/lumsdk.pb.h"
#include "apis/lumpc/lumsdk/relation/relation.pb.h"
#include "apis/lumpc/m/ws/ws.pb.h"
#include "apis/lumpc/pcsave/pcsave.pb.h"
#include "apis/lumpc/remote_download/remote_download.pb.h"
#include "apis/lumpc/selfupdate/selfupdate.pb.h"
#include "apis/lumpc/settings/settings.pb.h"
#include "apis/lumpc/steam_gamemgr/steam_gamemgr.pb.h"
#include "core/apphooks/apphooks.h"
#include "core/buildinfo/buildinfo.h"
#include "core/ipc/conn_info.h"
#include "core/logging/logging.h"
#include "core/urlscheme/urlscheme.h"
#include "ui_api/proxy/proxy.h"
#include "ui_api/ws/hub.h"

namespace lumora::ui_api::lumpc_http {
namespace pb = google::protobuf;
namespace launcher = apis::lumpc::launcher;
using http_service::BoundMethod;
using http_service::MethodDesc;
using http_service::Service;

namespace {

// The mounted services in mounting order. Naming a record of each schema
// file also keeps that file's descriptors linked in.
std::vector<const pb::ServiceDescriptor*> MountedServices() {
  // Each service is the first one declared in its schema file, so a file named here must declare
  // at least one. The order is visible to callers through Routes.
  std::vector<const pb::ServiceDescriptor*> out = {
      apis::lumpc::gamemgr::GetRequest::descriptor()->file()->service(0),
      apis::lumpc::pcsave::GetStatusRequest::descriptor()->file()->service(0),
      apis::lumpc::epic_gamemgr::GetRequest::descriptor()->file()->service(0),
      apis::lumpc::steam_gamemgr::GetRequest::descriptor()->file()->service(0),
      apis::lumpc::custom_game_profile::ListRequest::descriptor()->file()->service(0),
      apis::lumpc::kvstore::GetRequest::descriptor()->file()->service(0),
      launcher::ShutdownRequest::descriptor()->file()->service(0),
      apis::lumpc::selfupdate::InstallRequest::descriptor()->file()->service(0),
      apis::lumpc::settings::GetRequest::descriptor()->file()->service(0),
  };
  // Accounts is added between the two lists to keep its place after Settings. Without
  // multi-account support its routes do not exist, and SetServiceImpl reports the service as not
  // mounted.
  if (core::buildinfo::SupportsMultiAccount()) {
    out.push_back(apis::lumpc::accounts::GetInfoRequest::descriptor()->file()->service(0));
  }
  for (const pb::ServiceDescriptor* s : {
           apis::lumpc::lumsdk::FinishAuthorizeRequest::descriptor()->file()->service(0),
           apis::lumpc::lumsdk::relation::SyncCountRequest::descriptor()->file()->service(0),
           apis::lumpc::emulator::GetEngineRequest::descriptor()->file()->service(0),
           apis::lumpc::instant_games_runtime::GetRequest::descriptor()->file()->service(0),
           apis::lumpc::local_gamemgr::ListRequest::descriptor()->file()->service(0),
           apis::lumpc::remote_download::HandlePushCommandRequest::descriptor()->file()->service(0),
       }) {
    out.push_back(s);
  }
  return out;
}

// The one route that other local processes may call: a second start of the
// client hands its command line over from its own process.
bool OpenToLocalProcesses(const pb::Descriptor* request) {
  // Comparing addresses is enough, because a generated message type has a single descriptor in the
  // process.
  return request == launcher::HandleSecondInstanceRequest::descriptor();
}

const logging::Logger& SchemeLog() {
  // Allocated once and never deleted, so code that still logs while the process exits finds a live
  // logger.
  static const logging::Logger& l = *new logging::Logger(logging::Named("launcher.scheme"));
  return l;
}

// Fallback for the Launcher slot. Only the second-start hand-over has a handler in the table; the
// Launcher's other methods still answer as not implemented.
std::shared_ptr<Service> LauncherDefault() {
  auto table = std::make_shared<http_service::MethodTable>();
  table->On<launcher::HandleSecondInstanceRequest, launcher::HandleSecondInstanceResponse>(
      "HandleSecondInstance", HandleSecondInstance);
  return table;
}

// A mounted service whose implementation can be replaced while serving.
class Slot final : public Service {
 public:
  explicit Slot(std::shared_ptr<Service> fallback) : fallback_(std::move(fallback)) {
    // From here on current_ is never null: it starts as the fallback, and Set puts the fallback in
    // place of a null pointer. Bind's closure relies on that.
    current_.store(fallback_);
  }

  // The record types are fixed from the schema here, while the implementation is looked up again
  // on each call. That late lookup is what lets Set take effect on routes that are already
  // registered.
  BoundMethod Bind(const MethodDesc& method) override {
    BoundMethod bound;
    bound.request_type = method.request_type;
    bound.reply_type = method.reply_type;
    // The closure refers to this slot and to the method description, so both must outlive it. The
    // pointer returned by load() lives until the whole expression ends, which keeps a replaced
    // implementation alive until its running call has returned.
    bound.call = [this, &method](const Context& ctx, pb::Message& record) {
      return current_.load()->Bind(method).call(ctx, record);
    };
    return bound;
  }

  void Set(std::shared_ptr<Service> impl) { current_.store(impl ? std::move(impl) : fallback_); }

 private:
  const std::shared_ptr<Service> fallback_;
  std::atomic<std::shared_ptr<Service>> current_;
};

// Shares its slot with the server's route registration, so a Set through this entry changes what
// the routes call.
struct Mounted {
  http_service::ServiceDesc desc;
  std::shared_ptr<Slot> slot;
};

// The services vector is filled while the instance is built and not resized afterwards. Readers
// can therefore walk it without a lock; only the atomic pointer inside a slot changes later.
struct Instance {
  std::unique_ptr<http_service::Server> server;
  std::vector<Mounted> services;
};

Instance& GetInstance() {
  // Concurrent first callers wait until this initializer has finished. Nothing run inside it may
  // call GetInstance, since that would enter the same initialization again.
  static Instance* instance = [] {
    auto* in = new Instance;
    in->server = std::make_unique<http_service::Server>(std::vector<http_service::Option>{
        http_service::WithRender(std::make_shared<http_service::JSONRender>()),
        http_service::WithBinding(http_service::DefaultBinding),
        http_service::WithMiddleware({VerifyRequestProcess()}),
    });
    for (const pb::ServiceDescriptor* s : MountedServices()) {
      Result<http_service::ServiceDesc> desc = http_service::DescFromProto(*s);
      // The result is dereferenced below without another check, so this step relies on Fatal not
      // returning.
      if (!desc) logging::Named("api.http").WithError(desc.error()).Fatal("bad service schema");
      std::shared_ptr<Service> fallback =
          s == launcher::ShutdownRequest::descriptor()->file()->service(0)
              ? LauncherDefault()
              : http_service::Unimplemented();
      Mounted m{std::move(*desc), std::make_shared<Slot>(std::move(fallback))};
      // Registration has to come before the move, which leaves m without its slot.
      in->server->RegisterService(m.desc, m.slot);
      in->services.push_back(std::move(m));
    }
    return in;
  }();
  return *instance;
}

}  // namespace

// Sorts a launch link by its exact path. "/internal-debug?x=1" runs the hook because the query is
// not part of the path, while "/internal-debug/" is pushed like any other link. A debug link is
// dropped without a push even when no hook is installed.
void HandleCustomURLSchemeOpen(const Context& ctx, const core::urlscheme::URL& link) {
  SchemeLog().Info("handle custom url scheme open");
  if (link.path == "/internal-debug") {
    if (auto fn = apphooks::GetInternalDebug()) {
      if (Error err = fn(); err) SchemeLog().WithError(err).Warn("internal debug failed");
    }
    return;
  }
  // The hub keeps the push for a user interface that connects later.
  apis::lumpc::m::ws::Message_CUSTOM_URL_SCHEME_OPEN push;
  push.set_url(link.String());
  if (Error err = ws::Send(ctx, apis::lumpc::m::ws::CUSTOM_URL_SCHEME_OPEN, &push); err) {
    logging::Errorf("send custom url scheme open: {}", err.message());
  }
}

Result<std::unique_ptr<launcher::HandleSecondInstanceResponse>> HandleSecondInstance(
    const Context& ctx, const launcher::HandleSecondInstanceRequest& req) {
  std::vector<std::string> args(req.args().begin(), req.args().end());
  // A missing or invalid link is not an error here, it only selects the other branch: ["/app"]
  // asks for the window, while ["/app", "--", link] passes the link on.
  if (Result<core::urlscheme::URL> link = core::urlscheme::GetFromArgs(args); link) {
    HandleCustomURLSchemeOpen(ctx, *link);
  } else if (Error err = ws::Send(ctx, apis::lumpc::m::ws::RESTORE_WINDOW, nullptr); err) {
    logging::Errorf("send restore window: {}", err.message());
  }
  return std::make_unique<launcher::HandleSecondInstanceResponse>();
}

http_service::Middleware VerifyRequestProcess() {
  return [](const Context& ctx, pb::Message& record,
            const http_service::Handler& next) -> Result<http_service::Reply> {
    const std::optional<core::ipc::ConnInfo> info = core::ipc::ConnInfoFromContext(ctx);
    bool pass = false;
    // Process id 0 means the peer is unknown. Such a caller is refused even on the route that is
    // open to other local processes.
    if (info && info->process_id != 0) {
      // The open route is recognised by the type of the request record, not by its path, and the
      // process comparison is skipped for it.
      pass = OpenToLocalProcesses(record.GetDescriptor()) || ui_api::proxy::IsOwnProcess(ctx);
    }
    if (pass) return next(ctx, record);
    // The refusal is written straight to the response and next is not called, so no later step
    // runs. The server context is used unchecked, so this must run inside a call of the framework
    // server.
    const http_service::ServerContext* sc = http_service::ServerContextFrom(ctx);
    http_service::WriteResponse(
        http_service::JSONRender().ErrorRender(ctx, errors::New("unauthorized client process")),
        *sc->response_writer);
    return http_service::Reply();
  };
}

http_service::Server& FrameworkServer() { return *GetInstance().server; }

http_server::Handler NewHandler() {
  // The outermost wrapper runs first, so a failed account expectation is answered before the proxy
  // or the router sees the request.
  return ui_api::proxy::AccountExpectation(ui_api::proxy::Proxy(FrameworkServer().Handler()));
}

http_server::Options ServerOptions() {
  // Fields not set below keep their defaults, among them the write timeout, the header limit for
  // outside connections and the connection cap.
  http_server::Options options;
  // A longer body reaches the framework marked too large, unread, and the
  // framework answers it with its envelope.
  options.max_body_bytes = http_service::kMaxBodyBytes;
  options.answer_oversize_body = true;
  options.read_timeout = std::chrono::nanoseconds::zero();
  options.idle_timeout = std::chrono::nanoseconds::zero();
  return options;
}

std::unique_ptr<http_server::Server> New() {
  // Each call makes a separate HTTP server, but they share the one framework server and therefore
  // the installed implementations.
  return std::make_unique<http_server::Server>(NewHandler(), ServerOptions());
}

Error SetServiceImpl(std::string_view service, std::shared_ptr<Service> impl) {
  for (Mounted& m : GetInstance().services) {
    if (m.desc.name != service) continue;
    if (impl) {
      // Every method is tried before anything is stored, so a refused implementation leaves the
      // current one serving. A MethodTable that handles only some of the methods is accepted.
      for (const auto& md : m.desc.methods) {
        BoundMethod b = impl->Bind(*md);
        if (!b.call || b.request_type != md->request_type || b.reply_type != md->reply_type) {
          return errors::Newf("service {} method {}: implementation has other record types",
                              service, md->name);
        }
      }
    }
    // A null impl skips the checks above and makes the slot return to its fallback.
    m.slot->Set(std::move(impl));
    return Error();
  }
  return errors::Newf("service {} is not mounted", service);
}

void RegisterUnimplemented(http_service::ServiceRegistrar* registrar) {
  if (registrar == nullptr) return;
  for (const Mounted& m : GetInstance().services) {
    // The placeholder is registered instead of the slot, so calls through this registrar do not
    // reach installed implementations.
    registrar->RegisterService(m.desc, http_service::Unimplemented());
  }
}

std::vector<RouteInfo> Routes() {
  std::vector<RouteInfo> out;
  for (const Mounted& m : GetInstance().services) {
    // The values are matched to RouteInfo's fields by position. The last one comes from the same
    // function that the caller check uses, so the listing agrees with what is enforced.
    for (const auto& md : m.desc.methods)
      out.push_back({m.desc.name, md->name, md->method, md->path, md->request_type, md->reply_type,
                     OpenToLocalProcesses(md->request_type)});
  }
  return out;
}

}  // namespace lumora::ui_api::lumpc_http
