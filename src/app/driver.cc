/*
 * Runs start-up at most once per process through the two start functions, then turns its outcome
 * into a ready signal, an exit status or an orderly stop. A claim flag lets the first caller
 * through; the driver closes the ready state on success, and the exit waiter later blocks on the
 * stop's end signal and exits by its cause. The text functions at the end wire the process
 * themselves, so they can be called before a start.
 */
#include "app/driver.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <nlohmann/json.hpp>

#include "app/shutdown.h"
#include "app/start.h"
#include "app/wiring.h"
#include "composer/filedeleter/filedeleter.h"
#include "core/api_errors/recover.h"
#include "core/apphooks/apphooks.h"
#include "core/boltdb/boltdb.h"
#include "core/launchhealth/launchhealth.h"
#include "core/legacyconfig/request.h"
#include "core/logging/background.h"
#include "core/logging/logging.h"
#include "core/tasks/state.h"
#include "core/tasks/tasks.h"
#include "platform/process_log/process_log.h"
#include "server_api/server_api/client.h"

namespace lumora::app {
namespace {

using Clock = std::chrono::steady_clock;

core::tasks::State& ReadyState() {
  // Never deleted, so a thread still waiting on it while static destructors run does not touch a
  // destroyed object.
  static auto* s = new core::tasks::State;  // lives for the whole run
  return *s;
}

std::atomic<bool> g_start_claimed{false};

// True for the first start of the process.
bool ClaimStart() {
  // The exchange sets the flag and reads its old value in one step, so of two racing callers
  // exactly one sees false and starts.
  if (g_start_claimed.exchange(true)) {
    logging::Warn("start called again, ignored");
    return false;
  }
  return true;
}

}  // namespace

int ExitStatus(const Error& cause) {
  // The causes are matched with errors::Is, so a wrapped ErrSystemSignal still gives 0. A null
  // cause matches none of them and gives 1.
  if (IsOrderlyCause(cause) || errors::Is(cause, apphooks::ErrAnotherInstanceIsRunning) ||
      errors::Is(cause, apphooks::ErrInstalledAppRelaunchRequested)) {
    return 0;
  }
  return 1;
}

void EndProcess(int status) {
  // The last records (the stop's report, "main exited") may wait for their
  // stacks on a logging thread.
  (void)logging::WaitWritten(logging::kWaitAtEnd);
  // Flushed after the wait above, so that records written during it are pushed out too.
  platform::process_log::FlushProcessLogCapture();
  std::fflush(nullptr);
  std::_Exit(status);
}

void StartLoadTimeServices() {
  static std::once_flag once;
  // A second caller arriving during the first call blocks until both services have been started.
  std::call_once(once, [] {
    server_api::StartTransport();
    composer::filedeleter::Start();
  });
}

void RunStartDriver(std::shared_ptr<Seams> seams) {
  try {
    const auto start = Clock::now();
    if (Error err = Start(std::move(seams)); err) {
      if (errors::Is(err, apphooks::ErrAnotherInstanceIsRunning)) {
        logging::Info("another instance is running, exit");
      } else if (errors::Is(err, apphooks::ErrInstalledAppRelaunchRequested)) {
        logging::Info("installed app relaunch requested, exit");
      } else if (errors::Is(err, apphooks::ErrSelfUpdate)) {
        logging::Info("self update triggered, exit");
      } else {
        logging::WithError(err).Error("run main error");
      }
      EndProcess(ExitStatus(err));
    }
    logging::WithCost(start).Info("main started");
    // Reached only on success, since EndProcess does not return. After a failure or panic,
    // WaitReady callers stay blocked until the process ends.
    ReadyState().Close();
  } catch (...) {
    const Error err = core::api_errors::Recover(std::current_exception());
    logging::WithError(err).Error("main panic");
    // Without the shutdown waiter nobody would give the end signal that the
    // orderly stop waits for.
    if (!internal::ShutdownWaiterStarted()) EndProcess(1);
    Shutdown(apphooks::ErrPanic);
  }
}

void WaitAndExit() {
  Done().Wait();
  // The stop is over: what still waits for its stack is written now, the
  // unresolved frames as addresses, so the exit waits for no resolution.
  (void)logging::WriteWaitingUnresolved();
  const Error cause = StopContext().Cause();
  if (IsOrderlyCause(cause)) {
    logging::WithError(cause).Info("main exited");
    EndProcess(0);
  }
  logging::WithError(cause).Error("main exited");
  EndProcess(1);
}

void StartOnce() {
  WireProcess();
  // Wiring comes before the claim, so a repeated call is wired as well before it logs its warning.
  if (!ClaimStart()) return;
  StartLoadTimeServices();
  RunStartDriver();
  tasks::Go("exit-waiter", [] { WaitAndExit(); });
}

void StartAsyncOnce() {
  WireProcess();
  if (!ClaimStart()) return;
  // Start-up and exit waiter share one task, so the caller returns at once and learns of success
  // through WaitReady or Ready.
  tasks::Go("start", [] {
    StartLoadTimeServices();
    RunStartDriver();
    WaitAndExit();
  });
}

void WaitReady() {
  WireProcess();
  ReadyState().Done().Wait();
}

bool Ready() { return ReadyState().Done().Fired(); }

// ---------------------------------------------------------------- text results

std::string LaunchHealthResult(std::string_view text, const Error& err) {
  if (err) {
    // The replace handler substitutes invalid UTF-8 in the message; the default one would throw
    // out of dump.
    return nlohmann::json{{"error", err.message()}}.dump(-1, ' ', false,
                                                         nlohmann::json::error_handler_t::replace);
  }
  if (text.empty()) return "{}";
  return std::string(text);
}

char* NewCString(std::string_view text) {
  // One byte more for the terminator: "{}" takes 3 bytes and an empty text 1, so malloc is never
  // asked for 0.
  char* p = static_cast<char*>(std::malloc(text.size() + 1));
  if (p == nullptr) {
    std::fputs("lumora: out of memory\n", stderr);
    std::_Exit(1);
  }
  std::memcpy(p, text.data(), text.size());
  p[text.size()] = '\0';
  return p;
}

std::string ConfigureLaunchHealthText(std::string_view config_json) {
  WireProcess();
  return LaunchHealthResult("", core::launchhealth::Configure(config_json));
}

std::string GetLaunchHealthText() {
  WireProcess();
  Result<std::string> r = core::launchhealth::Current();
  return r ? LaunchHealthResult(*r, nullptr) : LaunchHealthResult("", r.error());
}

std::string UpdateLaunchHealthText(std::string_view command) {
  WireProcess();
  Result<std::string> r = core::launchhealth::Update(command);
  return r ? LaunchHealthResult(*r, nullptr) : LaunchHealthResult("", r.error());
}

std::string LegacyConfigMigrationText(std::string_view request) {
  WireProcess();
  core::boltdb::Db& db = core::boltdb::Handle();
  // A database that is not open is passed as null, so the request handler can tell that case
  // without touching the handle.
  return core::legacyconfig::HandleRequest(db.IsOpen() ? &db : nullptr, request);
}

}  // namespace lumora::app
