/*
 * Keeps the service's configuration values in memory and answers lookups from them, with built-in
 * defaults behind them. A store's work happens in its shared State: EnsureStarted launches one
 * background task, which retries the first fetch, releases the waiting getters and then arms a
 * timer that re-arms itself after each refresh. Refresh passes a gate, fetches with no lock held
 * and swaps in a whole new cache under the exclusive lock. Lookups read under the shared lock, and
 * the typed getters parse the text they return.
 */
#include "remote_config/remote_config/remote_config.h"

#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <utility>

#include "apis/clientapi/config/config.pb.h"
#include "core/logging/logging.h"
#include "core/scopex/scope_exit.h"
#include "core/tasks/state.h"
#include "core/tasks/tasks.h"
#include "core/timers/timers.h"
#include "remote_config/remote_config/internal/readings.h"

namespace lumora::remote_config {
namespace {

namespace rd = internal;
using TermsV3Response = apis::clientapi::config::TermsV3Response;

// Both views point at string literals, so a row stays valid for the whole process.
struct ConfigDef {
  std::string_view key;
  std::string_view default_value;
};

// The keys with a built-in default, in request order. The page-script rows
// take their defaults from SetPageScriptDefaults.
constexpr std::array<ConfigDef, 29> kConfigDefs = {{
    {"android_gamemgr.enable_jojo_patch", "1"},
    {"apm.disable_game_process_change", "0"},
    {"apm.composer.enabled", "1"},
    {"apm.composer.run_end_sample_rate", "1"},
    {"apm.composer.patch_apply_end_sample_rate", "1"},
    {"apm.composer.patch_apply_end_max_per_run", "0"},
    {"apm.composer.file_access_failure_sample_rate", "1"},
    {"apm.composer.file_access_failure_max_owner_processes", "8"},
    {"composer.hpatchz.stream_cache_size.hdd", "4m"},
    {"composer.hpatchz.stream_cache_size.ssd", "4m"},
    {"composer.hpatchz.apply_concurrency.hdd", "5"},
    {"composer.hpatchz.apply_concurrency.ssd", "5"},
    {"composer.hpatchz.min_download_saving_rate_percent.hdd", "0"},
    {"composer.hpatchz.min_download_saving_bytes.hdd", "0"},
    {"composer.verify_concurrency.hdd", "5"},
    {"composer.verify_concurrency.ssd", "5"},
    {kEpicInstallFlowScriptKey, ""},
    {kEpicProgressScriptKey, ""},
    {"gamemgr.local_game_auto_scan_exclude_rules", ""},
    {"game_library_custom_images", "{}"},
    {kSteamDownloadOverviewScriptKey, ""},
    {kSteamInstallFlowScriptKey, ""},
    {"pc_remote_download.disabled", "0"},
    {"pc_remote_download.poll_interval_sec", "30"},
    {"pc_remote_download.progress_keepalive_interval_sec", "60"},
    {"pc_remote_download.progress_report_interval_sec", "5"},
    {"third_platform.heartbeat.play_window_sec", "0"},
    {"third_platform.heartbeat.run_gap_sec", "0"},
    {"third_platform.heartbeat.report_all", "1"},
}};

// Requested after the table, without built-in defaults.
constexpr std::array<std::string_view, 2> kExtraKeys = {
    "gamemgr.enable_local_pc_game_verify_with_user_on_launch", "ip"};

// The user interface's keys, handed on as opaque text.
constexpr std::array<std::string_view, 35> kLauncherConfigKeys = {
    "pc_user_settings_whitelist",
    "aliyun_log",
    "ipv4_api_url",
    "pc_purchase_config",
    "cdkey_sales_info_config",
    "pc_devtool_tips",
    "secure_domains",
    "forum_webview_url_whitelist",
    "webview_domain_whitelist",
    "review_editor_rule_url",
    "auto_download_config",
    "emulator_app_running_limit",
    "play_feedback_prompt_policy",
    "user_experience_survey",
    "webview_optimization",
    "pc_memory_optimization",
    "game_jam_tips",
    "game_jam_activity_config",
    "cloud_game_remind_message",
    "header_promo_tab_config",
    "apm_config",
    "wallet_config",
    "auth_webview_open_config",
    "emoji_config",
    "pc_video_h265_config",
    "video_hls_cache_config",
    "local_image_cache_config",
    "page_refresh_config",
    "game_duration_tracking",
    "pc_help_config",
    "pc_search_config",
    "force_stop_config",
    "ai_search_config",
    "webview_compatibility",
    "notification.unread_poll_interval_sec",
};

// The keys whose defaults SetPageScriptDefaults may replace; their table rows start out empty.
constexpr std::array<std::string_view, 4> kPageScriptKeys = {
    kEpicInstallFlowScriptKey, kEpicProgressScriptKey, kSteamDownloadOverviewScriptKey,
    kSteamInstallFlowScriptKey};

// The logger is allocated once and never destroyed, so background tasks can still log while the
// process is shutting down.
logging::Logger& Log() {
  static logging::Logger& l = *new logging::Logger(logging::Named("remote_config"));
  return l;
}

std::int64_t SystemNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void ArmCoreTimer(std::chrono::nanoseconds delay, std::function<void()> fn) {
  // The shared timer thread must not block: the refresh runs as a task.
  (void)timers::After(
      delay, [fn = std::move(fn)]() mutable { tasks::Go("remote-config", std::move(fn)); });
}

// The NUL after each key and value keeps the boundaries in the hash. Without it, key "ab" with
// value "c" would hash like key "a" with value "bc". The order of the items counts too, so callers
// must pass them sorted to get a stable result.
std::string Sha256Hex(const std::vector<LauncherItem>& items) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  const unsigned char zero = 0;
  for (const LauncherItem& it : items) {
    EVP_DigestUpdate(md, it.key.data(), it.key.size());
    EVP_DigestUpdate(md, &zero, 1);
    EVP_DigestUpdate(md, it.value.data(), it.value.size());
    EVP_DigestUpdate(md, &zero, 1);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md, digest, &len);
  EVP_MD_CTX_free(md);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // The high four bits come first, so the byte 0x3f is written as "3f".
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xf]);
  }
  return out;
}

}  // namespace

