#include "core/logging/logging.h"

#include <sys/random.h>

#include <pthread.h>
#include <unistd.h>
#include <cerrno>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "core/logging/background.h"
#include "core/logging/std_writer.h"

namespace lumora::core::logging {

// ---------------------------------------------------------------- state

namespace internal {

// What a logger is. Everything but the level and the output is fixed once the
// state is made and shared; the output changes only at wiring time.
struct LoggerState {
  AtomicLevel level{Level::kInfo};
  bool is_global = false;
  std::string name;
  errors::Error err;
  std::optional<std::chrono::steady_clock::time_point> cost_start;
  Fields fields;

  // The writer read by every call; null means the global output. Owned by
  // `owner`; writers replaced by SetOutput stay alive in `replaced`, because a
  // call on another thread may still be inside their Write.
  std::atomic<Writer*> out{nullptr};
  mutable std::mutex out_mu;
  std::shared_ptr<Writer> owner;                  // guarded by out_mu
  std::vector<std::shared_ptr<Writer>> replaced;  // guarded by out_mu

  Level Effective() const { return level.Load(); }

  // A new state with the same level (as it is now: a later change of either
  // does not reach the other), name, error, cost start, fields and output.
  std::shared_ptr<LoggerState> Copy() const {
    auto c = std::make_shared<LoggerState>();
    c->level.Store(Effective());
    c->name = name;
    c->err = err;
    c->cost_start = cost_start;
    c->fields = fields;
    std::lock_guard lock(out_mu);
    c->owner = owner;
    c->out.store(out.load(std::memory_order_acquire), std::memory_order_release);
    return c;
  }

  void SetOutput(std::shared_ptr<Writer> w) {
    std::lock_guard lock(out_mu);
    if (owner) replaced.push_back(std::move(owner));
    owner = std::move(w);
    out.store(owner.get(), std::memory_order_release);
  }

