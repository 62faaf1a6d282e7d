/*
 * Exercises the PC game manager against a real record store and message hub: which status changes
 * are pushed to the user interface, what a push carries, and how the composing and playing tables
 * behave. A push test builds a game part, calls `SendGameStatusUpdate`, then reads the result from
 * the fixture's connection and from the hub's history. Games installed through Steam get special
 * care, because their push depends on the Steam ids bound in the store's records. The table tests
 * call the manager directly, first on one thread and then from several that compete for the same
 * key.
 */
#include "gamemgr/pcgamemgr/pcgamemgr.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "apis/lumpc/m/ws/ws.pb.h"
#include "core/boltdb/boltdb.h"
#include "gamemgr/pcgamemgr/testing/manager_fixture.h"
#include "records/game_repo/move_record.h"
#include "records/game_repo/store.h"
#include "schema/codec.h"
#include "ui_api/ws/hub.h"

namespace lumora::gamemgr::pcgamemgr {
namespace {

namespace boltdb = core::boltdb;
namespace game_repo = records::game_repo;
namespace m = apis::lumpc::m;
namespace ws = ui_api::ws;
using StatusPush = m::ws::Message_Game_Status_Update;

// Each test gets a freshly opened manager from `SetUp`; the store, hub and connection come from
// the base fixture. The helpers write records through `store_` and read pushes back through
// `conn_` or `hub_`, so a missing push can be confirmed in two places.
class PCGameManagerTest : public testing::ManagerTest {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(OpenManager("lumora-pcgamemgr")); }
  void TearDown() override { ManagerTest::TearDown(); }