using Map = std::map<std::string, std::string, std::less<>>;

// The state lives apart from Store so that a running task can hold it after the store is gone. It
// must be owned by a shared_ptr, because EnsureStarted and ArmNext derive their pointers from it.
// The mutexes mu and gate_mu are never held together.
struct Store::State : std::enable_shared_from_this<Store::State> {
  Deps deps;

  mutable std::shared_mutex mu;
  Map cache;                      // guarded by mu
  Map defaults;                   // guarded by mu; only the page scripts change
  std::int64_t updated_time = 0;  // guarded by mu

  // The refresh gate: one fetch at a time.
  std::mutex gate_mu;
  // The _any variant is needed because its wait accepts a stop token.
  std::condition_variable_any gate_cv;
  bool gate_busy = false;  // guarded by gate_mu

  std::atomic<bool> started{false};
  tasks::State init_done;  // closed when the initial sequence has ended

  // Waits for the gate until the context is stopped. The gate is a flag rather than a mutex held
  // during the fetch, so a waiter can give up when its context ends. A free gate is taken even
  // under a stopped context; the fetch then receives that context. A caller that gets no error
  // must call ReleaseGate.
  Error AcquireGate(const Context& ctx) {
    std::unique_lock lock(gate_mu);
    if (!gate_cv.wait(lock, ctx.StopToken(), [this] { return !gate_busy; })) {
      return ctx.Err();
    }
    gate_busy = true;
    return nullptr;
  }

