// Android games played, stopped, shown, uninstalled and force-closed through
// the UI routes inside this process: the real user-interface and push
// servers on Unix sockets, a "/ws" client that reads (and acknowledges) the
// status pushes, the game records in a real database file, the emulator
// facade on the fake backend, and real processes under a temporary runtime
// tree for the force stop.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "android/android_gamemgr/android_gamemgr.h"
#include "android/android_gamemgr/compose.h"
#include "android/android_gamemgr/neighbours.h"
#include "android/android_gamemgr/registry.h"
#include "android/emulator/engine.h"
#include "android/emulator/testing/fake_backend.h"
#include "android/emulator/testing/runtime_sleepers.h"
#include "apis/clientapi/config/config.pb.h"
#include "apis/lumpc/gamemgr/gamemgr.pb.h"
#include "apis/lumpc/m/ws/ws.pb.h"
#include "gamemgr/handlers/handlers.h"
#include "gamemgr/handlers/testing/routes_fixture.h"
#include "records/emulator_engine_repo/emulator_engine_repo.h"
#include "records/game_repo/game.h"
#include "records/game_repo/store.h"
#include "remote_config/remote_config/remote_config.h"
#include "testing/log_capture/log_capture.h"
#include "ui_api/ws/hub.h"

namespace lumora::android::android_gamemgr {
namespace {

namespace fs = std::filesystem;
namespace game_repo = records::game_repo;
namespace repo = records::emulator_engine_repo;
namespace m = apis::lumpc::m;
namespace emu_testing = android::emulator::testing;
using json = nlohmann::json;
using StatusPush = apis::lumpc::m::ws::Message_Game_Status_Update;
using gamemgr::handlers::Neighbours;
using gamemgr::handlers::testing::Eventually;
using gamemgr::handlers::testing::PushClient;
using namespace std::chrono_literals;

// A remote configuration that switches the force stop on without a network: the fetch writes its
// fixed answer into `out`, and the timer function drops its callback, so no later refresh runs
// behind the test.
std::unique_ptr<remote_config::Store> ForceStopOn() {
  remote_config::Deps deps;
  deps.fetch = [](const Context&, apis::clientapi::config::TermsV3Response& out) {
    (*out.mutable_configs())["force_stop_config"] = R"({"enabled": true})";
    return Error();
  };
  deps.arm_timer = [](std::chrono::nanoseconds, std::function<void()>) {};
  auto store = std::make_unique<remote_config::Store>(std::move(deps));
  // The store learns the configuration from a fetch, so it is refreshed once here before anyone
  // reads it.
  EXPECT_FALSE(store->Refresh(Context()));
  return store;
}

// Builds the chain from the routes down to a fake emulator backend. SetUp goes from the inside
// out, that is manager, facade, route hooks, server and push client, and TearDown takes it down in
// the opposite direction. The runtime record is process-wide, so TearDown sets its status back for
// the next test.
class AndroidRoutesTest : public gamemgr::handlers::testing::RoutesTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(
        OpenManager("android_routes", gamemgr::pcgamemgr::testing::Pushes::kDefaultHub));
    // Play is refused with code 200 unless the runtime is ready; PlaysThatCannotStart takes this
    // status away again to show it.
    repo::Get().SetStatus(m::EmulatorEngine_Status_READY);
    backend_ = std::make_shared<emu_testing::FakeEngine>();
    android::emulator::EngineOptions o;
    // The facade gets the same fake that the test holds, so a test can prepare instances and read
    // the call log while the facade uses them.
    o.make_backend = [b = backend_] { return b; };
    o.init_backend = [](::lumora::emulator::Engine& e) { return e.Init("/current"); };
    o.record = &repo::Get();
    o.idle_cleanup = false;
    o.player.window_props = [](std::uint64_t) { return std::pair<std::string, std::string>(); };
    o.force_close.runtime_dir = tree_.Current();
    facade_ = android::emulator::EmulatorEngine::Make(std::move(o));
    // Plain pointers: the fixture owns the facade and the store, and both must outlive the routes
    // that were filled with `deps_`.
    deps_.facade = facade_.get();
    deps_.store = store_.get();

