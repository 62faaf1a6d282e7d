#include "composer/bufpool/bufpool.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace lumora::composer::bufpool {
namespace {

constexpr std::size_t kMinKept = 64 * 1024;
constexpr std::size_t kMaxKept = 64 * 1024 * 1024;
constexpr std::size_t kMaxCount = 64;
constexpr std::size_t kMaxTotal = 32 * 1024 * 1024;

struct Pool {
  std::mutex mu;
  std::vector<std::string> kept;  // guarded by mu
  std::size_t total = 0;          // the kept capacities; guarded by mu
};

Pool& Instance() {
  static Pool* const pool = new Pool;  // lives for the process, as its users do
  return *pool;
}

}  // namespace

std::string Take(std::size_t capacity) {
  if (capacity >= kMinKept) {
    Pool& p = Instance();
    std::lock_guard lock(p.mu);
    // The smallest kept string that fits, so large ones stay for large chunks.
    auto best = p.kept.end();
    for (auto it = p.kept.begin(); it != p.kept.end(); ++it) {
      if (it->capacity() >= capacity && (best == p.kept.end() || it->capacity() < best->capacity())) {
        best = it;
      }
    }
    if (best != p.kept.end()) {
      std::string s = std::move(*best);
      p.total -= s.capacity();
      *best = std::move(p.kept.back());
      p.kept.pop_back();
      return s;
    }
  }
  std::string s;
  s.reserve(capacity);
  return s;
}

void Give(std::string&& s) {
  if (s.capacity() < kMinKept || s.capacity() > kMaxKept) return;
  s.clear();
  Pool& p = Instance();
  std::lock_guard lock(p.mu);
  if (p.kept.size() < kMaxCount && p.total + s.capacity() <= kMaxTotal) {
    p.total += s.capacity();
    p.kept.push_back(std::move(s));
  }
}

std::size_t Kept() {
  Pool& p = Instance();
  std::lock_guard lock(p.mu);
  return p.kept.size();
}

}  // namespace lumora::composer::bufpool
