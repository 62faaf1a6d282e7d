/*
 * Keeps the one current command stream to the minigame and answers who is at its other end. Accept
 * checks token and connection, makes the new stream current and cancels the one it replaces; the
 * Session it returns calls Release when destroyed, which clears the stream only if the serial
 * still matches. Send and the identity queries work under a shared lock and count only a stream
 * that came with a valid token. Trusted identities also go into a bounded list under its own
 * mutex, where they remain after their stream ends.
 */
#include "minigame/minigame_stream/minigame_stream.h"

#include <array>
#include <cstdint>
#include <utility>

#include "core/ipc/conn_info.h"
#include "core/logging/logging.h"
#include "core/randx/randx.h"

namespace lumora::minigame::minigame_stream {
namespace {

const logging::Logger& Log() {
  static const logging::Logger& l = *new logging::Logger(logging::Named("minigame_stream"));
  return l;
}

std::string Hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

}  // namespace

// Apart from mu, the fields are set before the stream becomes current and not changed afterwards,
// so a shared lock on mu_ is enough to read them.
struct CommandStream::Stream {
  std::shared_ptr<Writer> writer;
  std::mutex mu;  // serialises sends on this stream
  Context ctx;
  context::CancelFunc cancel;
  std::uint32_t process_id = 0;
  std::string connection_id;
  bool trusted = false;
  std::uint64_t serial = 0;
};

// Made once, on first use, and the same for the life of the process: 32 random bytes give 64 hex
// digits.
Result<std::string> AuthToken() {
  // The random source never fails here (core/randx waits for one that
  // works), so the remembered failure stays empty.
  static const Result<std::string>* token = [] {
    std::array<std::uint8_t, 32> bytes{};
    core::randx::SecureRandom(bytes);
    return new Result<std::string>(Hex(bytes));
  }();
  return *token;
}

Session::~Session() {
  // Calls back into the CommandStream, which must therefore outlive its sessions.
  if (owner_) owner_->Release(serial_);
}

CommandStream::CommandStream(core::clock::Clock& clock, TokenFunc token)
    : clock_(clock), token_(std::move(token)) {}

CommandStream::~CommandStream() {
  // The last Session and the last reader may have let go on another thread
  // (a gRPC reaction), ordered before this only inside gRPC's library: taking
  // both locks once orders their accesses before the members go.
  { std::unique_lock lock(mu_); }
  { std::lock_guard lock(trusted_mu_); }
}

bool CommandStream::ValidToken(std::string_view presented) const {
  Result<std::string> want = token_ ? token_() : Result<std::string>(std::string());
  if (!want) {
    // Wrapped once for every caller.
    return false;
  }
  // Without a token source the wanted token is empty, and an empty one matches nothing.
  if (presented.empty() || want->empty() || presented.size() != want->size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < presented.size(); ++i) {
    // Differences are gathered over the full length with no early exit, so the time taken does not
    // tell where the first mismatch is. "ab" against "ac" leaves 1, hence false.
    diff |= static_cast<unsigned char>(presented[i]) ^ static_cast<unsigned char>((*want)[i]);
  }
  return diff == 0;
}

Result<std::unique_ptr<Session>> CommandStream::Accept(const Context& call, std::string_view token,
                                                       std::shared_ptr<Writer> writer) {
  // An absent token is admitted as untrusted, while a wrong one is refused.
  const bool trusted = !token.empty();
  if (trusted && !ValidToken(token)) return Fail(ErrUntrustedClient);
  auto [ctx, cancel] = context::WithCancel(call);
  const std::optional<core::ipc::ConnInfo> info = core::ipc::ConnInfoFromContext(call);
  if (!info || info->process_id == 0 || info->connection_id.empty()) {
    cancel();
    return Fail(ErrUntrustedClient);
  }
  auto s = std::make_shared<Stream>();
  s->writer = std::move(writer);
  s->ctx = ctx;
  s->cancel = cancel;
  s->process_id = info->process_id;
  s->connection_id = info->connection_id;
  s->trusted = trusted;
  std::shared_ptr<Stream> replaced;
  {
    std::unique_lock lock(mu_);
    // Tested under the same lock as the exchange, so no trusted stream can slip in between. An
    // untrusted stream may replace only another untrusted one.
    if (current_ && current_->trusted && !trusted) {
      lock.unlock();
      cancel();
      return Fail(ErrUntrustedClient);
    }
    s->serial = next_serial_++;
    replaced = std::exchange(current_, s);
  }
  // Ends the replaced call; its session clears nothing, since it is no
  // longer current.
  if (replaced) replaced->cancel();
  if (trusted) {
    std::lock_guard lock(trusted_mu_);
    ClientIdentity id{s->process_id, s->connection_id};
    // A returning identity moves to the newest place instead of filling a second one.
    std::erase(trusted_conns_, id);
    trusted_conns_.push_back(std::move(id));
    while (trusted_conns_.size() > kTrustedConnections) trusted_conns_.pop_front();
  }
  Log().Infow("minigame WatchCommands stream connected", "pid", std::uint64_t{s->process_id},
              "conn_id", s->connection_id, "trusted", trusted);
  return std::unique_ptr<Session>(new Session(this, ctx, s->serial, trusted));
}

void CommandStream::Release(std::uint64_t serial) {
  std::shared_ptr<Stream> gone;
  {
    std::unique_lock lock(mu_);
    // If stream 5 has replaced stream 4, the late Release(4) finds serial 5 and leaves it alone.
    if (current_ && current_->serial == serial) gone = std::exchange(current_, nullptr);
  }
  if (gone) gone->cancel();
  Log().Infow("minigame WatchCommands stream disconnected", "serial", serial);
}

Error CommandStream::Send(const Command& command) {
  // Held through the write, so the stream cannot be replaced meanwhile and Accept waits for it.
  // Other senders share this lock, hence the stream's own mutex.
  std::shared_lock lock(mu_);
  if (!current_ || !current_->trusted) {
    return errors::Newf("no minigame WatchCommands stream, command type={} app_id={} dropped",
                        command.type, command.app_id);
  }
  Stream& s = *current_;
  std::lock_guard send_lock(s.mu);
  Error err = s.writer ? s.writer->Write(command) : errors::New("minigame stream has no writer");
  if (err) {
    Log().WithError(err).Warnw("failed to send command to minigame", "type", command.type, "app_id",
                               command.app_id);
  }
  // A failed write leaves the stream current; it goes when its session ends or another replaces
  // it.
  return err;
}

std::optional<ClientIdentity> CommandStream::CurrentClientIdentity() const {
  std::shared_lock lock(mu_);
  if (!current_ || !current_->trusted || current_->process_id == 0 ||
      current_->connection_id.empty()) {
    return std::nullopt;
  }
  return ClientIdentity{current_->process_id, current_->connection_id};
}

bool CommandStream::IsCurrentClientIdentity(const ClientIdentity& id) const {
  std::shared_lock lock(mu_);
  // Both parts must match, so the same process on a new connection is a different client.
  return current_ && current_->trusted && current_->process_id == id.ProcessID &&
         current_->connection_id == id.ConnectionID;
}

bool CommandStream::IsConnected() const {
  std::shared_lock lock(mu_);
  return current_ && current_->trusted;
}

bool CommandStream::WaitConnected(std::chrono::nanoseconds timeout) {
  const core::clock::TimePoint deadline = clock_.Now() + timeout;
  for (;;) {
    // Checked before the time, so a zero timeout still gets one look and a connection made during
    // the last sleep is seen.
    if (IsConnected()) return true;
    const core::clock::TimePoint now = clock_.Now();
    if (now >= deadline) return false;
    const core::clock::TimePoint next = now + kWaitPoll;
    (void)clock_.SleepUntil(Context(), next < deadline ? next : deadline);
  }
}

bool CommandStream::IsTrustedConnection(const ClientIdentity& id) const {
  if (id.ProcessID == 0 || id.ConnectionID.empty()) return false;
  std::lock_guard lock(trusted_mu_);
  for (const ClientIdentity& t : trusted_conns_) {
    if (t == id) return true;
  }
  return false;
}

CommandStream& Default() {
  // Never destroyed, so it stays usable while the process shuts down.
  static CommandStream* s = new CommandStream();
  return *s;
}

}  // namespace lumora::minigame::minigame_stream
