// Module-private: the build-constant defaults of the settings store (the
// values every key has before anything is restored or updated), shared by the
// store and its helpers. Pure functions of the build constants; any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "settings/settings/settings.h"

namespace lumora::settings::internal {

// The download limit, in bytes per second, of a fresh installation and of a
// stored limit that does not read as a positive number.
inline constexpr std::string_view kDefaultDownloadLimitBPS = "10485760";

// "<region>-<server>" of this build ("cn-prod", "global-staging", ...).
std::string RegionServer();
// The host of the log service in `region` ("cn-beijing"), dual-stack or not.
std::string SlsEndpoint(std::string_view region, bool dual_stack);
// The build constants of this build's product, region and server.
std::map<Key, std::string> StaticDefaults();
// The language of this build's region ("en_US" or "zh_CN").
std::string DefaultLang();

// The environment variable that replaces the build's release-platform host
// (setting 201) for the whole process, for test and development set-ups that
// run a release platform of their own on this machine.
inline constexpr char kReleasePlatformHostEnv[] = "LUMORA_RELEASE_PLATFORM_HOST";
// The host that `value` (the variable's text) names when it is acceptable: an
// "http://" or "https://" base URL of a loopback host ("127.0.0.1",
// "localhost", "[::1]") with an optional port and no path, query or
// credentials; blanks around it and one trailing "/" are dropped. None for
// null, blank or any other text, so the override can never send the
// release-platform requests off this machine.
std::optional<std::string> ReleasePlatformHostOverride(const char* value);

}  // namespace lumora::settings::internal