  // The flag changes under gate_mu so that a waiter between its check and its sleep cannot miss
  // the wake-up.
  void ReleaseGate() {
    {
      std::lock_guard lock(gate_mu);
      gate_busy = false;
    }
    // Every waiter looks again: one of them may have ended meanwhile.
    gate_cv.notify_all();
  }

  // The time spent queuing at the gate counts against the same context as the fetch. On any error
  // the method returns before the cache is touched.
  Error Refresh(const Context& ctx) {
    if (Error err = AcquireGate(ctx)) return err;
    // Set up after the gate has been acquired: a failed acquire must not release the gate that
    // another fetch holds.
    core::scopex::ScopeExit release{[this] { ReleaseGate(); }};

    TermsV3Response resp;
    if (Error err = deps.fetch(ctx, resp)) {
      Log().WithError(err).Info("failed to fetch remote config");
      return err;
    }
    // The new map is built before mu is taken, so readers are not held up while the answer is
    // copied.
    Map fresh;
    // The item list takes precedence, and the configs map is read when that list is empty. If a
    // key occurs twice in the list, the later value wins.
    if (resp.config_items_size() > 0) {
      for (const auto& item : resp.config_items()) {
        fresh.insert_or_assign(item.config_key(), item.config_value());
      }
    } else {
      for (const auto& [k, v] : resp.configs()) fresh.emplace(k, v);
    }
    // Counted before the move below, after which the contents of fresh can no longer be relied on.
    const std::size_t count = fresh.size();
    {
      // The cache and its time change under one exclusive lock, so a snapshot cannot pair new
      // values with an old time.
      std::unique_lock lock(mu);
      cache = std::move(fresh);
      updated_time = deps.now_ms();
    }
    Log().Debugw("remote config refreshed", "count", count);
    return nullptr;
  }

  // Turns a refresh into success or failure for the schedule. The timeout covers both the gate and
  // the fetch, so a fetch queued behind a slow one may run out of time before it starts.
  bool DoRefresh(std::chrono::nanoseconds timeout) {
    auto [ctx, cancel] = context::WithTimeout(Context::Background(), timeout);
    Error err = Refresh(ctx);
    cancel();
    return !err;
  }

  // Stops at the first success. There is no pause between attempts, which keeps the longest wait
  // near 3 times 5 seconds.
  bool RefreshWithRetry() {
    for (int attempt = 1; attempt <= kInitialFetchAttempts; ++attempt) {
      if (DoRefresh(kInitialFetchTimeout)) return true;
      Log().Infow("initial fetch failed, retrying", "attempt", attempt, "maxRetries",
                  kInitialFetchAttempts);
    }
    Log().Warnw("initial fetch failed after all retries", "maxRetries", kInitialFetchAttempts);
    return false;
  }

  // The timer is armed again after the refresh has ended, so the period counts from the end of a
  // fetch: one that takes 8 seconds and succeeds is followed by the next 308 seconds after it
  // began.
  void ArmNext(bool succeeded) {
    // A weak pointer lets the state be freed while a timer is pending; the expiry then does
    // nothing and the chain ends. When the lock succeeds, the strong pointer keeps the state alive
    // through the fetch.
    std::weak_ptr<State> weak = weak_from_this();
    deps.arm_timer(succeeded ? std::chrono::nanoseconds(kRefreshPeriod)
                             : std::chrono::nanoseconds(kRetryPeriod),
                   [weak] {
                     if (std::shared_ptr<State> s = weak.lock()) {
                       s->ArmNext(s->DoRefresh(kRefreshTimeout));
                     }
                   });
  }

  void EnsureStarted() {
    bool expected = false;
    // The exchange succeeds for one caller alone, so concurrent first calls launch a single task
    // and a single timer chain.
    if (!started.compare_exchange_strong(expected, true)) return;
    tasks::Go("remote-config", [self = shared_from_this()] {
      bool ok = self->RefreshWithRetry();
      // Closed after failure as well as success, otherwise waiting getters would block for good
      // when the service is unreachable. It comes after the last attempt, so waiters see whatever
      // that attempt stored.
      self->init_done.Close();
      self->ArmNext(ok);
    });
  }

