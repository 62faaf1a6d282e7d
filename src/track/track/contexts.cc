/*
 * Ties tracking events to the account identity that was active when their context began, and lets
 * each sequence number of a context through once while its receipt lives. Beginning a context
 * stores the identity under an id derived from the owner; an upload then checks its events against
 * that context, stamps them, records receipts and queues them, taking back the receipts of refused
 * ones. An account change or an explicit seal closes a context, which lingers for a while for late
 * events. All of this shares one mutex-guarded state, swept by a background task while receipts
 * exist. The heartbeat functions at the end give fixed answers.
 */
#include "track/track/contexts.h"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "core/api_errors/api_errors.h"
#include "core/api_errors/codes.h"
#include "core/buildinfo/buildinfo.h"
#include "core/clock/clock.h"
#include "core/context/context.h"
#include "core/randx/randx.h"
#include "core/tasks/tasks.h"
#include "settings/account_repo/account_repo.h"
#include "settings/settings/settings.h"
#include "track/sls/sls.h"
#include "track/track/fields.h"

namespace lumora::track {
namespace {

namespace repo = settings::account_repo;
using Clock = core::clock::Clock;
using TimePoint = core::clock::TimePoint;

constexpr std::size_t kMaxOwnerBytes = 128;
// Sealed contexts and placeholders count too, until they are pruned.
constexpr std::size_t kMaxContexts = 256;
// Ages are compared with a strict "greater than", so a context sealed at second 0 still takes
// events at second 300.
constexpr auto kSealedLife = std::chrono::seconds(300);
constexpr auto kReceiptLife = std::chrono::seconds(300);
constexpr auto kExpiryTick = std::chrono::seconds(1);

using Fingerprint = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

// Proof that a sequence number was accepted. The fingerprint tells a harmless resend from a
// different event under the same number.
struct Receipt {
  Fingerprint fingerprint{};
  TimePoint at{};
};

// Open while `sealed_at` is empty. An account change sets only `sealed_at`; SealTrackingContext
// also fixes the last sequence number.
struct IdentityContext {
  std::uint64_t user_id = 0;
  std::optional<TextFields> fields;  // none: a placeholder
  std::optional<TimePoint> sealed_at;
  // Kept apart from `last_sequence` because 0 is a valid boundary: it admits no events, as their
  // numbers start at 1.
  bool boundary_known = false;
  std::uint64_t last_sequence = 0;
  std::map<std::uint64_t, Receipt> receipts;
};

// Lock order: `intake_mu` before `mu`. `mu` is also taken inside account repository callbacks, so
// don't call the repository while holding it.
struct State {
  std::mutex mu;
  std::map<std::string, IdentityContext> contexts;  // guarded by mu
  bool timer_running = false;                       // guarded by mu
  std::uint64_t generation = 0;                     // guarded by mu; ends stale timers
  Clock* clock = &core::clock::Real();              // guarded by mu
  std::once_flag observer_once;
  std::mutex intake_mu;  // one upload at a time
};

// Never destroyed, so the expiry task can still use it while the process exits.
State& S() {
  static State* s = new State();
  return *s;
}

Error Plain(const char* text) { return errors::New(text); }

// The identity fields of an account snapshot.
TextFields IdentityFields(std::uint64_t user_id) {
  return {{"XUA", internal::CurrentFieldSources().identity_xua(user_id)}};
}

// The caller holds `mu`. Open contexts never age out; only the sealing time counts.
void PruneLocked(State& s, TimePoint now) {
  for (auto it = s.contexts.begin(); it != s.contexts.end();) {
    if (it->second.sealed_at && now - *it->second.sealed_at > kSealedLife) {
      it = s.contexts.erase(it);
    } else {
      ++it;
    }
  }
}

bool IsUUIDText(std::string_view s) {
  auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  // The 36-character form may stand alone, in braces or after "urn:uuid:";
  // the 32 digits alone or in braces.
  if (s.size() == 45 && s.starts_with("urn:uuid:")) {
    // Nine characters of prefix leave the 36-character form; stripping two braces leaves 36 or 32.
    s.remove_prefix(9);
  } else if ((s.size() == 38 || s.size() == 34) && s.front() == '{' && s.back() == '}') {
    s = s.substr(1, s.size() - 2);
  }
  if (s.size() == 32) return std::all_of(s.begin(), s.end(), hex);
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !hex(s[i])) return false;
  }
  return true;
}

