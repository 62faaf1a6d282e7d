// Cost and memory of stack resolution (core/stacktrace) on the back end's own
// library: lumora.dylib is loaded (nothing of it runs) and stacks of 32
// frames are made of addresses spread over its code, so that nearly every
// frame lies in a compile unit not read before (a worse case than real
// stacks, which share their outer frames). Not a Google Benchmark: fixed
// counts, figures printed.
//
//   lumora_bench_resolver [lumora.dylib]   (default: the one of this build)
//
// Prints, each with its reference measured in the same run (capturing a
// stack of 32 frames, and naming its frames from the dynamic symbol table
// alone, dladdr):
//   - the first stack resolved in the process (no set-up ahead of it);
//   - a new stack (mean over 100 distinct stacks) and one already resolved;
//   - a new stack while another thread holds the resolver's kept session,
//     against the new stack above;
//   - the resident memory the library's loading and the 100 stacks added;
//   - a new stack whose frames lie in units read just before (32 new
//     addresses within 64 KiB of code whose units a stack of other addresses
//     there has just read: a real stack's case, whose outer frames are those
//     of stacks before it), mean over 20 such spans;
// and whether the goals hold (exits 1 when not):
//   - a new stack in units read before: < 5 ms. An address there costs a
//     binary search in its unit's index of function ranges (made when the
//     unit was read), the walk of its function's own scopes for inlined
//     code, the line look-up and the names; the pages it reads are given
//     back once the stack is resolved, not after every address (about 1 ms
//     a stack, RelWithDebInfo, loaded machine; the walk of the unit's scopes
//     for every address, and the pages given back after each, took 16 ms);
//   - a new stack spread over the library: < 4 ms a frame, 128 ms for the
//     32. Each of its frames lies in a unit not read before, and reading a
//     unit costs its line program and the scopes around the address (about
//     3 ms a frame here, new sessions included); the kept session also
//     starts afresh after kMaxUnits (16) units, which bounds the memory the
//     debug information takes, so such a stack pays its 32 readings and
//     about two new sessions whatever ran before it. Under 5 ms would need
//     the debug information of the whole library read ahead and kept, which
//     the memory bound below rules out;
//   - cached < 50 µs; the 100 spread stacks add < 32 MB (the units' indexes
//     of function ranges, 32 bytes a range, are printed apart).
#include <dlfcn.h>
#include <execinfo.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/stacktrace/resolver.h"
#include "core/stacktrace/stacktrace.h"
#include "core/stacktrace/testing/held_resolution.h"
#include "reference.h"

namespace {

using namespace lumora::core;
using Clock = std::chrono::steady_clock;

// The most a new stack may take, in ms: one in units read before, and one
// spread over the library (a frame in a unit not read before each).
constexpr double kNewStackInReadUnitsMs = 5.0;
constexpr double kNewStackSpreadMs = 4.0 * 32;

long ResidentBytes() {
  long size = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return -1;
  const int n = std::fscanf(f, "%ld %ld", &size, &resident);
  std::fclose(f);
  return n == 2 ? resident * ::sysconf(_SC_PAGESIZE) : -1;
}

struct Code {
  std::uintptr_t begin = 0, end = 0;
};

int FindCode(dl_phdr_info* info, std::size_t, void* data) {
  auto* code = static_cast<Code*>(data);
  const char* name = info->dlpi_name;
  if (name == nullptr || std::strstr(name, "lumora.dylib") == nullptr) return 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X) != 0) {
      code->begin = info->dlpi_addr + ph.p_vaddr;
      code->end = code->begin + ph.p_memsz;
      return 1;
    }
  }
  return 0;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

[[gnu::noinline]] int CaptureDepth(int depth, void** out) {
  if (depth > 0) return CaptureDepth(depth - 1, out) + 0;
  return ::backtrace(out, 32);
}

}  // namespace