  void WaitInitialSequence() {
    EnsureStarted();
    init_done.Done().Wait();
  }

  // Returns a copy, because a refresh may replace the map as soon as the lock is released. A key
  // cached with an empty value answers the empty text and does not fall through to its default.
  std::string Lookup(std::string_view key, std::string_view fallback) const {
    std::shared_lock lock(mu);
    if (auto it = cache.find(key); it != cache.end()) return it->second;
    if (auto it = defaults.find(key); it != defaults.end()) return it->second;
    return std::string(fallback);
  }
};

Store::Store(Deps deps) : state_(std::make_shared<State>()) {
  // With this stand-by function every refresh fails in the ordinary way, so the getters still
  // answer from the defaults.
  if (!deps.fetch) {
    deps.fetch = [](const Context&, TermsV3Response&) -> Error {
      return errors::New("remote config has no fetch function");
    };
  }
  if (!deps.now_ms) deps.now_ms = SystemNowMs;
  if (!deps.arm_timer) deps.arm_timer = ArmCoreTimer;
  state_->deps = std::move(deps);
  // No lock is needed here, since no task or other caller can reach the state yet.
  for (const ConfigDef& def : kConfigDefs) {
    state_->defaults.emplace(std::string(def.key), std::string(def.default_value));
  }
}

Store::~Store() = default;

void Store::Init() { state_->EnsureStarted(); }

void Store::SetPageScriptDefaults(const std::map<std::string, std::string>& scripts) {
  std::unique_lock lock(state_->mu);
  // Walks the fixed keys rather than the input, which is how other keys get ignored. A script
  // missing from the input keeps its present default.
  for (std::string_view key : kPageScriptKeys) {
    if (auto it = scripts.find(std::string(key)); it != scripts.end()) {
      state_->defaults.insert_or_assign(std::string(key), it->second);
    }
  }
}

std::vector<std::string> Store::RequestedConfigKeys() {
  std::vector<std::string> keys;
  // The views refer to the constant tables, not to the strings in keys, so growing that vector
  // does not invalidate them.
  std::set<std::string_view> seen;
  auto add = [&](std::string_view key) {
    if (key.empty() || !seen.insert(key).second) return;
    keys.emplace_back(key);
  };
  for (const ConfigDef& def : kConfigDefs) add(def.key);
  for (std::string_view key : kExtraKeys) add(key);
  for (std::string_view key : kLauncherConfigKeys) add(key);
  return keys;
}

Error Store::Refresh(const Context& ctx) { return state_->Refresh(ctx); }

// An ended initial sequence does not mean that values arrived, so the update time is checked as
// well. If the first attempts failed, a later timer refresh that succeeds makes this return no
// error.
Error Store::WaitUntilReady(const Context& ctx) {
  state_->EnsureStarted();
  if (!state_->init_done.Done().Wait(ctx)) return ctx.Err();
  std::shared_lock lock(state_->mu);
  if (state_->updated_time > 0) return nullptr;
  return ErrRemoteConfigNotReady;
}

// A reload goes straight to the fetch and does not start the background schedule. If it fails, the
// error is returned even when older values are cached.
Result<LauncherSnapshot> Store::Launcher(const Context& ctx, bool reload) {
  if (reload) {
    if (Error err = state_->Refresh(ctx)) return tl::unexpected(err);
  } else {
    if (Error err = WaitUntilReady(ctx)) return tl::unexpected(err);
  }
  LauncherSnapshot snap;
  {
    // Items and time are copied under one lock so that they belong to the same fetch.
    std::shared_lock lock(state_->mu);
    snap.items.reserve(state_->cache.size());
    // The map is ordered byte-wise already.
    for (const auto& [k, v] : state_->cache) snap.items.push_back({k, v});
    snap.updated_time = state_->updated_time;
  }
  // Hashed from the private copy after the lock is released, so a refresh need not wait for it.
  snap.revision = Sha256Hex(snap.items);
  return snap;
}

