/*
 * Drives the process-wide strategy through its public functions, first directly and then through a
 * real settings store on a temporary database. Both tests act on the same instances, which live as
 * long as the process, so a mode set in one stays until something replaces it. Setting a mode
 * returns nothing, so the effects are read back from the status, the pool, the bucket and a
 * metrics point.
 */
#include "composer/download_strategy/download_strategy.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "apis/lumpc/m/system_info.pb.h"
#include "composer/metrics/metrics.h"
#include "core/boltdb/boltdb.h"
#include "platform/credential_crypto/credential_crypto.h"
#include "settings/settings/settings.h"

namespace lumora::composer::download_strategy {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(ProcessStrategyTest, StartsSmartAndFeedsTheMetrics) {
  Init();
  // "smart" is a preset that expands to a bandwidth mode string, so the status shows the kind and
  // not the preset's name.
  EXPECT_EQ(Status().mode, "bandwidth");
  EXPECT_EQ(Pool().Max(), 10);
  ApplySettings("limited", 10485760);
  EXPECT_EQ(Status().mode, "limited");
  EXPECT_EQ(Status().rate_limit_bps, 10485760u);
  EXPECT_EQ(Status().mode_params, "rate_limit_bps=10485760");
  // The number travels inside the mode string to the strategy and on to the limiter, which keeps
  // it and sets the bucket to the same rate.
  EXPECT_DOUBLE_EQ(BandwidthLimit(), 10485760);
  EXPECT_EQ(Bucket().Limit(), 10485760);
  ApplySettings("limited", 0);
  EXPECT_EQ(Status().mode, "bandwidth");  // no positive limit: "smart"

  // Every metrics point records the strategy in force.
  SetMode("fixed:concurrent=4");
  // Collecting by hand gives a point made after the mode change.
  metrics::Global().Collect();
  const metrics::DataPoint p = *metrics::LatestDataPoint();
  EXPECT_EQ(p.strategy_mode, "fixed");
  EXPECT_EQ(p.max_concurrent, 4);

  auto [group, gctx] = Group(Context::Background());
  std::atomic<int> ran{0};
  // Twice as many tasks as the pool's maximum of 4, so the count also shows that tasks beyond the
  // limit still run.
  for (int i = 0; i < 8; ++i) {
    group.Go([&]() -> Error {
      ++ran;
      return nullptr;
    });
  }
  EXPECT_FALSE(group.Wait());
  EXPECT_EQ(ran.load(), 8);
  SetMode("smart");
}

// The download settings of a real settings store steer the strategy.
TEST(ProcessStrategyTest, FollowsTheDownloadSettings) {
  const fs::path dir =
      fs::temp_directory_path() / ("download_strategy_test_" + std::to_string(::getpid()));
  // The name is unique only by process id, so leftovers of an earlier run with the same id are
  // removed first.
  fs::remove_all(dir);
  fs::create_directories(dir);
  core::boltdb::Db db;
  ASSERT_FALSE(core::boltdb::InitDatabase(db, (dir / "lumora.db").string()));
  apis::lumpc::m::SystemInfo info;
  info.set_system_uuid("4C4C4544-0042-3510-8052-B4C04F4E3332");
  settings::Deps deps;
  deps.db = &db;
  // Returns a reference to the local `info`, which therefore has to outlive the store.
  deps.system_info = [&info]() -> const apis::lumpc::m::SystemInfo& { return info; };
  deps.executable = [&]() -> Result<std::string> { return (dir / "lumora").string(); };
  deps.launch_at_startup = [] { return false; };
  deps.set_launch_at_startup = [](bool) -> Error { return nullptr; };
  deps.xua_network_type = [] { return std::string("1"); };
  const std::string key_file = (dir / "credential.key").string();
  deps.aead = [key_file]() -> Result<std::shared_ptr<const platform::credential_crypto::Sealer>> {
    ASSIGN_OR_RETURN(platform::credential_crypto::Key key,
                     platform::credential_crypto::LoadOrCreateKeyFile(key_file));
    return std::make_shared<const platform::credential_crypto::Sealer>(key, std::nullopt);
  };
  {
    // The inner scope ends the store before the database it uses is closed and the directory
    // removed.
    settings::Store store(std::move(deps));
    store.Init();
    store.WaitRestored();
    ASSERT_FALSE(store.Update({{settings::Key::DOWNLOAD_MODE, "limited"},
                               {settings::Key::DOWNLOAD_LIMIT_BPS, "2097152"}}));
    FollowSettings(store);
    EXPECT_EQ(Status().mode, "limited");
    EXPECT_EQ(Status().rate_limit_bps, 2097152u);
    // Only the limit changes; the hook reads the mode again from the store and finds "limited"
    // still there.
    ASSERT_FALSE(store.Update({{settings::Key::DOWNLOAD_LIMIT_BPS, "4194304"}}));
    EXPECT_EQ(Status().rate_limit_bps, 4194304u);
    EXPECT_EQ(Bucket().Limit(), 4194304);
    ASSERT_FALSE(store.Update({{settings::Key::DOWNLOAD_MODE, "fullspeed"}}));
    EXPECT_EQ(Status().mode, "bandwidth");
    EXPECT_EQ(Status().mode_params.rfind("idle_pct=0,", 0), 0u);
    // A new bandwidth strategy starts with a strategy limit of 0, which the limiter turns into an
    // unlimited bucket.
    EXPECT_EQ(Bucket().Limit(), TokenBucket::kUnlimited);
  }
  (void)db.Close();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace lumora::composer::download_strategy