int main(int argc, char** argv) {
  const char* lib = argc > 1 ? argv[1] : LUMORA_DYLIB;
  const long rss0 = ResidentBytes();
  void* handle = ::dlopen(lib, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    std::fprintf(stderr, "dlopen %s: %s\n", lib, ::dlerror());
    return 2;
  }
  Code code;
  ::dl_iterate_phdr(&FindCode, &code);
  if (code.begin == 0) {
    std::fprintf(stderr, "no code segment of lumora.dylib found\n");
    return 2;
  }
  const long rss_loaded = ResidentBytes();

  constexpr int kStacks = 100;
  constexpr int kFrames = 32;
  std::mt19937_64 gen(67);
  std::uniform_int_distribution<std::uintptr_t> pick(code.begin, code.end - 1);
  std::vector<stacktrace::StackTrace> stacks;
  constexpr int kHeldStacks = 10;
  for (int i = 0; i < kStacks + 1 + kHeldStacks; ++i) {
    std::vector<stacktrace::Frame> frames;
    for (int f = 0; f < kFrames; ++f) frames.push_back({pick(gen)});
    stacks.emplace_back(std::move(frames));
  }

  // References: capturing 32 frames, and naming 32 frames with dladdr.
  void* raw[32];
  constexpr int kRefReps = 2000;
  auto t = Clock::now();
  for (int i = 0; i < kRefReps; ++i) CaptureDepth(40, raw);
  const double capture_ms = Ms(Clock::now() - t) / kRefReps;
  t = Clock::now();
  for (int i = 0; i < kRefReps / 10; ++i) {
    for (const auto& f : stacks[i % kStacks].frames()) {
      Dl_info dli{};
      ::dladdr(reinterpret_cast<void*>(f.pc), &dli);
    }
  }
  const double dladdr_ms = Ms(Clock::now() - t) / (kRefReps / 10);

  // The first stack of the process, then 100 more, each new.
  t = Clock::now();
  (void)stacks[kStacks].Resolve();
  const double first_ms = Ms(Clock::now() - t);
  const long rss_first = ResidentBytes();
  std::vector<double> new_ms;
  for (int i = 0; i < kStacks; ++i) {
    t = Clock::now();
    (void)stacks[i].Resolve();
    new_ms.push_back(Ms(Clock::now() - t));
  }
  const long rss_100 = ResidentBytes();
  // Cached: the last stacks again (still in the cache).
  constexpr int kCachedReps = 1000;
  t = Clock::now();
  for (int i = 0; i < kCachedReps; ++i) (void)stacks[kStacks - 1 - i % 10].Resolve();
  const double cached_ms = Ms(Clock::now() - t) / kCachedReps;

  // New stacks while another thread holds the resolver's kept session (as a
  // slow read of a large unit does): they go through spare sessions.
  using stacktrace::testing::HeldResolution;
  HeldResolution::Install();
  std::thread holder([&] {
    HeldResolution::HoldThisThread();
    (void)stacks[0].Resolve();
  });
  (void)HeldResolution::WaitHeld(std::chrono::minutes(1));
  double held_sum = 0;
  for (int i = 0; i < kHeldStacks; ++i) {
    t = Clock::now();
    (void)stacks[kStacks + 1 + i].Resolve();
    held_sum += Ms(Clock::now() - t);
  }
  HeldResolution::Release();
  holder.join();
  HeldResolution::Uninstall();
  const double held_ms = held_sum / kHeldStacks;

  // New stacks in units just read: for each span, a stack of 32 addresses in
  // 64 KiB of code (its units read), then one of 32 other addresses there.
  constexpr int kSpans = 20;
  constexpr std::uintptr_t kSpan = 64 << 10;
  std::uniform_int_distribution<std::uintptr_t> pick_span(code.begin, code.end - kSpan - 1);
  double near_sum = 0;
  std::uint64_t near_sessions = 0;
  for (int s = 0; s < kSpans; ++s) {
    const std::uintptr_t base = pick_span(gen);
    std::uniform_int_distribution<std::uintptr_t> in_span(base, base + kSpan - 1);
    std::vector<stacktrace::Frame> warm, fresh;
    for (int f = 0; f < kFrames; ++f) warm.push_back({in_span(gen)});
    for (int f = 0; f < kFrames; ++f) fresh.push_back({in_span(gen)});
    (void)stacktrace::StackTrace(std::move(warm)).Resolve();
    const stacktrace::StackTrace next(std::move(fresh));
    const std::uint64_t sessions_before = stacktrace::GetResolverStats().sessions;
    t = Clock::now();
    (void)next.Resolve();
    near_sum += Ms(Clock::now() - t);
    near_sessions += stacktrace::GetResolverStats().sessions - sessions_before;
  }
  const double near_ms = near_sum / kSpans;

  std::sort(new_ms.begin(), new_ms.end());
  double sum = 0;
  for (double v : new_ms) sum += v;
  const double mean_new = sum / new_ms.size();
  const stacktrace::ResolverStats stats = stacktrace::GetResolverStats();
  const double mb = 1 << 20;

  std::printf("reference: capture of 32 frames %.4f ms, dladdr of 32 frames %.4f ms\n", capture_ms,
              dladdr_ms);
  std::printf("first stack of the process  %8.3f ms  (%.0fx capture, %.1fx dladdr)\n", first_ms,
              first_ms / capture_ms, first_ms / dladdr_ms);
  std::printf(
      "new stack of 32 frames      %8.3f ms mean, p50 %.3f ms, max %.3f ms  (%.0fx capture, %.1fx "
      "dladdr)\n",
      mean_new, new_ms[new_ms.size() / 2], new_ms.back(), mean_new / capture_ms,
      mean_new / dladdr_ms);
  std::printf(
      "new stack while another thread holds the kept session %8.3f ms mean  (%.2fx a new stack)\n",
      held_ms, held_ms / mean_new);
  std::printf(
      "new stack in units read before %8.3f ms mean over %d spans  (%.1fx dladdr; "
      "%llu sessions begun during them)\n",
      near_ms, kSpans, near_ms / dladdr_ms, static_cast<unsigned long long>(near_sessions));
  std::printf("cached stack of 32 frames   %8.4f ms  (%.1fx capture, %.2fx dladdr)\n", cached_ms,
              cached_ms / capture_ms, cached_ms / dladdr_ms);
  std::printf(
      "rss: %.1f MB at start, +%.1f MB loading the library, +%.1f MB first stack, "
      "+%.1f MB the next %d stacks (%.1f MB over the start)\n",
      rss0 / mb, (rss_loaded - rss0) / mb, (rss_first - rss_loaded) / mb,
      (rss_100 - rss_first) / mb, kStacks, (rss_100 - rss_loaded) / mb);
  std::printf(
      "resolver: %zu cached addresses, %zu units held (their function indexes %.2f MB), "
      "%llu readings begun\n",
      stats.cached_addresses, stats.units_read, stats.index_bytes / mb,
      static_cast<unsigned long long>(stats.sessions));
  bool met =
      lumora::bench::PrintLimitGoal("new stack of 32 frames in units read before (mean)", near_ms,
                                    "dladdr of 32 frames", dladdr_ms, "ms", kNewStackInReadUnitsMs);
  met = lumora::bench::PrintLimitGoal("new stack of 32 frames spread over the library (mean)",
                                      mean_new, "dladdr of 32 frames", dladdr_ms, "ms",
                                      kNewStackSpreadMs) &&
        met;
  met = lumora::bench::PrintLimitGoal("cached stack of 32 frames", cached_ms, "dladdr of 32 frames",
                                      dladdr_ms, "ms", 0.05) &&
        met;
  met = lumora::bench::PrintLimitGoal("rss growth over the first 100 stacks",
                                      (rss_100 - rss_loaded) / mb, "loading the library",
                                      (rss_loaded - rss0) / mb, "MB", 32) &&
        met;
  return met ? 0 : 1;
}
