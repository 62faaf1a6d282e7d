#include "app/signal_watch.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "core/errors/error.h"
#include "core/logging/logging.h"
#include "core/tasks/tasks.h"

namespace lumora::app {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM};

std::atomic<int> g_write_fd{-1};

extern "C" void OnSignal(int signo) {
  const int saved = errno;
  const int fd = g_write_fd.load();
  if (fd >= 0) {
    const unsigned char b = static_cast<unsigned char>(signo);
    (void)!::write(fd, &b, 1);
  }
  errno = saved;
}

struct Subscription {
  std::mutex mu;
  bool active = false;                // guarded by mu
  std::function<void()> action;       // guarded by mu
  struct sigaction previous[2] = {};  // guarded by mu
  int read_fd = -1;                   // guarded by mu; the pipe lives for the process
  int write_fd = -1;                  // guarded by mu
};

Subscription& Sub() {
  static auto* s = new Subscription;
  return *s;
}

}  // namespace

void WatchSignal(std::function<void()> action) {
  Subscription& s = Sub();
  std::lock_guard lock(s.mu);
  s.action = std::move(action);
  if (s.active) return;
  if (s.read_fd < 0) {
    // Made once and never closed, so that a handler running late never
    // writes to a descriptor number that was reused.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      logging::WithError(errors::FromErrno(errno)).Error("watch signal: cannot make a pipe");
      return;
    }
    // The reading end blocks; the handler's writes never do.
    ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) & ~O_NONBLOCK);
    s.read_fd = fds[0];
    s.write_fd = fds[1];
  }
  g_write_fd.store(s.write_fd);
  // Both wait, blocked on this thread, while the handlers are swapped; one
  // that came meanwhile is delivered when the old mask is back.
  sigset_t both, old_mask;
  sigemptyset(&both);
  for (int sig : kSignals) sigaddset(&both, sig);
  ::pthread_sigmask(SIG_BLOCK, &both, &old_mask);
  struct sigaction sa = {};
  sa.sa_handler = OnSignal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  for (int i = 0; i < 2; ++i) ::sigaction(kSignals[i], &sa, &s.previous[i]);
  s.active = true;
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);

  tasks::Go("signal-watcher", [read_fd = s.read_fd] {
    unsigned char b = 0;
    ssize_t n;
    do {
      n = ::read(read_fd, &b, 1);
    } while (n < 0 && errno == EINTR);
    std::function<void()> run;
    {
      Subscription& s = Sub();
      std::lock_guard lock(s.mu);
      for (int i = 0; i < 2; ++i) ::sigaction(kSignals[i], &s.previous[i], nullptr);
      g_write_fd.store(-1);
      s.active = false;
      run = std::move(s.action);
      s.action = nullptr;
    }
    if (n == 1) {
      logging::Infow("received signal", "signal", static_cast<int>(b));
      if (run) run();
    }
  });
}

}  // namespace lumora::app