    // The Android hooks as start-up connects them (app/gamemgr_neighbours.cc).
    config_ = ForceStopOn();
    Neighbours n = gamemgr::handlers::testing::ManagerNeighbours(*manager_, *store_);
    n.config = config_.get();
    FillRouteNeighbours(n, deps_);
    gamemgr::handlers::SetNeighbours(n);

    ASSERT_NO_FATAL_FAILURE(ServeRoutes(/*push_channel=*/true));
    client_ = std::make_unique<PushClient>(ui_.PushPath());
    // A push sent before the client is connected would never reach it, and a later client_->Next
    // would wait in vain. Hence no test starts before the hub counts a connection.
    ASSERT_TRUE(Eventually([] { return ui_api::ws::NumConnections() > 0; }));
  }
  void TearDown() override {
    // Games left playing by a test are stopped first, and then the registry must run empty. It is
    // process-wide, and its tasks use the facade and the store that are released further down.
    for (std::uint64_t app : apps_) (void)Stop(Context::Background(), deps_, app);
    ASSERT_TRUE(Eventually([] { return Games().Empty(); }));
    client_.reset();
    CloseRoutes();
    facade_.reset();
    repo::Get().SetStatus(m::EmulatorEngine_Status_NOT_INSTALLED);
    RoutesTest::TearDown();
  }

  // An installed Android game in the fake instance `index` (-1: none).
  void Installed(std::uint64_t app, int index, m::Game_Status status = m::Game_Status_READY_TO_PLAY,
                 m::Composer_Status cs = m::Composer_Status_COMPLETED) {
    // Remembered so that TearDown can stop the game even when the test ended early.
    apps_.push_back(app);
    auto got = store_->GetOrNew(app);
    ASSERT_TRUE(got.has_value());
    game_repo::AndroidGamePtr ag = got->first->Android();
    ag->SetStatus(status);
    ag->SetApkId(501);
    ag->SetPackageName("com.star.game");
    ag->Composer()->SetAction(m::Composer_Action_INSTALL);
    ag->Composer()->SetStatus(cs);
    // The fake instance reports its app as running under pid 4242, so a launched game counts as
    // playing until it is stopped. With index -1 the record has no instance, which is the case of
    // a lost emulator.
    if (index >= 0) {
      auto inst = backend_->AddInstance(index);
      inst->SetAppState("running");
      inst->SetPidof("4242\n", 0);
      ag->SetEmulatorIndex(index);
    } else {
      ag->ResetEmulatorIndex();
    }
    ASSERT_FALSE(store_->Save({got->first}));
  }
  // `more` is taken by value, so the two common fields can be added without touching the caller's
  // object.
  json Route(const std::string& route, std::uint64_t app, json more = json::object()) {
    more["app_id"] = app;
    more["game_type"] = "game_type_android";
    return Post(route, more);
  }
  // Whether the hub has sent a push of `app` with `status`.
  static bool Pushed(std::uint64_t app, m::Game_Status status) {
    for (const auto& msg : ui_api::ws::RecentMessages()) {
      // The hub's recent messages are of several types; the cast yields null for those that are no
      // status update.
      auto* p = dynamic_cast<const StatusPush*>(msg->data.get());
      if (p && p->app_id() == app && p->status() == status) return true;
    }
    return false;
  }
  game_repo::AndroidGamePtr Stored(std::uint64_t app) {
    auto got = store_->Get(app);
    EXPECT_TRUE(got.has_value());
    return (*got)->Android();
  }

  emu_testing::RuntimeTree tree_;
  std::shared_ptr<emu_testing::FakeEngine> backend_;
  std::shared_ptr<android::emulator::EmulatorEngine> facade_;
  ComposeDeps deps_;  // what the routes' Android slots were filled with
  std::unique_ptr<remote_config::Store> config_;
  std::unique_ptr<PushClient> client_;
  std::vector<std::uint64_t> apps_;
};

