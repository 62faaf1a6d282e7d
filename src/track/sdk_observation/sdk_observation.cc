#include "track/sdk_observation/sdk_observation.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/logging/logging.h"
#include "core/randx/randx.h"

namespace lumora::track::sdk_observation {
namespace {

// A text kept inside its holder when short (stages, results, codes), so that
// a record costs no allocation for it.
class ShortText {
 public:
  void Set(std::string_view text) {
    if (text.size() <= sizeof(buf_)) {
      text.copy(buf_, text.size());
      size_ = static_cast<std::uint8_t>(text.size());
      long_.clear();
    } else {
      long_.assign(text);
      size_ = kLong;
    }
  }
  std::string_view view() const {
    return size_ == kLong ? std::string_view(long_) : std::string_view(buf_, size_);
  }

 private:
  static constexpr std::uint8_t kLong = 0xff;
  char buf_[30];
  std::uint8_t size_ = 0;
  std::string long_;
};

constexpr std::size_t kIDSize = 32;
// The id layout of NewID, written into `out`.
void NewIDInto(char (&out)[kIDSize]);

// One record as kept in the ring: the fixed fields as they are, the allowed
// details as given. Turned into JSON only when the ring is read, and into its
// log line's fields only when that line is written or the log's ring is read.
struct Record final : logging::DeferredText {
  char event_id[kIDSize];
  std::int64_t trigger_ts = 0;
  std::uint64_t sequence = 0;
  std::shared_ptr<const Operation> op;  // not null
  ShortText stage;
  ShortText result;
  std::optional<std::string> current_user_id;  // only once a current-user source is set
  // The details, each key at most once: the first few given as (key, value)
  // pairs kept in place, any other as JSON.
  struct Kept {
    const char* key;
    bool number;
    std::int64_t n;
    ShortText text;
  };
  static constexpr std::size_t kKeptInPlace = 2;
  Kept kept[kKeptInPlace];
  std::size_t num_kept = 0;
  std::vector<std::pair<const char*, nlohmann::json>> details;

  std::string_view id() const { return std::string_view(event_id, kIDSize); }
  void Fill(std::string& message, logging::Fields& fields) const override;
};
using RecordPtr = std::shared_ptr<const Record>;

// What Configure sets; replaced whole, read without a lock.
struct Config {
  bool enabled = false;
  bool frames = false;
  CurrentUserFunc current_user;
};

struct State {
  State() { Set(Config()); }

  // The current configuration. Every one set stays alive (one per Configure
  // or Reset, a handful in a process), so that a reader needs neither a lock
  // nor a count of its own: every SDK call reads it twice.
  const Config& Current() const { return *config.load(std::memory_order_acquire); }
  void Set(Config c) {
    std::lock_guard lock(config_mu);
    configs.push_back(std::make_unique<const Config>(std::move(c)));
    config.store(configs.back().get(), std::memory_order_release);
  }

  std::atomic<const Config*> config{nullptr};
  std::mutex config_mu;
  std::vector<std::unique_ptr<const Config>> configs;  // guarded by config_mu

