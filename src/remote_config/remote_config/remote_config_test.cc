/*
 * Drives a Store with a scripted fetch, a fake clock and timers that the test fires by hand, so
 * that schedule, cache rules and typed getters can be checked without a network or long waits.
 * Fixture queues the answers; the store's fetch takes them from the front, and each timer the
 * store arms lands in a second queue that NextTimer inspects and Fire runs. One mutex guards these
 * queues and the call count, which the test and the store's own task share. An answer must be
 * scripted before the step that fetches it, because a fetch that finds none fails.
 */
#include "remote_config/remote_config/remote_config.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>
#include <variant>

#include "apis/clientapi/config/config.pb.h"
#include "core/tasks/tasks.h"
#include "remote_config/remote_config/internal/readings.h"

namespace lumora::remote_config {
namespace {

using namespace std::chrono_literals;
using apis::clientapi::config::TermsV3Response;
using Answer = std::variant<Error, TermsV3Response>;

// Fills the configs map and leaves config_items empty, so a test that needs items, their order or
// duplicate keys has to add them itself.
TermsV3Response Configs(std::map<std::string, std::string> values) {
  TermsV3Response r;
  for (auto& [k, v] : values) (*r.mutable_configs())[k] = v;
  return r;
}

// A fetch that answers from a script, and a timer that the test fires.
class Fixture {
 public:
  Fixture() {
    Deps deps;
    deps.fetch = [this](const Context& ctx, TermsV3Response& out) -> Error {
      std::unique_lock lock(mu_);
      // The call is counted and its deadline recorded before the wait on hold_, so WaitCalls can
      // see a fetch that is still blocked. The wait gives up mu_ and ends on Release, not on the
      // deadline in ctx.
      ++calls_;
      deadlines_.push_back(ctx.Deadline());
      cv_.notify_all();
      cv_.wait(lock, [this] { return !hold_; });
      // A fetch without a scripted answer fails instead of blocking, so an unexpected extra fetch
      // shows up as an error and in the call count.
      if (answers_.empty()) return errors::New("no scripted answer");
      Answer a = std::move(answers_.front());
      answers_.pop_front();
      if (auto* err = std::get_if<Error>(&a)) return *err;
      out = std::get<TermsV3Response>(a);
      return nullptr;
    };
    deps.now_ms = [this] { return now_ms_.load(); };
    deps.arm_timer = [this](std::chrono::nanoseconds delay, std::function<void()> fn) {
      std::lock_guard lock(mu_);
      timers_.emplace_back(delay, std::move(fn));
      cv_.notify_all();
    };
    store_ = std::make_unique<Store>(std::move(deps));
  }
  ~Fixture() {
    // A fetch still held would keep the task from ending, and the idle wait below would run into
    // its 60 s limit.
    Release();
    // The initial task holds the store's state; let it finish first.
    EXPECT_TRUE(tasks::WaitForIdle(60s));
  }

  void Script(Answer a) {
    std::lock_guard lock(mu_);
    answers_.push_back(std::move(a));
  }
  void Hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  // The count runs from the construction of the fixture and includes the initial attempts. After
  // one successful initial fetch, WaitCalls(2) therefore waits for the first fetch after it.
  void WaitCalls(int n) {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, 60s, [&] { return calls_ >= n; })) << calls_;
  }
  int calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Waits for the next armed timer and returns its delay; `Fire` runs it.
  std::chrono::nanoseconds NextTimer() {
    // The timer stays in the queue. Until Fire takes it, further calls return the same delay and a
    // timer armed later stays hidden behind it.
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, 60s, [&] { return !timers_.empty(); }));
    // EXPECT does not leave the function, so a timeout must be caught here before front() is
    // called on an empty deque.
    if (timers_.empty()) return {};
    return timers_.front().first;
  }
  void Fire() {
    // The callback is moved out and run after the lock is gone, because it fetches and arms the
    // next timer, and both of those lock mu_. Running it inside the block would deadlock.
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      ASSERT_FALSE(timers_.empty());
      fn = std::move(timers_.front().second);
      timers_.pop_front();
    }
    fn();
  }
  std::vector<std::optional<context::Clock::time_point>> deadlines() {
    std::lock_guard lock(mu_);
    return deadlines_;
  }

  Store& store() { return *store_; }
  // Atomic because the store reads it without taking mu_, possibly from its task, while a test
  // moves the clock.
  std::atomic<std::int64_t> now_ms_{1'700'000'000'000};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Answer> answers_;
  std::deque<std::pair<std::chrono::nanoseconds, std::function<void()>>> timers_;
  std::vector<std::optional<context::Clock::time_point>> deadlines_;
  int calls_ = 0;
  bool hold_ = false;
  // Declared last and so destroyed first, while the mutex and queues that its callbacks reach
  // through this still exist.
  std::unique_ptr<Store> store_;
};

