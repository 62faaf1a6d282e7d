// Test-only: a PC game manager over a real database file in a fresh temporary
// folder (the data root below it), its game store and a push hub that never
// resends, with a recording connection on the hub; and the record helpers the
// manager's tests share.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/boltdb/boltdb.h"
#include "gamemgr/pcgamemgr/pcgamemgr.h"
#include "gamemgr/pcgamemgr/testing/recording_conn.h"
#include "records/game_repo/move_record.h"
#include "records/game_repo/store.h"
#include "ui_api/ws/hub.h"

namespace lumora::gamemgr::pcgamemgr::testing {

// Waits for an outcome (polling every 10 ms, at most `limit`).
template <typename F>
bool Eventually(F&& done, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// Where the manager's pushes go: a hub of the test's own with `conn_`
// recording them, such a hub with no connection, or the process's hub (the
// one the push channel serves).
enum class Pushes { kRecorded, kUnread, kDefaultHub };

class ManagerTest : public ::testing::Test {
 protected:
  // Makes the folder (`prefix` plus a unique tail, below /tmp), the database,
  // the store, the hub as `pushes` says and the manager. Call it under
  // ASSERT_NO_FATAL_FAILURE.
  void OpenManager(const std::string& prefix, Pushes pushes = Pushes::kRecorded) {
    std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = std::filesystem::canonical(tmpl).string();
    records::game_repo::internal::SetDataDirsForTesting([root = dir_] {
      records::game_repo::DataDirs d;
      d.data_root = root + "/data";
      return d;
    });
    db_ = std::make_unique<core::boltdb::Db>();
    ASSERT_FALSE(core::boltdb::InitDatabase(*db_, dir_ + "/lumora.db"));
    store_ = std::make_unique<records::game_repo::Store>(*db_, moves_);
    if (pushes == Pushes::kDefaultHub) {
      manager_ = std::make_unique<Manager>(*store_, ui_api::ws::DefaultHub());
      return;
    }
    ui_api::ws::Hub::Options opts;
    opts.tick = std::chrono::hours(1);  // no resends during a test
    opts.retry = std::chrono::hours(1);
    hub_ = std::make_unique<ui_api::ws::Hub>(opts);
    if (pushes == Pushes::kRecorded) {
      conn_ = std::make_shared<RecordingConn>();
      hub_->AddConn(conn_);
    }
    manager_ = std::make_unique<Manager>(*store_, *hub_);
  }
  // Closes what OpenManager made, the manager first, and removes the folder.
  void TearDown() override {
    manager_.reset();
    if (conn_ && hub_) {
      hub_->ClearConn(conn_);
      (void)conn_->Close();
    }
    hub_.reset();
    store_.reset();
    db_.reset();
    records::game_repo::internal::SetDataDirsForTesting(nullptr);
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  // A stored game with a PC part in `status`, named "game <id>"; `edit`
  // changes the record further before it is saved.
  records::game_repo::PCGamePtr NewPC(
      std::uint64_t id, apis::lumpc::m::Game_Status status,
      const std::function<void(const records::game_repo::PCGamePtr&)>& edit = {}) {
    auto got = store_->GetOrNew(id);
    EXPECT_TRUE(got.has_value());
    if (!got) return nullptr;
    records::game_repo::PCGamePtr pc = got->first->PC();
    pc->SetStatus(status);
    pc->SetName("game " + std::to_string(id));
    if (edit) edit(pc);
    EXPECT_FALSE(store_->Save({got->first}));
    return pc;
  }
  // A stored game in `status` bound to `local` as it is (bindings refuse some
  // of these); null when the store could not give the record.
  records::game_repo::PCGamePtr SaveLocalInstall(
      std::uint64_t id, apis::lumpc::m::Game_Status status,
      const records::game_repo::LocalInstallRecord& local) {
    auto got = store_->GetOrNew(id);
    EXPECT_TRUE(got.has_value());
    if (!got) return nullptr;
    records::game_repo::PCGamePtr pc = got->first->PC();
    pc->SetStatus(status);
    pc->SetLocalInstall(&local);
    EXPECT_FALSE(store_->Save({got->first}));
    return pc;
  }
  apis::lumpc::m::Game_Status StoredStatus(std::uint64_t id) {
    auto pc = store_->GetPC(id);
    return pc ? (*pc)->Status() : apis::lumpc::m::Game_Status_NOT_INSTALLED;
  }
  // Whether a status push for `id` in `status` came (with that wrapper pid
  // unless it is negative).
  bool HasPush(std::uint64_t id, apis::lumpc::m::Game_Status status, int wrapper_pid = -1) {
    for (const auto& p : conn_->StatusPushes()) {
      if (p.app_id() == id && p.status() == status &&
          (wrapper_pid < 0 || p.wrapper_pid() == wrapper_pid)) {
        return true;
      }
    }
    return false;
  }

  std::string dir_;
  records::game_repo::MoveRecords moves_;
  std::unique_ptr<core::boltdb::Db> db_;
  std::unique_ptr<records::game_repo::Store> store_;
  std::unique_ptr<ui_api::ws::Hub> hub_;
  std::shared_ptr<RecordingConn> conn_;
  std::unique_ptr<Manager> manager_;
};

}  // namespace lumora::gamemgr::pcgamemgr::testing