// Follows one game through its states. Each push carries the previous status too, so the pair
// READY_TO_PLAY to PLAYING and back proves that no state was skipped or sent twice.
TEST_F(AndroidRoutesTest, PlayShowAndStopAGame) {
  Installed(61, 3);
  json play = Route("/gamemgr/play", 61);
  ASSERT_EQ(play["code"], 0) << play.dump();
  std::optional<StatusPush> playing = client_->Next(61);
  ASSERT_TRUE(playing.has_value());
  EXPECT_EQ(playing->status(), m::Game_Status_PLAYING);
  EXPECT_EQ(playing->prev_status(), m::Game_Status_READY_TO_PLAY);
  EXPECT_EQ(playing->game_type(), apis::lumpc::m::ws::ANDROID);
  EXPECT_EQ(backend_->At(3)->log.Count("LaunchApp com.star.game"), 1u);
  // A second play while it plays: the record says PLAYING.
  EXPECT_EQ(Route("/gamemgr/play", 61)["code"], 100);

  json show = Route("/gamemgr/show", 61);
  EXPECT_EQ(show["code"], 0) << show.dump();
  // The route may answer before the window call has reached the backend, so the log is polled.
  EXPECT_TRUE(Eventually([&] { return backend_->At(3)->log.Count("Show") >= 1; }));

  json stop = Route("/gamemgr/stop", 61);
  ASSERT_EQ(stop["code"], 0) << stop.dump();
  // The stop answered only after the game was reset and pushed.
  EXPECT_TRUE(Pushed(61, m::Game_Status_READY_TO_PLAY));
  EXPECT_FALSE(Games().IsRunning(61));
  std::optional<StatusPush> ready = client_->Next(61);
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ(ready->status(), m::Game_Status_READY_TO_PLAY);
  EXPECT_EQ(ready->prev_status(), m::Game_Status_PLAYING);
  EXPECT_EQ(Stored(61)->Status(), m::Game_Status_READY_TO_PLAY);
  // Stop and show of a game that does not play: success, nothing done.
  EXPECT_EQ(Route("/gamemgr/stop", 61)["code"], 0);
  EXPECT_EQ(Route("/gamemgr/show", 61)["code"], 0);
}

// A stop while the emulator is still starting: the play answers success,
// the game is READY_TO_PLAY again and no longer registered.
TEST_F(AndroidRoutesTest, AStopDuringTheLaunchIsNoFailure) {
  Installed(67, 8);
  // The latch holds the instance's start, which keeps the play inside its launch for as long as
  // the test needs.
  backend_->At(8)->start_latch.Hold();
  json play;
  // The play route does not answer while the start is held, so it runs on a thread of its own.
  std::thread t([&] { play = Route("/gamemgr/play", 67); });
  // Waits until the start has arrived at the latch. A stop sent earlier could find no play to
  // cancel and would test nothing.
  ASSERT_TRUE(backend_->At(8)->start_latch.WaitArrived(1));
  json stop = Route("/gamemgr/stop", 67);
  EXPECT_EQ(stop["code"], 0) << stop.dump();
  EXPECT_TRUE(Pushed(67, m::Game_Status_READY_TO_PLAY));
  // Released only after the stop was answered, which shows that the stop does not depend on the
  // emulator finishing its start.
  backend_->At(8)->start_latch.Release();
  // `play` is written by the thread, so it may be read only after the join.
  t.join();
  EXPECT_EQ(play["code"], 0) << play.dump();
  EXPECT_FALSE(Games().IsRunning(67));
  EXPECT_EQ(Stored(67)->Status(), m::Game_Status_READY_TO_PLAY);
  // The start did go on after the release, but the cancelled play must not launch the app any
  // more.
  EXPECT_EQ(backend_->At(8)->log.Count("LaunchApp com.star.game"), 0u);
}

