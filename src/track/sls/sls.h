// The log-service client: carries telemetry events from the rest of the back
// end to the cloud log service.
//
//   sls::Client client(100000);                  // the queue exists at once
//   client.Upload({sls::NewEvent({{"k", "v"}})}); // any thread, never waits
//   client.Init(config);                         // starts the consumer task
//   ...
//   client.Shutdown();                           // unsent events to the pending files
//
// `Upload` gives each event its id (a process-wide counter in decimal, from
// "1"), records it in the process-wide ring of the last 1000 events (`Recent`)
// and offers it to the client's bounded queue; a full queue marks the event
// discarded and hands it back. One consumer task per client takes events from
// the queue in batches of at most 100 and sends each batch as one request: a
// signed PutLogs request (protobuf log group, LZ4-compressed when that is
// smaller) with credentials, a web-tracking request without. A partly filled
// batch goes out at the latest one 100 ms tick after its last event. Before it
// reads the queue, the task sends the events that an earlier run left in the
// client's pending files (`Config::cache_file`).
//
// Two consumption styles:
//   - plain: each batch is sent once and then emptied, sent or not; the
//     events of a batch that failed keep their pending status and are not
//     kept. At the stop the batch being built is sent once more (under a
//     context of its own, the stop's having ended, within kLastSendLimit) and
//     not kept, whatever the answer; only while events read back from the
//     pending files are still waiting is the batch kept for the pending store.
//   - retrying (`retry_failed`): a failed batch is kept and tried again after
//     1, 2, 4, 8, 16, 30, 30, 30 and 30 s (10 attempts in all) while the
//     failure is worth retrying, then marked discarded; events 24 hours old
//     or more are dropped (discarded) before a send. While a batch is held,
//     new events wait in the queue. Nothing is sent at the stop: the batch is
//     kept for the pending store.
// The stop cuts a request in flight off (a plain batch is then dropped, a
// retrying one kept). `Shutdown` then writes the kept batch, the events read
// back but not yet sent and everything still queued to the pending store
// (internal/pending.h).
//
// Requests go through the process-wide HTTP client (server_api::Client) over
// HTTPS to "<project>.<endpoint>", each with a 10 s limit and its bodies
// marked sensitive (a failed answer is logged as "<redacted>").
//
// Threads: `Upload` and `Recent` from any thread at any time (also before
// `Init` and after `Shutdown`, when queued events are neither sent nor saved).
// `Init` and `Shutdown` once each, `Shutdown` after `Init`. An event's status
// is read and written atomically; the rest of an event is fixed once it is
// queued.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock/clock.h"
#include "core/errors/error.h"

namespace lumora::track::sls {

using Fields = std::map<std::string, std::string>;

class Event {
 public:
  enum class Status : int { kPending = 0, kSent = 1, kDiscarded = 2 };

  Event() = default;
  Event(const Event& other);
  Event& operator=(const Event&) = delete;

  std::string id;               // decimal, given by Upload (and again when read back)
  std::int64_t created_at = 0;  // Unix seconds
  Fields fields;
  bool from_file = false;  // read back from a pending file

  Status status() const { return static_cast<Status>(status_.load(std::memory_order_acquire)); }
  void set_status(Status s) { status_.store(static_cast<int>(s), std::memory_order_release); }
  // A copy of the fields.
  Fields ToLog() const { return fields; }

 private:
  std::atomic<int> status_{0};
};
using EventPtr = std::shared_ptr<Event>;

// A new pending event created now (the clock's wall time, whole seconds).
EventPtr NewEvent(Fields fields, core::clock::Clock& clock = core::clock::Real());

struct Credentials {
  std::string access_key_id;
  std::string access_key_secret;
  std::string security_token;
};

struct Config {
  std::string endpoint;  // regional endpoint host ("cn-beijing.log.aliyuncs.com")
  std::string project;
  std::string logstore;
  std::string source;      // put into every batch
  std::string cache_file;  // the pending file; empty: nothing is kept across runs
  bool retry_failed = false;
  bool use_send_time = false;  // stamp logs with the send time instead of the creation time
  // None: web-tracking requests, unsigned.
  std::optional<Credentials> credentials;
  // Run on a copy of each event's fields just before it is sent.
  std::function<void(Fields&)> preprocess;
  // Judges each record read back from a pending file; refused records are set
  // aside in a quarantine file and never sent.
  std::function<bool(const Fields&)> validate_pending;
  // The clock of the ticks, pauses, ages and creation times.
  core::clock::Clock* clock = &core::clock::Real();
};

// Error values of a send.
inline const Error& ErrConfigIncomplete = errors::Sentinel("sls config incomplete");
inline const Error& ErrCredentialsIncomplete = errors::Sentinel("sls credentials incomplete");

// An answer outside 200-299: "non-2xx status: <status>, reqId=<x-log-requestid>".
class ResponseError : public errors::ErrorInfo {
 public:
  ResponseError(int status, std::string request_id);
  int status() const { return status_; }
  const std::string& request_id() const { return request_id_; }

 private:
  int status_;
  std::string request_id_;
};

// True when a failed send may be tried again: a ResponseError of status 408,
// 429 or 500 and above, and any failure that is neither a refused answer nor
// incomplete configuration or credentials.
bool ShouldRetry(const Error& err);

class Client {
 public:
  explicit Client(std::size_t queue_capacity);
  ~Client();  // stops the consumer if Shutdown was not called (nothing is written)
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void Init(Config config);
  // The events the queue did not take, in order, each marked discarded.
  std::vector<EventPtr> Upload(const std::vector<EventPtr>& events);
  void Shutdown();
  // Raises the stop signal and returns at once: the consumer cuts its request
  // in flight off, makes its last send (plain style, kLastSendLimit) and ends
  // by itself, and a later `Shutdown` finds it ended or ending. For a caller
  // that stops several clients one after the other, so that their consumers
  // end side by side. Any number of times.
  void RequestStop();

  // The configuration given to Init (empty before).
  const Config& config() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The events of the process-wide ring (the last 1000 offered to any client),
// newest first by creation time.
std::vector<EventPtr> Recent();

// Retrying style's policy.
inline constexpr int kMaxAttempts = 10;
inline constexpr std::size_t kBatchSize = 100;
// The time the plain style's last send at the stop may take, in place of the
// 10 s of every other send: the back end's whole stop has 5 s, and a stop
// that overruns them ends the process before any client has written its
// pending file.
inline constexpr std::chrono::seconds kLastSendLimit{2};

}  // namespace lumora::track::sls
