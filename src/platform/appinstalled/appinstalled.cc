/*
 * Finds an application by looking for a folder named after it under a list of roots, taken from
 * the override if one is set and otherwise built afresh at each call.
 */
#include "platform/appinstalled/appinstalled.h"

#include <sys/stat.h>

#include <cstdlib>
#include <mutex>

namespace lumora::platform::appinstalled {
namespace {

std::mutex g_mu;
std::optional<std::vector<std::string>> g_roots;  // guarded by g_mu

}  // namespace

std::vector<std::string> ApplicationsRoots() {
  {
    std::lock_guard lock(g_mu);
    if (g_roots) return *g_roots;
  }
  std::vector<std::string> roots{"/Applications"};
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') roots.push_back(std::string(home) + "/Applications");
  return roots;
}

void SetApplicationsRoots(std::optional<std::vector<std::string>> roots) {
  std::lock_guard lock(g_mu);
  g_roots = std::move(roots);
}

bool ApplicationInstalled(std::string_view name) {
  // A NUL would end the path early at `c_str()`: "Foo\0x" would test the folder "Foo", without
  // ".app".
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return false;
  }
  for (const std::string& root : ApplicationsRoots()) {
    // An empty root would give "/N.app", at the top of the file system.
    if (root.empty()) continue;
    const std::string bundle = root + "/" + std::string(name) + ".app";
    struct stat st {};
    if (::stat(bundle.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  }
  return false;
}

}  // namespace lumora::platform::appinstalled