// Puts the length in front, so that "ab","c" and "a","bc" encode differently. The length takes
// eight bytes, lowest first: 258 becomes 02 01 and six zeros.
void PutBytes(std::string& out, std::string_view b) {
  const std::uint64_t n = b.size();
  for (int i = 0; i < 8; ++i) out += static_cast<char>((n >> (8 * i)) & 0xff);
  out.append(b);
}

// Hashes the event as the caller gave it, before identity fields are added, so an unchanged resend
// gives the same value. The leading field count marks where the fields end and the ownership
// values begin.
Fingerprint FingerprintOf(const RawEvent& e) {
  std::string enc;
  PutBytes(enc, std::to_string(e.fields.size()));
  for (const auto& [k, v] : e.fields) {
    PutBytes(enc, k);
    PutBytes(enc, v);
  }
  PutBytes(enc, e.tracking_context_id);
  PutBytes(enc, std::to_string(e.tracking_sequence));
  PutBytes(enc, std::to_string(e.occurred_at_ms));
  Fingerprint fp{};
  SHA256(reinterpret_cast<const unsigned char*>(enc.data()), enc.size(), fp.data());
  return fp;
}

void StartExpiryTimerLocked(State& s);

void ExpiryLoop(std::uint64_t generation) {
  State& s = S();
  for (;;) {
    Clock* clock;
    {
      // Only the clock pointer is read under the lock; sleeping with `mu` held would block every
      // upload for the tick.
      std::lock_guard lock(s.mu);
      clock = s.clock;
    }
    (void)clock->SleepFor(Context::Background(), kExpiryTick);
    std::lock_guard lock(s.mu);
    // A newer loop may already own `timer_running`, so a stale one must leave without touching it.
    if (generation != s.generation) return;  // reset meanwhile
    const TimePoint now = s.clock->Now();
    PruneLocked(s, now);
    bool any = false;
    for (auto& [id, c] : s.contexts) {
      std::erase_if(c.receipts, [&](const auto& r) { return now - r.second.at > kReceiptLife; });
      any = any || !c.receipts.empty();
    }
    if (!any) {
      // Cleared under the same lock as the check for receipts. An upload therefore either adds its
      // receipt before the check, or finds the flag down and starts a new loop.
      s.timer_running = false;
      return;
    }
  }
}

void StartExpiryTimerLocked(State& s) {
  if (s.timer_running) return;
  s.timer_running = true;
  const std::uint64_t generation = s.generation;
  tasks::Go("track-receipts", [generation] { ExpiryLoop(generation); });
}

// Seals the open contexts of other users without fixing a boundary, so their late events still
// pass for the sealed life. Contexts already sealed keep their first time.
void OnAccountCommit(const repo::Change&, const repo::Snapshot& snap) {
  State& s = S();
  std::lock_guard lock(s.mu);
  const TimePoint now = s.clock->Now();
  for (auto& [id, c] : s.contexts) {
    if (!c.sealed_at && c.user_id != snap.user_id) c.sealed_at = now;
  }
}

}  // namespace

// Gives the same id for the same name: SHA-1 over the namespace bytes and the name, cut to its
// first 16 bytes.
std::string UUIDv5OID(std::string_view name) {
  static constexpr unsigned char kOID[16] = {0x6b, 0xa7, 0xb8, 0x12, 0x9d, 0xad, 0x11, 0xd1,
                                             0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
  std::string input(reinterpret_cast<const char*>(kOID), sizeof kOID);
  input.append(name);
  unsigned char h[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), h, &len, EVP_sha1(), nullptr);
  // Sets the version and variant bits and keeps the rest: 0xab becomes 0x5b here, and 0xff becomes
  // 0xbf in byte 8.
  h[6] = static_cast<unsigned char>((h[6] & 0x0f) | 0x50);
  h[8] = static_cast<unsigned char>((h[8] & 0x3f) | 0x80);
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", h[i]);
  }
  return out;
}

