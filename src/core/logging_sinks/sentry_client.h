// A small error-report client for the Sentry protocol over libcurl.
//
// `Capture` takes a function that makes the event, not the event: the
// function runs later, on the client's one sender task, outside the caller's
// locks. That is what lets the error-report log writer hand over a record
// while the log tee's lock is held and still build the event from parts that
// may log (the emulator runtime record) or take time (stack resolution, the
// drive list). `Capture` never waits for the network: it puts the function on
// a bounded queue and returns the event id at once, or nullopt when the queue
// is full or the client is stopping (the event is dropped).
//
// The sender takes one queued function at a time, fills in the client's
// settings (environment, release, SDK), and posts the event as an envelope to
// <DSN>/api/<project>/envelope/ with the X-Sentry-Auth header. Status 200 is
// a success; any other answer or a transport failure loses that event. A 429
// answer pauses sending for its Retry-After seconds (60 when it names none);
// events taken meanwhile are dropped. Requests time out after
// `request_timeout`. An exception escaping the event function loses that
// event only. The client never logs: a report about a failing report would
// come back to it.
//
// `Flush` waits until the queue is empty and no request is in flight, or
// until its time limit passes. The destructor stops the sender (a request in
// flight is aborted within about a second), drops what is still queued and
// waits up to 5 s for the sender to end; the sender's state is shared, so it
// stays valid should the wait run out.
//
// Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/errors/error.h"
#include "core/logging/logging.h"

namespace lumora::core::logging_sinks::sentry {

struct StackFrame {
  std::string function;
  std::string file;
  int line = 0;
};

// One event. Texts are UTF-8 (invalid bytes are sent as U+FFFD).
struct Event {
  logging::SystemTime timestamp;
  std::string level;   // "debug", "info", "warning", "error", "fatal"
  std::string logger;  // may be empty
  std::string message;
  std::map<std::string, std::string> tags;
  // Values are JSON texts; one that does not parse is sent as a JSON string.
  std::map<std::string, std::string> extra;
  std::string user_id;                           // may be empty
  std::map<std::string, std::string> user_data;  // may be empty
  // The one exception entry; its frames outermost call first.
  std::string exception_type;
  std::string exception_value;
  std::vector<StackFrame> frames;
};

using EventMaker = std::function<Event()>;

struct ClientOptions {
  std::string dsn;
  std::string environment;  // "PROD-CN"
  std::string release;      // "2026.11.24-rel.2"
  std::size_t queue_capacity = 100;
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds request_timeout{10000};
};

class Client {
 public:
  // Fails when the DSN does not parse ("invalid DSN: ...") or the sender task
  // cannot be started.
  static Result<std::shared_ptr<Client>> New(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Queues `make`; the new event's id (32 lower-case hexadecimal digits), or
  // nullopt when the event is dropped. Never blocks on the network.
  std::optional<std::string> Capture(EventMaker make);

  // True when everything queued before and during the wait has been handled
  // (sent or lost) within `timeout`.
  bool Flush(std::chrono::nanoseconds timeout);

  struct Stats {
    std::uint64_t queued = 0;   // accepted by Capture
    std::uint64_t dropped = 0;  // refused by Capture (queue full, stopping)
    std::uint64_t sent = 0;     // answered with 200
    std::uint64_t failed = 0;   // lost to a failure, an error answer or a pause
  };
  Stats stats() const;

  struct State;

 private:
  explicit Client(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// The envelope for one event: header line, item header line, event JSON.
// `event_id` and the settings of `options` are filled into the event. Exposed
// for tests.
std::string EncodeEnvelope(const Event& event, const std::string& event_id,
                           const ClientOptions& options);

}  // namespace lumora::core::logging_sinks::sentry