  std::shared_ptr<Writer> Output() const {
    std::lock_guard lock(out_mu);
    return owner;
  }
};

namespace {
std::atomic<ComputedHook> g_computed_hook{nullptr};
}  // namespace

void SetComputedHookForTesting(ComputedHook hook) {
  g_computed_hook.store(hook, std::memory_order_release);
}

std::string KeyText(std::string_view key) { return std::string(key); }

}  // namespace internal

namespace {

using internal::Computed;
using internal::LoggerState;

void Notify(Computed what) {
  if (auto hook = internal::g_computed_hook.load(std::memory_order_acquire)) hook(what);
}

// The global logger's state. Made on first use and never destroyed, so that
// code running during static destruction can still log.
const std::shared_ptr<LoggerState>& GlobalState() {
  static const auto* state = [] {
    auto* s = new std::shared_ptr<LoggerState>(std::make_shared<LoggerState>());
    (*s)->is_global = true;
    (*s)->SetOutput(std::make_shared<StdWriter>(Level::kDebug));
    return s;
  }();
  return *state;
}

// ---------------------------------------------------------------- ids

std::uint64_t SplitMix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// Used only when the secure source fails: unique within the process (counter)
// and unlikely to repeat across processes (time and pid).
void FallbackBytes(unsigned char (&b)[16]) {
  static std::atomic<std::uint64_t> counter{0};
  const std::uint64_t n = counter.fetch_add(1, std::memory_order_relaxed);
  const auto now =
      static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  const std::uint64_t pid = static_cast<std::uint64_t>(::getpid());
  const std::uint64_t hi = SplitMix(now ^ (pid << 40));
  const std::uint64_t lo = SplitMix(hi ^ n);
  for (int i = 0; i < 8; ++i) {
    b[i] = static_cast<unsigned char>(hi >> (8 * i));
    b[8 + i] = static_cast<unsigned char>(lo >> (8 * i));
  }
}

// Bumped in the child after fork(), so that a child never hands out the
// random bytes its parent had buffered.
std::atomic<std::uint64_t> g_fork_generation{0};
void OnForkChild() { g_fork_generation.fetch_add(1, std::memory_order_relaxed); }

// Fills `b` from the secure random source. Each thread draws a block at a time
// (one call of the source costs about as much for 2 KiB as for 16 bytes) and
// hands out 16 bytes of it per id.
bool SecureBytes(unsigned char (&b)[16]) {
  static const bool registered = pthread_atfork(nullptr, nullptr, &OnForkChild) == 0;
  (void)registered;
  struct Pool {
    unsigned char bytes[2048];
    std::size_t used = sizeof bytes;
    std::uint64_t generation = 0;
  };
  thread_local Pool pool;
  const std::uint64_t generation = g_fork_generation.load(std::memory_order_relaxed);
  if (pool.used + sizeof b > sizeof pool.bytes || pool.generation != generation) {
    // The kernel's generator: no per-thread library state to clean up when a
    // thread ends. A short read or an interruption leaves the pool unusable
    // for this id (the fallback below is used), never partly stale.
    ssize_t got;
    do {
      got = ::getrandom(pool.bytes, sizeof pool.bytes, 0);
    } while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(sizeof pool.bytes)) {
      pool.used = sizeof pool.bytes;
      return false;
    }
    pool.used = 0;
    pool.generation = generation;
  }
  std::memcpy(b, pool.bytes + pool.used, sizeof b);
  pool.used += sizeof b;
  return true;
}

std::string NewId() {
  Notify(Computed::kId);
  unsigned char b[16];
  if (!SecureBytes(b)) FallbackBytes(b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
    id += kHex[b[i] >> 4];
    id += kHex[b[i] & 0x0f];
  }
  return id;
}

// ---------------------------------------------------------------- caller and stack

std::string CallerText(const char* file, int line) {
  Notify(Computed::kCaller);
  if (file == nullptr || *file == '\0' || line <= 0) return "unknown:0";
  std::string text = stacktrace::CleanPath(file);
  text += ':';
  text += std::to_string(line);
  return text;
}

// ---------------------------------------------------------------- ring

// The last kRingSize records. A push takes a global sequence number and locks
// only its own slot (seq % kRingSize), so that threads logging at once rarely
// meet; a snapshot visits every slot and sorts by sequence number.
//
// A filtered record is stored without id and caller text ("pending"), and
// without message and call fields when they are deferred; the first snapshot
// that sees it computes them and stores the completed record back, so that
// every later snapshot shows the same id. A filtered deferred record of a
// logger without fields of its own is kept in the slot itself, with no record
// made until a snapshot asks for it ("bare"): the hot paths that log every
// call at a filtered level make nothing but their deferred text.
class Ring {
 public:
  // What a bare record keeps besides its deferred text.
  struct Bare {
    Level level;
    SystemTime time;
    const std::string* name;  // copied into the slot
    const errors::Error* error;
    Duration cost;
  };

  void PushBare(const Bare& bare, SourceLocation where, std::shared_ptr<const DeferredText> text) {
    Claim(where, std::move(text), [&](Slot& slot) {
      slot.pending = true;
      slot.bare = true;
      slot.level = bare.level;
      slot.time = bare.time;
      slot.name.assign(*bare.name);
      slot.error = *bare.error;
      slot.cost = bare.cost;
    });
  }

  void Push(std::shared_ptr<const Log> record, SourceLocation where, bool pending,
            std::shared_ptr<const DeferredText> deferred) {
    Claim(where, std::move(deferred), [&](Slot& slot) {
      slot.bare = false;
      slot.rec = std::move(record);
      slot.pending = pending;
    });
  }

