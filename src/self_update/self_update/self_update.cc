/*
 * Keeps the process-wide service in one slot behind a mutex and connects it to start-up and to the
 * user interface. The two handlers look the service up through Default on each call instead of
 * capturing it, so InstallService may run before Init and a replaced service is picked up. Default
 * hands out a shared_ptr copy, so a handler's service lives until its call ends and the lock is
 * not held meanwhile.
 */
#include "self_update/self_update/self_update.h"

#include <mutex>

#include "apis/lumpc/selfupdate/selfupdate.pb.h"
#include "core/logging/logging.h"
#include "self_update/self_update/internal/log.h"
#include "self_update/self_update/service.h"
#include "ui_api/lumpc_http/lumpc_http.h"

namespace lumora::self_update {
namespace {

namespace pb = ::apis::lumpc::selfupdate;

std::mutex g_mu;
std::shared_ptr<Service>& DefaultSlot() {  // guarded by g_mu
  static auto* s = new std::shared_ptr<Service>;
  return *s;
}

const logging::Logger& HandlerLog() {
  static const logging::Logger& l = *new logging::Logger(logging::Named("selfupdate"));
  return l;
}

}  // namespace

bool HandleColdStartSession() { return HandleColdStartSession(Hooks{}); }

void Init() {
  static const logging::Logger& log = *new logging::Logger(internal::Log("Init"));
  std::lock_guard<std::mutex> lock(g_mu);
  if (DefaultSlot()) {
    log.Info("self_update service already initialized, skip");
    return;
  }
  log.Info("initializing self_update service");
  // Runs before Start, so this service's poll loop cannot be writing into the updates directory
  // while it is cleaned.
  CleanupUpdatesOnStartup(Hooks{});
  DefaultSlot() = Service::New();
  DefaultSlot()->Start();
}

bool Initialized() { return Default() != nullptr; }

std::shared_ptr<Service> Default() {
  std::lock_guard<std::mutex> lock(g_mu);
  return DefaultSlot();
}

Error InstallService() {
  auto table = std::make_shared<ui_api::http_service::MethodTable>();
  table->On<pb::InstallRequest, pb::InstallResponse>(
      "Install",
      [](const Context& ctx,
         const pb::InstallRequest&) -> Result<std::unique_ptr<pb::InstallResponse>> {
        std::shared_ptr<Service> svc = Default();
        if (!svc) return Fail(errors::New("self_update service not initialized"));
        if (Error err = svc->Install(ctx)) {
          HandlerLog().WithError(err).Error("install self update failed");
          return Fail(err);
        }
        return std::make_unique<pb::InstallResponse>();
      });
  table->On<pb::StatusRequest, pb::StatusResponse>(
      "Status",
      [](const Context&, const pb::StatusRequest&) -> Result<std::unique_ptr<pb::StatusResponse>> {
        std::shared_ptr<Service> svc = Default();
        // A default message, not an error: a status request before Init gets a normal reply,
        // unlike Install.
        if (!svc) return std::make_unique<pb::StatusResponse>();
        return svc->GetStatus();
      });
  return ui_api::lumpc_http::SetServiceImpl(
      pb::InstallRequest::descriptor()->file()->service(0)->full_name(), table);
}

namespace testing {
void SetDefault(std::shared_ptr<Service> service) {
  std::lock_guard<std::mutex> lock(g_mu);
  // If the slot held the last reference, the old service is destroyed with g_mu held, so its
  // destructor must not call Default.
  DefaultSlot() = std::move(service);
}
}  // namespace testing

}  // namespace lumora::self_update
