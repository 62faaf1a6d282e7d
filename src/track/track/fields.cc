/*
 * Builds the text fields common to telemetry events and merges them into an event's own map.
 * CommonFields takes one snapshot of the field sources, calls each of them and adds the cached
 * IPv4 address; freezing, injecting and the send-time fill then add with `emplace`, so a key
 * already present is kept, even with an empty value. The source overrides and the IPv4 cache are
 * shared between threads, each behind its own mutex, and neither lock is held during a source call
 * or a network request. The first read of the address starts a background lookup, so early events
 * can lack it until the send-time fill.
 */
#include "track/track/fields.h"

#include <charconv>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>

#include "apis/lumpc/m/system_info.pb.h"
#include "core/buildinfo/buildinfo.h"
#include "core/clock/clock.h"
#include "core/context/context.h"
#include "core/randx/randx.h"
#include "core/tasks/tasks.h"
#include "core/textx/textx.h"
#include "platform/systeminfo/systeminfo.h"
#include "remote_config/remote_config/remote_config.h"
#include "server_api/http/http.h"
#include "server_api/server_api/client.h"
#include "settings/account_repo/account_repo.h"
#include "settings/settings/settings.h"

namespace lumora::track {
namespace {

namespace http = server_api::http;

// Holds only the overrides. A null member means the default, which Current fills in on its own
// copy.
struct Sources {
  std::mutex mu;
  internal::FieldSources s;  // guarded by mu
};

// Allocated once and never destroyed, so a task still running at process exit can use it.
Sources& Src() {
  static Sources* s = new Sources();
  return *s;
}

// Ends when the stop begins: the default "___IP___" source waits for the
// remote configuration's first fetches only until then.
struct Waits {
  Context ctx;
  context::CancelFunc cancel;
};

// The context is created on first use and its cancellation is permanent: after it, each later wait
// on this context ends at once.
Waits& RemoteConfigWaitState() {
  static Waits* w = [] {
    auto [ctx, cancel] = context::WithCancel(Context::Background());
    return new Waits{ctx, cancel};
  }();
  return *w;
}

const Context& RemoteConfigWaits() { return RemoteConfigWaitState().ctx; }

// An unknown key gives an empty text, which the merging functions treat as a field without a
// value.
std::string DefaultSetting(std::string_view key) {
  settings::Store& s = settings::Default();
  if (key == "DEVICE_UUID") return s.DeviceUUID();
  if (key == "CORVANE_ONE_ID") return s.CorvaneOneID();
  if (key == "SESSION_ID") return s.SessionID();
  return "";
}

TextFields DefaultSystemFacts() {
  const apis::lumpc::m::SystemInfo& si = platform::systeminfo::Get();
  TextFields f;
  f["DV"] = si.device_vendor();
  f["MD"] = si.device_model();
  f["CPU"] = si.cpu_info();
  f["cpu_core"] = std::to_string(si.cpu_cores());
  f["memory_type"] = si.memory_type();
  f["RAM"] = std::to_string(si.memory_size());
  f["ROM"] = si.disk_total_size();
  f["motherboard_model"] = si.motherboard_info();
  f["___Network_Type___"] = si.network_type();
  f["OS"] = si.os_type();
  f["SV"] = si.os_version();
  if (si.gpus_size() > 0) {
    // Two adapters captioned A and B give ["A","B"]. The `replace` handler matters because dump
    // would otherwise throw on a caption that is not valid UTF-8.
    nlohmann::json captions = nlohmann::json::array();
    for (const auto& g : si.gpus()) captions.push_back(g.caption());
    f["gpu"] = captions.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return f;
}

// A build with a single account ignores `user`. Otherwise 42 is looked up as "42" and 0, no user,
// as an empty text.
std::string DefaultIdentityXUA(std::uint64_t user) {
  settings::Store& s = settings::Default();
  if (!buildinfo::SupportsMultiAccount()) return s.XUA();
  return s.XUAForUser(user == 0 ? std::string() : std::to_string(user));
}

internal::FieldSources Current() {
  internal::FieldSources out;
  {
    // Only the copy is made under the lock. The functions run later without it, so a source that
    // blocks does not hold up SetFieldSources.
    std::lock_guard lock(Src().mu);
    out = Src().s;
  }
  if (!out.setting) out.setting = DefaultSetting;
  if (!out.system_facts) {
    // The facts are gathered on the first call only. The lambda returns a copy, so the caller may
    // add keys to its map.
    out.system_facts = [] {
      // Never destroyed: tasks may still use it while the process exits.
      static const TextFields& facts = *new TextFields(DefaultSystemFacts());
      return facts;
    };
  }
  if (!out.identity_xua) out.identity_xua = DefaultIdentityXUA;
  // Must follow the default for `identity_xua`, which it captures: overriding only `identity_xua`
  // therefore changes this text too. The active user is read at each call, so an account switch
  // shows at once.
  if (!out.xua) {
    out.xua = [f = out.identity_xua] {
      return f(settings::account_repo::Default().ActiveUserID());
    };
  }
  if (!out.remote_ip) {
    out.remote_ip = [] {
      return internal::RemoteIP(remote_config::Default(), RemoteConfigWaits());
    };
  }
  if (!out.ipv4_api_host) out.ipv4_api_host = [] { return settings::Default().IPv4APIHost(); };
  if (!out.plain_xua) out.plain_xua = [] { return settings::Default().XUA(); };
  return out;
}

// --- the IPv4 cache and its lookup ---

struct IPv4 {
  std::shared_mutex mu;
  std::string ip;                        // guarded by mu
  // Set when a lookup is launched and left set after success, so there is one lookup per process
  // unless a test re-arms it.
  bool started = false;                  // guarded by mu
  std::chrono::milliseconds unit{1000};  // guarded by mu
};

IPv4& V4() {
  static IPv4* v = new IPv4();
  return *v;
}

// One attempt. True means that a non-empty address is in the cache; any failure gives false and
// leaves the cache as it was.
bool FetchIPv4Once(const internal::FieldSources& src) {
  // The 5 s cover the request and the reading of the body, so `cancel` is called only once the
  // body has been read or the attempt has failed.
  auto [ctx, cancel] = context::WithTimeout(Context::Background(), std::chrono::seconds(5));
  // The escaping keeps the text one parameter: "x ua&1" becomes "x+ua%261", where a bare & would
  // begin another one.
  const std::string url =
      src.ipv4_api_host() + "/ipaddr/v1/detail?X-UA=" + core::textx::QueryEscape(src.plain_xua());
  Result<http::Request> req = http::NewRequest(ctx, "GET", url);
  if (!req) {
    cancel();
    return false;
  }
  Result<http::Response> resp = server_api::Client()->Do(std::move(*req));
  if (!resp) {
    cancel();
    return false;
  }
  Result<std::string> body = http::ReadAll(resp->body.get(), 1 << 20);
  (void)resp->body->Close();
  cancel();
  if (resp->status != 200 || !body) return false;
  // With exceptions off, malformed JSON gives a discarded value, which is not an object and so
  // fails the next check.
  const nlohmann::json j = nlohmann::json::parse(*body, nullptr, false);
  // The comparison is typed: the text "true" or the number 1 does not count as success.
  if (!j.is_object() || !j.contains("success") || j["success"] != true) return false;
  if (!j.contains("data") || !j["data"].is_object()) return false;
  const nlohmann::json& data = j["data"];
  if (!data.contains("ip") || !data["ip"].is_string()) return false;
  const std::string ip = data["ip"].get<std::string>();
  // An empty address would look the same as "not known yet", so it counts as a failure and is
  // asked for again.
  if (ip.empty()) return false;
  std::unique_lock lock(V4().mu);
  V4().ip = ip;
  return true;
}

// The whole text must be one decimal from 1 to the int64 maximum. "17" passes; "17x", "+5", " 5",
// "0", "-1", an empty text and an overflowing number do not.
bool PositiveInt64(const std::string& s) {
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty() && v > 0;
}

}  // namespace

TextFields CommonFields() {
  const internal::FieldSources src = Current();
  // The facts are the base map; the assignments below replace any fact that has the same key.
  TextFields f = src.system_facts();
  f["t_log_id"] = core::randx::UUID();
  f["event_trigger_ts"] = std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             core::clock::Real().WallNow().time_since_epoch())
                                             .count());
  f["UID"] = src.setting("DEVICE_UUID");
  f["gid"] = src.setting("CORVANE_ONE_ID");
  f["XUA"] = src.xua();
  f["___App_Version___"] = buildinfo::Get().version;
  f["os_architecture"] = "arm64";
  f["launch_session_id"] = src.setting("SESSION_ID");
  f["track_env"] = "native";
  // May block until the remote configuration's first fetch ends, whereas GetIPv4 returns what is
  // cached.
  f["___IP___"] = src.remote_ip();
  f["ipv4"] = GetIPv4();
  return f;
}

