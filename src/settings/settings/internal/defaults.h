// Module-private: the build-constant defaults of the settings store (the
// values every key has before anything is restored or updated), shared by the
// store and its helpers. Pure functions of the build constants; any thread.
#pragma once

#include <map>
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

}  // namespace lumora::settings::internal
