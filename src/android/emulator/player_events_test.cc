// The Orvex player's reactions to its instance's events and the pushes of
// the remote game profile and key mapping.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "android/emulator/orvex_player.h"
#include "android/emulator/player_work.h"
#include "android/emulator/testing/fake_backend.h"
#include "core/clock/clock.h"
#include "core/tasks/tasks.h"
#include "records/orvex_keymapping_selection_repo/orvex_keymapping_selection_repo.h"
#include "server_api/server_api/test_support.h"
#include "testing/db_fixture/db_fixture.h"
#include "testing/log_capture/log_capture.h"

namespace lumora::android::emulator {
namespace {

namespace emu = ::lumora::emulator;
using namespace std::chrono_literals;
using server_stand_in::Answer;
using server_stand_in::Envelope;
using testing::Eventually;
using testing::FakeInstance;

const Context kEventsBg = Context::Background();

// Each test drives one player over a FakeInstance and a ManualClock. Events are called straight on
// the handler the player registered, on the test's own thread, so what the handler does itself can
// be checked at once, while work it hands to an executor has to be waited for.
class PlayerEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tasks of the process that outlive a test (the server API's transport,
    // started by an earlier test of the program) are not the player's.
    baseline_ = LiveTasksBesidesPlayerWork();
    Make(PlayerOptions{});
  }
  // Makes a fresh instance and player. It overwrites the clock in `o`, and QuietPlayerOptions
  // overwrites window_props; other options reach the player as the caller set them, which is how
  // RemoteConfigTest passes its fetchers.
  void Make(PlayerOptions o) {
    inst_ = std::make_shared<FakeInstance>(1);
    o.clock = &clock_;
    player_ = NewOrvexPlayer(kEventsBg, 1001, 1, "com.game", inst_, testing::QuietPlayerOptions(o));
  }
  void TearDown() override {
    // Released first, since a connector send still held at the latch would keep its worker busy
    // and Settled would run into its limit.
    inst_->send_latch.Release();
    player_->Shutdown(kEventsBg);
    // Wakes tasks asleep on the manual clock, such as the app watcher, which would otherwise never
    // end because nothing else moves this clock.
    clock_.Advance(1h);
    ASSERT_TRUE(Settled());
  }
  // The tasks of the test have ended (those of the process stay).
  virtual bool Settled() { return WaitForPlayerWork(60s, baseline_); }
  // Brings the player to a running game. The app state is scripted before Play because a new
  // FakeInstance reports the app as not installed. Returning only once the watcher sleeps means it
  // has finished its start and stays quiet until TearDown advances the clock.
  void PlayRunning() {
    ASSERT_FALSE(player_->Start(kEventsBg));
    inst_->SetAppState("running");
    ASSERT_TRUE(player_->Play(kEventsBg).has_value());
    ASSERT_TRUE(clock_.WaitForSleepers(1, 60s));  // the app watcher
  }
  // Handler() returns a temporary shared_ptr, but the reference stays valid because the instance
  // keeps its own copy.
  emu::EventHandler& Events() { return *inst_->Handler(); }

