// Build constants: product, region, server environment and version texts.
//
// The values come from CMake cache variables (cmake/BuildInfo.cmake) through a
// generated header that only buildinfo.cc includes. They never change while the
// process runs, except under `testing::ScopedBuildInfo`, the one seam through
// which tests run code as a build of the other region or server.
//
// Threads: `Get` and the predicates may be called from any thread (the test
// override is an atomic pointer); a `ScopedBuildInfo` must outlive every read
// made under it.
#pragma once

#include <string>

namespace lumora::core::buildinfo {

struct BuildInfo {
  std::string product;     // "lumpc"
  std::string region;      // "cn" or "global"
  std::string server;      // "prod" or "staging"
  std::string version;     // "2026.11.24-rel.2"
  std::string code;        // "2026112402"
  std::string prerelease;  // "rel"; "devel" marks a development build
  std::string git_commit;  // "aefe8df791"
  std::string build_time;  // "2026-11-25T07:57:06Z"
};

// The constants of this build (or of the innermost test override).
const BuildInfo& Get();

// The constants as the build fixed them, ignoring test overrides.
const BuildInfo& Compiled();

// Prerelease tag "devel".
bool IsDevelopment();
// Region "cn" and product "lumpc": several accounts with sealed credentials.
bool SupportsMultiAccount();
// Server "staging".
bool IsStaging();

namespace testing {

// Makes Get() return `info` until destroyed. Overrides nest; they are meant for
// tests that set them up before starting the code under test.
class ScopedBuildInfo {
 public:
  explicit ScopedBuildInfo(BuildInfo info);
  ~ScopedBuildInfo();
  ScopedBuildInfo(const ScopedBuildInfo&) = delete;
  ScopedBuildInfo& operator=(const ScopedBuildInfo&) = delete;

 private:
  BuildInfo info_;
  const BuildInfo* previous_;
};

}  // namespace testing
}  // namespace lumora::core::buildinfo

namespace lumora {
namespace buildinfo = core::buildinfo;
}
