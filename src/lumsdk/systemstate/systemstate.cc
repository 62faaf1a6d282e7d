/*
 * Turns repeated health probes into an online or offline state and tells games when it moves. Run
 * calls Check and picks the next pause from the failure count Check leaves behind; Check and
 * Listen share the state under mtx_. The free functions work on the monitor that Default returns,
 * which a ScopedMonitor can replace.
 */
#include "lumsdk/systemstate/systemstate.h"

#include <exception>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "apis/clientapi/pcsdk/core/core.pb.h"
#include "core/api_errors/recover.h"
#include "core/logging/logging.h"
#include "core/tasks/tasks.h"
#include "lumsdk/lumsdk.pb.h"
#include "lumsdk/lumsdk_session/lumsdk_session.h"
#include "lumsdk/lumsdk_stream/lumsdk_stream.h"
#include "server_api/client_api/client_api.h"

namespace lumora::lumsdk::systemstate {
namespace {

namespace pb = ::lumsdk;

pb::SystemStateChangedEvent StateEvent(bool down) {
  pb::SystemStateChangedEvent event;
  event.set_state(down ? pb::SystemState_PlatformOffline : pb::SystemState_PlatformOnline);
  return event;
}

std::mutex default_mu;
Monitor*& Current() {
  static Monitor* current = nullptr;
  return current;
}

}  // namespace

Error PlatformProbe(const Context& ctx) {
  Result<::apis::clientapi::pcsdk::core::HealthCheckResponse> r =
      server_api::client_api::PCSDKCore().HealthCheck(
          ctx, ::apis::clientapi::pcsdk::core::HealthCheckRequest());
  return r ? nullptr : r.error();
}

Monitor::Monitor(core::clock::Clock& clock, Probe probe)
    : clock_(clock), probe_(std::move(probe)) {}

void Monitor::Run(const Context& ctx) {
  running_.store(true);
  while (!ctx.Done()) {
    Check(ctx);
    // Depends on the count and not on network_down_, so the very first failure already shortens
    // the pause to kRetryPause.
    const auto pause = ConsecutiveFailures() != 0 ? kRetryPause : kOnlinePause;
    if (!clock_.SleepFor(ctx, pause)) break;
  }
  running_.store(false);
}

void Monitor::Check(const Context& ctx) {
  try {
    Error err;
    {
      auto [limited, cancel] = context::WithTimeout(ctx, kProbeLimit);
      err = probe_(limited);
      cancel();
    }
    // The stop has begun: the probe's outcome says nothing of the platform.
    if (ctx.Done()) return;
    std::unique_lock lock(mtx_);
    if (err) {
      logging::Info(fmt::format("network check failed: {}", err.message()));
      ++consecutive_network_failures_;
      // The comparison is strict, so with a limit of 3 the fourth failure in a row reports the
      // outage, at least 15 seconds after the first. Later failures only raise the count.
      if (!network_down_ && consecutive_network_failures_ > kFailuresBeforeDown) {
        logging::Info("notify network down");
        network_down_ = true;
        const pb::SystemStateChangedEvent event = StateEvent(true);
        lumsdk_stream::SendToAllSessions(pb::EventId_SystemStateChanged, &event);
      }
      return;
    }
    logging::Info("network check succeeded");
    consecutive_network_failures_ = 0;
    if (network_down_) {
      logging::Info("notify network recovered");
      network_down_ = false;
      const pb::SystemStateChangedEvent event = StateEvent(false);
      lumsdk_stream::SendToAllSessions(pb::EventId_SystemStateChanged, &event);
    }
  } catch (...) {
    // A probe that throws leaves the count as it was, so a monitor with no failures then waits the
    // full kOnlinePause.
    logging::WithError(core::api_errors::Recover(std::current_exception()))
        .Error("networkCheck() panic");
  }
}

void Monitor::Listen(const Context& ctx, const pb::ListenEventRequest& request) {
  if (request.event_id() != pb::EventId_SystemStateChanged) return;
  lumsdk_session::SessionPtr session = lumsdk_session::FromContext(ctx);
  if (!session) return;
  // Held across the send: listeners may share it, but Check cannot change the state between the
  // read and the answer.
  std::shared_lock lock(mtx_);
  const pb::SystemStateChangedEvent event = StateEvent(network_down_);
  lumsdk_stream::SendToSession(session->SessionId, pb::EventId_SystemStateChanged, &event);
}

bool Monitor::NetworkDown() const {
  std::shared_lock lock(mtx_);
  return network_down_;
}

unsigned Monitor::ConsecutiveFailures() const {
  std::shared_lock lock(mtx_);
  return consecutive_network_failures_;
}

Monitor& Default() {
  // Never destroyed, because the background loop may still use it while the process exits.
  static auto* process = new Monitor(core::clock::Real(), PlatformProbe);
  std::lock_guard lock(default_mu);
  return Current() ? *Current() : *process;
}

void Initialize(const Context& ctx) {
  // The monitor is chosen once, here; a ScopedMonitor made later does not redirect a loop that is
  // already running.
  Monitor* monitor = &Default();
  tasks::Go("sdk-health", [monitor, ctx] { monitor->Run(ctx); });
}

void ListenEvent(const Context& ctx, const pb::ListenEventRequest& request) {
  Default().Listen(ctx, request);
}

namespace testing {
ScopedMonitor::ScopedMonitor(Monitor& monitor) {
  std::lock_guard lock(default_mu);
  // Remembering the earlier override lets scopes nest, provided they end in reverse order. The
  // monitor must outlive its scope, as only its address is kept.
  previous_ = Current();
  Current() = &monitor;
}
ScopedMonitor::~ScopedMonitor() {
  std::lock_guard lock(default_mu);
  Current() = previous_;
}
}  // namespace testing

}  // namespace lumora::lumsdk::systemstate