TextFields FreezeTrackingFields(const TextFields& fields) {
  TextFields out = fields;
  for (auto& [k, v] : CommonFields()) {
    // An empty value is left out, not stored, because a present key would stop
    // FillDeferredNetworkFields from adding the address later. "XUA" stays even when empty, since
    // HasFrozenTrackingFields requires the key.
    if (v.empty() && k != "XUA") continue;
    out.emplace(k, v);  // the sender's fields win
  }
  out.emplace("XUA", "");
  return out;
}

// Unlike freezing, this leaves out an empty "XUA" as well.
void InjectFields(TextFields& fields) {
  for (auto& [k, v] : CommonFields()) {
    if (!v.empty()) fields.emplace(k, v);
  }
}

void FillDeferredNetworkFields(TextFields& fields) {
  fields.erase("XUT");
  const std::string remote_ip = Current().remote_ip();
  const std::string ipv4 = GetIPv4();
  if (!remote_ip.empty()) fields.emplace("___IP___", remote_ip);
  if (!ipv4.empty()) fields.emplace("ipv4", ipv4);
}

// "XUA" needs only to be present, as an empty identity is valid; the time and the id need usable
// values.
bool HasFrozenTrackingFields(const TextFields& fields) {
  if (!fields.contains("XUA")) return false;
  auto ts = fields.find("event_trigger_ts");
  if (ts == fields.end() || !PositiveInt64(ts->second)) return false;
  auto id = fields.find("t_log_id");
  return id != fields.end() && !id->second.empty();
}

