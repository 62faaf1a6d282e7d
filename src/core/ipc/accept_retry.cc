/*
 * Decides whether a serving loop should call accept again after a failure, and keeps the log to
 * one line at the start and one at the end of a run of shortages. Retry sorts the errno and hands
 * shortages to Pause, which counts them; Recovered must follow a successful accept to close the
 * run.
 */
#include "core/ipc/accept_retry.h"

#include <sys/socket.h>

#include <cerrno>

#include "core/errors/error.h"
#include "core/logging/logging.h"

namespace lumora::core::ipc {
namespace {

const logging::Logger& Log() {
  // Never destroyed: accept loops run on background threads until the end.
  static const logging::Logger* logger = new logging::Logger(logging::Named("ipc"));
  return *logger;
}

}  // namespace

void NoSigPipe(int fd) {
#ifdef SO_NOSIGPIPE
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#else
  (void)fd;
#endif
}

bool IsRetryAtOnceAcceptError(int err) { return err == EINTR || err == ECONNABORTED; }

bool IsShortageAcceptError(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

bool AcceptRetry::Pause(const context::Context& stop, int err) {
  // fetch_add returns the old count, so only the failure that moves it from 0 to 1 logs.
  if (failures_.fetch_add(1) == 0) {
    Log()
        .WithError(errors::Wrap(errors::FromErrno(err), what_))
        .Warnw("accept failed, retrying until it works again", "pause",
               std::to_string(kAcceptRetryPause.count()) + "ms");
  }
  return !stop.WaitFor(kAcceptRetryPause);
}

bool AcceptRetry::Retry(const context::Context& stop, const Error& err) {
  if (!err) return true;
  const int e = errors::ErrnoOf(err);
  // Without an errno there is nothing to classify, so serving ends.
  if (e == 0) return false;
  if (IsRetryAtOnceAcceptError(e)) return !stop.Done();
  if (IsShortageAcceptError(e)) return Pause(stop, e);
  return false;
}

void AcceptRetry::Recovered() {
  // Reads and clears in one step, so a run's end is logged once.
  const long failed = failures_.exchange(0);
  if (failed > 0) Log().Infow("accept works again", "listener", what_, "failed_tries", failed);
}

}  // namespace lumora::core::ipc
