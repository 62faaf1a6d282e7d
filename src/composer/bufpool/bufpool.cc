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
// Allowances add a string to the count per this many bytes.
constexpr std::size_t kAllowancePerString = 512 * 1024;

struct Pool {
  std::mutex mu;
  std::vector<std::string> kept;  // guarded by mu
  std::size_t total = 0;          // the kept capacities; guarded by mu
  std::size_t allowed = 0;        // the live allowances' bytes; guarded by mu

  std::size_t MaxTotalLocked() const { return kMaxTotal + allowed; }
  std::size_t MaxCountLocked() const { return kMaxCount + allowed / kAllowancePerString; }
};

Pool& Instance() {
  static Pool* const pool = new Pool;  // lives for the process, as its users do
  return *pool;
}

// The smallest kept string of at least `capacity`, as it was given (its
// length and bytes kept), else an empty one reserved to `capacity`. With
// `filled`, one already at least `capacity` long comes first (it needs no
// clearing to reach that length).
std::string TakeKept(std::size_t capacity, bool filled) {
  if (capacity >= kMinKept) {
    Pool& p = Instance();
    std::lock_guard lock(p.mu);
    // The smallest kept string that fits, so large ones stay for large chunks.
    auto rank = [&](const std::string& s) { return filled && s.size() >= capacity ? 0 : 1; };
    auto best = p.kept.end();
    for (auto it = p.kept.begin(); it != p.kept.end(); ++it) {
      if (it->capacity() < capacity) continue;
      if (best == p.kept.end() || rank(*it) < rank(*best) ||
          (rank(*it) == rank(*best) && it->capacity() < best->capacity())) {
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

}  // namespace

std::string Take(std::size_t capacity) {
  std::string s = TakeKept(capacity, false);
  s.clear();
  return s;
}

std::string TakeSized(std::size_t size) {
  std::string s = TakeKept(size, true);
  s.resize(size);  // shrinking or growing a kept string clears only the new tail
  return s;
}

void Give(std::string&& s) {
  if (s.capacity() < kMinKept || s.capacity() > kMaxKept) return;
  // Kept at its length: TakeSized reuses the bytes without clearing them.
  Pool& p = Instance();
  std::lock_guard lock(p.mu);
  if (p.kept.size() < p.MaxCountLocked() && p.total + s.capacity() <= p.MaxTotalLocked()) {
    p.total += s.capacity();
    p.kept.push_back(std::move(s));
  }
}

Allowance::Allowance(std::size_t bytes) : bytes_(bytes) {
  Pool& p = Instance();
  std::lock_guard lock(p.mu);
  p.allowed += bytes_;
}

Allowance::~Allowance() {
  Pool& p = Instance();
  std::vector<std::string> freed;  // freed outside the lock
  {
    std::lock_guard lock(p.mu);
    p.allowed -= bytes_;
    // Sorted by capacity, so that the largest go first.
    std::sort(p.kept.begin(), p.kept.end(), [](const std::string& a, const std::string& b) {
      return a.capacity() < b.capacity();
    });
    while (!p.kept.empty() &&
           (p.kept.size() > p.MaxCountLocked() || p.total > p.MaxTotalLocked())) {
      p.total -= p.kept.back().capacity();
      freed.push_back(std::move(p.kept.back()));
      p.kept.pop_back();
    }
  }
}

std::size_t KeptBytes() {
  Pool& p = Instance();
  std::lock_guard lock(p.mu);
  return p.total;
}

std::size_t Kept() {
  Pool& p = Instance();
  std::lock_guard lock(p.mu);
  return p.kept.size();
}

}  // namespace lumora::composer::bufpool
