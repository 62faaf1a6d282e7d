// The built-in page scripts. Each evaluates to one JSON text, uses only the
// page's own interfaces and turns every failure into a result. The scripts
// themselves are JavaScript files (scripts/*.js), embedded at build time
// without their final line feed; what the Epic scripts share is written once, in
// scripts/parts/, and put in place at build time (cmake/ExpandIncludes.cmake).

#include <map>
#include <string>
#include <string_view>

#include "remote_config/page_scripts/page_scripts.h"
#include "remote_config/remote_config/remote_config.h"

namespace lumora::remote_config::page_scripts {
namespace internal {

// The scripts' texts, from scripts/<name>.js.

// steam_download_overview.js: Steam download progress snapshot: one page-global
// monitor of the client's two download feeds, replaced when it is of another
// version or stale.
std::string_view SteamDownloadOverviewScript();

// epic_progress.js: Epic download progress snapshot from the launcher's bridges
// state (live dump, else the start-up snapshot).
std::string_view EpicProgressScript();

// epic_install_flow.js: one step of the Epic install conversation; the caller
// repeats it with the returned continuation context. Bridge calls that may
// reload the page run 250 ms after the step.
std::string_view EpicInstallFlowScript();

// steam_install_flow.js: the Steam install flow in one evaluation: downloads,
// uninstall, install wizard.
std::string_view SteamInstallFlowScript();

// epic_install_probe.js: what the launcher's page says of one app's install.
std::string_view EpicInstallProbeScript();

}  // namespace internal

std::string_view CdpScriptDefault(std::string_view key) {
  if (key == remote_config::kSteamDownloadOverviewScriptKey) {
    return internal::SteamDownloadOverviewScript();
  }
  if (key == remote_config::kSteamInstallFlowScriptKey) return internal::SteamInstallFlowScript();
  if (key == remote_config::kEpicProgressScriptKey) return internal::EpicProgressScript();
  if (key == remote_config::kEpicInstallFlowScriptKey) return internal::EpicInstallFlowScript();
  return {};
}

std::string_view EpicInstallStateProbeTemplate() { return internal::EpicInstallProbeScript(); }

std::map<std::string, std::string> BuiltInScripts() {
  std::map<std::string, std::string> out;
  for (std::string_view key :
       {remote_config::kSteamDownloadOverviewScriptKey, remote_config::kSteamInstallFlowScriptKey,
        remote_config::kEpicProgressScriptKey, remote_config::kEpicInstallFlowScriptKey}) {
    out.emplace(std::string(key), std::string(CdpScriptDefault(key)));
  }
  return out;
}

}  // namespace lumora::remote_config::page_scripts
