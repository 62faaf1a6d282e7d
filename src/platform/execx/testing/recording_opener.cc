/*
 * Records launch requests and opened paths and answers them with what the test configured. One
 * mutex guards the records and the answers, so tests may set and read them while other threads
 * open things.
 */
#include "platform/execx/testing/recording_opener.h"

namespace lumora::platform::execx::testing {

void RecordingOpener::OpenApplication(const AppLaunchRequest& request, LaunchDone done) {
  // The handler and the result are copied under the lock and used after its release: a callback
  // that calls back into this object would otherwise deadlock on the mutex.
  Handler handler;
  Result<LaunchedApp> result = LaunchedApp{};
  {
    std::lock_guard lock(mu_);
    launches_.push_back(request);
    handler = handler_;
    result = result_;
  }
  if (handler) {
    handler(request, std::move(done));
  } else {
    done(std::move(result));
  }
}

Error RecordingOpener::OpenPath(std::string_view target) {
  std::lock_guard lock(mu_);
  // Recorded even when the configured answer is an error.
  paths_.emplace_back(target);
  return path_error_;
}

void RecordingOpener::SetLaunchResult(Result<LaunchedApp> result) {
  std::lock_guard lock(mu_);
  result_ = std::move(result);
}

void RecordingOpener::SetLaunchHandler(Handler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

void RecordingOpener::SetPathError(Error err) {
  std::lock_guard lock(mu_);
  path_error_ = std::move(err);
}

std::vector<AppLaunchRequest> RecordingOpener::launches() const {
  std::lock_guard lock(mu_);
  return launches_;
}

std::vector<std::string> RecordingOpener::paths() const {
  std::lock_guard lock(mu_);
  return paths_;
}

}  // namespace lumora::platform::execx::testing
