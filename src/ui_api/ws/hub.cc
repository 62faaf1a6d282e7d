/*
 * Publishes numbered messages to the connected clients and keeps each one until a client
 * acknowledges it or it grows too old. SendWithMetadata records the message in the in-flight table
 * and writes it once; a background loop rescans the table to resend or give up; one task per
 * connection turns received frames into acknowledgements. The tables sit in Impl under mu, while a
 * message's stamps are atomics and its error has its own lock, so waiters can poll it without
 * touching the hub. Publish and its wrappers use the process-wide hub and add session metadata.
 */
#include "ui_api/ws/hub.h"

#include <condition_variable>
#include <map>
#include <set>
#include <shared_mutex>
#include <thread>

#include "apis/lumpc/m/ws/ws.pb.h"
#include "core/jsonquote/jsonquote.h"
#include "core/logging/logging.h"
#include "core/tasks/tasks.h"
#include "schema/codec.h"

namespace lumora::ui_api::ws {
namespace {

namespace pb = ::apis::lumpc::m::ws;

// Never destroyed: the ack tasks may still log while the process exits.
const logging::Logger& Log() {
  static const auto* l = new logging::Logger(logging::Named("ws.hub"));
  return *l;
}

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string CommandName(Command c) {
  const std::string& n = pb::Command_Name(c);
  return n.empty() ? std::to_string(static_cast<int>(c)) : n;
}

std::string PayloadText(const Message& m) {
  if (IsSensitive(m.command)) return "<redacted>";
  if (!m.data) return "";
  return schema::LogText(*m.data);
}

}  // namespace

// A command missing from this list is stored in the history and logged in full, so a new one with
// private content has to be added here.
bool IsSensitive(Command command) {
  switch (command) {
    case pb::CUSTOM_URL_SCHEME_OPEN:
    case pb::BIND_EPIC_ACCOUNT:
    case pb::LUMSDK_AUTHORIZE:
    case pb::LUMSDK_REAL_NAME_AUTH:
    case pb::LUMSDK_ACHIEVEMENT_UNLOCKED:
    case pb::LUMSDK_OPEN_UI: return true;
    default: return false;
  }
}

Error Message::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

void Message::SetErr(Error err) {
  std::lock_guard lock(mu_);
  err_ = std::move(err);
}

Result<std::string> Message::DataJson() const {
  if (!data) return std::string();
  schema::JsonOptions options;
  options.empty_lists = empty_lists;
  return schema::EncodeJson(*data, options);
}

Result<std::string> Message::Bytes() const {
  pb::Message env;
  env.set_message_id(id);
  if (metadata) *env.mutable_metadata() = *metadata;
  env.set_command(command);
  // The payload is encoded to text first and that text is encoded again as a string, so its quotes
  // arrive escaped: {"url":"x"} is sent as "{\"url\":\"x\"}".
  ASSIGN_OR_RETURN(std::string text, DataJson());
  env.set_data(std::move(text));
  ASSIGN_OR_RETURN(std::string out, schema::EncodeJson(env));
  return core::jsonquote::HtmlSafeJson(out);
}

// Shared by the hub, its loop and the ack tasks, so a task still blocked in Recv keeps it valid
// after the hub is destroyed.
struct Hub::Impl : std::enable_shared_from_this<Hub::Impl> {
  Options options;
  std::atomic<std::int64_t> ttl_ms{60000};  // options.ttl, changeable

  mutable std::shared_mutex mu;
  std::set<std::shared_ptr<Conn>> conns;                      // guarded by mu
  std::map<std::string, std::shared_ptr<Message>> in_flight;  // guarded by mu
  std::vector<std::shared_ptr<Message>> history;              // guarded by mu
  std::size_t hist_next = 0;                                  // guarded by mu
  std::size_t hist_count = 0;                                 // guarded by mu
  std::atomic<std::uint64_t> msg_seq{0};

  std::stop_source stop;
  std::mutex loop_mu;
  std::condition_variable loop_cv;
  bool loop_ended = false;  // guarded by loop_mu

  // The caller holds mu exclusively. When the ring is full, hist_next points at the oldest entry,
  // which is overwritten.
  void AddToHistory(std::shared_ptr<Message> m) {
    history[hist_next] = std::move(m);
    hist_next = (hist_next + 1) % history.size();
    if (hist_count < history.size()) ++hist_count;
  }

  // Takes mu itself, so the caller must not hold it. The message leaves the table before its error
  // is set: a waiter that sees the error also finds it gone from NumInFlight.
  void Discard(const std::shared_ptr<Message>& m, Error why) {
    {
      std::unique_lock lock(mu);
      in_flight.erase(m->id);
    }
    Log().Debugf("discard message({}) because of {}", m->id, why);
    m->SetErr(std::move(why));
  }

