// The few calls of start-up and of the orderly stop into other subsystems that
// a test may replace, to make one step fail, hang or report that it ran.
//
// Start-up (start.cc) and the stop (shutdown.cc) call every other subsystem
// directly; only these calls go through a `Seams` object. The methods here
// are the calls as this build has them; a test derives from the class and
// overrides what it needs. A step whose subsystem this build does not have
// calls nothing (its default below does nothing, and its start and stop
// records are still logged), so that no placeholder is asked for work it
// cannot do.
//
// Start keeps the object for the stop: methods are called from the start-up
// thread or from the stop's tasks, never under a lock of this module.
#pragma once

#include <chrono>

#include "core/context/context.h"
#include "core/errors/error.h"

namespace lumora::app {

class Seams {
 public:
  virtual ~Seams() = default;

  // Self-update: true when an interrupted update was handed to the updater
  // (the process must end).
  virtual bool HandleColdStartSession();
  // Telemetry: stops the log-service clients and flushes the debug track log.
  virtual void ShutdownTrack();
  // Telemetry: starts a refresh of the client-install-status report.
  virtual void RequestClientInstallStatusRefresh();

  // Mini games: the start-up normalisation of the mini-app records (PLAYING
  // back to READY_TO_PLAY), waiting at most `limit`.
  virtual void ResetMiniappStatus(std::chrono::nanoseconds limit);
  // Process mapping: starts its client and detector (region cn only).
  virtual void InitProcessMapping();
  // Android games: stops the emulator engine and every instance, unless no
  // runtime is installed.
  virtual Error StopAndroidGames(const Context& ctx);
};

}  // namespace lumora::app