  // Declared before the player, so it is destroyed after it; the player holds a pointer to this
  // clock.
  core::clock::ManualClock clock_;
  std::shared_ptr<FakeInstance> inst_;
  std::shared_ptr<OrvexPlayer> player_;
  std::size_t baseline_ = 0;
};

TEST_F(PlayerEventsTest, ForegroundAndStopEventsStopTheGameOnlyWhenItIsGone) {
  log_capture::ScopedCapture log("orvex_player");
  PlayRunning();
  // The permission dialog in front, then a stop event: the game keeps running.
  inst_->SetPidof("");
  // With an empty pidof output and the state "stopped", the game looks gone by both measures; only
  // the permission dialog in front speaks for keeping it.
  inst_->SetAppState("stopped");
  Events().OnAppLaunched("com.android.permissioncontroller");
  Events().OnAppStopped("com.game");
  EXPECT_EQ(log->Count("foreign app took foreground"), 0u);
  EXPECT_EQ(inst_->log.Count("CloseApp com.game"), 0u);
  EXPECT_EQ(player_->AppStatusForTesting(), AppStatus::kRunning);

  // A foreign app in front; the game's process still answers pidof.
  Events().OnAppLaunched("com.other.app");
  EXPECT_EQ(log->Count("INFO foreign app took foreground, keeping ORVEX visible temporarily"), 1u);
  // The state still reads "stopped" here, so a process id in the pidof output is enough to keep
  // the game.
  inst_->SetPidof("4242\n");
  Events().OnAppStopped("com.game");
  EXPECT_EQ(log->Count("INFO app stopped event received but process is still alive"), 1u);
  EXPECT_EQ(inst_->log.Count("CloseApp com.game"), 0u);
  // Stop events of other packages are ignored.
  inst_->SetPidof("");
  // The script is the same as for the last step below, so the package name alone makes the
  // difference.
  Events().OnAppStopped("com.other.app");
  EXPECT_EQ(player_->AppStatusForTesting(), AppStatus::kRunning);

  // The process is gone and the state reads "stopped": the game stops.
  Events().OnAppStopped("com.game");
  // The stop runs on an executor after the event has returned. The fake logs CloseApp on entry, so
  // the status may change slightly later and gets a wait of its own.
  ASSERT_TRUE(inst_->log.WaitFor("CloseApp com.game", 1));
  ASSERT_TRUE(Eventually([&] { return player_->AppStatusForTesting() == AppStatus::kNotRunning; }));
  EXPECT_EQ(player_->Status(), PlayerStatus::kRunning);
}

TEST_F(PlayerEventsTest, TheGameInFrontMakesAStartingGameRunningAndCrashesEndIt) {
  ASSERT_FALSE(player_->Start(kEventsBg));
  // Play was not called: the launch event alone moves the game to running.
  Events().OnAppLaunched("com.game");
  EXPECT_EQ(player_->AppStatusForTesting(), AppStatus::kRunning);
  Events().OnAppCrashed("com.other");
  EXPECT_EQ(player_->AppStatusForTesting(), AppStatus::kRunning);
  Events().OnAppCrashed("com.game");
  EXPECT_EQ(player_->AppStatusForTesting(), AppStatus::kNotRunning);
  // Makes the game running again; without this the check after the launch error would already hold
  // from the crash.
  Events().OnAppLaunched("com.game");
  Events().OnAppLaunchError("com.game", errors::New("no activity"));
  EXPECT_EQ(player_->AppStatusForTesting(), AppStatus::kNotRunning);
  Events().OnInstanceShutdown();
  EXPECT_EQ(player_->Status(), PlayerStatus::kNotRunning);
}

TEST_F(PlayerEventsTest, ProgressIsStoredInHundredthsOfAPercent) {
  // Values from 1 to 100 are percents and are multiplied by 100, so 55 gives 5500. Larger ones are
  // taken as hundredths already and capped at 10000, so 101 stays 101 and 20000 becomes 10000.
  // Negative values become 0. The 9999 pair must stay last, as the check after the loop relies on
  // it.
  for (auto [in, want] : {std::pair{55, 5500},
                          {250, 250},
                          {20000, 10000},
                          {-3, 0},
                          {0, 0},
                          {1, 100},
                          {100, 10000},
                          {101, 101},
                          {9999, 9999}}) {
    Events().OnAppInstallProgress("com.game", in);
    EXPECT_EQ(player_->InstallProgress(), static_cast<std::uint64_t>(want)) << in;
    Events().OnLaunchProgress(in);
    EXPECT_EQ(player_->LaunchProgress(), static_cast<std::uint64_t>(want)) << in;
  }
  // Taken as the player's own, 50 would have stored 5000; the 9999 of the loop's last round
  // remains.
  Events().OnAppInstallProgress("com.other", 50);
  EXPECT_EQ(player_->InstallProgress(), 9999u);
}

TEST_F(PlayerEventsTest, AnInstallFinishedWithCodeZeroIsASuccess) {
  ASSERT_FALSE(player_->Start(kEventsBg));
  // The empty package name is accepted as meaning this player's game.
  Events().OnAppInstallFinished("", emu::NewEmulatorError(-1, "INSTALL_FAILED_NO_SPACE"));
  EXPECT_EQ(player_->AppStatusForTesting(), AppStatus::kInstallFailed);
  // The error object is not null here, so success has to be read from its code; it also completes
  // the progress at 10000.
  Events().OnAppInstallFinished("", emu::NewEmulatorError(0, ""));
  EXPECT_EQ(player_->AppStatusForTesting(), AppStatus::kNotRunning);
  EXPECT_EQ(player_->InstallProgress(), 10000u);
}

TEST_F(PlayerEventsTest, WindowCloseStopsTheGameAndKeepsTheInstance) {
  log_capture::ScopedCapture log("orvex_player");
  PlayRunning();
  // The fake still reports the app as "running", so the request itself ends the game, with no sign
  // from the guest that it has stopped.
  Events().OnWindowCloseRequested();
  ASSERT_TRUE(inst_->log.WaitFor("CloseApp com.game", 1));
  EXPECT_EQ(log->Count("INFO lifecycle exit requested by emulator UI"), 1u);
  ASSERT_TRUE(Eventually([&] { return player_->AppStatusForTesting() == AppStatus::kNotRunning; }));
  EXPECT_EQ(player_->Status(), PlayerStatus::kRunning);
  EXPECT_EQ(inst_->log.Count("Shutdown"), 0u);
}

// The remote configurations from the platform's stand-in.
class RemoteConfigTest : public PlayerEventsTest {
 protected:
  RemoteConfigTest() : build_(server_api::test::BuildWith("cn", "lumpc", "rel")) {}
  // Does not call the base SetUp, since the player needs the fetchers and the baseline has to be
  // taken last.
  void SetUp() override {
    ASSERT_TRUE(platform_.ok());
    // The player's logger takes the level of its making.
    logging::Global().SetLevel(logging::Level::kDebug);
    ASSERT_FALSE(core::boltdb::InitDatabase(core::boltdb::Handle(), db_dir_.DbPath()));
    PlayerOptions o;
    o.game_profiles =
        std::make_shared<emu::orvex_game_profiles::Fetcher>(emu::orvex_game_profiles::Fetcher{
            std::make_shared<emu::orvex_game_profiles::APIBundleResolver>(), 3});
    // The process id in the path keeps test processes that run side by side out of each other's
    // files.
    o.keymapping = std::make_shared<emu::orvex_keymapping::Fetcher>(
        std::make_shared<emu::orvex_keymapping::APIURLResolver>(), nullptr, 3,
        ::testing::TempDir() + "/i79_keymapping_" + std::to_string(::getpid()));
    // Passed by value, so `o` still holds the fetcher shared with the player for the warm-up call
    // below.
    Make(o);
    // The server API's transport runs a task of its own from its first call.
    platform_.server().Reply("GET", "/orvex/v1/game-profiles",
                             Answer(200, Envelope(R"({"bundle_json":""})")));
    (void)o.game_profiles->Fetch(kEventsBg, 1, "warm.up");
    // Drops the warm-up's lookup, which would otherwise be counted by the test that expects
    // exactly one request.
    platform_.server().ClearRequests();
    // Taken before the warm-up, the count would lack the transport's task and TearDown would wait
    // in vain for it to end.
    baseline_ = LiveTasksBesidesPlayerWork();
  }
  // The base goes first, so the player's tasks have ended before the database closes.
  void TearDown() override {
    PlayerEventsTest::TearDown();
    (void)core::boltdb::Close();
  }

