// The cloud-save sync before a launch when nothing changed: 200 small saves
// on disk, the same 200 records in the cloud (the platform's HTTPS stand-in)
// and in the baseline. `Sync` with phase "before_launch" runs recovery, the
// metadata call, the baseline read, the scan (200 files hashed) and the
// baseline save. Reported: the total latency per sync and the shares of the
// metadata call (timed inside the run through the remote), of a scan of the
// same directory and of a save of the same baseline (each timed on its own
// right after the sync).
#include <benchmark/benchmark.h>

#include <unistd.h>
#include "reference.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/digest/digest.h"
#include "pcsave/pcsave/remote.h"
#include "pcsave/pcsave/scan.h"
#include "pcsave/pcsave/service.h"
#include "pcsave/pcsave/store.h"
#include "server_api/server_api/test_support.h"
#include "settings/settings/account_session.h"

namespace {

namespace fs = std::filesystem;
using namespace lumora;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 200;
constexpr std::uint64_t kUser = 42;
constexpr std::uint64_t kApp = 7;

// The remote of the run, with the time of its metadata call.
class TimedRemote final : public pcsave::Remote {
 public:
  explicit TimedRemote(std::shared_ptr<pcsave::Remote> inner, Clock::duration* spent)
      : inner_(std::move(inner)), spent_(spent) {}
  Result<pcsave::RemoteMetadata> GetMetadata(const Context& ctx, std::uint64_t app) override {
    const auto start = Clock::now();
    auto md = inner_->GetMetadata(ctx, app);
    *spent_ += Clock::now() - start;
    return md;
  }
  Result<pcsave::UploadCfg> GetUploadCfg(const Context& ctx, std::uint64_t app) override {
    return inner_->GetUploadCfg(ctx, app);
  }
  Result<pcsave::CommitResult> UpdateMetadata(const Context& ctx, std::uint64_t app,
                                              std::uint32_t rev,
                                              const pcsave::Manifest& files) override {
    return inner_->UpdateMetadata(ctx, app, rev, files);
  }

 private:
  std::shared_ptr<pcsave::Remote> inner_;
  Clock::duration* spent_;
};

// The last run's sync and, as its reference, the scan and baseline save of
// the same files, in ms per sync.
double g_sync_ms = 0;
double g_parts_ms = 0;

void BM_NoChangeSyncBeforeLaunch(benchmark::State& state) {
  server_api::test::StandInPlatform platform;
  server_api::test::TwoAccounts accounts;
  if (!platform.ok()) {
    state.SkipWithError("no platform stand-in");
    return;
  }
  const fs::path root =
      fs::temp_directory_path() / ("pcsave-sync-bench-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "game/Saves");

  const pcsave::Cfg cfg{0, "Saves", "*.sav", true, 0, 0, 0};
  nlohmann::json files = nlohmann::json::array();
  pcsave::Baseline baseline;
  baseline.Cfg = cfg;
  baseline.Revision = 5;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "slot-" + std::to_string(i) + ".sav";
    const std::string content = "save " + std::to_string(i) + std::string(200, 'x');
    std::ofstream(root / "game/Saves" / name, std::ios::binary) << content;
    const std::string hash = core::digest::Sha256Hex(content);
    files.push_back({{"path", name},
                     {"hash", hash},
                     {"size", content.size()},
                     {"modified_at", 100},
                     {"uploaded_at", 200},
                     {"url", "https://objects.example/" + hash},
                     {"url_expiry_time", 0}});
    baseline.Metadata.push_back({name, hash, static_cast<std::uint32_t>(content.size()), 100, 200});
  }
  nlohmann::json md = {{"app_id", kApp},
                       {"user_id", kUser},
                       {"cfg",
                        {{"root", 0},
                         {"sub_dir", "Saves"},
                         {"pattern", "*.sav"},
                         {"recursive", true},
                         {"file_cnt_limit", 0},
                         {"file_size_limit", 0},
                         {"total_size_limit", 0}}},
                       {"revision", 5},
                       {"updated_at", 1700000000},
                       {"metadata", files}};
  platform.server().Reply("GET", "/pc-save/v1/get-metadata",
                          {200, server_stand_in::Envelope(md.dump())});

  Clock::duration metadata{}, scan{}, save{}, total{};
  auto service = std::make_shared<pcsave::Service>(pcsave::ServiceOptions{
      (root / "userdata").string(),
      [&metadata](std::uint64_t user) {
        return std::make_shared<TimedRemote>(pcsave::NewRemote(user), &metadata);
      },
      {},
      nullptr});
  auto store = service->StoreFor(kUser, kApp);
  if (!store || store->SaveBaseline(baseline)) {
    state.SkipWithError("no store");
    return;
  }
  auto session = settings::CaptureAccountSession();
  if (!session) {
    state.SkipWithError("no account");
    return;
  }
  pcsave::SyncRequest req;
  req.UserID = kUser;
  req.AppID = kApp;
  req.InstallDir = (root / "game").string();
  req.Phase = pcsave::kPhaseBeforeLaunch;
  req.Enabled = true;
  req.Session = *session;

  for (auto _ : state) {
    const auto start = Clock::now();
    pcsave::SyncOutcome got = service->Sync(Context(), req);
    total += Clock::now() - start;
    if (got.err || got.result.Decision != pcsave::kDecisionNoChange) {
      state.SkipWithError("the sync did not find both sides equal");
      break;
    }
    state.PauseTiming();
    auto t = Clock::now();
    (void)pcsave::Scan(Context(), req.InstallDir, cfg);
    scan += Clock::now() - t;
    t = Clock::now();
    (void)store->SaveBaseline(baseline);
    save += Clock::now() - t;
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  const double all = std::chrono::duration<double, std::milli>(total).count();
  auto share = [&](Clock::duration d) {
    return all > 0 ? std::chrono::duration<double, std::milli>(d).count() / all : 0.0;
  };
  state.counters["total_ms"] = n > 0 ? all / n : 0;
  state.counters["metadata_share"] = share(metadata);
  state.counters["scan_share"] = share(scan);
  state.counters["baseline_save_share"] = share(save);
  if (n > 0) {
    g_sync_ms = all / n;
    g_parts_ms = std::chrono::duration<double, std::milli>(scan + save).count() / n;
  }
  std::error_code ec;
  fs::remove_all(root, ec);
}
BENCHMARK(BM_NoChangeSyncBeforeLaunch)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  int rc = lumora::bench::RunWithReferences(argc, argv, {});
  // The goal: the whole sync at most kGoalRatio times its own scan and
  // baseline save of the same files (the rest is the metadata call).
  constexpr double kGoalRatio = 4.0;
  if (!lumora::bench::PrintGoal("no-change sync before launch", g_sync_ms,
                                "scan + baseline save of the same files", g_parts_ms, "ms",
                                kGoalRatio)) {
    rc = 1;
  }
  return rc;
}
