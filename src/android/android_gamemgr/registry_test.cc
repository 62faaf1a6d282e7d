/*
 * Tests the registry's one-operation rule, the handshake between CancelAndWait and End, the
 * contents of the status push and the telemetry records. The registry tests use their own
 * GamesState, so they leave the process-wide one alone. The push and telemetry tests instead read
 * back recent messages and events from shared lists, so they pick out their own by position, name
 * or id.
 */
#include "android/android_gamemgr/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "android/emulator/engine.h"
#include "android/emulator/testing/fake_backend.h"
#include "apis/lumpc/m/ws/ws.pb.h"
#include "records/emulator_engine_repo/emulator_engine_repo.h"
#include "records/game_repo/game.h"
#include "track/track/track.h"
#include "ui_api/ws/hub.h"

namespace lumora::android::android_gamemgr {
namespace {

using namespace std::chrono_literals;
namespace ws_pb = ::apis::lumpc::m::ws;

// Walks one id through its life: a second Begin returns the first entry, another id is
// independent, and after End the id is free.
TEST(GamesStateTest, OneOperationPerGame) {
  GamesState games;
  GamesState::Begun first = games.Begin(7);
  EXPECT_FALSE(first.running);
  GamesState::Begun second = games.Begin(7);
  EXPECT_TRUE(second.running);
  EXPECT_EQ(second.state, first.state);
  // Cancelled through the first result and observed through the second, which shows both share one
  // context.
  first.state->cancel(errors::New("x"));
  EXPECT_TRUE(second.ctx.Done());  // the same context
  games.Begin(8);
  EXPECT_EQ(games.RunningGamesExcept(7), std::vector<std::uint64_t>{8});
  EXPECT_TRUE(games.IsRunning(7));
  const core::tasks::Signal done = first.state->done->Done();
  EXPECT_TRUE(games.End(7));
  EXPECT_TRUE(done.Fired());
  // A repeated End finds no entry and reports false, without closing a signal twice.
  EXPECT_FALSE(games.End(7));
  EXPECT_FALSE(games.IsRunning(7));
}

// The operation is cancelled, the caller is seen waiting, and only End lets
// it return, with the entry gone and its signal fired.
TEST(GamesStateTest, CancelAndWaitReturnsOnlyAfterEnd) {
  GamesState games;
  // With no entry there is nothing to wait for; if this call blocked, the test would hang here.
  EXPECT_FALSE(games.CancelAndWait(3, errors::New("stop")));
  GamesState::Begun op = games.Begin(3);
  const Error cause = errors::New("stop");
  std::atomic<bool> returned{false};
  // Both flags start with the value that fails, so the checks below pass only if the thread really
  // stored its results. They need no atomic because they are read after join.
  bool registered_at_return = true;
  bool fired_at_return = false;
  std::thread caller([&] {
    EXPECT_TRUE(games.CancelAndWait(3, cause));
    registered_at_return = games.IsRunning(3);
    fired_at_return = op.state->done->Done().Fired();
    returned = true;
  });
  // Blocks until the caller thread has cancelled the context, proving that the cancel comes before
  // End, which has not been called yet.
  op.ctx.Wait();
  EXPECT_EQ(op.ctx.Cause(), cause);
  // Waiting for returned as well makes a premature return end the polling at once and fail on the
  // check below, rather than run into the timeout.
  ASSERT_TRUE(android::emulator::testing::Eventually(
      [&] { return returned.load() || games.WaitersForTesting() == 1; }));
  EXPECT_FALSE(returned.load());
  games.End(3);
  caller.join();
  EXPECT_TRUE(returned.load());
  EXPECT_FALSE(registered_at_return);
  EXPECT_TRUE(fired_at_return);
  // The count went from 0 to 1 while the caller slept and must drop back once it has returned.
  EXPECT_EQ(games.WaitersForTesting(), 0u);
}

// Sends two pushes for the same game, at emulator index 3: first with no player there, then with a
// fake one, so the difference in identifiers comes from the player alone.
TEST(StatusPushTest, AGameWithoutAPlayerHasNoDeviceIdentifiers) {
  auto backend = std::make_shared<android::emulator::testing::FakeEngine>();
  auto record = records::emulator_engine_repo::NewEngineFromProto({});
  android::emulator::EngineOptions o;
  o.make_backend = [backend] { return backend; };
  // The facade gets a bare pointer, so the record must outlive it; being declared earlier, it is
  // destroyed later.
  o.record = record.get();
  o.idle_cleanup = false;
  auto facade = android::emulator::EmulatorEngine::Make(std::move(o));

  records::game_repo::GameRecord rec;
  rec.set_app_id(4242);
  rec.mutable_android_game()->set_status(apis::lumpc::m::Game_Status_COMPOSING);
  rec.mutable_android_game()->set_emulator_index(3);
  records::game_repo::GamePtr game = records::game_repo::NewGameFromProto(rec);
  // Passes the local facade, since the shorter overload would use the process-wide engine.
  SendGameStatusUpdate(Context::Background(), *game->Android(),
                       apis::lumpc::m::Game_Status_NOT_INSTALLED, *facade);
  auto messages = ui_api::ws::RecentMessages();
  ASSERT_FALSE(messages.empty());
  const auto& last = messages.back();
  EXPECT_EQ(last->command, ws_pb::GAME_STATUS_UPDATE);
  // The list holds messages of any type, so the cast yields null for a different one, and the
  // assertion stops the test before it is dereferenced.
  auto* push = dynamic_cast<const ws_pb::Message_Game_Status_Update*>(last->data.get());
  ASSERT_NE(push, nullptr);
  EXPECT_EQ(push->app_id(), 4242u);
  EXPECT_EQ(push->game_type(), 1);
  EXPECT_EQ(push->status(), apis::lumpc::m::Game_Status_COMPOSING);
  EXPECT_EQ(push->prev_status(), apis::lumpc::m::Game_Status_NOT_INSTALLED);
  EXPECT_EQ(push->emulator_oaid(), "");
  EXPECT_EQ(push->emulator_vdid(), "");

  facade->PutPlayerForTesting(3, std::make_shared<android::emulator::testing::FakePlayer>(3));
  SendGameStatusUpdate(Context::Background(), *game->Android(), 0, *facade);
  push = dynamic_cast<const ws_pb::Message_Game_Status_Update*>(
      ui_api::ws::RecentMessages().back()->data.get());
  ASSERT_NE(push, nullptr);
  // The player was built with 3 and stored under index 3, the index in the game record, so this
  // value shows the lookup went by that index.
  EXPECT_EQ(push->emulator_oaid(), "oaid-3");
}

// Records one action without an error and one with, then finds them again by action id, so their
// order in the list does not matter.
TEST(EmulatorActionTest, SuccessAndFailureRecords) {
  track::internal::ClearRecentEventsForTesting();  // only this test's events count
  const auto start = std::chrono::steady_clock::now();
  TrackEmulatorAction("GamePlay", "id-1", "77", start, nullptr);
  TrackEmulatorAction("EngineUninstall", "id-2", "", start, errors::New("disk gone"));
  int seen = 0;
  for (const track::APMEvent& e : track::RecentAPMEvents()) {
    if (e.name != "emulatorAction") continue;
    const auto& f = e.fields;
    // std::get throws when the variant holds another type, so these reads check the stored types
    // as well as the values.
    EXPECT_EQ(std::get<std::string>(f.at("engine_name")), "ruri");
    const std::string id = std::get<std::string>(f.at("emulator_action_id"));
    if (id == "id-1") {
      EXPECT_EQ(std::get<bool>(f.at("success")), true);
      EXPECT_EQ(std::get<std::string>(f.at("error")), "");
      EXPECT_EQ(std::get<std::string>(f.at("lumora_game_id")), "77");
      ++seen;
    } else if (id == "id-2") {
      EXPECT_EQ(std::get<bool>(f.at("success")), false);
      EXPECT_EQ(std::get<std::string>(f.at("error")), "disk gone");
      EXPECT_EQ(std::get<std::string>(f.at("emulator_action_name")), "EngineUninstall");
      // Zero is allowed because the action takes almost no time and the duration is cut to whole
      // milliseconds.
      EXPECT_GE(std::get<std::int64_t>(f.at("duration_ms")), 0);
      ++seen;
    }
  }
  // Without this count the test would pass even if no event had been recorded, as the checks in
  // the loop would not run.
  EXPECT_EQ(seen, 2);
}

}  // namespace
}  // namespace lumora::android::android_gamemgr
