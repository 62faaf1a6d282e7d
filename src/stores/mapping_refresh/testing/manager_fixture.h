// What the Steam and Epic game manager tests stand on: the platform's
// stand-in server with two accounts, a real game store on a database file in
// a folder of the test's own, a driven clock, a record of the launches a
// manager reports ("platform:key", in order; read under `mu_`), and records
// saved with store keys of the test's choice.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/boltdb/boltdb.h"
#include "core/clock/clock.h"
#include "records/game_repo/store.h"
#include "server_api/server_api/test_support.h"
#include "testing/db_fixture/db_fixture.h"

namespace lumora::stores::mapping_refresh::testing {

class ManagerFixture : public ::testing::Test {
 protected:
  explicit ManagerFixture(std::string_view dir_prefix) : dir_(dir_prefix) {}

  // The stand-in server and the store; fatal failures when either is missing.
  void OpenStore() {
    ASSERT_TRUE(platform_.ok());
    ASSERT_FALSE(dir_.Path().empty());
    ASSERT_FALSE(core::boltdb::InitDatabase(db_, dir_.DbPath()));
    store_ = std::make_unique<records::game_repo::Store>(db_);
  }

  // A manager's `mark_played` that records into `played_`.
  std::function<void(std::string_view, std::string_view)> RecordPlayed() {
    return [this](std::string_view p, std::string_view k) {
      std::lock_guard l(mu_);
      played_.push_back(std::string(p) + ":" + std::string(k));
    };
  }

  // Saves a record of `app` with the Steam app id `steam` (0: none set) and
  // the Epic namespace `ns` (empty: none set); a fatal failure when it is not
  // saved.
  void SaveGame(std::uint64_t app, std::uint64_t steam, std::string_view ns = {}) {
    auto g = records::game_repo::NewGameFromProto(records::game_repo::GameRecord());
    g->SetAppID(app);
    if (steam != 0) g->SetSteamAppID(steam);
    if (!ns.empty()) g->SetEpicNamespace(ns);
    ASSERT_FALSE(store_->Save({g}));
  }

  // The stand-in answers the look-ups at `path` in turn: the second fails
  // (500, "batch two failed"), every other one with the mappings JSON that
  // `mappings` makes of its request.
  void FailSecondBatch(
      std::string_view path,
      std::function<std::string(const server_stand_in::RecordedRequest&)> mappings) {
    auto n = std::make_shared<std::atomic<int>>(0);
    platform_.server().Handle(
        "POST", std::string(path),
        [n, mappings = std::move(mappings)](const server_stand_in::RecordedRequest& r) {
          if (++*n == 2) {
            return server_stand_in::Answer{
                500, server_stand_in::ErrorEnvelope("internal", "batch two failed")};
          }
          return server_stand_in::Answer{200, server_stand_in::Envelope(mappings(r))};
        });
  }

  server_api::test::StandInPlatform platform_;
  server_api::test::TwoAccounts accounts_;
  db_fixture::TempDir dir_;
  core::boltdb::Db db_;
  std::unique_ptr<records::game_repo::Store> store_;
  core::clock::ManualClock clock_;
  std::mutex mu_;
  std::vector<std::string> played_;
};

}  // namespace lumora::stores::mapping_refresh::testing
