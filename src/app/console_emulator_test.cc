// The console's emulator view over a facade on the in-process fake backend.
#include "app/console_emulator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "android/emulator/engine.h"
#include "android/emulator/player_work.h"
#include "android/emulator/testing/fake_backend.h"
#include "console/console/console.h"
#include "core/context/context.h"
#include "core/tasks/tasks.h"
#include "records/emulator_engine_repo/emulator_engine_repo.h"

namespace lumora::app {
namespace {

namespace emu = android::emulator;
namespace repo = records::emulator_engine_repo;
using namespace std::chrono_literals;

// Walks one player through the view in order: create, start, query, play, install, host call,
// stop. Later steps rely on the player and app set up earlier, and effects are checked in the fake
// backend's log.
TEST(ConsoleEmulatorTest, DrivesTheFacadeForNoParticularGame) {
  auto backend = std::make_shared<emu::testing::FakeEngine>();
  auto record = repo::NewEngineFromProto(repo::EngineRecord());
  emu::EngineOptions o;
  // The factory hands out the same fake the test holds, so the test can prepare its players and
  // read their logs.
  o.make_backend = [backend] { return backend; };
  o.init_backend = [](lumora::emulator::Engine& e) { return e.Init(""); };
  // The facade gets a raw pointer; the record is declared before the facade and so is destroyed
  // after it.
  o.record = record.get();
  o.idle_cleanup = false;
  std::shared_ptr<emu::EmulatorEngine> facade = emu::EmulatorEngine::Make(std::move(o));
  std::shared_ptr<console::EmulatorEngine> view =
      NewConsoleEmulator([&]() -> emu::EmulatorEngine& { return *facade; });

  const Context bg = Context::Background();
  ASSERT_FALSE(view->InitEngine(bg));
  Result<int> index = view->CreatePlayer(bg, "player");
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(*index, 1);
  EXPECT_EQ(view->PlayerIndexes(), std::vector<int>{1});
  backend->At(1)->SetInstalledApps({{"", "com.game", "1.2", "12"}});
  ASSERT_FALSE(view->StartPlayer(bg, 1));
  Result<console::EmulatorEngine::Player> p = view->GetPlayerByIndex(1);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(console::EmulatorStateName(p->state), "running");
  ASSERT_EQ(p->installed_apps.size(), 1u);
  EXPECT_EQ(p->installed_apps[0].version_code, 12u);
  // No player 9 was created, so the facade's lookup error must come through the view unchanged.
  EXPECT_EQ(view->GetPlayerByIndex(9).error().message(), "player not found");

  // A game launched through a route keeps running when the route's context ends.
  backend->At(1)->SetAppState("running");
  {
    auto [ctx, cancel] = context::WithCancel(bg);
    ASSERT_FALSE(view->PlayGame(ctx, 1, "com.game"));
    // Had the view passed this context straight on, ending it would stop the game; the CloseApp
    // count of zero below checks that it did not.
    cancel();
  }
  ASSERT_FALSE(view->InstallGame(bg, 1, "/apk/game.apk"));
  EXPECT_EQ(backend->At(1)->log.Count("InstallApp /apk/game.apk"), 1u);
  EXPECT_EQ(backend->At(1)->log.Count("CloseApp *"), 0u);

  Result<std::string> host = view->MockOnAppCallHost(bg, 1, "connector.lumora", "send", "[]");
  ASSERT_TRUE(host.has_value());
  EXPECT_EQ(*host, "[]");
  view->StopGame(1);
  EXPECT_EQ(backend->At(1)->log.Count("Shutdown"), 1u);
  // The view's callable dereferences this pointer, so the view must not be called after the reset.
  // Waiting for the player work lets it finish while the record and the backend still exist.
  facade.reset();
  ASSERT_TRUE(android::emulator::WaitForPlayerWork(60s));
}

}  // namespace
}  // namespace lumora::app
