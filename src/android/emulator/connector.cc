// The Orvex player's side of the connector: its send queue, the guest's
// connector events and host calls, and their dispatch to the handlers.
#include <algorithm>
#include <cstdint>

#include "android/emulator/connector.h"
#include "android/emulator/internal/connector_flows.h"
#include "android/emulator/internal/connector_json.h"
#include "android/emulator/orvex_player.h"
#include "android/emulator/player_work.h"
#include "core/textx/textx.h"

namespace lumora::android::emulator {
namespace {

using namespace std::chrono_literals;
using internal::Json;

constexpr std::size_t kMaxPending = 100;
constexpr std::size_t kBatch = 10;
constexpr auto kSendLimit = 5s;
constexpr auto kRetryAfter = 1s;
constexpr std::string_view kHostTarget = "connector.lumora";

// Turns a guest's JSON value into a log value of the nearest type. Objects and arrays become JSON
// text with the secrets masked; invalid UTF-8 in them is replaced, as dump would otherwise throw.
logging::Value FieldValue(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>();
  // Must come before the is_number_integer test, which is true for unsigned numbers as well.
  // Values up to INT64_MAX are logged signed, so 5 and -5 get the same type, and larger ones stay
  // unsigned instead of turning negative.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
    return u;
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) return v.get<double>();
  if (v.is_null()) return logging::Value();
  return MaskConnectorText(v.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// The guest's log record through "emulator.connector.log.<name>".
void ForwardLog(const internal::LogRecord& rec) {
  logging::Fields fields;
  if (rec.fields.is_object()) {
    for (auto it = rec.fields.begin(); it != rec.fields.end(); ++it) {
      const bool secret =
          it.key() == kConnectorTokenKey || it.key() == "mac_key" || it.key() == "kid";
      fields[it.key()] = secret ? logging::Value(std::string("***")) : FieldValue(it.value());
    }
  }
  const std::string level = core::textx::AsciiLower(rec.level);
  // A level outside these five is logged as info below, so its original spelling is kept in a
  // field; "WARN" is known after lower-casing and adds none.
  if (level != "debug" && level != "info" && level != "warn" && level != "error" &&
      level != "fatal") {
    fields["connector_log_level_raw"] = rec.level;
  }
  logging::Logger log =
      logging::Named("emulator").Named("connector.log." + rec.name).WithFields(std::move(fields));
  if (level == "debug") {
    log.Debug(rec.message);
  } else if (level == "warn") {
    log.Warn(rec.message);
  } else if (level == "error" || level == "fatal") {
    log.Error(rec.message);
  } else {
    log.Info(rec.message);
  }
}

}  // namespace

// ---- the send queue

void OrvexPlayer::SendCommand(std::vector<ConnectorOutgoingCommand> commands) {
  if (commands.empty()) return;
  std::vector<std::string> texts;
  texts.reserve(commands.size());
  for (const ConnectorOutgoingCommand& c : commands) texts.push_back(EncodeConnectorCommand(c));

  std::vector<std::string> dropped;
  bool start_flush = false;
  {
    std::unique_lock lock(mu_);
    // The whole call is dropped, not queued for a later start. Nothing has been moved out of texts
    // yet, so the log line can still show all of it.
    if (player_status_ != PlayerStatus::kRunning) {
      lock.unlock();
      log_.Warnw("player is not running, skip send command", "commands",
                 MaskConnectorText(JoinConnectorMessages(texts)));
      return;
    }
    for (std::string& t : texts) {
      // A full queue refuses the newest messages and keeps the older ones: with 95 queued, a call
      // with 8 adds 5 and drops 3.
      if (connector_pending_.size() >= kMaxPending) {
        dropped.push_back(std::move(t));
      } else {
        // Numbers rise in queue order; FlushConnector and HostCallQuery rely on that to tell a
        // batch being sent from what follows it.
        connector_pending_.push_back(PendingMessage{++connector_seq_, std::move(t)});
      }
    }
    // Tested and set under the same lock as the push, so that two callers cannot both start a
    // flush. A flush already under way picks up the new messages in a later round.
    if (!connector_flush_in_flight_ && !connector_pending_.empty()) {
      connector_flush_in_flight_ = true;
      start_flush = true;
    }
  }
  for (const std::string& d : dropped) {
    log_.Infow("connector pending queue is full, drop command", "index", index_, "command",
               MaskConnectorText(d));
  }
  if (start_flush) {
    auto self = shared_from_this();
    if (!PlayerExecutor().Post([self] { self->FlushConnector(); })) {
      // Left queued for the retry, which asks again a second later.
      log_.WithError(ErrPlayerBusy).Warn("send connector message failed");
      bool schedule = false;
      {
        std::lock_guard lock(mu_);
        // No flush will run, so the mark must go: left set, it would keep later calls and
        // ConnectorRetry from starting one.
        connector_flush_in_flight_ = false;
        if (!connector_retry_scheduled_) {
          connector_retry_scheduled_ = true;
          schedule = true;
        }
      }
      if (schedule) ScheduleConnectorRetry();
    }
  }
}

// Runs with the flush mark set; clears it when it ends.
void OrvexPlayer::FlushConnector() {
  // Each round sends up to kBatch messages from the front, until the queue is empty: 25 messages
  // go out as 10, 10 and 5.
  for (;;) {
    std::vector<std::string> batch;
    std::uint64_t last = 0;
    {
      std::lock_guard lock(mu_);
      // The emptiness test and the clearing of the mark share one lock. A message queued before it
      // is seen here; one queued after it finds the mark clear and starts a new flush.
      if (player_status_ != PlayerStatus::kRunning || connector_pending_.empty()) {
        connector_flush_in_flight_ = false;
        connector_in_flight_through_ = 0;
        return;
      }
      const std::size_t n = std::min(kBatch, connector_pending_.size());
      batch.reserve(n);
      // Copied, not moved: the originals stay queued so that a failed send can be repeated.
      for (std::size_t i = 0; i < n; ++i) batch.push_back(connector_pending_[i].text);
      last = connector_pending_[n - 1].seq;
      // The host call's "query" leaves these to this flush.
      connector_in_flight_through_ = last;
    }
    const std::string json = JoinConnectorMessages(batch);
    auto [ctx, cancel] = context::WithTimeout(Context::Background(), kSendLimit);
    // mu_ is not held here, so during a slow send other threads can still queue messages or query.
    Error err = inst_->SendConnectorMessage(ctx, json);
    cancel();
    if (err) {
      log_.WithError(err).Warn("send connector message failed");
      bool schedule = false;
      {
        std::lock_guard lock(mu_);
        // The batch stays at the front of the queue for the retry. With the in-flight number back
        // at 0, a query may hand it out before then.
        connector_flush_in_flight_ = false;
        connector_in_flight_through_ = 0;
        if (!connector_retry_scheduled_) {
          connector_retry_scheduled_ = true;
          schedule = true;
        }
      }
      if (schedule) ScheduleConnectorRetry();
      return;
    }
    std::lock_guard lock(mu_);
    // Exactly the messages sent: a queue emptied meanwhile stays empty, and
    // messages queued after an emptying have higher numbers.
    while (!connector_pending_.empty() && connector_pending_.front().seq <= last) {
      connector_pending_.pop_front();
    }
    connector_in_flight_through_ = 0;
  }
}

void OrvexPlayer::ScheduleConnectorRetry() {
  // Weak, so that a waiting timer does not keep a discarded player alive.
  std::weak_ptr<OrvexPlayer> weak = weak_from_this();
  clock_.After(kRetryAfter, [weak] {
    const bool posted = PlayerExecutor().Post([weak] {
      if (auto self = weak.lock()) self->ConnectorRetry();
    });
    // Busy: the retry stays scheduled and asks again a second later.
    if (!posted) {
      if (auto self = weak.lock()) self->ScheduleConnectorRetry();
    }
  });
}

void OrvexPlayer::ConnectorRetry() {
  {
    std::lock_guard lock(mu_);
    // Cleared before the flush, so that a failure in it can schedule the next retry.
    connector_retry_scheduled_ = false;
    // A running flush reaches the queued messages itself, and with a player that is not running or
    // an empty queue there is nothing to send.
    if (connector_flush_in_flight_ || player_status_ != PlayerStatus::kRunning ||
        connector_pending_.empty()) {
      return;
    }
    connector_flush_in_flight_ = true;
  }
  FlushConnector();
}

// Hands the guest up to kBatch waiting messages as a JSON array and removes them at once, so that
// no flush sends them again. With 1 to 25 queued and 1 to 10 being sent, it returns 11 to 20 and
// leaves the rest.
std::string OrvexPlayer::HostCallQuery() {
  std::vector<std::string> taken;
  {
    std::lock_guard lock(mu_);
    // Skip the batch a flush is sending: it is handed out once, by the flush.
    auto from = connector_pending_.begin();
    while (from != connector_pending_.end() && connector_in_flight_through_ != 0 &&
           from->seq <= connector_in_flight_through_) {
      ++from;
    }
    auto to = from;
    while (to != connector_pending_.end() && taken.size() < kBatch) {
      taken.push_back(std::move(to->text));
      ++to;
    }
    connector_pending_.erase(from, to);
  }
  if (taken.empty()) return "[]";
  return JoinConnectorMessages(taken);
}

// ---- the guest's messages

Result<std::string> OrvexPlayer::MockOnAppCallHost(const std::string& target,
                                                   const std::string& action,
                                                   const std::string& payload) {
  if (target != kHostTarget) return std::string();
  const std::string act = core::textx::AsciiLower(core::textx::TrimSpace(action));
  if (act == "send" || act == "log") {
    // The answer is "[]" whatever becomes of the payload: decoding errors and a full event queue
    // are just logged.
    HandleConnectorEvent(act, payload);
    return std::string("[]");
  }
  if (act == "query") return HostCallQuery();
  return std::string();
}

void OrvexPlayer::HandleConnectorEvent(const std::string& action, const std::string& payload) {
  logging::Logger log = logging::Named("emulator").Named("connector." + action);
  if (action == "log") {
    Result<std::vector<internal::ConnectorIncomingCommand>> cmds =
        internal::DecodeConnectorCommands(payload);
    if (!cmds) {
      log.WithError(cmds.error()).Error("unmarshal connector cmds failed");
      return;
    }
    for (const auto& c : *cmds) {
      if (c.Cmd != "log") continue;
      if (const auto* rec = std::get_if<internal::LogRecord>(&c.Data)) ForwardLog(*rec);
    }
    return;
  }
  if (action == "send") {
    HandleSendCommands(payload);
    return;
  }
  log.Debugw("unhandled connector action", "action", action);
}

// Decodes on the calling thread and runs the handlers as one job on connector_events_, so the
// commands of a payload are handled in their order and a payload that fails to decode queues
// nothing.
void OrvexPlayer::HandleSendCommands(const std::string& payload) {
  // Shared between the job and this function, which still reads the count if the job is refused.
  auto cmds = std::make_shared<std::vector<internal::ConnectorIncomingCommand>>();
  {
    Result<std::vector<internal::ConnectorIncomingCommand>> decoded =
        internal::DecodeConnectorCommands(payload);
    if (!decoded) {
      logging::Named("emulator")
          .Named("connector.send")
          .WithError(decoded.error())
          .Error("unmarshal connector cmds failed");
      return;
    }
    *cmds = std::move(*decoded);
  }
  auto self = shared_from_this();
  const bool queued = connector_events_->Post([self, cmds] {
    for (const auto& c : *cmds) {
      if (c.Cmd == "service_aidl_call") {
        const auto* call = std::get_if<internal::ServiceAidlCall>(&c.Data);
        if (call && call->method == "getUserAntiAddictionInfo") {
          internal::HandleAntiAddictionCall(*self, *call);
        }
      } else if (c.Cmd == "dialog_custom_button_click") {
        const auto* click = std::get_if<internal::DialogCustomButtonClick>(&c.Data);
        if (click && click->id == "CLOSE_APP") {
          self->PostWork("stop of a closed app dropped",
                         [self] { (void)self->Stop(Context::Background()); });
        }
      } else if (c.Cmd == "activity_started") {
        const auto* started = std::get_if<internal::ActivityStarted>(&c.Data);
        if (!started) continue;
        if (started->source == "LUMSDK_LOGIN") {
          internal::HandleSignIn(*self, *started);
        } else if (started->source == "LUMSDK_ANTIADDICTION") {
          internal::HandleRealName(*self, *started);
        } else if (started->source == "LUMSDK_DLC") {
          const std::string cmd =
              core::textx::AsciiLower(internal::ExtractMapString(started->intent.extras, "cmd"));
          if (cmd == "query") {
            internal::HandleDLCQuery(*self, *started);
          } else if (cmd == "order") {
            internal::HandleDLCOrder(*self, *started);
          }
        } else {
          // Any other source is answered with a message, "this feature is not supported yet",
          // addressed to the activity that asked. It takes the normal send queue and is dropped if
          // the player is not running.
          internal::ShowMessage msg;
          msg.activity_id = started->activity_id;
          msg.message = "暂不支持此功能";
          msg.icon = "NONE";
          msg.delay_finish_ms = 2000;
          msg.show_return_to_game_button = false;
          self->SendCommand({internal::MakeCommand(msg)});
        }
      }
    }
  });
  if (!queued) {
    log_.Warnw("connector event dropped, queue is full", "action", "send", "commands",
               cmds->size());
  }
}

}  // namespace lumora::android::emulator
