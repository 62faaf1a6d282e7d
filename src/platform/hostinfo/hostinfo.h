// The host's size as the emulator engine sizes its virtual devices by it: the
// number of logical processors this process saw when it started and the
// system value "hw.memsize" (the physical memory in bytes).
//
// On this Linux stand-in "hw.memsize" is MemTotal of /proc/meminfo (kB) in
// bytes, handed out as the 8 little-endian bytes the macOS call gives, and the
// processor count is sysconf(_SC_NPROCESSORS_ONLN) read once.
//
// Tests replace both with ScopedHostFacts. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumora::platform::hostinfo {

// The logical processors seen at start (at least 1).
int CPUCount();

// The raw bytes of the system value "hw.memsize" (empty when unreadable).
std::string SysctlMemSize();

// MemTotal of a /proc/meminfo text in bytes; none when it has no such line.
std::optional<std::uint64_t> ParseMemTotal(std::string_view meminfo);

// Replaces the two facts for the life of the object (nesting: the newest wins;
// restored on destruction).
class ScopedHostFacts {
 public:
  // `memsize_bytes` none makes "hw.memsize" unreadable.
  ScopedHostFacts(int cpus, std::optional<std::uint64_t> memsize_bytes);
  ~ScopedHostFacts();
  ScopedHostFacts(const ScopedHostFacts&) = delete;
  ScopedHostFacts& operator=(const ScopedHostFacts&) = delete;

 private:
  struct Saved;
  Saved* saved_;
};

}  // namespace lumora::platform::hostinfo