  std::vector<Log> Snapshot() {
    struct Taken {
      std::uint64_t seq;
      std::shared_ptr<const Log> rec;
    };
    std::vector<Taken> taken;
    taken.reserve(kRingSize);
    for (Slot& slot : slots_) {
      std::shared_ptr<const Log> rec;
      std::shared_ptr<const DeferredText> deferred;
      std::uint64_t seq;
      const char* file;
      int line;
      std::shared_ptr<Log> done;
      {
        std::lock_guard lock(slot.mu);
        if (!slot.rec && !slot.bare) continue;
        seq = slot.seq;
        rec = slot.rec;
        if (!slot.pending) {
          taken.push_back({seq, std::move(rec)});
          continue;
        }
        file = slot.file;
        line = slot.line;
        deferred = slot.deferred;
        if (slot.bare) {
          done = std::make_shared<Log>();
          done->level = slot.level;
          done->time = slot.time;
          done->name = slot.name;
          done->error = slot.error;
          done->cost = slot.cost;
        }
      }
      // Complete outside the lock, then store back unless another snapshot
      // was faster (its copy wins, so the id stays stable).
      if (!done) done = std::make_shared<Log>(*rec);
      if (deferred) {
        // The record holds the logger's own fields, which win over the call's.
        Fields call;
        deferred->Fill(done->message, call);
        for (auto& [key, value] : call) done->fields.emplace(key, std::move(value));
      }
      if (done->id.empty()) done->id = NewId();
      if (done->caller.empty()) done->caller = CallerText(file, line);
      std::shared_ptr<const Log> result = done;
      std::shared_ptr<const DeferredText> done_deferred;  // released outside the lock
      {
        std::lock_guard lock(slot.mu);
        if (slot.seq == seq && slot.pending && (slot.bare || slot.rec == rec)) {
          slot.rec = result;
          done_deferred = std::move(slot.deferred);
          slot.pending = false;
          slot.bare = false;
        } else if (slot.seq == seq && slot.rec) {
          result = slot.rec;
        }
      }
      taken.push_back({seq, std::move(result)});
    }
    std::sort(taken.begin(), taken.end(),
              [](const Taken& a, const Taken& b) { return a.seq < b.seq; });
    std::vector<Log> out;
    out.reserve(taken.size());
    for (const Taken& t : taken) out.push_back(*t.rec);
    return out;
  }

 private:
  // Takes the next slot and has `fill` set what is particular to the record,
  // under the slot's lock; what the slot held is released outside the lock.
  template <typename Fill>
  void Claim(SourceLocation where, std::shared_ptr<const DeferredText> deferred, Fill fill) {
    const std::uint64_t seq = next_.fetch_add(1, std::memory_order_relaxed);
    Slot& slot = slots_[seq % kRingSize];
    std::shared_ptr<const Log> old;
    std::shared_ptr<const DeferredText> old_deferred;
    errors::Error old_error;
    {
      std::lock_guard lock(slot.mu);
      // A newer record already took the slot while this call was delayed:
      // this one would have been pushed out by it anyway.
      if ((slot.rec || slot.bare) && slot.seq > seq) return;
      old = std::move(slot.rec);
      old_deferred = std::move(slot.deferred);
      old_error = std::move(slot.error);
      slot.seq = seq;
      slot.deferred = std::move(deferred);
      slot.file = where.file;
      slot.line = where.line;
      fill(slot);
    }
  }

  struct alignas(64) Slot {
    std::mutex mu;
    std::uint64_t seq = 0;
    std::shared_ptr<const Log> rec;
    std::shared_ptr<const DeferredText> deferred;  // of a pending record, or null
    const char* file = nullptr;
    int line = 0;
    bool pending = false;
    // A bare record (see the class comment): no `rec`, these instead.
    bool bare = false;
    Level level = Level::kInfo;
    SystemTime time;
    std::string name;
    errors::Error error;
    Duration cost{0};
  };
  std::atomic<std::uint64_t> next_{0};
  Slot slots_[kRingSize];
};

Ring& TheRing() {
  static Ring* ring = new Ring;  // never destroyed: logging outlives static destruction
  return *ring;
}

// ---------------------------------------------------------------- one call

void EmitRecord(const LoggerState& s, Level level, std::string message, Fields call_fields,
                SourceLocation where, std::string_view caller_override, const void* call_return,
                std::shared_ptr<const DeferredText> deferred = nullptr) {
  // FATAL is the highest level: no logger drops it, whatever its level.
  const bool written = level >= s.Effective() || level >= Level::kFatal;
  if (deferred && written) {
    deferred->Fill(message, call_fields);
    deferred.reset();
  }
  if (deferred && s.fields.empty() && caller_override.empty() && level < Level::kWarn) {
    Duration cost{0};
    if (s.cost_start) {
      cost = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - *s.cost_start);
    }
    TheRing().PushBare({level, std::chrono::system_clock::now(), &s.name, &s.err, cost}, where,
                       std::move(deferred));
    return;
  }

