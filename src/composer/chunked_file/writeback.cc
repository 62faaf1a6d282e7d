#include "composer/chunked_file/writeback.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "composer/ctxx/ctxx.h"
#include "core/tasks/state.h"
#include "core/tasks/tasks.h"

namespace lumora::composer::chunked_file {

struct Writeback::State {
  struct Range {
    int fd;
    std::uint64_t offset;
    std::uint64_t length;
  };
  explicit State(std::size_t max) : queue(max) {}

  ctxx::Chan<Range> queue;
  std::once_flag start_once;
  bool running = false;  // set once, under start_once
  std::atomic<bool> stopping{false};
  core::tasks::State done;
  std::atomic<std::uint64_t> started{0};

  // Until the queue is closed and drained; once the writeback is ending,
  // what is left is only closed.
  void Loop() {
    while (std::optional<Range> r = queue.Receive(Context::Background())) {
#if defined(__linux__)
      if (!stopping.load()) {
        int rc;
        do {
          rc = ::sync_file_range(r->fd, static_cast<off64_t>(r->offset),
                                 static_cast<off64_t>(r->length), SYNC_FILE_RANGE_WRITE);
        } while (rc != 0 && errno == EINTR);
        started.fetch_add(1);
      }
#endif
      ::close(r->fd);
    }
    done.Close();
  }
};

Writeback::Writeback(std::size_t max_queued) : state_(std::make_shared<State>(max_queued)) {}

Writeback::~Writeback() {
  state_->stopping.store(true);
  state_->queue.Close();
  // Marks the task as never started when no range came, so that a late
  // Start cannot start it now.
  std::call_once(state_->start_once, [] {});
  if (state_->running) state_->done.Done().Wait();
}

bool Writeback::Start(int fd, std::uint64_t offset, std::uint64_t length) {
#if defined(__linux__)
  if (fd < 0 || length == 0) return false;
  std::call_once(state_->start_once, [this] {
    state_->running = tasks::Go("composer-writeback", [s = state_] { s->Loop(); });
  });
  if (!state_->running || state_->queue.Len() >= state_->queue.Cap()) return false;
  const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return false;
  if (!state_->queue.TrySend({dup, offset, length})) {
    ::close(dup);
    return false;
  }
  return true;
#else
  (void)fd;
  (void)offset;
  (void)length;
  return false;
#endif
}

std::uint64_t Writeback::Started() const { return state_->started.load(); }

}  // namespace lumora::composer::chunked_file
