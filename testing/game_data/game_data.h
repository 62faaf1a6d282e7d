// Test-only: the process database and the game library's data folders in a
// fresh temporary folder, once for a whole test program, for the tests whose
// code uses the process-wide record store (the game managers and their
// routes):
//
//   game_data::ProcessDatabase* const g_db =
//       game_data::AddProcessDatabase("gamemgr_relocation_test");
//   ... g_db->root + "/data/games/<app id>" ...
//
// The folder is "/tmp/<prefix>_XXXXXX"; the data root is "<root>/data" and
// the database file "<root>/lumora.db". Everything is removed when the
// program ends.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "core/boltdb/boltdb.h"
#include "records/game_repo/game.h"

namespace lumora::game_data {

class ProcessDatabase : public ::testing::Environment {
 public:
  explicit ProcessDatabase(std::string prefix) : prefix_(std::move(prefix)) {}

  void SetUp() override {
    std::string tmpl = "/tmp/" + prefix_ + "_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
    records::game_repo::internal::SetDataDirsForTesting([r = root] {
      records::game_repo::DataDirs d;
      d.data_root = r + "/data";
      return d;
    });
    ASSERT_FALSE(core::boltdb::InitDatabase(core::boltdb::Handle(), root + "/lumora.db"));
  }
  void TearDown() override {
    (void)core::boltdb::Close();
    records::game_repo::internal::SetDataDirsForTesting(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  std::string root;

 private:
  const std::string prefix_;
};

// Registers the environment with GoogleTest (which owns it).
inline ProcessDatabase* AddProcessDatabase(std::string prefix) {
  return static_cast<ProcessDatabase*>(
      ::testing::AddGlobalTestEnvironment(new ProcessDatabase(std::move(prefix))));
}

}  // namespace lumora::game_data