  // A PC game installed through Steam outside the client, provider game id `steam_id`.
  game_repo::PCGamePtr NewSteamLocal(
      std::uint64_t id, const std::string& steam_id,
      m::PCGame_LocalInstall_Provider provider = m::PCGame_LocalInstall_Provider_STEAM) {
    game_repo::PCGamePtr pc = NewPC(id, m::Game_Status_READY_TO_PLAY);
    game_repo::LocalInstallRecord local;
    local.set_provider(provider);
    local.set_provider_game_id(steam_id);
    local.set_install_dir(dir_ + "/steam/" + std::to_string(id));
    local.set_executable_path(dir_ + "/steam/" + std::to_string(id) + "/game");
    pc->SetLocalInstall(&local);
    // Saving returns an error that converts to true on failure, so a false result is the success
    // expected here. The part is stored without any Steam binding on its record; tests that need
    // one add it separately.
    EXPECT_FALSE(store_->SavePC({pc}));
    return pc;
  }
  // A stored record that only binds a Steam app id.
  void BindSteamAppID(std::uint64_t app_id, std::uint64_t steam_app_id) {
    // The record is created if the app id is new, and gets no local install here. An `ASSERT` that
    // fails in this helper leaves only the helper, not the test that called it.
    auto got = store_->GetOrNew(app_id);
    ASSERT_TRUE(got.has_value());
    got->first->SetSteamAppID(steam_app_id);
    ASSERT_FALSE(store_->Save({got->first}));
  }
  // The status pushes received so far: (envelope, decoded payload).
  std::vector<std::pair<nlohmann::json, StatusPush>> StatusPushes() {
    std::vector<std::pair<nlohmann::json, StatusPush>> out;
    for (nlohmann::json& env : conn_->Envelopes()) {
      // The object check has to come first, since `value()` throws on JSON that is not an object.
      // Messages with other commands are skipped, so the indexes in the result count status pushes
      // only.
      if (!env.is_object() || env.value("command", "") != "game_status_update") continue;
      StatusPush p;
      // The envelope's `data` is text that itself holds JSON, hence this second decoding step. A
      // payload that does not decode fails the test but is still added, which keeps the count of
      // pushes right.
      EXPECT_FALSE(schema::DecodeJson(env.value("data", ""), &p)) << env.dump();
      out.emplace_back(std::move(env), std::move(p));
    }
    return out;
  }
  std::size_t StatusPushesInHistory() {
    std::size_t n = 0;
    // The comparison adds 1 or 0 per message. This count comes from the hub's own history, so it
    // does not depend on what the connection received.
    for (const auto& msg : hub_->RecentMessages()) n += msg->command == m::ws::GAME_STATUS_UPDATE;
    return n;
  }
};

TEST_F(PCGameManagerTest, StatusChangeReachesTheUserInterfaceWithItsFields) {
  game_repo::PCGamePtr pc = NewPC(1001, m::Game_Status_COMPOSING);
  pc->Composer()->SetAction(m::Composer_Action_INSTALL);
  pc->Composer()->SetStatus(m::Composer_Status_FAILED);
  m::Composer_Error err;
  err.set_code(2006);
  err.set_reason("disk full");
  err.set_system_error_message("no space left on device");
  err.add_owner_process_names("other.exe");
  pc->Composer()->SetError(err);

  // The previous status is whatever the caller passes; the current status and the composer fields
  // are read from the part. Here the pair is NOT_INSTALLED to COMPOSING, with 0 as there is no
  // process.
  manager_->SendGameStatusUpdate(Context(), pc, m::Game_Status_NOT_INSTALLED, 0);

  auto pushes = StatusPushes();
  ASSERT_EQ(pushes.size(), 1u);
  const StatusPush& p = pushes[0].second;
  EXPECT_EQ(p.app_id(), 1001u);
  EXPECT_EQ(p.prev_status(), m::Game_Status_NOT_INSTALLED);
  EXPECT_EQ(p.status(), m::Game_Status_COMPOSING);
  EXPECT_EQ(p.composer_status(), m::Composer_Status_FAILED);
  EXPECT_EQ(p.composer_action(), m::Composer_Action_INSTALL);
  ASSERT_TRUE(p.has_composer_error());
  EXPECT_EQ(p.composer_error().code(), 2006);
  EXPECT_EQ(p.composer_error().reason(), "disk full");
  EXPECT_EQ(p.composer_error().system_error_message(), "no space left on device");
  ASSERT_EQ(p.composer_error().owner_process_names_size(), 1);
  EXPECT_EQ(p.composer_error().owner_process_names(0), "other.exe");
  EXPECT_EQ(p.game_type(), m::ws::PC);
  // Pins the number as well as the name: if the enumerator were renumbered, the line above would
  // still pass while readers of the raw value would break.
  EXPECT_EQ(static_cast<int>(p.game_type()), 2);
  EXPECT_EQ(p.wrapper_pid(), 0);
  EXPECT_TRUE(p.emulator_oaid().empty());
  EXPECT_TRUE(p.emulator_vdid().empty());
  // The payload as the user interface reads it.
  nlohmann::json data = nlohmann::json::parse(pushes[0].first.value("data", ""), nullptr, false);
  // Parsing was told not to throw, so malformed text gives a discarded value, which is not an
  // object and stops the test here with the envelope printed.
  ASSERT_TRUE(data.is_object()) << pushes[0].first.dump();
  // The unsigned default makes `value()` convert the field to a number; an app id written as JSON
  // text would throw a type error instead of comparing equal.
  EXPECT_EQ(data.value("app_id", 0u), 1001u);
  EXPECT_TRUE(data.contains("game_type"));
  EXPECT_FALSE(pushes[0].first.value("message_id", "").empty());

  // After a launch: the started process's id; no composer error now.
  pc->Composer()->SetError(nullptr);
  // Clearing the error and moving the composer to COMPLETED must both show in the next push, which
  // proves that the fields are read afresh from the part on each call.
  pc->Composer()->SetStatus(m::Composer_Status_COMPLETED);
  pc->SetStatus(m::Game_Status_PLAYING);
  manager_->SendGameStatusUpdate(Context(), pc, m::Game_Status_READY_TO_PLAY, 4321);
  pushes = StatusPushes();
  // `StatusPushes` returns everything received so far, so the first push is counted again and the
  // new one is at index 1.
  ASSERT_EQ(pushes.size(), 2u);
  const StatusPush& q = pushes[1].second;
  EXPECT_EQ(q.app_id(), 1001u);
  EXPECT_EQ(q.prev_status(), m::Game_Status_READY_TO_PLAY);
  EXPECT_EQ(q.status(), m::Game_Status_PLAYING);
  EXPECT_EQ(q.composer_status(), m::Composer_Status_COMPLETED);
  EXPECT_FALSE(q.has_composer_error());
  EXPECT_EQ(q.game_type(), m::ws::PC);
  EXPECT_EQ(q.wrapper_pid(), 4321);
  EXPECT_EQ(StatusPushesInHistory(), 2u);
}

TEST_F(PCGameManagerTest, SteamLocalInstallBoundInSomeRecordIsNeverPushed) {
  BindSteamAppID(5000, 570);
  // The id has a blank before it and a tab after it, yet must match the 570 bound by record 5000.
  // The binding sits on a different app id, so a match in any record is enough.
  game_repo::PCGamePtr bound = NewSteamLocal(1002, " 570\t");
  manager_->SendGameStatusUpdate(Context(), bound, m::Game_Status_NOT_INSTALLED, 0);
  // The push is published on the caller's thread: had it been sent, it would be here.
  EXPECT_TRUE(StatusPushes().empty());
  EXPECT_EQ(StatusPushesInHistory(), 0u);
  bound->SetStatus(m::Game_Status_PLAYING);
  // Neither another status nor a nonzero pid gets the push through: the binding alone decides.
  manager_->SendGameStatusUpdate(Context(), bound, m::Game_Status_READY_TO_PLAY, 77);
  EXPECT_TRUE(StatusPushes().empty());

  // The game's own Steam binding counts as well.
  auto self = store_->Get(1002);
  ASSERT_TRUE(self.has_value());
  (*self)->SetSteamAppID(730);
  // The binding must be saved because the manager looks for it in the store. The changed local
  // install below is set only on the part that is handed to the push.
  ASSERT_FALSE(store_->Save({*self}));
  game_repo::PCGamePtr own = (*self)->PC();
  // Starts from a copy so that the STEAM provider and the paths stay as they were. Only the id
  // changes, from 570 to 730; with 570 left in place, record 5000 would still hold the push back
  // and this record's own binding would go untested.
  game_repo::LocalInstallRecord local = *own->LocalInstall();
  local.set_provider_game_id("730");
  own->SetLocalInstall(&local);
  manager_->SendGameStatusUpdate(Context(), own, m::Game_Status_READY_TO_PLAY, 0);
  EXPECT_TRUE(StatusPushes().empty());

  // Pushed: a Steam id no record binds, an id that is no decimal number or is
  // zero, and another provider with a bound id.
  std::vector<game_repo::PCGamePtr> pushed = {
      NewSteamLocal(1003, "571"),
      NewSteamLocal(1004, "570a"),
      NewSteamLocal(1005, "0"),
      NewSteamLocal(1006, ""),
      NewSteamLocal(1007, "570", m::PCGame_LocalInstall_Provider_LOCAL),
      NewSteamLocal(1008, "570", m::PCGame_LocalInstall_Provider_WEGAME),
  };
  for (const auto& pc : pushed) {
    manager_->SendGameStatusUpdate(Context(), pc, m::Game_Status_NOT_INSTALLED, 0);
  }
  auto pushes = StatusPushes();
  // None of the earlier calls produced a push, so the total is exactly the six sent in the loop,
  // and they can be compared by index in sending order.
  ASSERT_EQ(pushes.size(), pushed.size());
  for (std::size_t i = 0; i < pushed.size(); ++i) {
    EXPECT_EQ(pushes[i].second.app_id(), pushed[i]->AppID());
    EXPECT_EQ(pushes[i].second.status(), m::Game_Status_READY_TO_PLAY);
    EXPECT_EQ(pushes[i].second.game_type(), m::ws::PC);
  }
}

TEST_F(PCGameManagerTest, NothingIsPushedForASteamInstallWhenRecordsCannotBeListed) {
  // No record in this test binds 570, so with a readable store this game would be pushed. Only the
  // failed listing can hold it back.
  game_repo::PCGamePtr steam = NewSteamLocal(1010, "570");
  game_repo::PCGamePtr managed = NewPC(1011, m::Game_Status_READY_TO_PLAY);
  // A store over a database that is not open cannot list the records.
  boltdb::Db closed;
  game_repo::MoveRecords moves;
  game_repo::Store broken(closed, moves);
  // Checks the premise first: if this store could list its records, the missing push below would
  // prove nothing.
  ASSERT_FALSE(broken.List().has_value());
  // A second manager over the broken store, but on the fixture's hub, so its pushes still arrive
  // at the connection that `StatusPushes` reads.
  Manager manager(broken, *hub_);

  manager.SendGameStatusUpdate(Context(), steam, m::Game_Status_NOT_INSTALLED, 0);
  EXPECT_TRUE(StatusPushes().empty());
  // A part without a Steam install does not need the records.
  manager.SendGameStatusUpdate(Context(), managed, m::Game_Status_NOT_INSTALLED, 0);
  auto pushes = StatusPushes();
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0].second.app_id(), 1011u);
  // No part, no push.
  manager.SendGameStatusUpdate(Context(), nullptr, m::Game_Status_NOT_INSTALLED, 0);
  // The count is cumulative, so 1 is the earlier push for 1011 and the null part added nothing.
  EXPECT_EQ(StatusPushes().size(), 1u);
}

