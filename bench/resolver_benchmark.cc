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
// and whether the goals hold: new stack < 5 ms, cached < 50 µs, the 100
// stacks < 32 MB. Exits 1 when not.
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

// The most a new stack may take, in ms.
constexpr double kNewStackMs = 5.0;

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
  std::printf("new stack of 32 frames      %8.3f ms mean, p50 %.3f ms, max %.3f ms  (%.0fx capture, %.1fx dladdr)\n",
              mean_new, new_ms[new_ms.size() / 2], new_ms.back(), mean_new / capture_ms,
              mean_new / dladdr_ms);
  std::printf("new stack while another thread holds the kept session %8.3f ms mean  (%.2fx a new stack)\n",
              held_ms, held_ms / mean_new);
  std::printf("cached stack of 32 frames   %8.4f ms  (%.1fx capture, %.2fx dladdr)\n", cached_ms,
              cached_ms / capture_ms, cached_ms / dladdr_ms);
  std::printf("rss: %.1f MB at start, +%.1f MB loading the library, +%.1f MB first stack, "
              "+%.1f MB the next %d stacks (%.1f MB over the start)\n",
              rss0 / mb, (rss_loaded - rss0) / mb, (rss_first - rss_loaded) / mb,
              (rss_100 - rss_first) / mb, kStacks, (rss_100 - rss_loaded) / mb);
  std::printf("resolver: %zu cached addresses, %zu units held, %llu readings begun\n",
              stats.cached_addresses, stats.units_read,
              static_cast<unsigned long long>(stats.sessions));
  bool met = lumora::bench::PrintLimitGoal("new stack of 32 frames (mean)", mean_new,
                                           "dladdr of 32 frames", dladdr_ms, "ms", kNewStackMs);
  met = lumora::bench::PrintLimitGoal("cached stack of 32 frames", cached_ms,
                                      "dladdr of 32 frames", dladdr_ms, "ms", 0.05) &&
        met;
  met = lumora::bench::PrintLimitGoal("rss growth over the first 100 stacks",
                                      (rss_100 - rss_loaded) / mb, "loading the library",
                                      (rss_loaded - rss0) / mb, "MB", 32) &&
        met;
  return met ? 0 : 1;
}
