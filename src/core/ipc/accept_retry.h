// Accept failures that a server outlives. When the process or the system is
// short of descriptors or memory (EMFILE, ENFILE, ENOBUFS, ENOMEM), accept
// fails while connections wait in the queue; giving up then would stop a
// server for a shortage that passes once some connections end. The listeners
// (ipc, netx) return such failures as they come; the serving loops that call
// them (the HTTP server, the application's gRPC servers) keep their listener
// open and try again: `AcceptRetry` logs the first failure of such a run once
// (WARN) and its end once (INFO), and waits `kAcceptRetryPause` between tries
// on a context that the server's stop ends, so a stop is never held up by the
// pause.
//
// ECONNABORTED (a peer that gave up before its connection was taken) and
// EINTR are retried at once, without a log: nothing is short.
#pragma once

#include <atomic>
#include <chrono>
#include <string>

#include "core/context/context.h"
#include "core/errors/error.h"

namespace lumora::core::ipc {

inline constexpr std::chrono::milliseconds kAcceptRetryPause{100};

// Makes writes to the socket `fd` whose peer has gone fail with EPIPE instead
// of raising SIGPIPE where the system has a per-socket switch for that
// (SO_NOSIGPIPE on macOS), so that a socket handed on to Asio or gRPC never
// depends on the process ignoring the signal. Where there is none (Linux),
// every write to a socket passes MSG_NOSIGNAL instead (Asio does too).
void NoSigPipe(int fd);

// True for the errors of accept that are retried at once (EINTR,
// ECONNABORTED).
bool IsRetryAtOnceAcceptError(int err);
// True for the shortages that are retried after a pause.
bool IsShortageAcceptError(int err);

class AcceptRetry {
 public:
  // `what` names the listener in the log ("accept tcp 127.0.0.1:17120").
  explicit AcceptRetry(std::string what) : what_(std::move(what)) {}

  // After a shortage: logs when it starts a run of failures, then waits the
  // pause or until `stop` ends. False when `stop` has ended.
  bool Pause(const context::Context& stop, int err);
  // After an accept that worked: logs the end of a run of failures.
  void Recovered();
  // For a serving loop whose listener's Accept failed with `err`: true when
  // the loop should accept again (at once after EINTR or ECONNABORTED; after
  // a shortage, once the pause is over, unless `stop` ended meanwhile); false
  // when the error ends serving.
  bool Retry(const context::Context& stop, const Error& err);

 private:
  std::string what_;
  std::atomic<long> failures_{0};  // of the current run
};

}  // namespace lumora::core::ipc