  buildinfo::testing::ScopedBuildInfo build_;
  server_api::test::StandInPlatform platform_;
  server_api::test::TwoAccounts accounts_;
  db_fixture::TempDir db_dir_{"lumora-android-player-events"};
};

TEST_F(RemoteConfigTest, AGameWithoutAServerProfileStartsAndLogsIt) {
  log_capture::ScopedCapture log("orvex_player");
  platform_.server().Reply("GET", "/orvex/v1/game-profiles",
                           Answer(200, Envelope(R"({"bundle_json":""})")));
  ASSERT_FALSE(player_->Start(kEventsBg));
  EXPECT_EQ(player_->Status(), PlayerStatus::kRunning);
  // Read without a wait, because the lookup's outcome is handled before Start returns.
  EXPECT_EQ(log->Count("INFO remote game profile bundle not found"), 1u);
  EXPECT_EQ(inst_->log.Count("SetGameProfileBundle *"), 0u);
  // The fetch began when the process started: the hook was registered first.
  auto calls = inst_->log.Calls();
  EXPECT_EQ(calls.front(), "SetOnProcessStarted");
  auto lookups = platform_.server().RequestsTo("/orvex/v1/game-profiles");
  ASSERT_EQ(lookups.size(), 1u);
  EXPECT_EQ(lookups[0].Query()["app_id"], std::vector<std::string>{"1001"});
}

TEST_F(RemoteConfigTest, AServerProfileIsPushedDuringTheStart) {
  log_capture::ScopedCapture log("orvex_player");
  platform_.server().Reply("GET", "/orvex/v1/game-profiles",
                           Answer(200, Envelope(R"({"bundle_json":" {\"p\":1} "})")));
  ASSERT_FALSE(player_->Start(kEventsBg));
  // Count compares the whole string when there is no "*", so this also proves that the spaces
  // around the served JSON were trimmed.
  EXPECT_EQ(inst_->log.Count("SetGameProfileBundle {\"p\":1}"), 1u);
  EXPECT_EQ(log->Count("INFO remote game profile bundle pushed"), 1u);
  // A refused push is logged and does not fail the start.
  player_->Shutdown(kEventsBg);
  inst_->SetProfileError(errors::New("bad bundle"));
  ASSERT_FALSE(player_->Start(kEventsBg));
  EXPECT_EQ(log->Count("WARN failed to push remote game profile bundle"), 1u);
}

TEST_F(RemoteConfigTest, TheKeymappingGoesWithTheSavedChoiceAndChoicesAreSaved) {
  log_capture::ScopedCapture log("orvex_player");
  platform_.server().Reply("GET", "/orvex/v1/game-profiles",
                           Answer(200, Envelope(R"({"bundle_json":""})")));
  platform_.server().Reply("GET", "/orvex/v1/keymapping-config",
                           Answer(200, Envelope(R"({"url":""})")));
  PlayRunning();
  // The key-mapping lookup runs beside Play, so its outcome is waited for; an empty url counts as
  // no config.
  ASSERT_TRUE(
      Eventually([&] { return log->Count("INFO remote keymapping config not found") == 1; }));
  EXPECT_EQ(inst_->log.Count("SetEncryptedKeymapping *"), 0u);

  // The user's choice, reported by the emulator, is stored per package.
  Events().OnKeymappingSelectionChanged("com.other", {"manual_scheme", "s-9"});
  Events().OnKeymappingSelectionChanged("com.game", {"manual_scheme", "s-7"});
  records::orvex_keymapping_selection_repo::Repo repo;
  auto saved = repo.Get(kEventsBg, "com.game");
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->scheme_id, "s-7");
  EXPECT_FALSE(repo.Get(kEventsBg, "com.other").has_value());

  // The next play sends the file with that choice.
  const std::string url = platform_.server().BaseURL() + "/files/km.bin";
  platform_.server().Reply("GET", "/orvex/v1/keymapping-config",
                           Answer(200, Envelope(nlohmann::json({{"url", url}}).dump())));
  platform_.server().Reply("GET", "/files/km.bin",
                           Answer(200, "ENCRYPTED", "application/octet-stream"));
  ASSERT_FALSE(player_->Stop(kEventsBg));
  ASSERT_TRUE(player_->Play(kEventsBg).has_value());
  // The fake writes the file's bytes, then mode and scheme id. Had the saved choice not been read
  // back, the line would end in "none".
  ASSERT_TRUE(inst_->log.WaitFor("SetEncryptedKeymapping ENCRYPTED manual_scheme:s-7", 1));
  ASSERT_TRUE(Eventually([&] { return log->Count("INFO remote keymapping pushed") == 1; }));
}

}  // namespace
}  // namespace lumora::android::emulator