// Pins the size of the list and the positions of some keys in it, so adding, dropping or moving a
// key breaks this test until the numbers are adapted.
TEST(RemoteConfigKeys, RequestedInFirstSeenOrder) {
  std::vector<std::string> keys = Store::RequestedConfigKeys();
  ASSERT_EQ(keys.size(), 66u);
  EXPECT_EQ(keys[0], "android_gamemgr.enable_jojo_patch");
  EXPECT_EQ(keys[16], "epic.cdp.install_flow_script");
  EXPECT_EQ(keys[28], "third_platform.heartbeat.report_all");
  EXPECT_EQ(keys[29], "gamemgr.enable_local_pc_game_verify_with_user_on_launch");
  EXPECT_EQ(keys[30], "ip");
  EXPECT_EQ(keys[31], "pc_user_settings_whitelist");
  EXPECT_EQ(keys[62], "force_stop_config");
  EXPECT_EQ(keys[65], "notification.unread_poll_interval_sec");
  // A set drops duplicates, so equal sizes prove that no key is requested twice.
  std::set<std::string> unique(keys.begin(), keys.end());
  EXPECT_EQ(unique.size(), keys.size());
}

// Walks the whole schedule: three failed attempts arm 60 s, a successful retry arms 300 s, and a
// failure after that arms 60 s again.
TEST(RemoteConfigSchedule, ThreeFailuresThenRetryPeriodThenRefreshPeriod) {
  Fixture f;
  for (int i = 0; i < 3; ++i) f.Script(errors::New("offline"));
  f.store().Init();
  f.store().Init();  // once only
  EXPECT_EQ(f.NextTimer(), std::chrono::nanoseconds(60s));
  // Also proves that the second Init started nothing, since any fetch of its own would have raised
  // the count above three.
  EXPECT_EQ(f.calls(), 3);
  // Each initial attempt had its own 5 s bound.
  for (const auto& d : f.deadlines()) {
    ASSERT_TRUE(d.has_value());
    // The clock is read after the attempts, when part of each bound has already passed, so the
    // check sets an upper limit and does not measure the exact 5 s.
    EXPECT_LE(*d - context::Clock::now(), 5s);
  }
  // Once the initial sequence has ended in failure, waiting returns an error at once instead of
  // blocking until some later retry succeeds.
  EXPECT_FALSE(f.store().WaitUntilReady(Context::Background()).ok());

  // The retry succeeds: the next fetch waits the refresh period.
  f.Script(Configs({{"ip", "10.0.0.1"}}));
  f.Fire();
  // There is no wait before this check: the timer's callback does its fetch before Fire returns.
  EXPECT_EQ(f.calls(), 4);
  EXPECT_EQ(f.NextTimer(), std::chrono::nanoseconds(300s));
  EXPECT_TRUE(f.store().WaitUntilReady(Context::Background()).ok());
  EXPECT_EQ(f.store().IP(), "10.0.0.1");

  // A later failure keeps the cache and goes back to the retry period.
  f.Script(errors::New("offline"));
  f.Fire();
  EXPECT_EQ(f.NextTimer(), std::chrono::nanoseconds(60s));
  EXPECT_EQ(f.store().IP(), "10.0.0.1");
  auto snap = f.store().Launcher(Context::Background(), false);
  ASSERT_TRUE(snap.has_value());
  // The time of the last success, taken from the fixture's clock.
  EXPECT_EQ(snap->updated_time, 1'700'000'000'000);
}

