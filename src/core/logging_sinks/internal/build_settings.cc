/*
 * Returns the generated header's macros as string views, choosing the DSN by an exact,
 * case-sensitive region name, so "CN" gets an empty view.
 */
#include "core/logging_sinks/internal/build_settings.h"

#include "logging_sinks_build_settings.h"

namespace lumora::core::logging_sinks::internal {

std::string_view BuildSentryDsn(std::string_view region) {
  if (region == "cn") return LUMORA_SENTRY_DSN_CN;
  if (region == "global") return LUMORA_SENTRY_DSN_GLOBAL;
  return {};
}

std::string_view BuildRepoPrefix() { return LUMORA_REPO_PREFIX; }
std::string_view BuildRepoHost() { return LUMORA_REPO_HOST; }

}  // namespace lumora::core::logging_sinks::internal