  auto rec = std::make_shared<Log>();
  rec->level = level;
  rec->time = std::chrono::system_clock::now();
  rec->message = std::move(message);
  rec->fields = std::move(call_fields);
  for (const auto& [key, value] : s.fields) rec->fields.insert_or_assign(key, value);
  rec->name = s.name;
  rec->error = s.err;
  if (s.cost_start) {
    rec->cost =
        std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - *s.cost_start);
  }
  if (!caller_override.empty()) rec->caller = std::string(caller_override);

  // From WARN up every record carries a stack, a filtered one too (the ring
  // keeps it): only its return addresses are taken here, and they are named
  // when a writer or a reader of the ring needs the frames.
  if (level >= Level::kWarn) {
    Notify(Computed::kStack);
    if (const stacktrace::StackTrace* own = errors::FindStack(s.err)) {
      rec->stack_trace = *own;
    } else {
      // Ends at the frame that `call_return` returns into: the caller of the
      // logging entry point, however many logging frames lie between.
      rec->stack_trace = stacktrace::StackTrace::CaptureFrom(call_return);
    }
  }
  // The id and the caller text cost real work too; a filtered record gets
  // them when the ring is read.
  if (written) {
    if (rec->caller.empty()) rec->caller = CallerText(where.file, where.line);
    rec->id = NewId();
  }

  TheRing().Push(rec, where, !written, std::move(deferred));
  if (!written) return;

  Writer* w = s.out.load(std::memory_order_acquire);
  if (w == nullptr) w = GlobalState()->out.load(std::memory_order_acquire);
  if (level >= Level::kFatal) {
    // The records handed off before it come first, as far as they can.
    (void)WaitWritten(kWaitAtEnd);
    if (w != nullptr) {
      w->Write(*rec);
      (void)w->Flush();
    }
    std::_Exit(1);
  }
  if (w == nullptr) return;
  if (internal::HandOffNeeded(*rec)) {
    std::shared_ptr<Writer> owner = s.Output();
    if (!owner) owner = GlobalState()->Output();
    if (owner) {
      internal::HandOff(std::move(rec), std::move(owner));
      return;
    }
  }
  w->Write(*rec);
}

}  // namespace

// ---------------------------------------------------------------- levels

std::string LevelName(Level level) {
  switch (level) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
    case Level::kFatal: return "FATAL";
  }
  return "LEVEL(" + std::to_string(static_cast<std::int32_t>(level)) + ")";
}

Level ParseLevel(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "debug") return Level::kDebug;
  if (lower == "info") return Level::kInfo;
  if (lower == "warn" || lower == "warning") return Level::kWarn;
  if (lower == "error") return Level::kError;
  if (lower == "fatal") return Level::kFatal;
  return Level::kInfo;
}

LogOption WithCaller(std::string caller) { return LogOption{std::move(caller)}; }

// ---------------------------------------------------------------- loggers

Logger::Logger() : state_(std::make_shared<LoggerState>()) {}

Logger Logger::Named(std::string_view child) const {
  auto c = state_->Copy();
  if (c->name.empty()) {
    c->name = std::string(child);
  } else {
    c->name += '.';
    c->name += child;
  }
  return Logger(std::move(c));
}

Logger Logger::WithError(errors::Error err) const {
  auto c = state_->Copy();
  c->err = std::move(err);
  return Logger(std::move(c));
}

Logger Logger::WithCost(std::chrono::steady_clock::time_point start) const {
  auto c = state_->Copy();
  c->cost_start = start;
  return Logger(std::move(c));
}

Logger Logger::WithFields(Fields fields) const {
  auto c = state_->Copy();
  for (auto& [key, value] : fields) c->fields.insert_or_assign(key, std::move(value));
  return Logger(std::move(c));
}