// A success ends the initial sequence early. The second attempt succeeds, so there is no third,
// which would have raised the count and found the script empty.
TEST(RemoteConfigSchedule, FirstSuccessArmsRefreshPeriod) {
  Fixture f;
  f.Script(errors::New("once"));
  f.Script(Configs({}));
  f.store().Init();
  EXPECT_EQ(f.NextTimer(), std::chrono::nanoseconds(300s));
  EXPECT_EQ(f.calls(), 2);
}

TEST(RemoteConfigStore, DefaultsBeforeTheFirstAnswer) {
  Fixture f;
  // Must come before Init, or the first fetch could take its answer before the defaults are
  // checked. WaitCalls(1) then makes sure that the fetch really has started and is blocked.
  f.Hold();
  f.Script(Configs(
      {{"android_gamemgr.enable_jojo_patch", "0"}, {"apm.composer.run_end_sample_rate", "0.25"}}));
  f.store().Init();
  f.WaitCalls(1);

  // The getters that do not wait answer the built-in defaults at once.
  EXPECT_EQ(f.store().APM_ComposerConfig(), ComposerAPMConfig{});
  EXPECT_EQ(f.store().Composer_RuntimeConfig("hdd"), ComposerRuntimeConfig{});
  EXPECT_EQ(f.store().ThirdPlatform_HeartbeatConfig(), ThirdPlatformHeartbeatConfig{});
  EXPECT_FALSE(f.store().Gamemgr_ForceStopEnabled());
  // This key has a built-in default of its own, which goes before the caller's "x".
  EXPECT_EQ(f.store().GetCachedWithDefault("game_library_custom_images", "x"), "{}");

  // A waiting caller with a short context gets the context's error.
  auto [ctx, cancel] = context::WithTimeout(Context::Background(), 50ms);
  auto early = f.store().Launcher(ctx, false);
  ASSERT_FALSE(early.has_value());
  EXPECT_TRUE(errors::Is(early.error(), context::ErrDeadlineExceeded));
  cancel();

  // A waiting getter blocks until the sequence has ended, then reads the answer.
  std::atomic<bool> got{false};
  // Starts as true, which is also what the getter answers without a value, so the false seen after
  // the join can only come from the fetched "0".
  bool jojo = true;
  std::thread waiter([&] {
    jojo = f.store().AndroidGamemgr_EnableJoJoPatch();
    got = true;
  });
  // Gives the waiter time to reach the getter; if the getter did not block, got would most likely
  // be true by now.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(got.load());
  f.Release();
  waiter.join();
  EXPECT_FALSE(jojo);
  EXPECT_DOUBLE_EQ(f.store().APM_ComposerConfig().run_end_sample_rate, 0.25);
}

TEST(RemoteConfigStore, AnswersReplaceTheCacheWhole) {
  Fixture f;
  f.Script(Configs({{"a", "1"}, {"b", "2"}}));
  f.store().Init();
  ASSERT_TRUE(f.store().WaitUntilReady(Context::Background()).ok());

  // Items win over configs; the later of two items with one key wins.
  TermsV3Response both = Configs({{"a", "from-configs"}, {"c", "3"}});
  auto* i1 = both.add_config_items();
  i1->set_config_key("a");
  i1->set_config_value("first");
  auto* i2 = both.add_config_items();
  i2->set_config_key("a");
  i2->set_config_value("second");
  (*i2->mutable_log())["ignored"] = "yes";
  f.Script(both);
  auto snap = f.store().Launcher(Context::Background(), true);
  ASSERT_TRUE(snap.has_value());
  // The two sources are not merged. As soon as there are items, configs is left out entirely, so
  // "c", which stands only there, is missing as well as the old "b".
  EXPECT_EQ(snap->items, (std::vector<LauncherItem>{{"a", "second"}}));
  EXPECT_FALSE(f.store().Cached("b").has_value());
  EXPECT_FALSE(f.store().Cached("c").has_value());

  // An empty answer empties the cache and still counts as a success.
  f.now_ms_ = 1'700'000'000'500;
  f.Script(Configs({}));
  snap = f.store().Launcher(Context::Background(), true);
  ASSERT_TRUE(snap.has_value());
  EXPECT_TRUE(snap->items.empty());
  EXPECT_EQ(snap->updated_time, 1'700'000'000'500);
  EXPECT_EQ(snap->revision, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  // A failed reload answers the fetch's own error and keeps everything.
  f.Script(errors::New("server down"));
  auto failed = f.store().Launcher(Context::Background(), true);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "server down");
  // Still the time of the empty answer: the failed reload touched neither the items nor their
  // timestamp.
  EXPECT_EQ(f.store().Launcher(Context::Background(), false)->updated_time, 1'700'000'000'500);
}

