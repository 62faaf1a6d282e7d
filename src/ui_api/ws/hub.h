// The push hub: the back end's one way to tell the desktop user interface
// that something happened.
//
// A publisher calls `Send` (or `SendAndWait`) with a command number and a
// payload record. The hub numbers the push ("1", "2", ... per run), writes its
// envelope as one binary frame to every connected user-interface socket and
// keeps it in flight: every scan (1 s) writes it again when its last write is
// at least 3 s old, until some connection acknowledges it with a frame
// {"message_id":"<id>"}, and gives it up with the error "timeout" 60 s after
// publication. A push published while nobody is connected is written as soon
// as a scan finds a connection, while it is younger than 60 s.
//
// The last 1000 pushes are kept in a history ring for the debug console.
// Pushes of the sensitive commands (100, 103, 201, 204, 205, 206) are never
// put into the history and their payloads are logged as "<redacted>".
//
// Ownership: a `Message` is shared (shared_ptr) between its publisher, the
// in-flight table and the history; only its stamps and error change after
// publication. Connections are `Conn` objects added with `AddConn`; the hub
// reads their received frames on a task of its own per connection and drops
// the connection when its frames end.
//
// Threads: everything here may be called from any thread. The process-wide
// hub `DefaultHub()` is made on first use and lives for the whole process;
// hubs made by tests stop their scan task when destroyed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context/context.h"
#include "core/errors/error.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace apis::lumpc::m::ws {
enum Command : int;
class Message_Metadata;
}  // namespace apis::lumpc::m::ws

namespace lumora::ui_api::ws {

using Command = ::apis::lumpc::m::ws::Command;
using Metadata = ::apis::lumpc::m::ws::Message_Metadata;
using Record = ::google::protobuf::Message;

// The reason a push is given up when nobody acknowledged it in time.
inline const Error& ErrTimeout = errors::Sentinel("timeout");
inline const Error& ErrConnClosed = errors::Sentinel("ws: connection closed");
inline const Error& ErrConnAlreadyClosed = errors::Sentinel("ws: connection already closed");
inline const Error& ErrWriteBufferFull = errors::Sentinel("ws: write buffer full");

// True for the commands kept out of the history and the logs.
bool IsSensitive(Command command);

// One user-interface connection as the hub sees it.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual Error Close() = 0;
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;
  // Blocks for the next data frame from the peer; none once reading has
  // ended and every received frame was taken.
  virtual std::optional<std::string> Recv() = 0;
  // Queues one frame without waiting: ErrConnClosed or ErrWriteBufferFull.
  virtual Error Write(std::string bytes) = 0;
};

// The hub's record of one published push.
struct Message {
  std::string id;
  Command command{};
  std::shared_ptr<const Metadata> metadata;  // may be null
  std::shared_ptr<const Record> data;        // may be null
  // Every list or map of `data` without elements is written as [] or {}, not
  // null: the producer set all of them.
  bool empty_lists = false;
  std::chrono::system_clock::time_point created_at;
  std::atomic<std::int64_t> last_send_at{0};  // Unix ns; 0 = never written
  std::atomic<std::int64_t> acked_at{0};      // Unix ns; 0 = not acknowledged

  // Why the hub gave up on it; null while pending or once acknowledged.
  Error Err() const;
  void SetErr(Error err);
  // The envelope {"message_id","metadata","command","data"}, compact, with
  // the payload's JSON text as the "data" string ("" without a payload).
  Result<std::string> Bytes() const;
  // The payload's JSON text as it is pushed; "" without a payload.
  Result<std::string> DataJson() const;

 private:
  mutable std::mutex mu_;
  Error err_;
};

class Hub {
 public:
  struct Options {
    std::chrono::milliseconds tick{1000};   // scan period
    std::chrono::milliseconds retry{3000};  // least time between two writes
    std::chrono::milliseconds ttl{60000};   // age at which a push is given up
    std::size_t history = 1000;
  };

  Hub();
  explicit Hub(Options options);
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Publishes; the error is only a failure to encode the push, which is then
  // kept with that error and given up by the next scan. `empty_lists`: see
  // Message::empty_lists.
  Result<std::shared_ptr<Message>> SendWithMetadata(const Context& ctx, Command command,
                                                    const Record* data, const Metadata* metadata,
                                                    bool empty_lists = false);
  // Publishes and waits (polling every 20 ms) until the push is acknowledged
  // (null), given up (ErrTimeout or the encoding error) or `ctx` ends (its
  // error).
  Error SendAndWait(const Context& ctx, Command command, const Record* data);

  void AddConn(std::shared_ptr<Conn> conn);
  void ClearConn(const std::shared_ptr<Conn>& conn);
  std::size_t NumConnections() const;
  // The history, oldest first.
  std::vector<std::shared_ptr<Message>> RecentMessages() const;
  // Messages still in flight (for diagnostics and tests).
  std::size_t NumInFlight() const;
  // Changes the age at which pushes are given up (tests shorten it); pushes
  // in flight are judged by the new age from the next scan on.
  void SetTTL(std::chrono::milliseconds ttl);

  // One scan: resends what is due and gives up what is too old. The scan task
  // calls it every tick; exposed for tests.
  void ScanAndProcess();
  void OnAck(std::string_view id);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The process-wide hub.
Hub& DefaultHub();

// The game SDK session a push was sent for, as its metadata names it.
struct LumSdkSession {
  std::string client_id;
  std::string session_id;
  std::uint64_t app_id = 0;
  std::string loader_version;
  std::string core_version;
};
// The source of that session: the game SDK service installs one that reads
// the session its contexts carry (none when a context carries none). Until
// then pushes carry no metadata. Any thread; the source may be replaced.
using LumSdkSessionSource = std::function<std::optional<LumSdkSession>(const Context&)>;
void SetLumSdkSessionSource(LumSdkSessionSource source);

// Publishing on DefaultHub(). `Send` puts the session of `ctx` (from the
// installed source) into the push's "metadata"."lumsdk"; `SendAndWait`
// publishes the same way and then waits like `WaitDelivered`.
Error Send(const Context& ctx, Command command, const Record* data);
Error SendAndWait(const Context& ctx, Command command, const Record* data);
// `Send` that gives the hub's record of the push, so that a caller can
// publish now and watch the delivery elsewhere (`WaitDelivered`).
Result<std::shared_ptr<Message>> Publish(const Context& ctx, Command command, const Record* data);
// Waits (polling every 20 ms) until `msg` is acknowledged (null), given up
// (ErrTimeout or the encoding error) or `ctx` ends (its error).
Error WaitDelivered(const Context& ctx, const Message& msg);
std::size_t NumConnections();
std::vector<std::shared_ptr<Message>> RecentMessages();

}  // namespace lumora::ui_api::ws