  void Loop() {
    std::stop_token st = stop.get_token();
    std::mutex m;
    std::condition_variable_any cv;
    for (;;) {
      {
        std::unique_lock lock(m);
        // The predicate is always false, so the wait ends only at the tick or on a stop request. A
        // stop made during Scan is seen by the next wait, which returns at once.
        cv.wait_for(lock, st, options.tick, [] { return false; });
      }
      if (st.stop_requested()) break;
      Scan();
    }
    std::lock_guard lock(loop_mu);
    loop_ended = true;
    loop_cv.notify_all();
  }

  void Scan() {
    std::vector<std::shared_ptr<Conn>> cs;
    std::vector<std::shared_ptr<Message>> ms;
    {
      // The scan works on copies so that encoding and writing happen without mu; Discard and the
      // erase below lock it again for a moment.
      std::shared_lock lock(mu);
      cs.assign(conns.begin(), conns.end());
      for (auto& [id, msg] : in_flight) ms.push_back(msg);
    }
    const auto now = std::chrono::system_clock::now();
    const std::int64_t now_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    const std::int64_t retry_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(options.retry).count();
    for (const auto& msg : ms) {
      if (msg->acked_at.load() != 0) {
        std::unique_lock lock(mu);
        in_flight.erase(msg->id);
        continue;
      }
      if (now - msg->created_at >= std::chrono::milliseconds(ttl_ms.load())) {
        Discard(msg, ErrTimeout);
        continue;
      }
      Result<std::string> bytes = msg->Bytes();
      if (!bytes) {
        Discard(msg, bytes.error());
        continue;
      }
      const std::int64_t last = msg->last_send_at.load();
      // last is 0 for a message published with nobody connected, which is written at the first
      // scan that finds a connection. Otherwise, with the default periods, one written 0.5 s
      // before a scan is skipped at ages 0.5, 1.5 and 2.5 s and resent at 3.5 s.
      if (!cs.empty() && (last == 0 || now_ns - last >= retry_ns)) {
        // A refused write is ignored and the stamp moves on all the same; the message stays in
        // flight and gets another try after the retry time.
        for (const auto& c : cs) (void)c->Write(*bytes);
        msg->last_send_at.store(now_ns);
        Log().Debugf("resend message({}) to {} connections", msg->id, cs.size());
      }
    }
  }
};

Hub::Hub() : Hub(Options{}) {}

Hub::Hub(Options options) : impl_(std::make_shared<Impl>()) {
  impl_->options = options;
  impl_->ttl_ms.store(options.ttl.count());
  // Ring positions are taken modulo the size, so it must not be 0.
  if (impl_->options.history == 0) impl_->options.history = 1;
  impl_->history.resize(impl_->options.history);
  tasks::Go("ws-hub-loop", [impl = impl_] { impl->Loop(); });
}

// Waits for the loop but not for the ack tasks, which end when their connection's Recv does.
Hub::~Hub() {
  impl_->stop.request_stop();
  std::unique_lock lock(impl_->loop_mu);
  impl_->loop_cv.wait(lock, [&] { return impl_->loop_ended; });
}

Result<std::shared_ptr<Message>> Hub::SendWithMetadata(const Context& /*ctx*/, Command command,
                                                       const Record* data, const Metadata* metadata,
                                                       bool empty_lists) {
  Impl& h = *impl_;
  auto msg = std::make_shared<Message>();
  msg->id = std::to_string(++h.msg_seq);
  msg->command = command;
  msg->empty_lists = empty_lists;
  msg->created_at = std::chrono::system_clock::now();
  if (metadata) msg->metadata = std::make_shared<const Metadata>(*metadata);
  if (data) {
    std::shared_ptr<Record> copy(data->New());
    copy->CopyFrom(*data);
    msg->data = std::move(copy);
  }
  std::vector<std::shared_ptr<Conn>> cs;
  {
    std::unique_lock lock(h.mu);
    if (!IsSensitive(command)) h.AddToHistory(msg);
    // Entered before the first write, so that an ack that comes straight back finds it. A
    // connection added after the snapshot below gets the message from a scan.
    h.in_flight[msg->id] = msg;
    cs.assign(h.conns.begin(), h.conns.end());
  }
  Result<std::string> bytes = msg->Bytes();
  // The message stays in flight with its error until a scan discards it.
  if (!bytes) {
    msg->SetErr(bytes.error());
    return Fail(bytes.error());
  }
  for (const auto& c : cs) (void)c->Write(*bytes);
  if (!cs.empty()) {
    Log().Debugw(fmt::format("send {} message({}) to {} connections", CommandName(command), msg->id,
                             cs.size()),
                 "message", PayloadText(*msg));
    msg->last_send_at.store(NowNs());
  } else {
    Log().Debugw(
        fmt::format("send {} message({}) to no connections", CommandName(command), msg->id),
        "message", PayloadText(*msg));
  }
  return msg;
}

Error Hub::SendAndWait(const Context& ctx, Command command, const Record* data) {
  ASSIGN_OR_RETURN(std::shared_ptr<Message> msg, SendWithMetadata(ctx, command, data, nullptr));
  return WaitDelivered(ctx, *msg);
}

void Hub::SetTTL(std::chrono::milliseconds ttl) { impl_->ttl_ms.store(ttl.count()); }

Error WaitDelivered(const Context& ctx, const Message& msg) {
  for (;;) {
    // Checked first, so an ack wins over an error or an ended context seen in the same round.
    if (msg.acked_at.load() != 0) return nullptr;
    if (Error e = msg.Err()) return e;
    if (ctx.Done()) return ctx.Err();
    (void)ctx.WaitFor(std::chrono::milliseconds(20));
  }
}

void Hub::AddConn(std::shared_ptr<Conn> conn) {
  {
    std::unique_lock lock(impl_->mu);
    impl_->conns.insert(conn);
  }
  tasks::Go("ws-conn-ack", [impl = impl_, conn] {
    while (std::optional<std::string> frame = conn->Recv()) {
      pb::Message_Ack ack;
      if (schema::DecodeJson(*frame, &ack)) continue;
      std::unique_lock lock(impl->mu);
      if (auto it = impl->in_flight.find(ack.message_id()); it != impl->in_flight.end()) {
        it->second->acked_at.store(NowNs());
      }
      impl->in_flight.erase(ack.message_id());
      lock.unlock();
      Log().Debugf("ack message({})", ack.message_id());
    }
    std::unique_lock lock(impl->mu);
    impl->conns.erase(conn);
  });
}

void Hub::OnAck(std::string_view id) {
  {
    std::unique_lock lock(impl_->mu);
    if (auto it = impl_->in_flight.find(std::string(id)); it != impl_->in_flight.end()) {
      it->second->acked_at.store(NowNs());
      impl_->in_flight.erase(it);
    }
  }
  Log().Debugf("ack message({})", id);
}

// Stops writes to the connection but does not close it: its ack task keeps reading until Recv
// ends.
void Hub::ClearConn(const std::shared_ptr<Conn>& conn) {
  std::unique_lock lock(impl_->mu);
  impl_->conns.erase(conn);
}

std::size_t Hub::NumConnections() const {
  std::shared_lock lock(impl_->mu);
  return impl_->conns.size();
}

std::size_t Hub::NumInFlight() const {
  std::shared_lock lock(impl_->mu);
  return impl_->in_flight.size();
}

std::vector<std::shared_ptr<Message>> Hub::RecentMessages() const {
  std::shared_lock lock(impl_->mu);
  const Impl& h = *impl_;
  std::vector<std::shared_ptr<Message>> out;
  out.reserve(h.hist_count);
  const std::size_t n = h.history.size();
  // Index of the oldest entry. In a ring of 3 after five messages a to e, hist_next is 2 and
  // hist_count is 3, so start is (2 + 3 - 3) % 3 = 2 and the result is c, d, e.
  const std::size_t start = (h.hist_next + n - h.hist_count) % n;
  for (std::size_t i = 0; i < h.hist_count; ++i) out.push_back(h.history[(start + i) % n]);
  return out;
}

void Hub::ScanAndProcess() { impl_->Scan(); }

Hub& DefaultHub() {
  static Hub* hub = new Hub();
  return *hub;
}

namespace {
// Read and replaced only through atomic_load and atomic_store, so a Publish in progress keeps its
// old source alive while another is installed.
std::shared_ptr<const LumSdkSessionSource>& SessionSourceSlot() {
  static auto* slot = new std::shared_ptr<const LumSdkSessionSource>();
  return *slot;
}
}  // namespace

void SetLumSdkSessionSource(LumSdkSessionSource source) {
  // An empty function becomes a null pointer, which Publish takes as no source.
  auto next = source ? std::make_shared<const LumSdkSessionSource>(std::move(source)) : nullptr;
  std::atomic_store(&SessionSourceSlot(), std::move(next));
}

Result<std::shared_ptr<Message>> Publish(const Context& ctx, Command command, const Record* data) {
  std::optional<LumSdkSession> session;
  if (auto source = std::atomic_load(&SessionSourceSlot())) session = (*source)(ctx);
  Metadata metadata;
  if (session) {
    auto* s = metadata.mutable_lumsdk();
    s->set_client_id(session->client_id);
    s->set_session_id(session->session_id);
    s->set_app_id(session->app_id);
    s->set_loader_version(session->loader_version);
    s->set_core_version(session->core_version);
  }
  return DefaultHub().SendWithMetadata(ctx, command, data, session ? &metadata : nullptr);
}

Error Send(const Context& ctx, Command command, const Record* data) {
  Result<std::shared_ptr<Message>> m = Publish(ctx, command, data);
  return m ? nullptr : m.error();
}

Error SendAndWait(const Context& ctx, Command command, const Record* data) {
  ASSIGN_OR_RETURN(std::shared_ptr<Message> msg, Publish(ctx, command, data));
  return WaitDelivered(ctx, *msg);
}

std::size_t NumConnections() { return DefaultHub().NumConnections(); }

std::vector<std::shared_ptr<Message>> RecentMessages() { return DefaultHub().RecentMessages(); }

}  // namespace lumora::ui_api::ws