  std::mutex mu;  // guards sequence and ring
  std::uint64_t sequence = 0;
  std::deque<RecordPtr> ring;
};

State& S() {
  static State* s = new State();
  return *s;
}

const context::Key<Operation> kOperationKey("sdk_observation.operation");

// Literals: each one's data() is also its NUL-terminated text.
constexpr std::string_view kAllowed[] = {"path",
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
  // Every name below contains "Frame": most functions are told by one search.
  if (f.find("Frame") == std::string_view::npos) return false;
  for (std::string_view s :
       {"SendFrameInput", "FrameNotification", "FrameSyncNotification", "OnlineGameSyncFrame"}) {
    if (f.find(s) != std::string_view::npos) return true;
  }
  return false;
}

bool IsFailureResult(std::string_view result) {
  return result == "failed" || result == "rejected" || result == "dropped";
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
  S().Set(Config{.enabled = true, .frames = frames, .current_user = std::move(current_user)});
}

bool Enabled() { return S().Current().enabled; }

bool FullFramesEnabled() { return S().Current().frames; }

std::string NewID() {
  char id[kIDSize];
  NewIDInto(id);
  return std::string(id, kIDSize);
}

namespace {

void NewIDInto(char (&out)[kIDSize]) {
  // The layout of core::randx::ID (Unix time in nanoseconds, a counter, 8
  // random bytes), the random bytes from a per-thread generator seeded once
  // from the secure source: an event id must be unique, not secret, and a
  // system call per record cost a tenth of an SDK call. Each thread takes its
  // counter values in blocks of the shared counter, so that the values stay
  // unique in the process and rise on each thread, while concurrent calls
  // (three ids each) do not all write one cache line.
  static std::atomic<std::uint64_t> counter{0};
  constexpr std::uint64_t kCounterBlock = 1024;
  struct Generator {
    std::uint64_t s[4];
    Generator() {
      do {
        core::randx::SecureRandom(
            std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(s), sizeof(s)));
      } while ((s[0] | s[1] | s[2] | s[3]) == 0);
    }
    std::uint64_t Next() {  // xoshiro256**
      const auto rotl = [](std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); };
      const std::uint64_t out = rotl(s[1] * 5, 7) * 9;
      const std::uint64_t t = s[1] << 17;
      s[2] ^= s[0];
      s[3] ^= s[1];
      s[1] ^= s[2];
      s[0] ^= s[3];
      s[2] ^= t;
      s[3] = rotl(s[3], 45);
      return out;
    }
  };
  struct PerThread {
    Generator gen;
    std::uint64_t next = 0;  // the next counter value of this thread's block
    std::uint64_t end = 0;   // past its block
  };
  thread_local PerThread own;
  if (own.next == own.end) {
    own.next = counter.fetch_add(kCounterBlock, std::memory_order_relaxed) + 1;
    own.end = own.next + kCounterBlock;
  }
  const std::uint64_t parts[3] = {
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count()),
      own.next++, own.gen.Next()};
  // The 24 bytes (each part's big-endian bytes in turn) are 32 characters of
  // the URL-safe Base64 form, as Base64URL writes them: 6 bytes (48 bits) at
  // a time give 8 characters.
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const std::uint64_t chunks[4] = {
      parts[0] >> 16,
      ((parts[0] & 0xffff) << 32) | (parts[1] >> 32),
      ((parts[1] & 0xffffffff) << 16) | (parts[2] >> 48),
      parts[2] & 0xffffffffffff,
  };
  for (int c = 0; c < 4; ++c) {
    for (int k = 0; k < 8; ++k) out[c * 8 + k] = kAlphabet[(chunks[c] >> (42 - 6 * k)) & 63];
  }
}

}  // namespace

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

Context With(const Context& ctx, std::shared_ptr<const Operation> op) {
  return context::WithSharedValue(ctx, kOperationKey, std::move(op));
}

std::optional<Operation> From(const Context& ctx) {
  if (const Operation* op = ctx.Value(kOperationKey)) return *op;
  return std::nullopt;
}

namespace {

nlohmann::json ToJSON(const Record& r) {
  nlohmann::json j = nlohmann::json::object();
  j["event_id"] = std::string(r.id());
  j["event_trigger_ts"] = r.trigger_ts;
  j["sdk_session_id"] = r.op->session_id;
  j["source_instance_id"] = r.op->instance_id;
  j["source_user_id"] = r.op->user_id;
  j["app_id"] = r.op->app_id;
  j["client_id"] = r.op->client_id;
  j["operation_id"] = r.op->id;
  j["function"] = r.op->function;
  j["flow_id"] = r.op->flow_id;
  j["request_id"] = std::to_string(r.op->request_id);
  j["stage"] = std::string(r.stage.view());
  j["result"] = std::string(r.result.view());
  if (r.current_user_id) j["client_current_user_id"] = *r.current_user_id;
  for (std::size_t i = 0; i < r.num_kept; ++i) {
    const Record::Kept& k = r.kept[i];
    if (k.number) {
      j[k.key] = k.n;
    } else {
      j[k.key] = std::string(k.text.view());
    }
  }
  for (const auto& [k, v] : r.details) j[k] = v;
  j["sequence"] = r.sequence;
  return j;
}

// The same fields as ToJSON, straight into a log record's fields.
logging::Fields LogFields(const Record& r) {
  logging::Fields f;
  f.emplace("event_id", std::string(r.id()));
  f.emplace("event_trigger_ts", r.trigger_ts);
  f.emplace("sdk_session_id", r.op->session_id);
  f.emplace("source_instance_id", r.op->instance_id);
  f.emplace("source_user_id", r.op->user_id);
  f.emplace("app_id", r.op->app_id);
  f.emplace("client_id", r.op->client_id);
  f.emplace("operation_id", r.op->id);
  f.emplace("function", r.op->function);
  f.emplace("flow_id", r.op->flow_id);
  f.emplace("request_id", std::to_string(r.op->request_id));
  f.emplace("stage", std::string(r.stage.view()));
  f.emplace("result", std::string(r.result.view()));
  if (r.current_user_id) f.emplace("client_current_user_id", *r.current_user_id);
  for (std::size_t i = 0; i < r.num_kept; ++i) {
    const Record::Kept& k = r.kept[i];
    if (k.number) {
      f.insert_or_assign(k.key, k.n);
    } else {
      f.insert_or_assign(k.key, std::string(k.text.view()));
    }
  }
  for (const auto& [k, v] : r.details) f.insert_or_assign(k, LogValue(v));
  f.insert_or_assign("sequence", r.sequence);
  return f;
}

}  // namespace

void Record::Fill(std::string& message, logging::Fields& fields) const {
  message = "SDK operation";
  fields = LogFields(*this);
}