TEST(RemoteConfigStore, RevisionFollowsContentNotOrder) {
  Fixture f;
  // The initial sequence ends before the reloads script their answers, so it
  // cannot take one of them.
  f.Script(Configs({}));
  f.store().Init();
  ASSERT_TRUE(f.store().WaitUntilReady(Context::Background()).ok());
  // Scripts one answer, forces a fetch of it and returns the resulting revision, so each call
  // replaces the cache left by the one before.
  auto reload = [&](TermsV3Response r) {
    f.Script(std::move(r));
    auto snap = f.store().Launcher(Context::Background(), true);
    EXPECT_TRUE(snap.has_value());
    return snap ? snap->revision : "";
  };
  // Takes a vector because a map would sort the pairs by key and so hide the very order that the
  // test varies.
  auto items = [](std::vector<std::pair<std::string, std::string>> kv) {
    TermsV3Response r;
    for (auto& [k, v] : kv) {
      auto* i = r.add_config_items();
      i->set_config_key(k);
      i->set_config_value(v);
    }
    return r;
  };
  std::string ab = reload(items({{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(ab.size(), 64u);
  EXPECT_EQ(reload(items({{"b", "2"}, {"a", "1"}})), ab);
  EXPECT_NE(reload(items({{"a", "1"}, {"b", "3"}})), ab);
  EXPECT_NE(reload(items({{"a", "1"}, {"c", "2"}})), ab);
  // The separators keep "a"+"12" apart from "a1"+"2".
  EXPECT_NE(reload(items({{"a", "12"}})), reload(items({{"a1", "2"}})));
}

// Launcher without a reload waits for the initial sequence and then reports that nothing has
// arrived. It does not start a fetch, so the count stays at three.
TEST(RemoteConfigStore, NotReadyAfterEveryInitialFetchFailed) {
  Fixture f;
  f.store().Init();  // no scripted answers: all three fail
  auto snap = f.store().Launcher(Context::Background(), false);
  ASSERT_FALSE(snap.has_value());
  EXPECT_TRUE(errors::Is(snap.error(), ErrRemoteConfigNotReady));
  EXPECT_EQ(f.calls(), 3);
  // The getters still answer, from the defaults or their own.
  EXPECT_TRUE(f.store().AndroidGamemgr_EnableJoJoPatch());
  EXPECT_FALSE(f.store().APM_DisableGameProcessChange());
  EXPECT_EQ(f.store().IP(), "");
  EXPECT_EQ(f.store().GetWithDefault("unknown.key", "fb"), "fb");
  // A row whose default is empty never falls through to a caller's fallback.
  EXPECT_EQ(f.store().GetWithDefault("gamemgr.local_game_auto_scan_exclude_rules", "fb"), "");
}

// Holds one reload inside its fetch and shows that another cannot pass it.
TEST(RemoteConfigStore, ReloadsRunOneAfterTheOther) {
  Fixture f;
  f.Script(Configs({}));
  f.store().Init();
  ASSERT_TRUE(f.store().WaitUntilReady(Context::Background()).ok());

  // Set only after the initial fetch is done, so the hold catches the reload. That reload is call
  // number two, which is what WaitCalls(2) waits for.
  f.Hold();
  f.Script(Configs({{"k", "v"}}));
  std::thread first([&] { EXPECT_TRUE(f.store().Launcher(Context::Background(), true)); });
  f.WaitCalls(2);
  // The second waits for the gate within its own deadline and never fetches.
  auto [ctx, cancel] = context::WithTimeout(Context::Background(), 100ms);
  auto second = f.store().Launcher(ctx, true);
  cancel();
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(errors::Is(second.error(), context::ErrDeadlineExceeded));
  // The count is unchanged, so the second caller gave up while waiting for its turn and not inside
  // a fetch.
  EXPECT_EQ(f.calls(), 2);
  f.Release();
  first.join();
  // With the gate free again a reload fetches.
  f.Script(Configs({{"k", "w"}}));
  EXPECT_TRUE(f.store().Launcher(Context::Background(), true).has_value());
  EXPECT_EQ(f.calls(), 3);
  EXPECT_EQ(f.store().Cached("k"), "w");
}

// Each row joins the cached value and the default of one key. A key found in just one of the two
// leaves the other field empty.
TEST(RemoteConfigStore, AllListsCacheAndDefaults) {
  Fixture f;
  f.Script(Configs({{"ip", "1.2.3.4"}, {"apm.composer.enabled", "0"}}));
  f.store().SetPageScriptDefaults(
      {{"epic.cdp.progress_script", "return 1;"}, {"not.a.script.key", "x"}});
  f.store().Init();
  ASSERT_TRUE(f.store().WaitUntilReady(Context::Background()).ok());
  std::vector<Item> all = f.store().All();
  // "apm.composer.enabled" has both a value and a default but makes one row. The page script
  // counts among the 29 defaults, and the unknown script key adds no row.
  ASSERT_EQ(all.size(), 30u);  // 29 defaults + "ip"
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end(),
                             [](const Item& a, const Item& b) { return a.key < b.key; }));
  auto find = [&](std::string_view key) {
    for (const Item& i : all) {
      if (i.key == key) return i;
    }
    // A missing key gives an Item with an empty key, which the check for "not.a.script.key" relies
    // on.
    return Item{};
  };
  EXPECT_EQ(find("ip"), (Item{"ip", "1.2.3.4", ""}));
  EXPECT_EQ(find("apm.composer.enabled"), (Item{"apm.composer.enabled", "0", "1"}));
  EXPECT_EQ(find("epic.cdp.progress_script"), (Item{"epic.cdp.progress_script", "", "return 1;"}));
  EXPECT_EQ(find("not.a.script.key").key, "");
  EXPECT_FALSE(f.store().APM_ComposerConfig().enabled);
}

// Each case puts raw strings into the cache and checks what the typed getters make of them: out of
// range numbers are clamped or replaced, and unreadable text gives the default.
TEST(RemoteConfigGetters, TypedReadingsOfCachedValues) {
  struct Case {
    std::map<std::string, std::string> values;
    std::function<void(Store&)> check;
    const char* what;
  };
  std::vector<Case> cases = {
      {{}, [](Store& s) { EXPECT_TRUE(s.AndroidGamemgr_EnableJoJoPatch()); }, "absent jojo"},
      {{{"android_gamemgr.enable_jojo_patch", " 1"}},
       [](Store& s) { EXPECT_FALSE(s.AndroidGamemgr_EnableJoJoPatch()); },
       "jojo leading space"},
      {{{"android_gamemgr.enable_jojo_patch", "true"}},
       [](Store& s) { EXPECT_FALSE(s.AndroidGamemgr_EnableJoJoPatch()); },
       "jojo true text"},
      {{{"apm.disable_game_process_change", "1"}},
       [](Store& s) { EXPECT_TRUE(s.APM_DisableGameProcessChange()); },
       "process change"},
      {{{"apm.composer.enabled", " YES "},
        {"apm.composer.run_end_sample_rate", "1.5"},
        {"apm.composer.patch_apply_end_sample_rate", "-0.2"},
        {"apm.composer.patch_apply_end_max_per_run", "-3"},
        {"apm.composer.file_access_failure_sample_rate", "NaN"},
        {"apm.composer.file_access_failure_max_owner_processes", "x"}},
       [](Store& s) {
         // Numbers outside the range are clamped: 1.5 becomes 1, while -0.2 and -3 become 0. Text
         // that is no usable number, here "NaN" and "x", gives the defaults 1 and 8.
         ComposerAPMConfig c = s.APM_ComposerConfig();
         EXPECT_TRUE(c.enabled);
         EXPECT_EQ(c.run_end_sample_rate, 1);
         EXPECT_EQ(c.patch_apply_end_sample_rate, 0);
         EXPECT_EQ(c.patch_apply_end_max_per_run, 0);
         EXPECT_EQ(c.file_access_failure_sample_rate, 1);  // NaN is unreadable
         EXPECT_EQ(c.file_access_failure_max_owner_processes, 8);
       },
       "apm"},
      {{{"apm.composer.enabled", "2"}, {"apm.composer.run_end_sample_rate", "+Inf"}},
       [](Store& s) {
         // "2" is no known spelling of a bool, so the default true stands.
         EXPECT_TRUE(s.APM_ComposerConfig().enabled);
         EXPECT_EQ(s.APM_ComposerConfig().run_end_sample_rate, 1);
       },
       "bool default, infinite rate"},
      {{{"composer.hpatchz.stream_cache_size.ssd", " 4M "},
        {"composer.hpatchz.apply_concurrency.ssd", "0"},
        {"composer.verify_concurrency.ssd", "12"},
        {"composer.hpatchz.min_download_saving_rate_percent.hdd", "50"},
        {"composer.hpatchz.min_download_saving_bytes.hdd", "1000"}},
       [](Store& s) {
         // The disk type is trimmed and lowercased before it selects the rows. The hdd values 50
         // and 1000 are not read for it, so both saving limits stay 0. A concurrency of "0" is not
         // clamped but replaced by the default 5.
         ComposerRuntimeConfig c = s.Composer_RuntimeConfig("  SSD ");
         EXPECT_EQ(c.hpatchz_stream_cache_size, "4m");
         EXPECT_EQ(c.hpatchz_apply_concurrency, 5);
         EXPECT_EQ(c.verify_concurrency, 12);
         EXPECT_EQ(c.hpatchz_min_download_saving_rate_percent, 0);
         EXPECT_EQ(c.hpatchz_min_download_saving_bytes, 0u);
       },
       "ssd rows"},
      {{{"composer.hpatchz.stream_cache_size.hdd", "0g"},
        {"composer.hpatchz.apply_concurrency.hdd", "-3"},
        {"composer.hpatchz.min_download_saving_rate_percent.hdd", "250"},
        {"composer.hpatchz.min_download_saving_bytes.hdd", "18446744073709551615"},
        {"composer.verify_concurrency.hdd", "7"}},
       [](Store& s) {
         // A disk type other than ssd reads the hdd rows. "0g" and "-3" fall back to "4m" and 5,
         // and 250 percent is clamped to 100.
         ComposerRuntimeConfig c = s.Composer_RuntimeConfig("nvme");
         EXPECT_EQ(c.hpatchz_stream_cache_size, "4m");
         EXPECT_EQ(c.hpatchz_apply_concurrency, 5);
         EXPECT_EQ(c.hpatchz_min_download_saving_rate_percent, 100);
         // The largest 64-bit value must arrive exactly, which it would not after a detour through
         // a signed integer or a double.
         EXPECT_EQ(c.hpatchz_min_download_saving_bytes, std::numeric_limits<std::uint64_t>::max());
         EXPECT_EQ(c.verify_concurrency, 7);
       },
       "hdd rows for another disk type"},
      {{{"composer.hpatchz.min_download_saving_rate_percent.hdd", "-inf"}},
       [](Store& s) {
         EXPECT_EQ(s.Composer_RuntimeConfig("hdd").hpatchz_min_download_saving_rate_percent, 0);
       },
       "infinite percent"},
      {{{"force_stop_config", " {\"enabled\": true} "}},
       [](Store& s) { EXPECT_TRUE(s.Gamemgr_ForceStopEnabled()); },
       "force stop on"},
      {{{"force_stop_config", "{\"enabled\": \"true\"}"}},
       [](Store& s) { EXPECT_FALSE(s.Gamemgr_ForceStopEnabled()); },
       "force stop text"},
      {{{"force_stop_config", "{enabled"}},
       [](Store& s) { EXPECT_FALSE(s.Gamemgr_ForceStopEnabled()); },
       "force stop broken"},
      {{{"third_platform.heartbeat.play_window_sec", "90"},
        {"third_platform.heartbeat.run_gap_sec", "-5"},
        {"third_platform.heartbeat.report_all", "off"}},
       [](Store& s) {
         // The gap of -5 is clamped to 0, and "off" reads as false.
         EXPECT_EQ(s.ThirdPlatform_HeartbeatConfig(), (ThirdPlatformHeartbeatConfig{90, 0, false}));
       },
       "heartbeat"},
      {{{"gamemgr.local_game_auto_scan_exclude_rules", " raw "}},
       [](Store& s) { EXPECT_EQ(s.Gamemgr_LocalGameAutoScanExcludeRules(), " raw "); },
       "raw rules"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new fixture for each case, so no cached value leaks from one case into the next.
    Fixture f;
    f.Script(Configs(c.values));
    f.store().Init();
    // Needed because several getters do not wait and would otherwise answer defaults before the
    // values have arrived.
    ASSERT_TRUE(f.store().WaitUntilReady(Context::Background()).ok());
    c.check(f.store());
  }
}

// The second argument is the fallback. It mostly differs from the expected result where the text
// is readable, so a parser that just returned its fallback would fail.
TEST(RemoteConfigReadings, Parsers) {
  using namespace internal;
  EXPECT_TRUE(ReadBool(" YES ", false));
  EXPECT_FALSE(ReadBool("Off", true));
  EXPECT_TRUE(ReadBool("2", true));
  EXPECT_FALSE(ReadBool("", false));
  EXPECT_EQ(ReadRate("0.5", 1), 0.5);
  EXPECT_EQ(ReadRate("+0.5", 1), 0.5);
  EXPECT_EQ(ReadRate("1e-1", 1), 0.1);
  // One leading plus is accepted, but a second sign after it makes the text unreadable.
  EXPECT_EQ(ReadRate("+-1", 0.3), 0.3);
  EXPECT_EQ(ReadRate("0.5x", 0.3), 0.3);
  EXPECT_EQ(ReadRate("nan", 0.3), 0.3);
  EXPECT_EQ(ReadRate("-Infinity", 0.3), 0.3);
  // Too large for a double, so it counts as unreadable and is not clamped to 1.
  EXPECT_EQ(ReadRate("1e999", 0.3), 0.3);
  EXPECT_EQ(ReadPercent("101", 0), 100);
  EXPECT_EQ(ReadPositiveInt("+7", 5), 7);
  EXPECT_EQ(ReadPositiveInt("0", 5), 5);
  EXPECT_EQ(ReadPositiveInt("-3", 5), 5);
  // This is 2^63, one more than a signed 64-bit integer can hold, so the fallback is used.
  EXPECT_EQ(ReadPositiveInt("9223372036854775808", 5), 5);
  // Clamped to 0, whereas ReadPositiveInt answers its fallback for the same text.
  EXPECT_EQ(ReadNonNegativeInt("-3", 5), 0);
  EXPECT_EQ(ReadNonNegativeInt("3.0", 5), 5);
  EXPECT_EQ(ReadNonNegativeUint64("+1", 9), 9u);
  // Unlike the signed reader, this one treats a negative number as unreadable and answers the
  // fallback, not 0.
  EXPECT_EQ(ReadNonNegativeUint64("-1", 9), 9u);
  EXPECT_EQ(ReadNonNegativeUint64(" 42 ", 9), 42u);
  for (const char* ok : {"4m", "512k", "1g", "4096", "010m"}) {
    EXPECT_TRUE(IsValidHPatchzStreamCacheSize(ok)) << ok;
  }
  // A size needs at least one digit other than zero and at most one lowercase unit letter. "4M"
  // fails here but passes through ReadHPatchzStreamCacheSize, which trims and lowercases first, as
  // " 512K " shows.
  for (const char* bad : {"0m", "00", "m", "4mb", "4 m", "", "4M", "-4m"}) {
    EXPECT_FALSE(IsValidHPatchzStreamCacheSize(bad)) << bad;
  }
  EXPECT_EQ(ReadHPatchzStreamCacheSize(" 512K ", "4m"), "512k");
  EXPECT_EQ(NormalizeComposerDiskType(" sSd\t"), "ssd");
  EXPECT_EQ(NormalizeComposerDiskType("nvme"), "hdd");
}

}  // namespace
}  // namespace lumora::remote_config
