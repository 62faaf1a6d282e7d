// The state of one log-service client, shared by the client, its requests and
// its pending files. Module-private.
#pragma once

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/context/context.h"
#include "core/logging/logging.h"
#include "track/sls/sls.h"

namespace lumora::track::sls {

namespace internal {
// The module's logger, made at each call so that it follows the global level.
inline logging::Logger Log() { return logging::Named("sls"); }
// The next process-wide event id.
std::string NextID();
// Puts the event into the process-wide ring.
void RecordRecent(const EventPtr& event);
}  // namespace internal

struct Client::Impl {
  explicit Impl(std::size_t capacity);

  const std::size_t capacity;

  // The queue between callers and the consumer.
  std::mutex qmu;
  std::deque<EventPtr> queue;  // guarded by qmu
  context::CancelFunc waiter;  // guarded by qmu: wakes the sleeping consumer

  // The stop signal (raised by Shutdown); requests run under it, so that the
  // stop cancels one in flight (all but the plain style's last send at the
  // stop, which has a context of its own).
  Context stop_ctx;
  context::CancelFunc stop;

  std::mutex done_mu;
  std::condition_variable done_cv;
  bool started = false;    // guarded by done_mu
  bool done = false;       // guarded by done_mu
  bool shut_down = false;  // guarded by done_mu

  Config config;  // written by Init before the task starts, read only afterwards

  // Owned by the consumer task; read by Shutdown after `done`.
  std::vector<EventPtr> pending;   // the batch held when the task ended
  std::deque<EventPtr> recovered;  // read back and not yet taken
  std::deque<std::string> restore_files;
  std::FILE* restore_file = nullptr;  // the ready file being read
  std::string restore_path;
  bool preserve_cache = false;
  std::optional<std::chrono::nanoseconds> clock_offset;

  bool Stopped() const { return stop_ctx.Done(); }
  core::clock::Clock& clock() const { return *config.clock; }

  // Takes up to `max` events from the queue without waiting.
  std::size_t TakeQueued(std::vector<EventPtr>& into, std::size_t max);
  // Sleeps until `when`, the stop, or (with `wake_on_event`) a queued event.
  void Sleep(core::clock::TimePoint when, bool wake_on_event);
  void MarkDone();
};

// Sends one batch (request.cc) within 10 s under `parent`: the stop context
// (a stop cuts the send off) or, for the last send at the stop, a context of
// its own with a shorter deadline. No error: every present event is sent.
Error ConsumeBatch(Client::Impl& c, const std::vector<EventPtr>& batch, const Context& parent);
Error ConsumeBatch(Client::Impl& c, const std::vector<EventPtr>& batch);

}  // namespace lumora::track::sls