// Repeating the call for an owner whose context is open under the same user returns the same id. A
// sealed owner is refused until its context is pruned.
Result<std::string> BeginTrackingContext(const BeginTrackingContextRequest& req) {
  if (req.owner_id.empty() || req.owner_id.size() > kMaxOwnerBytes) {
    return Fail(Plain("invalid tracking owner"));
  }
  State& s = S();
  // Registered before the first context exists; otherwise an account change could leave that
  // context open.
  std::call_once(s.observer_once, [] { repo::Default().AddCommitObserver(OnAccountCommit); });
  std::string answer;
  Error err = repo::Default().WithActiveSnapshot([&](const repo::Snapshot& snap) -> Error {
    if (snap.user_id != req.expected_user_id) return Plain("tracking account changed");
    // The identity is read before the contexts' mutex is taken.
    TextFields identity = IdentityFields(snap.user_id);
    std::lock_guard lock(s.mu);
    PruneLocked(s, s.clock->Now());
    const std::string id = UUIDv5OID(req.owner_id);
    // Looked up before the revision and capacity checks, so a repeat succeeds even after the
    // revision moved on or the table filled up.
    if (auto it = s.contexts.find(id); it != s.contexts.end()) {
      if (it->second.sealed_at || it->second.user_id != snap.user_id) {
        return Plain("tracking owner already sealed");
      }
      answer = id;
      return nullptr;
    }
    // Revision 0 means that the caller doesn't ask for a particular one.
    if (req.expected_account_revision != 0 && req.expected_account_revision != snap.revision) {
      return Plain("tracking account changed");
    }
    if (s.contexts.size() >= kMaxContexts) return Plain("tracking context capacity reached");
    IdentityContext c;
    c.user_id = snap.user_id;
    c.fields = std::move(identity);
    s.contexts.emplace(id, std::move(c));
    answer = id;
    return nullptr;
  });
  if (err) return Fail(err);
  return answer;
}

Error SealTrackingContext(std::string_view context_id, std::uint64_t last_sequence) {
  State& s = S();
  std::lock_guard lock(s.mu);
  const TimePoint now = s.clock->Now();
  auto it = s.contexts.find(std::string(context_id));
  if (it == s.contexts.end()) {
    if (!IsUUIDText(context_id)) return Plain("invalid tracking context");
    PruneLocked(s, now);
    if (s.contexts.size() >= kMaxContexts) return Plain("tracking context capacity reached");
    IdentityContext placeholder;
    // A seal may come before its begin. The sealed placeholder makes a later begin for that id
    // fail instead of opening a finished context.
    placeholder.sealed_at = now;
    it = s.contexts.emplace(std::string(context_id), std::move(placeholder)).first;
  }
  IdentityContext& c = it->second;
  // The boundary is fixed once: repeating the same number succeeds, another number is an error.
  if (c.boundary_known) {
    return last_sequence == c.last_sequence ? nullptr : Plain("tracking boundary already fixed");
  }
  // Keeps an earlier sealing time, so a boundary set 200 s after an account change leaves 100 s,
  // not 300.
  if (!c.sealed_at) c.sealed_at = now;
  c.boundary_known = true;
  c.last_sequence = last_sequence;
  return nullptr;
}

// All or nothing: receipts are written only after the whole list has passed, so an error leaves no
// trace. The result can be shorter than the input, because exact repeats are dropped.
Result<RawEvents> ResolveTrackingEvents(const RawEvents& events) {
  State& s = S();
  std::lock_guard lock(s.mu);
  const TimePoint now = s.clock->Now();
  struct Pending {
    std::string context;
    std::uint64_t sequence;
    Fingerprint fp;
  };
  std::vector<Pending> pending;
  // Catches repeats within this call, whose receipts are not written yet.
  std::map<std::string, Fingerprint> seen;
  RawEvents out;
  for (const RawEvent& e : events) {
    if (e.tracking_context_id.empty()) {
      if (e.tracking_sequence != 0 || e.occurred_at_ms != 0) {
        return Fail(Plain("incomplete tracking event ownership"));
      }
      out.push_back(e);
      continue;
    }
    auto it = s.contexts.find(e.tracking_context_id);
    if (it == s.contexts.end() || !it->second.fields || e.tracking_sequence == 0 ||
        e.occurred_at_ms <= 0) {
      return Fail(Plain("invalid tracking event ownership"));
    }
    const IdentityContext& c = it->second;
    // The age is checked here as well, since pruning runs only at certain moments. With a boundary
    // of 7, event 7 passes and event 8 fails.
    if (c.sealed_at && (now - *c.sealed_at > kSealedLife ||
                        (c.boundary_known && e.tracking_sequence > c.last_sequence))) {
      return Fail(Plain("tracking event exceeds closed visit boundary"));
    }
    const Fingerprint fp = FingerprintOf(e);
    const std::string key = e.tracking_context_id + ":" + std::to_string(e.tracking_sequence);
    if (auto prev = seen.find(key); prev != seen.end()) {
      if (prev->second == fp) continue;
      return Fail(Plain("tracking sequence reused with different event"));
    }
    seen.emplace(key, fp);
    if (auto r = c.receipts.find(e.tracking_sequence); r != c.receipts.end()) {
      if (r->second.fingerprint == fp) continue;
      return Fail(Plain("tracking sequence reused with different event"));
    }
    RawEvent q;
    q.fields = e.fields;
    // Identity and the two fields below overwrite whatever the caller sent under those names.
    for (const auto& [k, v] : *c.fields) q.fields[k] = v;
    q.fields["event_trigger_ts"] = std::to_string(e.occurred_at_ms);
    // Derived from context and number, so UploadTrackingEvents can compute it again to recognise a
    // refused event.
    q.fields["t_log_id"] = UUIDv5OID(key);
    out.push_back(std::move(q));
    pending.push_back({e.tracking_context_id, e.tracking_sequence, fp});
  }
  for (const Pending& p : pending) {
    s.contexts[p.context].receipts[p.sequence] = Receipt{p.fp, now};
  }
  if (!pending.empty()) StartExpiryTimerLocked(s);
  return out;
}

