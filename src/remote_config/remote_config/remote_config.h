// The remote configuration: the text values that the platform's
// configuration service gives for a fixed list of keys, with built-in defaults
// for part of them, fetched at start and refreshed for the life of the process.
//
// One `Store` serves the process (`Default()`); tests make their own with
// injected dependencies. `Init` starts it once and returns at once: a
// background task runs the initial sequence (up to 3 fetches of at most 5 s
// each, back to back), then arms the refresh timer: 300 s after a success,
// 60 s after a failure. Each expiry runs one fetch of at most 10 s and re-arms
// the timer the same way. A fetch asks for every key of the built-in table,
// then "gamemgr.enable_local_pc_game_verify_with_user_on_launch" and "ip",
// then the user interface's keys, each once, in first-seen order. A
// successful answer replaces the cache whole (an empty answer empties it); a
// failed one keeps the previous cache and update time. One fetch runs at a
// time: the initial sequence, refreshes and user-interface reloads queue on
// one gate, each within its own context. Nothing is persisted.
//
// Readings. The lookups answer the cached value when the key is cached (also
// when empty), else the built-in default (rows whose default is empty answer
// the empty text), else the caller's fallback. The getters never fail. Those
// marked "waits" block until the initial sequence has ended (at most about
// 15 s, once after start; they start the store if it has not started); the
// others never block and take only a read lock, so the install engine and the
// heartbeat answer may call them on every operation. Values are parsed on
// every call. A rate or percentage that reads as NaN or infinity counts as
// unreadable and gives the getter's default.
//
// Threads: every member may be called from any thread. The fetch function is
// called without any lock held. Timer expiries go through `Deps::arm_timer`,
// whose default runs them as a background task (never on the shared timer
// thread). A store that is destroyed silences its pending timer; the
// background task keeps the store's state alive until it ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context/context.h"
#include "core/errors/error.h"

namespace apis::clientapi::config {
class TermsV3Response;
}

namespace lumora::remote_config {

// `Launcher` without reload before any fetch has succeeded.
inline const Error& ErrRemoteConfigNotReady =
    errors::Sentinel("remote config has not completed a successful fetch");

// The periods of the fetch schedule.
inline constexpr std::chrono::seconds kInitialFetchTimeout{5};
inline constexpr int kInitialFetchAttempts = 3;
inline constexpr std::chrono::seconds kRefreshTimeout{10};
inline constexpr std::chrono::seconds kRefreshPeriod{300};
inline constexpr std::chrono::seconds kRetryPeriod{60};

// The four page-script keys; their built-in defaults are the page scripts'
// built-in templates (`SetPageScriptDefaults`).
inline constexpr std::string_view kSteamDownloadOverviewScriptKey =
    "steam.cdp.download_overview_script";
inline constexpr std::string_view kSteamInstallFlowScriptKey = "steam.cdp.install_flow_script";
inline constexpr std::string_view kEpicProgressScriptKey = "epic.cdp.progress_script";
inline constexpr std::string_view kEpicInstallFlowScriptKey = "epic.cdp.install_flow_script";

// One key for the debug console. JSON members "key", "remote_value",
// "default_value".
struct Item {
  std::string key;
  std::string remote_value;   // empty when not cached
  std::string default_value;  // empty when the key has no built-in default
  friend bool operator==(const Item&, const Item&) = default;
};

struct LauncherItem {
  std::string key;
  std::string value;
  friend bool operator==(const LauncherItem&, const LauncherItem&) = default;
};

// Every cached key, sorted byte-wise, with its value; the revision is the
// SHA-256 (64 lower-case hex digits) over key, NUL, value, NUL of each item
// in that order; the update time is that of the last successful fetch (Unix
// milliseconds, 0 before any).
struct LauncherSnapshot {
  std::string revision;
  std::int64_t updated_time = 0;
  std::vector<LauncherItem> items;
};

// The install engine's performance (APM) events: which runs report them and
// how many.
struct ComposerAPMConfig {
  bool enabled = true;
  // Share of runs whose end event is sent, 0 to 1.
  double run_end_sample_rate = 1;
  // Share of patch applications whose end event is sent, 0 to 1.
  double patch_apply_end_sample_rate = 1;
  // The cap on patch-apply end events of one run (at least 0).
  std::int64_t patch_apply_end_max_per_run = 0;
  // Share of file-access failures that are sent, 0 to 1.
  double file_access_failure_sample_rate = 1;
  // The cap on owner processes named in a file-access failure (at least 0).
  std::int64_t file_access_failure_max_owner_processes = 8;

