// What the process-wide stack resolver of stacktrace.h holds, and its test
// seam.
//
// The resolver reads only the debug information of the addresses it is asked
// about: the module of each address, the compile unit that holds it (found
// through the unit address ranges), that unit's line table and the scopes
// around the address. The first address in a unit also indexes the unit's
// functions by their code ranges, kept with the unit, so that a later
// address there finds its function by a binary search. What it keeps of the
// units it has read is bounded (`kMaxUnits`; past it the reading starts
// afresh), and resolved frames are cached (at most `kCacheCapacity`
// addresses, least recently used leave first). No lock of it is held while a caller's code runs or
// while debug information is read, and a cached frame takes no lock but the cache's. A miss reads
// through a libdw session of its own for the stack it resolves: the kept one, or while that one is
// in use a spare one (at most `kMaxReadings` at once, each ended when given back), so one thread's
// slow read of a large unit holds up no other thread's new frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

#include "core/stacktrace/stacktrace.h"

namespace lumora::core::stacktrace {

inline constexpr std::size_t kCacheCapacity = 4096;
inline constexpr std::size_t kMaxUnits = 16;
inline constexpr std::size_t kMaxReadings = 4;

struct ResolverStats {
  std::size_t cached_addresses = 0;  // resolved frames in the cache
  std::size_t units_read = 0;        // compile units whose tables the idle sessions hold
  std::size_t index_bytes = 0;       // their indexes of function ranges
  std::uint64_t sessions = 0;        // sessions begun so far (spares and resets count)
};
ResolverStats GetResolverStats();

class StackTrace;
// Whether resolving `stack` now would read no debug information: every frame
// is in the cache. Cheap (one lock, no reading); a later call of Resolve may
// still miss when other stacks pushed frames out in between.
bool AllCached(const StackTrace& stack);

// The thread a resolution is made for: the calling thread, unless a
// ScopedResolvingFor of the calling thread names another (a logging thread
// that resolves the stacks of other threads' records names their thread).
std::thread::id ResolvingFor();
class ScopedResolvingFor {
 public:
  explicit ScopedResolvingFor(std::thread::id thread);
  ~ScopedResolvingFor();
  ScopedResolvingFor(const ScopedResolvingFor&) = delete;
  ScopedResolvingFor& operator=(const ScopedResolvingFor&) = delete;

 private:
  std::thread::id outer_;
};

// A frame as its address, read without any debug information: the function
// is the file name of the loaded module that holds it, "+0x" and the offset
// from the module's load address in lower-case hex ("lumora.dylib+0x1a2b3c",
// what `addr2line -e <module>` takes), or "0x" and the address when no module
// holds it; the file is "unknown" and the line 0, as for a frame that cannot
// be resolved. Cheap: it asks the dynamic loader, never the resolver.
struct Frame;
struct ResolvedFrame;
ResolvedFrame AddressFrame(Frame frame);

// While one lives, resolutions on the calling thread (StackTrace::Resolve and
// Resolve) read no debug information and never wait for the resolver's
// sessions: a frame in the resolver's cache comes by name, any other as its
// AddressFrame (and is not cached). For writing out stacks where nothing may
// wait, such as the records still waiting for their stacks at the stop.
// Nests; not copyable.
class ScopedAddressesOnly {
 public:
  ScopedAddressesOnly();
  ~ScopedAddressesOnly();
  ScopedAddressesOnly(const ScopedAddressesOnly&) = delete;
  ScopedAddressesOnly& operator=(const ScopedAddressesOnly&) = delete;

 private:
  bool outer_;
};
// Whether a ScopedAddressesOnly lives on the calling thread.
bool AddressesOnly();

namespace internal {
// Test seam: called at the start of every StackTrace::Resolve, on the
// resolving thread, while it holds a session of the resolver (no lock of the
// resolver is held); ResolvingFor() names the thread it resolves for. Null,
// the default, turns it off.
using ResolveHook = void (*)();
void SetResolveHookForTesting(ResolveHook hook);
// Test seam: forgets every cached frame, so that a test that needs a stack
// not yet resolved gets one however often it runs.
void ClearCacheForTesting();

// Test seam: resolves `frames` in a session of their own, past the cache.
// The function is found through the unit's index of function ranges (what
// every resolution uses) or, with `walk_scopes`, by walking the unit's scopes
// down to the address (what the index stands in for); with
// `debug_info_only` it is named from the debug information alone (no symbol
// table stands in for a function not found), so that a test can compare the
// two ways.
struct ResolveApartHow {
  bool walk_scopes = false;
  bool debug_info_only = false;
};
std::vector<ResolvedFrame> ResolveApartForTesting(const std::vector<Frame>& frames,
                                                  ResolveApartHow how);
}  // namespace internal

}  // namespace lumora::core::stacktrace
