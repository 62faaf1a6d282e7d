// What the Steam and Epic game manager tests stand on: the platform's
// stand-in server with two accounts, a real game store on a database file in
// a folder of the test's own, a driven clock, and a record of the launches a
// manager reports ("platform:key", in order; read under `mu_`).
#pragma once

#include <gtest/gtest.h>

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