void StartIPv4Fetcher() {
  {
    std::unique_lock lock(V4().mu);
    if (V4().started) return;
    // Set under the same lock as the check and before the task starts, so two simultaneous callers
    // cannot launch two lookups.
    V4().started = true;
  }
  tasks::Go("track-ipv4", [] {
    std::chrono::milliseconds unit;
    {
      std::shared_lock lock(V4().mu);
      unit = V4().unit;
    }
    auto wait = unit;
    // Sources and unit are read once per lookup; replacing them later does not affect one already
    // running.
    const internal::FieldSources src = Current();
    while (!FetchIPv4Once(src)) {
      (void)core::clock::Real().SleepFor(Context::Background(), wait);
      // With the 1 s unit the waits are 1, 2, 4, 8, 16 and 32 s; the next doubling, 64 s, is cut
      // to 60 s and stays there.
      wait = std::min(wait * 2, unit * 60);
    }
  });
}

std::string GetIPv4() {
  // Must come before the shared lock: it takes the same mutex exclusively and would deadlock under
  // it.
  StartIPv4Fetcher();
  std::shared_lock lock(V4().mu);
  return V4().ip;
}

// Checks the required fields first, then copies a fixed list of keys, so a failing log gives an
// error and no partial map.
Result<TextFields> ABFields(const TextFields& fields) {
  // Treats a missing key and an empty value alike.
  auto get = [&](const char* key) -> std::string {
    auto it = fields.find(key);
    return it == fields.end() ? std::string() : it->second;
  };
  for (const char* key : {"uid", "experiment_label", "policy_code", "extra"}) {
    if (get(key).empty()) return Fail(errors::Newf("AB log missing {}", key));
  }
  const std::string base = get("policy_base");
  if (base != "true" && base != "false") return Fail(errors::New("invalid AB policy_base"));
  if (!PositiveInt64(get("time"))) return Fail(errors::New("invalid AB time"));
  const nlohmann::json extra = nlohmann::json::parse(get("extra"), nullptr, false);
  // `config_version` may be 0 or 7, but -1 parses as signed and 1.0 as a float, and both are
  // refused.
  if (!extra.is_object() || !extra.contains("is_initial_assignment") ||
      !extra["is_initial_assignment"].is_boolean() || !extra.contains("config_version") ||
      !extra["config_version"].is_number_unsigned()) {
    // A JSON parser gives non-negative integers as unsigned.
    return Fail(errors::New("invalid AB extra"));
  }
  TextFields out;
  // Keys outside this list are dropped, and so are optional ones with an empty value. "extra"
  // keeps its original text and is not written anew from the parsed JSON.
  for (const char* key : {"t_log_id", "event_trigger_ts", "launch_session_id", "XUA", "uid", "vid",
                          "experiment_label", "group_label", "policy_code", "policy_name",
                          "policy_base", "time", "extra"}) {
    std::string v = get(key);
    if (!v.empty()) out[key] = std::move(v);
  }
  return out;
}

namespace internal {

FieldSources CurrentFieldSources() { return Current(); }

FieldSources SetFieldSources(FieldSources sources) {
  std::lock_guard lock(Src().mu);
  // After the swap the parameter holds the previous sources, which a caller can later put back.
  std::swap(Src().s, sources);
  return sources;
}

std::string RemoteIP(remote_config::Store& store, const Context& stop) {
  // Starts the store when it has not started, as the waiting getters do.
  (void)store.WaitUntilReady(stop);
  return store.GetCachedWithDefault("ip", "");
}

void EndRemoteConfigWaits() { RemoteConfigWaitState().cancel(); }

void SetIPv4ForTesting(std::string ip) {
  std::unique_lock lock(V4().mu);
  V4().ip = std::move(ip);
  // Set even for an empty address, so a test can keep the lookup from ever starting.
  V4().started = true;
}

void ResetIPv4ForTesting() {
  std::unique_lock lock(V4().mu);
  V4().ip.clear();
  V4().started = false;
}

// Takes effect only for a lookup started afterwards.
void SetIPv4RetryUnitForTesting(std::chrono::milliseconds unit) {
  std::unique_lock lock(V4().mu);
  V4().unit = unit;
}

}  // namespace internal
}  // namespace lumora::track
