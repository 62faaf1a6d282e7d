/*
 * Connects the manager's compose operations to the real composer, client API, dependency installer
 * and hand-off code. DefaultComposeOps fills a table of callables, and callers reach those modules
 * through it. Engine state passes through SnapshotEngineState, which turns the engine's live state
 * into plain values.
 */
#include "gamemgr/pcgamemgr/ops.h"

#include "apis/clientapi/pcpackage/pcpackage.pb.h"
#include "apis/model/pc_package.pb.h"
#include "composer/metrics/metrics.h"
#include "gamemgr/minihandoff/tasks.h"
#include "server_api/client_api/client_api.h"

namespace lumora::gamemgr::pcgamemgr {

namespace {
// A null pointer means the phase has no progress and yields a default EngineProgress; the leading
// true marks figures that are present, even when both are 0.
EngineProgress ProgressOf(const composer::app_state::ProgressPtr& p) {
  if (!p) return EngineProgress{};
  return EngineProgress{true, p->Processed(), p->Total()};
}
}  // namespace

EngineState SnapshotEngineState(const composer::app_state::State& state) {
  EngineState out;
  out.status = state.GetStatus();
  out.error = state.GetError();
  // Fetched once, so the three phases come from the same reading.
  composer::app_state::ComposingProgress p = state.GetComposingProgress();
  out.verify = ProgressOf(p.verify);
  out.download = ProgressOf(p.download);
  out.install = ProgressOf(p.install);
  return out;
}

ComposeOps DefaultComposeOps() {
  namespace am = composer::app_manager;
  ComposeOps ops;
  ops.install = [](EngineConfig c) { return am::Install(std::move(c)); };
  ops.download = [](EngineConfig c) { return am::Download(std::move(c)); };
  ops.verify = [](EngineConfig c) { return am::Verify(std::move(c)); };
  ops.pause = [](const EngineConfig& c) { return am::Pause(c); };
  ops.uninstall = [](const EngineConfig& c) { return am::Uninstall(c); };
  ops.state = [](const EngineConfig& c) -> Result<EngineState> {
    // The engine hands out a raw pointer that is not freed here; only the copied snapshot leaves
    // the lambda.
    ASSIGN_OR_RETURN(composer::app_state::State * s, am::State(c));
    return SnapshotEngineState(*s);
  };
  ops.latest_speeds = []() -> std::optional<EngineSpeeds> {
    std::optional<composer::metrics::DataPoint> p = composer::metrics::LatestDataPoint();
    // No data point gives nullopt, which callers can tell apart from a measured speed of 0.
    if (!p) return std::nullopt;
    return EngineSpeeds{p->network_receive_speed_bps, p->smooth_disk_write_speed_bps};
  };
  ops.package_detail =
      [](const Context& ctx,
         std::uint64_t package_id) -> Result<std::optional<apis::model::PcPackageV2>> {
    apis::clientapi::pcpackage::DetailV2Request req;
    req.set_id(package_id);
    ASSIGN_OR_RETURN(apis::clientapi::pcpackage::DetailV2Response resp,
                     server_api::client_api::PCPackage().DetailV2(ctx, req));
    // A successful reply without a package becomes an empty optional, while a failed request
    // returns its error.
    if (!resp.has_pc_package()) return std::optional<apis::model::PcPackageV2>();
    return std::optional<apis::model::PcPackageV2>(resp.pc_package());
  };
  ops.install_deps = [](const apis::model::PcPackageV2* package) {
    return records::dep_mgr::Install(package);
  };
  ops.capture_launch_session = CaptureLaunchSession;
  // The game's open hand-offs and its task file no longer apply; a failure
  // is logged there and never stops the compose or the uninstall.
  ops.revoke_mini_task = [](const Context&, std::uint64_t app_id) {
    (void)minihandoff::RevokeMiniHandoffs(app_id);
  };
  return ops;
}

}  // namespace lumora::gamemgr::pcgamemgr
