/*
 * Answers two questions about the machine, its processor count and its memory size, from one
 * shared override when that is active and from the system otherwise. Both getters hold the mutex
 * just long enough to look at the override, then query sysconf or /proc/meminfo without it.
 * ScopedHostFacts exchanges the override for its own and puts the earlier one back, so nested
 * objects have to end in the reverse order of their creation.
 */
#include "platform/hostinfo/hostinfo.h"
#include "core/textx/textx.h"

#include <unistd.h>

#include <charconv>
#include <fstream>
#include <mutex>
#include <sstream>

namespace lumora::platform::hostinfo {
namespace {

struct Override {
  bool active = false;
  int cpus = 0;
  std::optional<std::uint64_t> mem;
};

// Allocated once and never freed, so the mutex outlives static objects and can still be locked
// while the process exits.
std::mutex& Mu() {
  static auto* mu = new std::mutex;
  return *mu;
}
Override& Current() {
  static auto* o = new Override;
  return *o;
}

int StartCPUCount() {
  static const int n = [] {
    long v = ::sysconf(_SC_NPROCESSORS_ONLN);
    return v > 0 ? static_cast<int>(v) : 1;
  }();
  return n;
}

std::string LittleEndian(std::uint64_t v) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}

}  // namespace

std::optional<std::uint64_t> ParseMemTotal(std::string_view meminfo) {
  std::size_t pos = 0;
  // A last line without a newline sets pos to size + 1, which ends the loop.
  while (pos <= meminfo.size()) {
    std::size_t end = meminfo.find('\n', pos);
    if (end == std::string_view::npos) end = meminfo.size();
    std::string_view line = meminfo.substr(pos, end - pos);
    pos = end + 1;
    constexpr std::string_view kKey = "MemTotal:";
    if (line.substr(0, kKey.size()) != kKey) continue;
    line.remove_prefix(kKey.size());
    line = core::textx::TrimLeftAny(line, core::textx::kHeaderBlanks);
    std::uint64_t kb = 0;
    auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), kb);
    if (ec != std::errc() || p == line.data()) return std::nullopt;
    std::string_view unit(p, line.data() + line.size() - p);
    unit = core::textx::TrimLeftAny(unit, " ");
    if (!unit.empty() && unit.substr(0, 2) != "kB") return std::nullopt;
    // The shift multiplies by 1024; a kB count above 2^54 - 1 would lose its top bits, so it
    // counts as unreadable.
    if (kb > (UINT64_MAX >> 10)) return std::nullopt;
    return kb << 10;
  }
  return std::nullopt;
}

int CPUCount() {
  {
    std::lock_guard lock(Mu());
    if (Current().active) return Current().cpus;
  }
  return StartCPUCount();
}

std::string SysctlMemSize() {
  {
    std::lock_guard lock(Mu());
    if (Current().active) {
      return Current().mem ? LittleEndian(*Current().mem) : std::string();
    }
  }
  std::ifstream in("/proc/meminfo");
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  auto total = ParseMemTotal(ss.str());
  return total ? LittleEndian(*total) : std::string();
}

struct ScopedHostFacts::Saved {
  Override previous;
};

ScopedHostFacts::ScopedHostFacts(int cpus, std::optional<std::uint64_t> memsize_bytes)
    : saved_(new Saved) {
  std::lock_guard lock(Mu());
  saved_->previous = Current();
  Current() = Override{true, cpus, memsize_bytes};
}

ScopedHostFacts::~ScopedHostFacts() {
  {
    std::lock_guard lock(Mu());
    Current() = saved_->previous;
  }
  delete saved_;
}

}  // namespace lumora::platform::hostinfo
