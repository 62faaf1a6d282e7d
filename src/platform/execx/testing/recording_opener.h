// A recording stand-in for the system's opener, for tests of code that opens
// application bundles or paths.
//
// Every launch request and every opened path is recorded. By default a launch
// completes at once with the configured answer (pid 0 and an empty identifier
// unless `SetLaunchResult` says otherwise); `SetLaunchHandler` takes over the
// completion instead (to answer late, from another thread, or by really
// starting something). Test-only code: never linked into the product.
// Thread-safe.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/execx/app_bundle.h"

namespace lumora::platform::execx::testing {

class RecordingOpener final : public Opener {
 public:
  using Handler = std::function<void(const AppLaunchRequest&, LaunchDone)>;

  void OpenApplication(const AppLaunchRequest& request, LaunchDone done) override;
  Error OpenPath(std::string_view target) override;

  void SetLaunchResult(Result<LaunchedApp> result);
  void SetLaunchHandler(Handler handler);
  void SetPathError(Error err);

  std::vector<AppLaunchRequest> launches() const;
  std::vector<std::string> paths() const;

 private:
  mutable std::mutex mu_;
  std::vector<AppLaunchRequest> launches_;
  std::vector<std::string> paths_;
  Result<LaunchedApp> result_ = LaunchedApp{};
  Handler handler_;
  Error path_error_;
};

}  // namespace lumora::platform::execx::testing
