// The process-wide store: its fetch is TermsV3 of the client API's Config
// service.
#include "apis/clientapi/config/config.pb.h"
#include "remote_config/remote_config/remote_config.h"
#include "server_api/client_api/client_api.h"

namespace lumora::remote_config {

// The returned function captures nothing and builds a new request on each call. On failure it
// returns the service's error before touching out, so the caller's record stays as it was passed
// in.
FetchFunc TermsV3Fetch() {
  return [](const Context& ctx, apis::clientapi::config::TermsV3Response& out) -> Error {
    apis::clientapi::config::TermsV3Request req;
    // The key list is a temporary that lives until the loop ends, so its strings can be moved into
    // the request instead of copied.
    for (std::string& key : Store::RequestedConfigKeys()) req.add_config_keys(std::move(key));
    Result<apis::clientapi::config::TermsV3Response> resp =
        server_api::client_api::Config().TermsV3(ctx, req);
    if (!resp) return resp.error();
    // Swapping hands the answer over without copying its items.
    out.Swap(&*resp);
    return nullptr;
  };
}

// The first call creates the store, and concurrent first calls get the same one. The two null
// functions make the constructor fill in the system clock and the core timer.
Store& Default() {
  // Never destroyed: its refresh cycle runs for the life of the process.
  static Store* store = new Store(Deps{TermsV3Fetch(), nullptr, nullptr});
  return *store;
}

void Init() { Default().Init(); }
Result<LauncherSnapshot> Launcher(const Context& ctx, bool reload) {
  return Default().Launcher(ctx, reload);
}
std::vector<Item> All() { return Default().All(); }
bool AndroidGamemgr_EnableJoJoPatch() { return Default().AndroidGamemgr_EnableJoJoPatch(); }
bool APM_DisableGameProcessChange() { return Default().APM_DisableGameProcessChange(); }
std::string IP() { return Default().IP(); }
ComposerAPMConfig APM_ComposerConfig() { return Default().APM_ComposerConfig(); }
ComposerRuntimeConfig Composer_RuntimeConfig(std::string_view disk_type) {
  return Default().Composer_RuntimeConfig(disk_type);
}
bool Gamemgr_ForceStopEnabled() { return Default().Gamemgr_ForceStopEnabled(); }
std::string Gamemgr_LocalGameAutoScanExcludeRules() {
  return Default().Gamemgr_LocalGameAutoScanExcludeRules();
}
ThirdPlatformHeartbeatConfig ThirdPlatform_HeartbeatConfig() {
  return Default().ThirdPlatform_HeartbeatConfig();
}

}  // namespace lumora::remote_config