std::vector<Item> Store::All() const {
  std::shared_lock lock(state_->mu);
  // The set joins the keys of both maps, sorted and without duplicates. Its views point into the
  // maps' own strings, so the lock must stay held until the items are built.
  std::set<std::string_view> keys;
  for (const auto& [k, v] : state_->cache) keys.insert(k);
  for (const auto& [k, v] : state_->defaults) keys.insert(k);
  std::vector<Item> items;
  items.reserve(keys.size());
  for (std::string_view key : keys) {
    Item item;
    item.key = std::string(key);
    if (auto it = state_->cache.find(key); it != state_->cache.end())
      item.remote_value = it->second;
    if (auto it = state_->defaults.find(key); it != state_->defaults.end()) {
      item.default_value = it->second;
    }
    items.push_back(std::move(item));
  }
  return items;
}

// An empty optional means the key is not cached, which differs from a key cached with an empty
// text.
std::optional<std::string> Store::Cached(std::string_view key) const {
  std::shared_lock lock(state_->mu);
  if (auto it = state_->cache.find(key); it != state_->cache.end()) return it->second;
  return std::nullopt;
}

// The empty fallback applies to keys that are neither cached nor in the defaults, such as "ip"
// before a successful fetch.
std::string Store::Get(std::string_view key) {
  state_->WaitInitialSequence();
  return state_->Lookup(key, "");
}

std::string Store::GetWithDefault(std::string_view key, std::string_view fallback) {
  state_->WaitInitialSequence();
  return state_->Lookup(key, fallback);
}

// Does not start the store, so before the first fetch it answers from the defaults.
std::string Store::GetCachedWithDefault(std::string_view key, std::string_view fallback) const {
  return state_->Lookup(key, fallback);
}

// Compares the exact text, unlike ReadBool: "true" or " 1" counts as off. The built-in default is
// "1", so this is on when no fetch has succeeded.
bool Store::AndroidGamemgr_EnableJoJoPatch() {
  return Get("android_gamemgr.enable_jojo_patch") == "1";
}

bool Store::APM_DisableGameProcessChange() { return Get("apm.disable_game_process_change") == "1"; }

std::string Store::IP() { return Get("ip"); }

namespace {

// The fallback serves twice: as the text for a key found nowhere, and as the result when the found
// text is unreadable. The helpers below follow the same pattern.
bool CachedBool(const Store& s, std::string_view key, bool fallback) {
  return rd::ReadBool(s.GetCachedWithDefault(key, fallback ? "true" : "false"), fallback);
}
double CachedRate(const Store& s, std::string_view key, double fallback) {
  return rd::ReadRate(s.GetCachedWithDefault(key, rd::FormatDefault(fallback)), fallback);
}
double CachedPercent(const Store& s, std::string_view key, double fallback) {
  return rd::ReadPercent(s.GetCachedWithDefault(key, rd::FormatDefault(fallback)), fallback);
}
std::int64_t CachedPositiveInt(const Store& s, std::string_view key, std::int64_t fallback) {
  return rd::ReadPositiveInt(s.GetCachedWithDefault(key, std::to_string(fallback)), fallback);
}
std::int64_t CachedNonNegativeInt(const Store& s, std::string_view key, std::int64_t fallback) {
  return rd::ReadNonNegativeInt(s.GetCachedWithDefault(key, std::to_string(fallback)), fallback);
}
std::uint64_t CachedNonNegativeUint64(const Store& s, std::string_view key,
                                      std::uint64_t fallback) {
  return rd::ReadNonNegativeUint64(s.GetCachedWithDefault(key, std::to_string(fallback)), fallback);
}

}  // namespace

