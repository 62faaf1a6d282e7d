/*
 * Queues log events and uploads them in batches from one background task per client. Upload
 * numbers each event, notes it in a process-wide ring and puts it in a bounded queue; the task
 * started by Init moves recovered events, then queued ones, into a batch and sends it when it is
 * full or a tick has passed. One style of consumer sends a batch once and drops it on failure, the
 * other holds it and retries with growing pauses. What the consumer keeps at the stop it leaves in
 * `pending`, which Shutdown reads only after the consumer is done.
 */
#include <algorithm>
#include <array>
#include <atomic>
#include <shared_mutex>

#include "core/api_errors/recover.h"
#include "core/scopex/scope_exit.h"
#include "core/tasks/tasks.h"
#include "track/sls/internal/impl.h"
#include "track/sls/internal/pending.h"

namespace lumora::track::sls {

using namespace std::chrono_literals;
using internal::Log;

namespace {

constexpr auto kTick = 100ms;
constexpr std::size_t kRing = 1000;
constexpr auto kMaxAge = std::chrono::hours(24);
// Pauses double from here up to the longest: 1, 2, 4, 8, 16, then 30 s each time.
constexpr auto kFirstPause = std::chrono::seconds(1);
constexpr auto kLongestPause = std::chrono::seconds(30);

std::atomic<std::uint64_t> g_incr_id{0};

// Never destroyed: clients of detached tasks may still upload while the
// process exits.
struct Ring {
  std::shared_mutex mu;
  std::array<EventPtr, kRing> events;  // guarded by mu
  std::size_t pos = 0;                 // guarded by mu
  std::size_t count = 0;               // guarded by mu
};
Ring& TheRing() {
  static Ring* r = new Ring();
  return *r;
}

std::int64_t UnixSeconds(core::clock::WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

// Written by hand because an atomic status cannot be copied; a new field of Event has to be added
// here too.
Event::Event(const Event& other)
    : id(other.id),
      created_at(other.created_at),
      fields(other.fields),
      from_file(other.from_file),
      status_(other.status_.load()) {}

EventPtr NewEvent(Fields fields, core::clock::Clock& clock) {
  auto e = std::make_shared<Event>();
  e->created_at = UnixSeconds(clock.WallNow());
  e->fields = std::move(fields);
  return e;
}

namespace internal {

// fetch_add returns the old value, so the first id is "1". Relaxed order is enough, as only the
// uniqueness of the number matters.
std::string NextID() {
  return std::to_string(g_incr_id.fetch_add(1, std::memory_order_relaxed) + 1);
}

void RecordRecent(const EventPtr& event) {
  if (!event) return;
  Ring& r = TheRing();
  std::unique_lock lock(r.mu);
  r.events[r.pos] = event;
  r.pos = (r.pos + 1) % kRing;
  if (r.count < kRing) ++r.count;
}

}  // namespace internal

std::vector<EventPtr> Recent() {
  std::vector<EventPtr> out;
  {
    Ring& r = TheRing();
    std::shared_lock lock(r.mu);
    out.reserve(r.count);
    for (std::size_t i = 0; i < r.count; ++i) {
      // Walks back from the slot written last. Adding kRing first keeps the unsigned index from
      // going below zero: with pos 0 and i 0 it gives 999.
      const EventPtr& e = r.events[(r.pos + kRing - 1 - i) % kRing];
      if (e) out.push_back(e);
    }
  }
  // Sorted because created_at may differ from the order of recording; being stable, it keeps
  // events of the same second with the latest recorded first.
  std::stable_sort(out.begin(), out.end(), [](const EventPtr& a, const EventPtr& b) {
    return a->created_at > b->created_at;
  });
  return out;
}

// ---------------------------------------------------------------- the client's state

Client::Impl::Impl(std::size_t capacity) : capacity(capacity) {
  auto [ctx, cancel] = context::WithCancel(Context());
  stop_ctx = ctx;
  stop = cancel;
}

// Null entries are thrown away without counting towards max, so a return of 0 means that the queue
// is empty or max was 0.
std::size_t Client::Impl::TakeQueued(std::vector<EventPtr>& into, std::size_t max) {
  std::lock_guard lock(qmu);
  std::size_t n = 0;
  while (n < max && !queue.empty()) {
    if (queue.front()) {
      into.push_back(std::move(queue.front()));
      ++n;
    }
    queue.pop_front();
  }
  return n;
}

void Client::Impl::Sleep(core::clock::TimePoint when, bool wake_on_event) {
  if (!wake_on_event) {
    (void)clock().SleepUntil(stop_ctx, when);
    return;
  }
  Context wake;
  {
    std::lock_guard lock(qmu);
    // The check and the setting of waiter share one hold of qmu. An event queued before it is seen
    // here, one queued after it finds the waiter, so no wake is lost.
    if (!queue.empty()) return;
    auto [ctx, cancel] = context::WithCancel(stop_ctx);
    wake = ctx;
    waiter = cancel;
  }
  (void)clock().SleepUntil(wake, when);
  context::CancelFunc w;
  {
    std::lock_guard lock(qmu);
    w = std::move(waiter);
    waiter = nullptr;
  }
  if (w) w();  // releases the wake context
}

// The flag is set under done_mu so that a thread between its check and its wait cannot miss the
// notification.
void Client::Impl::MarkDone() {
  {
    std::lock_guard lock(done_mu);
    done = true;
  }
  done_cv.notify_all();
}

namespace {

// ---------------------------------------------------------------- plain style

// One pass; the batch is carried in and out. Ends normally at the stop: with
// recovered events still held the batch is kept in `pending`; else the batch
// is sent once more and given up whatever the answer.
void ConsumeQueueOnce(Client::Impl& c, std::vector<EventPtr>& batch) {
  // After every send the batch is emptied: a failed one, or one cut off by
  // the stop, is dropped and its events keep their status.
  const auto send = [&] {
    if (Error err = ConsumeBatch(c, batch)) {
      Log().Infow("sls PutWebtracking failed", "err", err.message());
    }
    batch.clear();
  };
  auto next_tick = c.clock().Now() + kTick;
  if (batch.size() >= kBatchSize) send();
  for (;;) {
    if (c.recovered.empty()) internal::FillRecovered(c);
    if (!c.recovered.empty()) {
      if (c.Stopped()) {
        c.pending = std::move(batch);
        batch.clear();
        return;
      }
      batch.push_back(internal::TakeRecoveredEvent(c));
      if (batch.size() >= kBatchSize) send();
      continue;
    }
    if (c.Stopped()) break;
    if (c.TakeQueued(batch, kBatchSize - batch.size()) > 0) {
      if (batch.size() >= kBatchSize) send();
      continue;
    }
    if (c.clock().Now() >= next_tick) {
      next_tick = c.clock().Now() + kTick;
      if (!batch.empty()) send();
      continue;
    }
    c.Sleep(next_tick, true);
  }
  // The stop: the batch goes out once more, under a context of its own (the
  // stop's has ended) and within the last send's limit; nothing of it is
  // kept, whatever the answer.
  if (!batch.empty()) {
    auto [last, cancel] = context::WithTimeout(Context::Background(), kLastSendLimit);
    (void)ConsumeBatch(c, batch, last);
    cancel();
  }
  batch.clear();
}

// Runs the pass again once after a fault, with a pause of 1 s. The batch lives here, outside the
// pass, so its events survive the fault; at a second fault, or a stop during the pause, they go to
// `pending` for Shutdown.
void ConsumeQueue(Client::Impl& c) {
  std::vector<EventPtr> batch;
  batch.reserve(kBatchSize);
  for (int failures = 0;;) {
    Error fault;
    try {
      ConsumeQueueOnce(c, batch);
      return;
    } catch (...) {
      fault = core::api_errors::Recover(std::current_exception());
    }
    ++failures;
    Log().WithError(fault).Errorw("queue consumer panic", "project", c.config.project, "logstore",
                                  c.config.logstore, "pending", batch.size(), "restart",
                                  failures == 1);
    if (failures >= 2 || !c.clock().SleepFor(c.stop_ctx, 1s)) {
      c.pending = std::move(batch);
      return;
    }
  }
}

// ---------------------------------------------------------------- retrying style

struct Policy {
  int max_attempts = kMaxAttempts;
  std::chrono::seconds max_age = kMaxAge;
  core::clock::Duration first_pause = kFirstPause;
  core::clock::Duration longest_pause = kLongestPause;
};

// Holds one batch at a time. While retry_at is set the batch is closed: nothing is added, queued
// events wait, and each tick calls flush, which sends again once the pause is over. So a retry
// goes out on the first tick at or after retry_at.
void ConsumeRetryQueueWithPolicy(Client::Impl& c, const Policy& policy) {
  std::vector<EventPtr> batch;
  batch.reserve(kBatchSize);
  std::optional<core::clock::TimePoint> retry_at;
  core::clock::Duration pause = policy.first_pause;
  int attempts = 0;

  const auto reset = [&] {
    retry_at.reset();
    pause = policy.first_pause;
    attempts = 0;
  };
  const auto flush = [&] {
    const std::int64_t now_s = UnixSeconds(c.clock().WallNow());
    std::size_t expired = 0;
    std::erase_if(batch, [&](const EventPtr& e) {
      // Applied even while a retry waits. An age of exactly 86400 s is too old under the default
      // policy, 86399 s is still sent.
      if (now_s - e->created_at < policy.max_age.count()) return false;
      e->set_status(Event::Status::kDiscarded);
      ++expired;
      return true;
    });
    if (expired > 0) Log().Warnw("discard expired events", "count", expired);
    if (batch.empty()) {
      reset();
      return;
    }
    if (retry_at && c.clock().Now() < *retry_at) return;
    ++attempts;
    Error err = ConsumeBatch(c, batch);
    if (!err) {
      batch.clear();
      reset();
      return;
    }
    // Asked before the error is judged: a send ended by the stop would otherwise count as a
    // failure and could get its events discarded.
    if (c.Stopped()) return;  // cut off by the stop: the batch is kept as it is
    if (ShouldRetry(err) && attempts < policy.max_attempts) {
      Log().Infow("upload failed, retaining batch", "err", err.message());
      retry_at = c.clock().Now() + pause;
      pause = std::min(pause * 2, policy.longest_pause);
      return;
    }
    for (const EventPtr& e : batch) e->set_status(Event::Status::kDiscarded);
    Log().Warnw("discard failed batch", "count", batch.size(), "attempts", attempts, "err",
                err.message());
    batch.clear();
    reset();
  };

  auto next_tick = c.clock().Now() + kTick;
  for (;;) {
    const bool open = batch.size() < kBatchSize && !retry_at;
    if (open && c.recovered.empty()) internal::FillRecovered(c);
    if (open && !c.recovered.empty()) {
      if (c.Stopped()) break;
      batch.push_back(internal::TakeRecoveredEvent(c));
      if (batch.size() >= kBatchSize) flush();
      continue;
    }
    if (c.Stopped()) break;
    if (open && c.TakeQueued(batch, kBatchSize - batch.size()) > 0) {
      if (batch.size() >= kBatchSize) flush();
      continue;
    }
    if (c.clock().Now() >= next_tick) {
      next_tick = c.clock().Now() + kTick;
      flush();
      continue;
    }
    // Only an open batch may be woken by events. With a closed one and a queue that is not empty,
    // Sleep would return at once and the loop would spin.
    c.Sleep(next_tick, open);
  }
  c.pending = std::move(batch);
}

}  // namespace

// ---------------------------------------------------------------- Client

Client::Client(std::size_t queue_capacity) : impl_(std::make_shared<Impl>(queue_capacity)) {}

Client::~Client() {
  impl_->stop();
  std::unique_lock lock(impl_->done_mu);
  // A client that was never initialised has no task to wait for, and without the first test this
  // would wait for ever.
  impl_->done_cv.wait(lock, [this] { return !impl_->started || impl_->done; });
  if (impl_->restore_file) std::fclose(impl_->restore_file);
}

const Config& Client::config() const { return impl_->config; }

void Client::Init(Config config) {
  std::shared_ptr<Impl> c = impl_;
  c->config = std::move(config);
  if (!c->config.clock) c->config.clock = &core::clock::Real();
  if (c->config.credentials && (c->config.credentials->access_key_id.empty() ||
                                c->config.credentials->access_key_secret.empty())) {
    Log().Warnw("authenticated upload credentials missing", "project", c->config.project,
                "logstore", c->config.logstore);
  }
  {
    std::lock_guard lock(c->done_mu);
    c->started = true;
  }
  // The task holds its own reference to the state: the destructor may go on as soon as done is
  // set, while MarkDone still has to notify.
  const bool ok = tasks::Go("sls-" + c->config.logstore, [c] {
    core::scopex::ScopeExit done{[&impl = *c] { impl.MarkDone(); }};
    if (!c->config.cache_file.empty()) internal::LoadPendingEvents(*c);
    if (c->config.retry_failed) {
      ConsumeRetryQueueWithPolicy(*c, Policy{});
    } else {
      ConsumeQueue(*c);
    }
  });
  if (!ok) c->MarkDone();
}

std::vector<EventPtr> Client::Upload(const std::vector<EventPtr>& events) {
  std::vector<EventPtr> rejected;
  context::CancelFunc wake;
  for (const EventPtr& e : events) {
    if (!e) continue;
    // Id and ring come before the capacity check, so Recent shows rejected events as well, and the
    // consumer never sees an event without its id.
    e->id = internal::NextID();
    internal::RecordRecent(e);
    std::lock_guard lock(impl_->qmu);
    if (impl_->queue.size() >= impl_->capacity) {
      e->set_status(Event::Status::kDiscarded);
      rejected.push_back(e);
      continue;
    }
    impl_->queue.push_back(e);
    if (impl_->waiter) {
      wake = std::move(impl_->waiter);
      impl_->waiter = nullptr;
    }
  }
  if (wake) wake();
  if (!rejected.empty()) Log().Warnf("discard {} events caused by queue full", rejected.size());
  return rejected;
}

void Client::RequestStop() { impl_->stop(); }

void Client::Shutdown() {
  Impl& c = *impl_;
  c.stop();
  {
    std::unique_lock lock(c.done_mu);
    c.done_cv.wait(lock, [&] { return !c.started || c.done; });
    if (c.shut_down) return;  // once: events queued since are neither sent nor saved
    c.shut_down = true;
  }
  if (c.config.cache_file.empty()) return;
  internal::PreserveUnreadRecovery(c);
  // The held batch comes first, then recovered events not yet taken, then the queue, which is the
  // order in which they would have been sent.
  std::vector<EventPtr> unsent = std::move(c.pending);
  c.pending.clear();
  for (EventPtr& e : c.recovered) unsent.push_back(std::move(e));
  c.recovered.clear();
  {
    std::lock_guard lock(c.qmu);
    for (EventPtr& e : c.queue) {
      if (e) unsent.push_back(std::move(e));
    }
    c.queue.clear();
  }
  if (!unsent.empty()) internal::WriteShutdownFile(c, unsent);
}

}  // namespace lumora::track::sls
