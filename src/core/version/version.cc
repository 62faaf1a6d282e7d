/*
 * Builds the data root as a chain in which each step extends the one before: home folder,
 * configuration folder, product folder. Failures travel up as Result values until the data root
 * function logs them and turns to the executable's folder. The only state kept here is an atomic
 * pointer through which tests replace the home lookup.
 */
#include "core/version/version.h"

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "core/buildinfo/buildinfo.h"
#include "core/logging/logging.h"
#include "core/procself/procself.h"

namespace lumora::core::version {
namespace {

// Null means no override. The pointer owns nothing: it refers to a member of a live
// ScopedHomeDirLookup.
std::atomic<const std::function<Result<std::string>()>*> g_home_lookup{nullptr};

Result<std::string> HomeFromUserDatabase() {
  const long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system names no size; 1024 is then the first try.
  std::vector<char> buf(suggested > 0 ? static_cast<std::size_t>(suggested) : 1024);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int rc = getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &found);
    // ERANGE means the buffer was too small. From 1024, ten doublings reach 1 MiB, where ERANGE is
    // reported as a failure instead of retried.
    if (rc == ERANGE && buf.size() < (std::size_t{1} << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0) {
      return Fail(errors::WithCause("$HOME is not defined and the user database failed",
                                    errors::FromErrno(rc)));
    }
    // A missing entry is not an error code: rc is 0 and found stays null.
    if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
      return Fail(errors::New("$HOME is not defined and the user has no home directory"));
    }
    // pw_dir points into buf, so the text must be copied out before returning.
    return std::string(found->pw_dir);
  }
}

// `dir`/`name`, cleaned (no doubled separators, no "." parts, ".." applied).
std::string Join(const std::string& dir, const std::string& name) {
  // Works on the text alone, without touching the disk.
  return (std::filesystem::path(dir) / name).lexically_normal().string();
}

}  // namespace

std::string ProductDirName() {
  return buildinfo::Get().region == "global" ? "LumoraGlobal" : "Lumora";
}

Result<std::string> HomeDir() {
  if (const auto* lookup = g_home_lookup.load(std::memory_order_acquire)) return (*lookup)();
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return std::string(home);
  return HomeFromUserDatabase();
}

Result<std::string> UserConfigDir() {
  ASSIGN_OR_RETURN(std::string home, HomeDir());
  // An installed lookup may succeed with an empty string, which would otherwise yield a relative
  // path.
  if (home.empty()) return Fail(errors::New("the home directory is empty"));
  return Join(home, "Library/Application Support");
}

std::string RoamingAppDataDir() {
  Result<std::string> config = UserConfigDir();
  if (config) return Join(*config, ProductDirName());

  logging::WithError(config.error()).Error("failed to get user config dir, fallback to exec dir");
  Result<std::string> exec_dir = procself::ExecutableDir();
  if (!exec_dir) {
    logging::WithError(exec_dir.error()).Error("failed to get exec dir, no data root");
    return std::string();
  }
  return Join(*exec_dir, "data");
}

std::string AppDataDir() { return RoamingAppDataDir(); }

namespace testing {

ScopedHomeDirLookup::ScopedHomeDirLookup(std::function<Result<std::string>()> lookup)
    : lookup_(std::move(lookup)), previous_(g_home_lookup.load(std::memory_order_acquire)) {
  // Publishes the address of this object's own member, so the object must stay in place and
  // outlive any HomeDir() call using it.
  g_home_lookup.store(&lookup_, std::memory_order_release);
}

ScopedHomeDirLookup::~ScopedHomeDirLookup() {
  g_home_lookup.store(previous_, std::memory_order_release);
}

}  // namespace testing
}  // namespace lumora::core::version
