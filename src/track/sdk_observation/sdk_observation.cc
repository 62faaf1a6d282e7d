#include "track/sdk_observation/sdk_observation.h"

#include <chrono>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <vector>

#include "core/logging/logging.h"
#include "core/randx/randx.h"

namespace lumora::track::sdk_observation {
namespace {

using Record = std::shared_ptr<const nlohmann::json>;

struct State {
  std::shared_mutex mu;
  bool enabled = false;
  CurrentUserFunc current_user;
  bool frames = false;
  std::uint64_t sequence = 0;
  std::deque<Record> ring;
};

State& S() {
  static State* s = new State();
  return *s;
}

const context::Key<Operation> kOperationKey("sdk_observation.operation");

constexpr const char* kAllowed[] = {"path",
                                    "method",
                                    "transport",
                                    "attempt_id",
                                    "event_type",
                                    "error_code",
                                    "process_id",
                                    "duration_ms",
                                    "http_status",
                                    "authenticated",
                                    "actual_user_id",
                                    "parent_operation_id",
                                    "target_sdk_session_id"};

bool IsFrameFunction(std::string_view f) {
  for (std::string_view s :
       {"SendFrameInput", "FrameNotification", "FrameSyncNotification", "OnlineGameSyncFrame"}) {
    if (f.find(s) != std::string_view::npos) return true;
  }
  return false;
}

bool IsFailure(std::string_view result, const nlohmann::json& fields) {
  if (result == "failed" || result == "rejected" || result == "dropped") return true;
  if (!fields.is_object()) return false;
  auto it = fields.find("error_code");
  if (it == fields.end() || it->is_null()) return false;
  return !(it->is_string() && it->get_ref<const std::string&>().empty());
}

const logging::Logger& ObservationLog() {
  static const auto* log = new logging::Logger(logging::Named("sdk.observation"));
  return *log;
}

logging::Value LogValue(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) return v.get<double>();
  return v.dump();
}

}  // namespace

void Configure(CurrentUserFunc current_user) {
  const char* full = std::getenv("LUMORA_SDK_OBSERVATION_FULL");
  const bool frames = full && std::string_view(full) == "1";
  std::unique_lock lock(S().mu);
  S().enabled = true;
  S().current_user = std::move(current_user);
  S().frames = frames;
}

bool Enabled() {
  std::shared_lock lock(S().mu);
  return S().enabled;
}

bool FullFramesEnabled() {
  std::shared_lock lock(S().mu);
  return S().frames;
}

Operation ForSession(const SessionInfo* session, std::string id, std::string function) {
  Operation op;
  op.id = std::move(id);
  op.function = std::move(function);
  if (session) {
    op.session_id = session->session_id;
    op.instance_id = session->instance_id;
    op.client_id = session->client_id;
    op.app_id = std::to_string(session->app_id);
    op.user_id = std::to_string(session->account_user_id);
  }
  return op;
}

std::string RequestOperation(std::string_view trace_id, std::string_view operation_id,
                             std::string_view session_id) {
  if (!trace_id.empty()) return std::string(trace_id);
  if (!operation_id.empty()) return std::string(operation_id);
  return std::string(session_id);
}

bool ValidID(std::string_view id) {
  if (id.empty() || id.size() > 160) return false;
  for (unsigned char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == ':' || c == '.';
    if (!ok) return false;
  }
  return true;
}

Context With(const Context& ctx, Operation op) {
  return context::WithValue(ctx, kOperationKey, std::move(op));
}

std::optional<Operation> From(const Context& ctx) {
  if (const Operation* op = ctx.Value(kOperationKey)) return *op;
  return std::nullopt;
}

void Emit(std::string_view stage, std::string_view result, const nlohmann::json& fields,
          const Operation& op) {
  try {
    bool enabled, frames;
    CurrentUserFunc current_user;
    {
      std::shared_lock lock(S().mu);
      enabled = S().enabled;
      frames = S().frames;
      current_user = S().current_user;
    }
    if (!frames && !IsFailure(result, fields) && IsFrameFunction(op.function)) return;
    if (!enabled) return;
    auto record = std::make_shared<nlohmann::json>(nlohmann::json::object());
    nlohmann::json& r = *record;
    r["event_id"] = core::randx::ID();
    r["event_trigger_ts"] =
        static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count());
    r["sdk_session_id"] = op.session_id;
    r["source_instance_id"] = op.instance_id;
    r["source_user_id"] = op.user_id;
    r["app_id"] = op.app_id;
    r["client_id"] = op.client_id;
    r["operation_id"] = op.id;
    r["function"] = op.function;
    r["flow_id"] = op.flow_id;
    r["request_id"] = std::to_string(op.request_id);
    r["stage"] = std::string(stage);
    r["result"] = std::string(result);
    if (current_user) {
      const std::optional<std::uint64_t> user = current_user();
      r["client_current_user_id"] = user ? std::to_string(*user) : std::string();
    }
    if (fields.is_object()) {
      for (const char* key : kAllowed) {
        if (auto it = fields.find(key); it != fields.end()) r[key] = *it;
      }
    }
    {
      std::unique_lock lock(S().mu);
      r["sequence"] = ++S().sequence;
      if (S().ring.size() >= kRingSize) S().ring.pop_front();
      S().ring.push_back(record);
    }
    logging::Fields log_fields;
    for (const auto& [k, v] : r.items()) log_fields.emplace(k, LogValue(v));
    // The record's fields go with the line itself: a logger made and filled
    // per record cost two more copies of them.
    ObservationLog().Emit(logging::Level::kInfo, "SDK operation", std::move(log_fields),
                          logging::SourceLocation::Current());
  } catch (...) {
    // Observation never breaks an SDK call.
  }
}

nlohmann::json Snapshot(std::uint64_t after_sequence, std::string_view session_id,
                        std::string_view operation_id) {
  std::vector<Record> records;
  std::uint64_t last;
  bool enabled, frames;
  {
    std::shared_lock lock(S().mu);
    records.assign(S().ring.begin(), S().ring.end());
    last = S().sequence;
    enabled = S().enabled;
    frames = S().frames;
  }
  const std::uint64_t first =
      records.empty() ? last + 1 : records.front()->at("sequence").get<std::uint64_t>();
  nlohmann::json events = nlohmann::json::array();
  for (const Record& r : records) {
    if (r->at("sequence").get<std::uint64_t>() <= after_sequence) continue;
    if (!session_id.empty() && r->at("sdk_session_id") != session_id) continue;
    if (!operation_id.empty() && r->at("operation_id") != operation_id) continue;
    events.push_back(*r);
  }
  return nlohmann::json{{"events", std::move(events)},
                        {"first_sequence", first},
                        {"last_sequence", last},
                        {"truncated", after_sequence != 0 && after_sequence + 1 < first},
                        {"enabled", enabled},
                        {"frame_events_enabled", frames}};
}

namespace internal {
void Reset() {
  std::unique_lock lock(S().mu);
  S().enabled = false;
  S().current_user = nullptr;
  S().frames = false;
  S().sequence = 0;
  S().ring.clear();
}
}  // namespace internal

}  // namespace lumora::track::sdk_observation
