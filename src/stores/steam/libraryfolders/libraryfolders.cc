/*
 * Answers from a process-wide map of library lists and goes to the file only when a root has no
 * entry or an expired one. The public overload passes the real clock to the one that does the
 * work; a blank root returns before the cache is touched.
 */
#include "stores/steam/libraryfolders/libraryfolders.h"

#include <map>
#include <mutex>

#include "core/pathx/pathx.h"
#include "core/textx/textx.h"
#include "stores/steam/vdf/vdf.h"

namespace lumora::stores::steam::libraryfolders {
namespace {

struct CacheEntry {
  core::clock::TimePoint expires_at;
  std::vector<std::string> paths;
};

struct Cache {
  std::mutex mu;
  std::map<std::string, CacheEntry> entries;  // guarded by mu
};

// Never destroyed, so a call during process exit still finds a live mutex and map.
Cache& G() {
  static Cache* cache = new Cache();
  return *cache;
}

}  // namespace

std::vector<std::string> Read(std::string_view steam_root) {
  return Read(steam_root, core::clock::Real());
}

std::vector<std::string> Read(std::string_view steam_root, core::clock::Clock& clock) {
  const std::string_view trimmed = core::textx::TrimSpace(steam_root);
  if (trimmed.empty()) return {};
  const std::string root = core::pathx::Clean(trimmed);
  const std::string key = core::textx::AsciiLower(root);

  Cache& cache = G();
  std::lock_guard lock(cache.mu);
  const core::clock::TimePoint now = clock.Now();
  // Strictly later: an entry stored at 0 s is expired at exactly 10 s.
  if (auto it = cache.entries.find(key); it != cache.entries.end() && it->second.expires_at > now) {
    return it->second.paths;
  }
  std::vector<std::string> paths;
  if (Result<std::string> text =
          vdf::ReadFile(root + "/steamapps/libraryfolders.vdf", vdf::kMaxTextFileSize);
      text.has_value()) {
    paths = vdf::ParseLibraryFolders(*text);
  }
  cache.entries.insert_or_assign(key, CacheEntry{now + kCacheTTL, paths});
  return paths;
}

namespace internal {
void ClearCacheForTesting() {
  Cache& cache = G();
  std::lock_guard lock(cache.mu);
  cache.entries.clear();
}
}  // namespace internal

}  // namespace lumora::stores::steam::libraryfolders