TEST(LegacySteamLocalInstall, ProviderAndATrimmedNonZeroDecimalIdInTheSet) {
  // The largest 64-bit value is in the set so that the upper edge can match, and so that a parser
  // which clamps an overflow to the maximum would be caught below.
  const std::set<std::uint64_t> ids = {570, 730, std::numeric_limits<std::uint64_t>::max()};
  auto check = [&](m::PCGame_LocalInstall_Provider provider, const std::string& id) {
    game_repo::LocalInstallRecord local;
    local.set_provider(provider);
    local.set_provider_game_id(id);
    return IsLegacySteamLocalInstall(local, ids);
  };
  const auto steam = m::PCGame_LocalInstall_Provider_STEAM;
  EXPECT_TRUE(check(steam, "570"));
  EXPECT_TRUE(check(steam, "  730 \n"));
  // A leading zero does not switch to octal: read as octal, 0570 would be 376, which is not in the
  // set.
  EXPECT_TRUE(check(steam, "0570"));
  EXPECT_TRUE(check(steam, "18446744073709551615"));
  EXPECT_FALSE(check(steam, "18446744073709551616"));  // beyond 64 bits
  EXPECT_FALSE(check(steam, "571"));
  EXPECT_FALSE(check(steam, "0"));
  EXPECT_FALSE(check(steam, ""));
  EXPECT_FALSE(check(steam, "+570"));
  EXPECT_FALSE(check(steam, "-570"));
  EXPECT_FALSE(check(steam, "5 70"));
  // 0x23a equals 570, so this fails to match because of its notation and not because of its value.
  EXPECT_FALSE(check(steam, "0x23a"));
  EXPECT_FALSE(check(m::PCGame_LocalInstall_Provider_LOCAL, "570"));
  EXPECT_FALSE(check(m::PCGame_LocalInstall_Provider_EPIC, "570"));
  EXPECT_FALSE(check(m::PCGame_LocalInstall_Provider_LOCAL_INSTALL_PROVIDER_UNSPECIFIED, "570"));
  game_repo::LocalInstallRecord local;
  local.set_provider(steam);
  local.set_provider_game_id("570");
  // With no bound ids at all, even a well-formed Steam id does not match.
  EXPECT_FALSE(IsLegacySteamLocalInstall(local, {}));
}