  friend bool operator==(const ComposerAPMConfig&, const ComposerAPMConfig&) = default;
};

// The install engine's tuning of one disk type.
struct ComposerRuntimeConfig {
  std::string hpatchz_stream_cache_size = "4m";         // "4m", "512k", "1g", "4096"
  std::int64_t hpatchz_apply_concurrency = 5;           // at least 1
  double hpatchz_min_download_saving_rate_percent = 0;  // 0 to 100; 0 for ssd
  std::uint64_t hpatchz_min_download_saving_bytes = 0;  // 0 for ssd
  std::int64_t verify_concurrency = 5;                  // at least 1
  friend bool operator==(const ComposerRuntimeConfig&, const ComposerRuntimeConfig&) = default;
};

// The tuning of the heartbeats of games from other platforms.
struct ThirdPlatformHeartbeatConfig {
  std::int64_t play_window_sec = 0;  // at least 0
  std::int64_t run_gap_sec = 0;      // at least 0
  bool report_all = true;
  friend bool operator==(const ThirdPlatformHeartbeatConfig&,
                         const ThirdPlatformHeartbeatConfig&) = default;
};

// One fetch: fills `out` (a cleared record) with the service's answer.
using FetchFunc =
    std::function<Error(const Context& ctx, apis::clientapi::config::TermsV3Response& out)>;

struct Deps {
  // Default: TermsV3 of the client API's Config service with the requested
  // keys.
  FetchFunc fetch;
  // Local time in Unix milliseconds. Default: the system clock.
  std::function<std::int64_t()> now_ms;
  // Runs `fn` once after `delay`. Default: a timer of core/timers whose
  // expiry starts `fn` as a background task.
  std::function<void(std::chrono::nanoseconds delay, std::function<void()> fn)> arm_timer;
};

// The fetch of the process-wide store: TermsV3 of the client API's Config
// service, asking for `Store::RequestedConfigKeys()`.
FetchFunc TermsV3Fetch();

class Store {
 public:
  explicit Store(Deps deps = {});
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Starts the store once; later calls do nothing. Returns at once.
  void Init();

  // The built-in defaults of the page-script keys (other keys are ignored).
  // Called during start-up, before `Init`.
  void SetPageScriptDefaults(const std::map<std::string, std::string>& scripts);

  // With reload: one fetch under `ctx` first, whose error is returned when it
  // fails. Without: waits under `ctx` for the initial sequence (starting the
  // store if needed); the context's error when it ends first, else
  // ErrRemoteConfigNotReady while no fetch has succeeded.
  Result<LauncherSnapshot> Launcher(const Context& ctx, bool reload);
  // Every key of the cache and of the defaults, sorted. Does not wait.
  std::vector<Item> All() const;
  // The cached value alone (no defaults, no wait): for the page scripts.
  std::optional<std::string> Cached(std::string_view key) const;

  // The keys that a fetch asks for, in order.
  static std::vector<std::string> RequestedConfigKeys();

  // Lookups. `Get` and `GetWithDefault` wait; `GetCachedWithDefault` does not.
  std::string Get(std::string_view key);
  std::string GetWithDefault(std::string_view key, std::string_view fallback);
  std::string GetCachedWithDefault(std::string_view key, std::string_view fallback) const;
  // Waits until the initial sequence has ended or `ctx` ends.
  Error WaitUntilReady(const Context& ctx);

  // One fetch under `ctx` (gate, fetch, store). For the timer, reloads and
  // tests.
  Error Refresh(const Context& ctx);

  // Typed getters. Waiting: the first three.
  bool AndroidGamemgr_EnableJoJoPatch();
  bool APM_DisableGameProcessChange();
  std::string IP();
  ComposerAPMConfig APM_ComposerConfig() const;
  ComposerRuntimeConfig Composer_RuntimeConfig(std::string_view disk_type) const;
  bool Gamemgr_ForceStopEnabled() const;
  std::string Gamemgr_LocalGameAutoScanExcludeRules() const;
  ThirdPlatformHeartbeatConfig ThirdPlatform_HeartbeatConfig() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// "ssd" when the text is ssd ignoring case and surrounding white space,
// otherwise "hdd".
std::string NormalizeComposerDiskType(std::string_view disk_type);

// The process-wide store and its members.
Store& Default();
void Init();
Result<LauncherSnapshot> Launcher(const Context& ctx, bool reload);
std::vector<Item> All();
bool AndroidGamemgr_EnableJoJoPatch();
bool APM_DisableGameProcessChange();
std::string IP();
ComposerAPMConfig APM_ComposerConfig();
ComposerRuntimeConfig Composer_RuntimeConfig(std::string_view disk_type);
bool Gamemgr_ForceStopEnabled();
std::string Gamemgr_LocalGameAutoScanExcludeRules();
ThirdPlatformHeartbeatConfig ThirdPlatform_HeartbeatConfig();

}  // namespace lumora::remote_config
