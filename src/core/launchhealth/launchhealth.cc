/*
 * Holds the process's launch options and its one controller, and passes the package's calls on to
 * that controller. Configure checks and keeps the options. Initialize gives a copy of them to a
 * background task, waits for its result or the time limit, and installs either the decided
 * controller or the fallback. Configure therefore has to come first, and a later Initialize
 * changes nothing.
 */
#include "core/launchhealth/launchhealth.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "core/launchhealth/internal/controller.h"
#include "core/launchhealth/internal/records_json.h"
#include "core/legacyconfig/legacyconfig.h"
#include "core/logging/logging.h"
#include "core/tasks/tasks.h"

namespace lumora::core::launchhealth {
namespace {

using internal::Controller;

constexpr std::chrono::seconds kStartupLimit{1};
// Atomic because the setter for tests changes it without taking the package mutex.
std::atomic<std::chrono::nanoseconds::rep> startup_limit_ns{
    std::chrono::nanoseconds(kStartupLimit).count()};

const logging::Logger& Log() {
  static const logging::Logger& logger = *new logging::Logger(logging::Named("launchhealth"));
  return logger;
}

// The package-wide holder.
struct Global {
  std::mutex mu;
  std::optional<Config> config;            // guarded by mu
  std::shared_ptr<Controller> controller;  // guarded by mu
};

Global& G() {
  // Never freed, so the mutex stays valid for threads that still call in while the process exits.
  static Global* const global = new Global();
  return *global;
}

// Callers work on their own reference after the mutex is released, so a slow database write in the
// controller does not block Configure, and a reset cannot destroy the controller under them.
std::shared_ptr<Controller> CurrentController() {
  std::lock_guard lock(G().mu);
  return G().controller;
}

// What the decision task hands to `Initialize`.
struct Decision {
  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;       // guarded by mu
  bool abandoned = false;  // guarded by mu: Initialize gave up waiting
  Result<std::shared_ptr<Controller>> result = Fail(ErrNotInitialized);  // guarded by mu
};

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Error Configure(std::string_view config_json) {
  ASSIGN_OR_RETURN(Config config, internal::ParseConfig(config_json));
  // The checks run in this order and the first one that fails names the error. The options held so
  // far are replaced after the last check, so a rejected call leaves them as they were.
  if (!config.recovery.empty() && config.recovery != "reset" && config.recovery != "disable" &&
      config.recovery != "enable") {
    return errors::Newf("invalid GPU recovery action: {}", config.recovery);
  }
  if (!config.requested_mode.empty() && config.requested_mode != kModeDefault &&
      config.requested_mode != kModeInProcessGPU && config.requested_mode != kModeDisableGPU) {
    return ErrInvalidRequestedMode;
  }
  if (!config.legacy_path.empty() && config.legacy_path.front() != '/') {
    return legacyconfig::ErrInvalidPath;
  }
  std::lock_guard lock(G().mu);
  G().config = std::move(config);
  return nullptr;
}

void Initialize(boltdb::Db& db) {
  Global& g = G();
  std::lock_guard lock(g.mu);
  if (!g.config || g.controller) return;

  auto [limit, cancel] = context::WithTimeout(Context::Background(),
                                              std::chrono::nanoseconds(startup_limit_ns.load()));
  // Shared by both sides, because the task may finish long after Initialize has returned.
  auto decision = std::make_shared<Decision>();
  // The database is captured by reference, so it must outlive this task and not merely the
  // Initialize call.
  tasks::Go("launchhealth", [decision, limit = limit, cancel = cancel, config = *g.config, &db,
                             now = NowMs()] {
    Result<std::shared_ptr<Controller>> result = Controller::Decide(db, config, now, limit);
    bool abandoned = false;
    {
      // Storing the result and reading "abandoned" under one lock leaves two outcomes: Initialize
      // sees "done" and takes the result, or the task sees "abandoned" and withdraws its attempt.
      std::lock_guard decision_lock(decision->mu);
      decision->result = result;
      decision->done = true;
      abandoned = decision->abandoned;
    }
    decision->cv.notify_all();
    cancel();  // only now: ending the limit wakes Initialize too
    // Given up on: the attempt stored just now is not this process's launch
    // any more, so it must not count as a crash at the next start.
    if (abandoned && result) (void)(*result)->Update("shutdown");
  });

  Result<std::shared_ptr<Controller>> result = Fail(ErrNotInitialized);
  {
    std::unique_lock decision_lock(decision->mu);
    // Wakes on the notification or on the end of the limit. "done" is what counts afterwards, so a
    // result that arrives together with the deadline is still used.
    decision->cv.wait(decision_lock, limit.StopToken(), [&] { return decision->done; });
    if (decision->done) {
      result = decision->result;
    } else {
      decision->abandoned = true;
      result = Fail(limit.Err() ? limit.Err() : context::ErrDeadlineExceeded);
    }
  }
  if (result) {
    g.controller = *std::move(result);
    return;
  }
  Log()
      .WithError(result.error())
      .Error("startup state unavailable; disabling GPU for this process");
  g.controller = Controller::Fallback(result.error());
}

Result<std::string> Current() {
  std::shared_ptr<Controller> controller = CurrentController();
  if (!controller) return Fail(ErrNotInitialized);
  return controller->Current();
}

Result<std::string> Update(std::string_view command) {
  std::shared_ptr<Controller> controller = CurrentController();
  if (!controller) return Fail(ErrNotInitialized);
  return controller->Update(command);
}

Error GracefulShutdown(const Context& ctx) {
  std::shared_ptr<Controller> controller = CurrentController();
  if (!controller) return nullptr;
  return controller->GracefulShutdown(ctx);
}

namespace testing {
void ResetForTesting() {
  std::lock_guard lock(G().mu);
  G().config.reset();
  G().controller.reset();
}

std::chrono::nanoseconds SetStartupLimitForTesting(std::chrono::nanoseconds limit) {
  return std::chrono::nanoseconds(startup_limit_ns.exchange(limit.count()));
}
}  // namespace testing

}  // namespace lumora::core::launchhealth
