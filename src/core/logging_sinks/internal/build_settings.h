// Build settings of the log sinks, from CMake cache variables through a
// generated header that only internal/build_settings.cc sees:
//   LUMORA_SENTRY_DSN_CN, LUMORA_SENTRY_DSN_GLOBAL  the error-report DSN per region
//   LUMORA_REPO_PREFIX, LUMORA_REPO_HOST            what ToJSONLog cuts from source paths
// Constant for the process; safe from any thread.
#pragma once

#include <string_view>

namespace lumora::core::logging_sinks::internal {

// The DSN of "cn" or "global"; empty for any other region.
std::string_view BuildSentryDsn(std::string_view region);

// The repository prefix and host; either may be empty (nothing is cut then).
std::string_view BuildRepoPrefix();
std::string_view BuildRepoHost();

}  // namespace lumora::core::logging_sinks::internal