namespace {

// Keeps the record (its details already filtered) in the ring and logs it.
void Keep(const Config& config, std::string_view stage, std::string_view result,
          std::shared_ptr<Record> record) {
  Record& r = *record;
  NewIDInto(r.event_id);
  r.trigger_ts = static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count());
  r.stage.Set(stage);
  r.result.Set(result);
  if (config.current_user) {
    const std::optional<std::uint64_t> user = config.current_user();
    r.current_user_id = user ? std::to_string(*user) : std::string();
  }
  // The record that leaves the ring is freed after the lock, which every SDK
  // call takes twice.
  RecordPtr dropped;
  {
    State& state = S();
    std::lock_guard lock(state.mu);
    r.sequence = ++state.sequence;
    if (state.ring.size() >= kRingSize) {
      dropped = std::move(state.ring.front());
      state.ring.pop_front();
    }
    state.ring.push_back(record);
  }
  // The line's text and fields are made from the record itself, and only when
  // the line is written or the log's ring is read.
  ObservationLog().EmitDeferred(logging::Level::kInfo, std::move(record),
                                logging::SourceLocation::Current());
}

}  // namespace

void Emit(std::string_view stage, std::string_view result, const nlohmann::json& fields,
          const Operation& op) {
  try {
    const Config* config = &S().Current();
    if (!config->frames && !IsFailure(result, fields) && IsFrameFunction(op.function)) return;
    if (!config->enabled) return;
    auto record = std::make_shared<Record>();
    record->op = std::make_shared<const Operation>(op);
    if (fields.is_object()) {
      for (const std::string_view allowed : kAllowed) {
        const char* key = allowed.data();
        if (auto it = fields.find(key); it != fields.end()) record->details.emplace_back(key, *it);
      }
    }
    Keep(*config, stage, result, std::move(record));
  } catch (...) {
    // Observation never breaks an SDK call.
  }
}

void Emit(std::string_view stage, std::string_view result, std::span<const Detail> details,
          std::shared_ptr<const Operation> op) {
  try {
    const Config* config = &S().Current();
    if (!op) return;
    if (!config->frames && IsFrameFunction(op->function)) {
      bool failure = IsFailureResult(result);
      for (const Detail& d : details) {
        if (d.key != "error_code") continue;
        const auto* text = std::get_if<std::string_view>(&d.value);
        failure = failure || !text || !text->empty();
      }
      if (!failure) return;
    }
    if (!config->enabled) return;
    auto record = std::make_shared<Record>();
    record->op = std::move(op);
    // In the order of the allowed keys, as the JSON form keeps them; the
    // last of a key given twice wins, as in a JSON object.
    for (const std::string_view allowed : kAllowed) {
      const char* key = allowed.data();
      const Detail* found = nullptr;
      for (const Detail& d : details) {
        if (d.key == allowed) found = &d;
      }
      if (!found) continue;
      const auto* n = std::get_if<std::int64_t>(&found->value);
      if (record->num_kept < Record::kKeptInPlace) {
        Record::Kept& k = record->kept[record->num_kept++];
        k.key = key;
        k.number = n != nullptr;
        if (n) {
          k.n = *n;
        } else {
          k.text.Set(std::get<std::string_view>(found->value));
        }
      } else if (n) {
        record->details.emplace_back(key, *n);
      } else {
        record->details.emplace_back(key, std::string(std::get<std::string_view>(found->value)));
      }
    }
    Keep(*config, stage, result, std::move(record));
  } catch (...) {
    // Observation never breaks an SDK call.
  }
}

nlohmann::json Snapshot(std::uint64_t after_sequence, std::string_view session_id,
                        std::string_view operation_id) {
  std::vector<RecordPtr> records;
  std::uint64_t last;
  {
    std::lock_guard lock(S().mu);
    records.assign(S().ring.begin(), S().ring.end());
    last = S().sequence;
  }
  const Config* config = &S().Current();
  const std::uint64_t first = records.empty() ? last + 1 : records.front()->sequence;
  nlohmann::json events = nlohmann::json::array();
  for (const RecordPtr& r : records) {
    if (r->sequence <= after_sequence) continue;
    if (!session_id.empty() && r->op->session_id != session_id) continue;
    if (!operation_id.empty() && r->op->id != operation_id) continue;
    events.push_back(ToJSON(*r));
  }
  return nlohmann::json{{"events", std::move(events)},
                        {"first_sequence", first},
                        {"last_sequence", last},
                        {"truncated", after_sequence != 0 && after_sequence + 1 < first},
                        {"enabled", config->enabled},
                        {"frame_events_enabled", config->frames}};
}

namespace internal {
void Reset() {
  S().Set(Config());
  std::lock_guard lock(S().mu);
  S().sequence = 0;
  S().ring.clear();
}
}  // namespace internal

}  // namespace lumora::track::sdk_observation