TEST_F(PCGameManagerTest, ComposingGamesTable) {
  game_repo::PCGamePtr a = NewPC(1, m::Game_Status_COMPOSING);
  game_repo::PCGamePtr b = NewPC(2, m::Game_Status_COMPOSING);
  EXPECT_FALSE(manager_->IsComposing(1));
  EXPECT_EQ(manager_->GetComposing(1), nullptr);
  manager_->AddComposing(1, a);
  manager_->AddComposing(2, b);
  EXPECT_TRUE(manager_->IsComposing(1));
  EXPECT_EQ(manager_->GetComposing(1), a);
  EXPECT_EQ(manager_->GetComposing(2), b);
  auto ids = manager_->ComposingAppIDs();
  // Sorted before comparing, so the test does not depend on the order in which the table lists its
  // ids.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_TRUE(manager_->RemoveComposing(1));
  // The return value tells whether an entry was there, so a second removal of the same id reports
  // false and leaves app 2 alone.
  EXPECT_FALSE(manager_->RemoveComposing(1));
  EXPECT_FALSE(manager_->IsComposing(1));
  EXPECT_EQ(manager_->GetComposing(2), b);
  EXPECT_EQ(manager_->ComposingAppIDs(), (std::vector<std::uint64_t>{2}));
}

TEST_F(PCGameManagerTest, PlayingGamesTableHoldsOneEntryPerApp) {
  auto first = std::make_shared<PlayingGameEntry>();
  first->wrapper_pid = 100;
  first->client_id = "client";
  auto second = std::make_shared<PlayingGameEntry>();
  second->wrapper_pid = 200;
  EXPECT_EQ(manager_->GetPlaying(7), nullptr);
  EXPECT_FALSE(manager_->GetPlayingGame(7).has_value());
  EXPECT_TRUE(manager_->AddPlaying(7, first));
  // Adding never replaces. A refused second launch must not overwrite the entry of the process
  // that is already running.
  EXPECT_FALSE(manager_->AddPlaying(7, second));  // the running one stays
  EXPECT_FALSE(manager_->AddPlaying(8, nullptr));
  EXPECT_EQ(manager_->GetPlaying(7), first);
  std::optional<PlayingGame> copy = manager_->GetPlayingGame(7);
  ASSERT_TRUE(copy.has_value());
  // The entry was given no app id, so the 7 in this copy comes from the table's key, while the pid
  // comes from the entry.
  EXPECT_EQ(copy->AppId, 7u);
  EXPECT_EQ(copy->WrapperPid, 100);
  EXPECT_EQ(copy->Group, nullptr);

  // App 8 is still free, which shows that the refused null entry above left nothing behind under
  // that key.
  EXPECT_TRUE(manager_->AddPlaying(8, second));
  auto all = manager_->PlayingGames();
  std::sort(all.begin(), all.end(), [](const auto& x, const auto& y) { return x.AppId < y.AppId; });
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].AppId, 7u);
  EXPECT_EQ(all[0].WrapperPid, 100);
  EXPECT_EQ(all[1].AppId, 8u);
  EXPECT_EQ(all[1].WrapperPid, 200);
  int visited = 0;
  manager_->ForEachPlaying([&](std::uint64_t id, const PlayingGameEntryPtr& e) {
    ++visited;
    EXPECT_EQ(e, id == 7 ? first : second);
  });
  EXPECT_EQ(visited, 2);

  // An exit waiter removes only its own launch's entry.
  EXPECT_FALSE(manager_->RemovePlayingIf(7, second));
  EXPECT_EQ(manager_->GetPlaying(7), first);
  EXPECT_TRUE(manager_->RemovePlayingIf(7, first));
  EXPECT_EQ(manager_->GetPlaying(7), nullptr);
  EXPECT_FALSE(manager_->RemovePlayingIf(7, first));
  EXPECT_TRUE(manager_->RemovePlaying(8));
  EXPECT_FALSE(manager_->RemovePlaying(8));
  EXPECT_TRUE(manager_->PlayingGames().empty());
}

