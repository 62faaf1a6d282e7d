/*
 * Serves the build constants through one atomic pointer: null selects the compiled-in set,
 * anything else a test's replacement.
 */
#include "core/buildinfo/buildinfo.h"

#include <atomic>

#include "buildinfo_config.h"

namespace lumora::core::buildinfo {
namespace {

std::atomic<const BuildInfo*> g_override{nullptr};

}  // namespace

const BuildInfo& Compiled() {
  // Never destroyed: tasks may still use it while the process exits.
  static const BuildInfo& kCompiled = *new BuildInfo{
      LUMORA_BUILD_PRODUCT,    LUMORA_BUILD_REGION,       LUMORA_BUILD_SERVER,
      LUMORA_BUILD_VERSION,    LUMORA_BUILD_VERSION_CODE, LUMORA_BUILD_PRERELEASE,
      LUMORA_BUILD_GIT_COMMIT, LUMORA_BUILD_TIME_TEXT,
  };
  return kCompiled;
}

const BuildInfo& Get() {
  // Acquire pairs with the release store in ScopedBuildInfo, so a thread that sees the pointer
  // also sees the finished strings behind it.
  const BuildInfo* o = g_override.load(std::memory_order_acquire);
  return o ? *o : Compiled();
}

bool IsDevelopment() { return Get().prerelease == "devel"; }
bool SupportsMultiAccount() { return Get().region == "cn" && Get().product == "lumpc"; }
bool IsStaging() { return Get().server == "staging"; }

namespace testing {

ScopedBuildInfo::ScopedBuildInfo(BuildInfo info)
    : info_(std::move(info)), previous_(g_override.load(std::memory_order_acquire)) {
  g_override.store(&info_, std::memory_order_release);
}

// Nested overrides must end in reverse order: if the outer one ended first, the inner would later
// reinstate a pointer to a destroyed info_.
ScopedBuildInfo::~ScopedBuildInfo() { g_override.store(previous_, std::memory_order_release); }

}  // namespace testing
}  // namespace lumora::core::buildinfo