Error UploadTrackingEvents(const RawEvents& events) {
  State& s = S();
  // Receipts are written before the queue answers. Without this lock, a parallel resend could be
  // dropped as a repeat of an event that the queue then refuses.
  std::lock_guard intake(s.intake_mu);
  ASSIGN_OR_RETURN(RawEvents resolved, ResolveTrackingEvents(events));
  const std::vector<EventPtr> refused = UploadRawEvents(resolved);
  if (refused.empty()) return nullptr;
  std::set<std::string> refused_ids;
  for (const EventPtr& e : refused) {
    auto it = e->fields.find("t_log_id");
    if (it != e->fields.end()) refused_ids.insert(it->second);
  }
  {
    std::lock_guard lock(s.mu);
    for (const RawEvent& e : events) {
      if (e.tracking_context_id.empty()) continue;
      const std::string log_id =
          UUIDv5OID(e.tracking_context_id + ":" + std::to_string(e.tracking_sequence));
      if (!refused_ids.contains(log_id)) continue;
      auto it = s.contexts.find(e.tracking_context_id);
      // Without its receipt the refused event can be sent again. Accepted ones keep theirs, so
      // resending the whole list doesn't queue them twice while the receipts last.
      if (it != s.contexts.end()) it->second.receipts.erase(e.tracking_sequence);
    }
  }
  return Plain("tracking queue full: event not accepted");
}

Error BeginHeartbeat() {
  return api_errors::NewWithCode(api_errors::kCodeForbidden,
                                 "heartbeat ledger requires Windows CN");
}

RawEvents ResolveHeartbeatEvents(RawEvents events) { return events; }

// Reports an empty ledger whatever the argument: first 1 with last 0 is an empty range. The epoch
// is drawn once and stays the same for the life of the process.
std::string HeartbeatObservations(std::uint64_t /*after_sequence*/) {
  // Never destroyed: tasks may still use it while the process exits.
  static const std::string& epoch = *new std::string(core::randx::UUID());
  nlohmann::json j = {{"schema_version", 1},
                      {"enabled", false},
                      {"host_pid", static_cast<std::int64_t>(::getpid())},
                      {"host_epoch", epoch},
                      {"first_sequence", 1},
                      {"last_sequence", 0},
                      {"truncated", false},
                      {"events", nlohmann::json::array()},
                      {"scope", "local_final_events_only"},
                      {"sls_delivery", "NOT_VERIFIED"},
                      {"warehouse_consumption", "NOT_VERIFIED"}};
  return j.dump();
}

namespace internal {

// Null restores the real clock. The pointer is not owned, and a loop already asleep finishes that
// sleep on the old clock.
void SetTrackingClock(core::clock::Clock* clock) {
  std::lock_guard lock(S().mu);
  S().clock = clock ? clock : &core::clock::Real();
}

void ResetTrackingContextsForTesting() {
  std::lock_guard lock(S().mu);
  S().contexts.clear();
  S().timer_running = false;
  // Makes a sleeping loop end at its next wake-up, so it can't run beside one started after the
  // reset.
  ++S().generation;
}

}  // namespace internal
}  // namespace lumora::track