// Three refusals with three codes: 100 for a record in the wrong state, 102 for a game without an
// instance, 200 for a missing runtime. Only the second gets as far as PLAYING and has to go back.
TEST_F(AndroidRoutesTest, PlaysThatCannotStart) {
  log_capture::ScopedCapture log("android_gamemgr");
  Installed(62, 4, m::Game_Status_COMPOSING, m::Composer_Status_PAUSED);
  json composing = Route("/gamemgr/play", 62);
  EXPECT_EQ(composing["code"], 100) << composing.dump();
  EXPECT_EQ(composing["error_message"], "game is not ready to play");

  // No emulator index: 102, a push PLAYING then READY_TO_PLAY, index kept -1.
  Installed(63, -1);
  json lost = Route("/gamemgr/play", 63);
  EXPECT_EQ(lost["code"], 102) << lost.dump();
  std::optional<StatusPush> first = client_->Next(63);
  std::optional<StatusPush> second = client_->Next(63);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->status(), m::Game_Status_PLAYING);
  EXPECT_EQ(second->status(), m::Game_Status_READY_TO_PLAY);
  EXPECT_EQ(second->prev_status(), m::Game_Status_PLAYING);
  EXPECT_EQ(Stored(63)->EmulatorIndex(), -1);
  EXPECT_EQ(Stored(63)->Status(), m::Game_Status_READY_TO_PLAY);

  // No runtime: 200 with the WARN line.
  repo::Get().SetStatus(m::EmulatorEngine_Status_NOT_INSTALLED);
  Installed(64, 5);
  json none = Route("/gamemgr/play", 64);
  EXPECT_EQ(none["code"], 200) << none.dump();
  EXPECT_EQ(none["error_message"], "emulator engine is not ready");
  EXPECT_EQ(log->Count("WARN emulator engine is not ready to play game"), 1u);
  // The runtime is checked before the status changes, so the client never sees this game start.
  EXPECT_FALSE(Pushed(64, m::Game_Status_PLAYING));
}

TEST_F(AndroidRoutesTest, UninstallThroughTheComposeRoute) {
  // COMPOSING with DOING means that work is under way, and the uninstall is refused. Game 66 below
  // is COMPOSING too, but its work has FAILED, and the same request is accepted.
  Installed(65, 6, m::Game_Status_COMPOSING, m::Composer_Status_DOING);
  json refused = Route("/gamemgr/compose", 65, {{"action", "uninstall"}});
  EXPECT_EQ(refused["error_message"], "android game is composing") << refused.dump();

  Installed(66, 7, m::Game_Status_COMPOSING, m::Composer_Status_FAILED);
  json accepted = Route("/gamemgr/compose", 66, {{"action", "uninstall"}});
  ASSERT_EQ(accepted["code"], 0) << accepted.dump();
  // Two pushes are expected in this order: the removal starting, then the game gone with its
  // composer state cleared.
  std::optional<StatusPush> doing = client_->Next(66);
  std::optional<StatusPush> done = client_->Next(66);
  ASSERT_TRUE(doing && done);
  EXPECT_EQ(doing->composer_action(), m::Composer_Action_UNINSTALL);
  EXPECT_EQ(doing->composer_status(), m::Composer_Status_DOING);
  EXPECT_EQ(done->status(), m::Game_Status_NOT_INSTALLED);
  EXPECT_EQ(done->prev_status(), m::Game_Status_COMPOSING);
  EXPECT_EQ(done->composer_status(), m::Composer_Status_UNKNOWN);
  EXPECT_EQ(done->composer_action(), m::Composer_Action_NONE);
  EXPECT_EQ(backend_->log.Count("DeleteInstance 7"), 1u);
}

TEST_F(AndroidRoutesTest, TheForceStopOfEveryEmulatorEndsEveryRuntimeProcess) {
  emu_testing::Sleepers sleepers;
  // One process under the current runtime and one under each of two version directories. The
  // facade was given only the current directory, yet the force stop has to find all three.
  for (const std::string& sh :
       {tree_.Current() + "/sh", tree_.Version("5") + "/sh", tree_.Version("4") + "/sh"}) {
    const int pid = sleepers.Start(sh);
    ASSERT_GT(pid, 0);
    // The children must exist before the force stop, or their end would prove nothing.
    ASSERT_TRUE(sleepers.WaitChildren(pid));
  }
  json r =
      Post("/gamemgr/force-stop", {{"game_type", "game_type_android"}, {"all_emulators", true}});
  ASSERT_EQ(r["code"], 0) << r.dump();
  EXPECT_TRUE(sleepers.AllGone());
  // An ended process keeps its /proc entry until it is reaped, so this also checks that no zombie
  // is left.
  for (int pid : sleepers.All()) EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));
  EXPECT_EQ(backend_->log.Count("ForceKillAll"), 1u);
}

}  // namespace
}  // namespace lumora::android::android_gamemgr
