// The command stream to the mini-game runtime and the IPC token by which a
// runtime proves that this back end launched it.
//
// The token: 32 secure random bytes as 64 lower-case hex digits, made once per
// process on the first `AuthToken` call; the launcher hands it to every
// runtime it starts (LUMORA_MINIGAME_IPC_TOKEN). A failure to make it is
// remembered and returned to every caller, wrapped as
// "generate minigame IPC auth token: <cause>".
//
// The stream: the runtime opens it with WatchCommands (minigame_grpc), which
// calls `Accept` with the presented token, the call's context (carrying the
// connection's ipc::ConnInfo) and a writer for the call. One stream is
// current at a time:
//   - a wrong non-empty token, or a call without a usable ConnInfo (process
//     id 0, empty connection id), is refused with ErrUntrustedClient and
//     changes nothing;
//   - a call without a token becomes the current (untrusted) stream unless a
//     trusted one is current, in which case it is refused;
//   - a call with the valid token becomes the current trusted stream;
//   - a replaced stream's context ends, which ends its call.
// `Accept` returns a `Session`; the caller keeps it while the call runs and
// destroys it when the call has ended, which clears the current stream if it
// is still that one ("minigame WatchCommands stream disconnected").
//
// Only a trusted stream is a runtime of ours: commands go only to it, and
// `IsConnected`/`WaitConnected`/`CurrentClientIdentity` see only it. With an
// untrusted stream current, `Send` fails as with none:
// "no minigame WatchCommands stream, command type=<type> app_id=<id> dropped".
//
// Connections that presented the valid token stay trusted for their plain
// calls (lifecycle reports, events) after another stream replaced theirs:
// `IsTrustedConnection` remembers the last kTrustedConnections of them.
//
// Threads: every member may be called from any thread. `Send` holds the read
// side of the stream lock while it writes, so a replacing `Accept` waits for
// sends in progress; sends on one stream are serialised by the stream's own
// mutex, taken after the stream lock. A write that the runtime does not take
// within kWriteLimit fails.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/clock/clock.h"
#include "core/context/context.h"
#include "core/errors/error.h"

namespace lumora::minigame::minigame_stream {

inline const Error& ErrUntrustedClient = errors::Sentinel("untrusted minigame client");

inline constexpr std::size_t kTrustedConnections = 64;
inline constexpr std::chrono::seconds kWriteLimit{10};
inline constexpr std::chrono::milliseconds kWaitPoll{50};

// The peer of one runtime connection.
struct ClientIdentity {
  std::uint32_t ProcessID = 0;
  std::string ConnectionID;
  friend bool operator==(const ClientIdentity&, const ClientIdentity&) = default;
};

// One command for the runtime (the GameCommand message).
struct Command {
  std::string type;
  std::uint64_t app_id = 0;
};

// The runtime side of one accepted call: writes one command and waits until
// it is taken (or the call ends). Implemented by the gRPC server.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Error Write(const Command& command) = 0;
};

// The process's IPC token (see above).
Result<std::string> AuthToken();

class CommandStream;

// One accepted call. Destroy it once the call has ended, and before its stream.
class Session {
 public:
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  // Ends when the call's context ends or another stream replaced this one.
  const Context& ctx() const { return ctx_; }
  bool trusted() const { return trusted_; }

 private:
  friend class CommandStream;
  Session(CommandStream* owner, Context ctx, std::uint64_t serial, bool trusted)
      : owner_(owner), ctx_(std::move(ctx)), serial_(serial), trusted_(trusted) {}
  CommandStream* owner_;
  Context ctx_;
  std::uint64_t serial_;
  bool trusted_;
};

class CommandStream {
 public:
  using TokenFunc = std::function<Result<std::string>()>;
  explicit CommandStream(core::clock::Clock& clock = core::clock::Real(),
                         TokenFunc token = AuthToken);
  ~CommandStream();
  CommandStream(const CommandStream&) = delete;
  CommandStream& operator=(const CommandStream&) = delete;

  // Registers a WatchCommands call (see above). `call` carries its ConnInfo.
  Result<std::unique_ptr<Session>> Accept(const Context& call, std::string_view token,
                                          std::shared_ptr<Writer> writer);
  Error Send(const Command& command);

  std::optional<ClientIdentity> CurrentClientIdentity() const;
  bool IsCurrentClientIdentity(const ClientIdentity& id) const;
  // A trusted stream is current.
  bool IsConnected() const;
  // Polls IsConnected every kWaitPoll on the clock until `timeout` has passed.
  bool WaitConnected(std::chrono::nanoseconds timeout);
  // The connection presented the valid token on a WatchCommands call.
  bool IsTrustedConnection(const ClientIdentity& id) const;

 private:
  friend class Session;
  struct Stream;
  bool ValidToken(std::string_view presented) const;
  void Release(std::uint64_t serial);

  core::clock::Clock& clock_;
  TokenFunc token_;
  mutable std::shared_mutex mu_;
  std::shared_ptr<Stream> current_;  // guarded by mu_
  std::uint64_t next_serial_ = 1;    // guarded by mu_
  mutable std::mutex trusted_mu_;
  std::deque<ClientIdentity> trusted_conns_;  // guarded by trusted_mu_, newest last
};

// The process-wide stream (the runtime API server's and the manager's).
CommandStream& Default();

}  // namespace lumora::minigame::minigame_stream
