/*
 * Constructs the service and maps an account and a game to the directory of their store, joining
 * paths by the "darwin" rules.
 */
#include "pcsave/pcsave/service.h"

#include <string>

#include "core/platformpath/platformpath.h"
#include "core/version/version.h"

namespace lumora::pcsave {

// clock_ is a reference, so a clock passed in must outlive the service.
Service::Service(ServiceOptions options)
    : clock_(options.clock ? *options.clock : core::clock::Real()),
      data_dir_(std::move(options.data_dir)),
      remote_factory_(std::move(options.remote_factory)),
      recovery_hooks_(std::move(options.recovery_hooks)) {}

Result<Store> Service::StoreFor(std::uint64_t user_id, std::uint64_t app_id) const {
  // Zero ids are refused before a path is built, so no store directory is named "0".
  if (user_id == 0 || app_id == 0) {
    return Fail(errors::New("cloud save store needs a user id and an app id"));
  }
  return Store::New(core::platformpath::CleanJoin(
      "darwin", {data_dir_, std::to_string(user_id), std::to_string(app_id)}));
}

std::string DefaultDataDir() {
  return core::platformpath::CleanJoin("darwin", {core::version::AppDataDir(), "userdata"});
}

std::shared_ptr<Service> NewDefaultService(RemoteFactory remote_factory) {
  return std::make_shared<Service>(
      ServiceOptions{DefaultDataDir(), std::move(remote_factory), RecoveryHooks{}});
}

}  // namespace lumora::pcsave