TEST_F(PCGameManagerTest, TablesAreSafeUnderConcurrentUse) {
  game_repo::PCGamePtr pc = NewPC(1, m::Game_Status_COMPOSING);
  constexpr int kThreads = 8;
  constexpr int kRounds = 500;
  std::vector<std::thread> threads;
  std::atomic<int> wins{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Each thread has a key of its own, 1000 to 1007, so the exact expectations on the
        // composing table hold however the threads interleave.
        const std::uint64_t own = 1000 + static_cast<std::uint64_t>(t);
        manager_->AddComposing(own, pc);
        EXPECT_EQ(manager_->GetComposing(own), pc);
        (void)manager_->ComposingAppIDs();
        EXPECT_TRUE(manager_->RemoveComposing(own));

        auto entry = std::make_shared<PlayingGameEntry>();
        entry->wrapper_pid = t;
        // All threads race for one app; each removes only its own entry.
        if (manager_->AddPlaying(42, entry)) {
          wins++;
          // Reliable despite the race: while this entry is in the table, other threads' adds for
          // 42 are refused and their removals do not match it.
          EXPECT_EQ(manager_->GetPlaying(42), entry);
          (void)manager_->PlayingGames();
          EXPECT_TRUE(manager_->RemovePlayingIf(42, entry));
        } else {
          // An entry that was refused is never in the table, so this is false whether another
          // thread's entry is there or the slot is already empty.
          EXPECT_FALSE(manager_->RemovePlayingIf(42, entry));
        }
        manager_->SetStopping(i % 2 == 0);
        (void)manager_->Stopping();
        // Taken shared, so the threads can hold it together, and released at the end of the round.
        std::shared_lock launch(manager_->ManagedPlayMu());
      }
    });
  }
  for (auto& th : threads) th.join();
  // The first add meets an empty slot and must succeed. Beyond that the number depends on timing,
  // up to 8 x 500 = 4000, so only the lower bound is checked.
  EXPECT_GE(wins.load(), 1);
  EXPECT_TRUE(manager_->ComposingAppIDs().empty());
  EXPECT_TRUE(manager_->PlayingGames().empty());
  // The shutdown stop takes the launch lock exclusively once launches are done.
  manager_->SetStopping(true);
  EXPECT_TRUE(manager_->Stopping());
  // Trying instead of waiting turns a shared lock left behind by a thread into a failed check, not
  // a hung test.
  std::unique_lock stop(manager_->ManagedPlayMu(), std::try_to_lock);
  EXPECT_TRUE(stop.owns_lock());
}

}  // namespace
}  // namespace lumora::gamemgr::pcgamemgr