ComposerAPMConfig Store::APM_ComposerConfig() const {
  ComposerAPMConfig c;
  c.enabled = CachedBool(*this, "apm.composer.enabled", true);
  // Shares are clamped and caps are raised to zero: a rate of "1.5" gives 1, and a cap of "-2"
  // gives 0.
  c.run_end_sample_rate = CachedRate(*this, "apm.composer.run_end_sample_rate", 1);
  c.patch_apply_end_sample_rate = CachedRate(*this, "apm.composer.patch_apply_end_sample_rate", 1);
  c.patch_apply_end_max_per_run =
      CachedNonNegativeInt(*this, "apm.composer.patch_apply_end_max_per_run", 0);
  c.file_access_failure_sample_rate =
      CachedRate(*this, "apm.composer.file_access_failure_sample_rate", 1);
  c.file_access_failure_max_owner_processes =
      CachedNonNegativeInt(*this, "apm.composer.file_access_failure_max_owner_processes", 8);
  return c;
}

// Any other text, including an empty one, gives "hdd", so the result can be appended to a key as
// it stands.
std::string NormalizeComposerDiskType(std::string_view disk_type) {
  return rd::ToLowerASCII(rd::TrimSpace(disk_type)) == "ssd" ? "ssd" : "hdd";
}

ComposerRuntimeConfig Store::Composer_RuntimeConfig(std::string_view disk_type) const {
  const std::string t = NormalizeComposerDiskType(disk_type);
  ComposerRuntimeConfig c;
  const std::string size_key = "composer.hpatchz.stream_cache_size." + t;
  // An unusable size such as "0m" is replaced by "4m" here, even though the key was found in the
  // cache.
  c.hpatchz_stream_cache_size =
      rd::ReadHPatchzStreamCacheSize(GetCachedWithDefault(size_key, "4m"), "4m");
  c.hpatchz_apply_concurrency =
      CachedPositiveInt(*this, "composer.hpatchz.apply_concurrency." + t, 5);
  // The two saving thresholds have keys for hdd alone; for ssd they keep the zeros of the struct.
  if (t == "hdd") {
    c.hpatchz_min_download_saving_rate_percent =
        CachedPercent(*this, "composer.hpatchz.min_download_saving_rate_percent.hdd", 0);
    c.hpatchz_min_download_saving_bytes =
        CachedNonNegativeUint64(*this, "composer.hpatchz.min_download_saving_bytes.hdd", 0);
  }
  c.verify_concurrency = CachedPositiveInt(*this, "composer.verify_concurrency." + t, 5);
  return c;
}

// Answers true for a JSON object whose "enabled" member is the boolean true. A missing key,
// malformed JSON or {"enabled": 1} gives false.
bool Store::Gamemgr_ForceStopEnabled() const {
  // raw must outlive text, which may be a view into it.
  std::string raw = GetCachedWithDefault("force_stop_config", "");
  std::string_view text = rd::TrimSpace(raw);
  if (text.empty()) return false;
  // With exceptions turned off, bad input yields a discarded value, which the next check turns
  // into false.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return false;
  auto it = doc.find("enabled");
  if (it == doc.end() || !it->is_boolean()) return false;
  return it->get<bool>();
}

// The text is handed on as stored, neither trimmed nor parsed.
std::string Store::Gamemgr_LocalGameAutoScanExcludeRules() const {
  return GetCachedWithDefault("gamemgr.local_game_auto_scan_exclude_rules", "");
}

// A negative number of seconds becomes 0, while unreadable text gives the default passed here. For
// report_all, "off" gives false and an unknown word gives true.
ThirdPlatformHeartbeatConfig Store::ThirdPlatform_HeartbeatConfig() const {
  ThirdPlatformHeartbeatConfig c;
  c.play_window_sec = CachedNonNegativeInt(*this, "third_platform.heartbeat.play_window_sec", 0);
  c.run_gap_sec = CachedNonNegativeInt(*this, "third_platform.heartbeat.run_gap_sec", 0);
  c.report_all = CachedBool(*this, "third_platform.heartbeat.report_all", true);
  return c;
}

}  // namespace lumora::remote_config