Logger Logger::Clone() const { return Logger(state_->Copy()); }

void Logger::SetOutput(std::shared_ptr<Writer> out) const { state_->SetOutput(std::move(out)); }
std::shared_ptr<Writer> Logger::Output() const { return state_->Output(); }

Level Logger::level() const { return state_->Effective(); }
void Logger::SetLevel(Level level) const { state_->level.Store(level); }
const std::string& Logger::name() const { return state_->name; }

// The entry points below are never inlined: each one's return address is the
// call site, where the captured stack ends.

[[gnu::noinline]] void Logger::Emit(Level level, std::string message, Fields call_fields,
                                    SourceLocation where, std::string_view caller_override) const {
  EmitRecord(*state_, level, std::move(message), std::move(call_fields), where, caller_override,
             __builtin_return_address(0));
}

[[gnu::noinline]] void Logger::EmitDeferred(Level level, std::shared_ptr<const DeferredText> text,
                                            SourceLocation where) const {
  EmitRecord(*state_, level, std::string(), Fields(), where, {}, __builtin_return_address(0),
             std::move(text));
}

[[gnu::noinline]] void Logger::Plain(Level level, const Message& m,
                                     std::initializer_list<LogOption> opts) const {
  std::string_view caller;
  for (const LogOption& o : opts) {
    if (!o.caller.empty()) caller = o.caller;
  }
  EmitRecord(*state_, level, std::string(m.text), {}, m.where, caller, __builtin_return_address(0));
}

[[gnu::noinline]] void Logger::Fatal(Message m, std::initializer_list<LogOption> opts) const {
  std::string_view caller;
  for (const LogOption& o : opts) {
    if (!o.caller.empty()) caller = o.caller;
  }
  EmitRecord(*state_, Level::kFatal, std::string(m.text), {}, m.where, caller,
             __builtin_return_address(0));
  std::_Exit(1);  // not reached: a FATAL record ends the process
}

Logger& Global() {
  static Logger* global = new Logger(GlobalState());
  return *global;
}

namespace {
std::shared_ptr<LoggerState> FreshAtGlobalLevel() {
  auto s = std::make_shared<LoggerState>();
  s->level.Store(GlobalState()->level.Load());
  return s;
}
}  // namespace

Logger Named(std::string_view name) {
  auto s = FreshAtGlobalLevel();
  s->name = std::string(name);
  return Logger(std::move(s));
}

Logger WithError(errors::Error err) {
  auto s = FreshAtGlobalLevel();
  s->err = std::move(err);
  return Logger(std::move(s));
}

Logger WithCost(std::chrono::steady_clock::time_point start) {
  auto s = FreshAtGlobalLevel();
  s->cost_start = start;
  return Logger(std::move(s));
}

Logger WithFields(Fields fields) {
  auto s = FreshAtGlobalLevel();
  s->fields = std::move(fields);
  return Logger(std::move(s));
}

// ---------------------------------------------------------------- ring

std::vector<Log> RecentRecords() { return TheRing().Snapshot(); }

// ---------------------------------------------------------------- identity

struct UserInfo::State {
  mutable std::mutex mu;
  std::string id;           // guarded by mu
  std::string device_uuid;  // guarded by mu
};

std::shared_ptr<UserInfo::State> UserInfo::MakeState() { return std::make_shared<State>(); }

std::string UserInfo::ID() const {
  std::lock_guard lock(state_->mu);
  return state_->id;
}

std::string UserInfo::DeviceUUID() const {
  std::lock_guard lock(state_->mu);
  return state_->device_uuid;
}

void UserInfo::SetID(std::string id) {
  std::lock_guard lock(state_->mu);
  state_->id = std::move(id);
}

void UserInfo::SetDeviceUUID(std::string uuid) {
  std::lock_guard lock(state_->mu);
  state_->device_uuid = std::move(uuid);
}

UserInfo& GetUserInfo() {
  static UserInfo* info = new UserInfo;
  return *info;
}

}  // namespace lumora::core::logging
