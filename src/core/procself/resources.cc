/*
 * Finds the resource folders from the path of the binary that contains this code and looks files
 * up in them. ResourceDirs returns the override when one is set and otherwise the list from Found,
 * which takes the path from CodeFile, derives candidates and keeps the existing folders. That list
 * is computed on first use and then stays fixed, so a folder created later is not noticed.
 */
#include "core/procself/resources.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <system_error>

#include "core/procself/procself.h"

namespace lumora::core::procself {
namespace {

namespace fs = std::filesystem;

std::mutex g_mu;
std::optional<std::vector<std::string>>& Override() {  // guarded by g_mu
  static auto* dirs = new std::optional<std::vector<std::string>>();
  return *dirs;
}

// The program or shared library that this function was linked into.
std::string CodeFile() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&CodeFile), &info) != 0 && info.dli_fname != nullptr &&
      info.dli_fname[0] != '\0') {
    char resolved[PATH_MAX];
    if (::realpath(info.dli_fname, resolved) != nullptr) return resolved;
  }
  // The main program may be named as it was started: its own path then.
  Result<std::string> exe = Executable();
  return exe ? *exe : std::string();
}

const std::vector<std::string>& Found() {
  static const auto* dirs = [] {
    auto* out = new std::vector<std::string>();
    const std::string file = CodeFile();
    // With an empty path the candidates would be relative, such as "share/lumora", and would
    // depend on the working directory.
    if (file.empty()) return out;
    for (const std::string& d : internal::ResourceDirsBeside(file)) {
      std::error_code ec;
      if (fs::is_directory(d, ec)) out->push_back(d);
    }
    return out;
  }();
  return *dirs;
}

}  // namespace

std::vector<std::string> ResourceDirs() {
  {
    std::lock_guard lock(g_mu);
    // The copy is made while the lock is held, so a concurrent replacement cannot change it
    // midway.
    if (Override()) return *Override();
  }
  return Found();
}

std::string FindResource(std::string_view relative) {
  for (const std::string& dir : ResourceDirs()) {
    const fs::path p = fs::path(dir) / fs::path(relative);
    std::error_code ec;
    if (fs::exists(p, ec)) return p.string();
  }
  return {};
}

namespace internal {

void SetResourceDirsForTesting(std::optional<std::vector<std::string>> dirs) {
  std::lock_guard lock(g_mu);
  Override() = std::move(dirs);
}

std::vector<std::string> ResourceDirsBeside(const std::string& path) {
  // The first step drops the file name, the second its folder: "/opt/x/bin/lumora" gives "/opt/x",
  // hence "/opt/x/share/lumora" and "/opt/x/Resources".
  const fs::path up = fs::path(path).parent_path().parent_path();
  return {(up / std::string(kShareFolder)).lexically_normal().string(),
          (up / "Resources").lexically_normal().string()};
}

}  // namespace internal
}  // namespace lumora::core::procself
