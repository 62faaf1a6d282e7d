// Test helpers for the settings over an account store.
//
// A settings store for tests over a given database and account store, with
// still system facts, an executable path inside `dir`, a login item that only
// remembers its state, and the network type "wifi". Started and restored.
// Test-only (include "testing/account_fixture/settings_store.h").
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "apis/lumpc/m/system_info.pb.h"
#include "core/boltdb/boltdb.h"
#include "core/buildinfo/buildinfo.h"
#include "core/logging/logging.h"
#include "settings/account_repo/account_repo.h"
#include "settings/settings/settings.h"
#include "testing/account_fixture/account_fixture.h"

namespace lumora::settings::account_repo::testing {

// The build constants of product lumpc on the production server of `region`
// ("cn": multi-account, "global": single-account).
inline buildinfo::BuildInfo LumpcBuild(std::string region) {
  buildinfo::BuildInfo b = buildinfo::Compiled();
  b.product = "lumpc";
  b.region = std::move(region);
  b.server = "prod";
  return b;
}

inline std::unique_ptr<settings::Store> StartedSettings(core::boltdb::Db* db,
                                                        account_repo::Store* accounts,
                                                        const std::string& dir) {
  static const apis::lumpc::m::SystemInfo* info = [] {
    auto* i = new apis::lumpc::m::SystemInfo();
    i->set_hardware_id("hardware-fixture");
    i->set_os_type("darwin");
    return i;
  }();
  auto launch = std::make_shared<std::atomic<bool>>(false);
  settings::Deps deps;
  deps.db = db;
  deps.accounts = accounts;
  deps.system_info = []() -> const apis::lumpc::m::SystemInfo& { return *info; };
  deps.executable = [dir]() -> Result<std::string> { return dir + "/bin/lumora"; };
  deps.launch_at_startup = [launch] { return launch->load(); };
  deps.set_launch_at_startup = [launch](bool on) -> Error {
    launch->store(on);
    return nullptr;
  };
  deps.xua_network_type = [] { return std::string("wifi"); };
  auto store = std::make_unique<settings::Store>(std::move(deps));
  store->Init();
  store->WaitRestored();
  return store;
}

// A test with a loaded account store and a started settings store over one
// fresh database, built as product lumpc of `region`.
class SettingsOverAccounts : public ::testing::Test {
 protected:
  explicit SettingsOverAccounts(const std::string& region) : build_(LumpcBuild(region)) {}
  void SetUp() override {
    logging::Global().SetLevel(logging::Level::kError);
    ASSERT_FALSE(data_.Open());
    accounts_ = std::make_unique<account_repo::Store>(account_repo::Deps{&data_.Db(), nullptr});
    ASSERT_FALSE(accounts_->Init(Context(), platform_.Func()));
    settings_ = StartedSettings(&data_.Db(), accounts_.get(), data_.Dir().string());
  }

  buildinfo::testing::ScopedBuildInfo build_;
  TempData data_{"settings_over_accounts"};
  FakePlatform platform_;
  std::unique_ptr<account_repo::Store> accounts_;
  std::unique_ptr<settings::Store> settings_;
};

}  // namespace lumora::settings::account_repo::testing
