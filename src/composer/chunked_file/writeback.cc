#include "composer/chunked_file/writeback.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "core/tasks/tasks.h"

namespace lumora::composer::chunked_file {

struct Writeback::State {
  struct Range {
    int fd;
    std::uint64_t offset;
    std::uint64_t length;
  };
  explicit State(std::size_t max) : max_queued(max) {}

  const std::size_t max_queued;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Range> queue;    // guarded by mu
  bool task_started = false;  // guarded by mu
  bool task_done = false;     // guarded by mu
  bool stopping = false;      // guarded by mu
  std::atomic<std::uint64_t> started{0};

  void Loop() {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return stopping || !queue.empty(); });
      if (stopping) break;
      Range r = queue.front();
      queue.pop_front();
      lock.unlock();
#if defined(__linux__)
      int rc;
      do {
        rc = ::sync_file_range(r.fd, static_cast<off64_t>(r.offset),
                               static_cast<off64_t>(r.length), SYNC_FILE_RANGE_WRITE);
      } while (rc != 0 && errno == EINTR);
#endif
      ::close(r.fd);
      started.fetch_add(1);
      lock.lock();
    }
    task_done = true;
    cv.notify_all();
  }
};

Writeback::Writeback(std::size_t max_queued) : state_(std::make_shared<State>(max_queued)) {}

Writeback::~Writeback() {
  std::unique_lock lock(state_->mu);
  state_->stopping = true;
  state_->cv.notify_all();
  if (state_->task_started) state_->cv.wait(lock, [&] { return state_->task_done; });
  for (const State::Range& r : state_->queue) ::close(r.fd);
  state_->queue.clear();
}

bool Writeback::Start(int fd, std::uint64_t offset, std::uint64_t length) {
#if defined(__linux__)
  if (fd < 0 || length == 0) return false;
  std::lock_guard lock(state_->mu);
  if (state_->stopping || state_->queue.size() >= state_->max_queued) return false;
  if (!state_->task_started) {
    if (!tasks::Go("composer-writeback", [s = state_] { s->Loop(); })) return false;
    state_->task_started = true;
  }
  const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return false;
  state_->queue.push_back({dup, offset, length});
  state_->cv.notify_one();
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
