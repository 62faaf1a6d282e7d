// Patch application over large old files: throughput and peak memory.
//
// The old file is sparse (ftruncate), so a 1 GiB old file costs no disk. The
// patch rewrites 64 bytes at the start of every MiB (MOD data with escapes),
// copies the rest (EQL), and now and then deletes, inserts and moves back,
// so the new file is about as large as the old one. The baseline copies the
// old file to the new path with 128 KiB reads and writes (what cp does).
//
// Counters: bytes_per_second of output, peak_rss_MiB (the process's peak resident set,
// reset through /proc/self/clear_refs before each run, so each figure is the
// peak of that run alone), and vs_copy (throughput as a share of the
// baseline's at the same size, measured right before it). Both runs start
// after a sync and end with their output on the disk (fdatasync), so neither
// pays for the other's write-back. A flat peak_rss_MiB across the sizes shows
// that memory does not grow with the file.
//
//   lumora_bench_jpatch [--benchmark_filter=1024]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/jpatch/jpatch.h"
#include "reference.h"

namespace {

constexpr std::int64_t kMiB = 1 << 20;

std::string Dir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/lumora-bench-jpatch-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    return std::string(tmpl);
  }();
  return dir;
}

void ResetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// VmHWM of /proc/self/status, in MiB.
double PeakRssMiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return 0;
}

std::string PutLength(std::int64_t n) {
  // Always the 4-byte form: value n.
  std::string s = "\xFE";
  for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>((n >> shift) & 0xFF);
  return s;
}

struct Fixture {
  std::string old_path, patch_path, new_path;
  std::int64_t new_size = 0;
};

const Fixture& FixtureFor(std::int64_t mib) {
  static std::map<std::int64_t, Fixture> made;
  auto it = made.find(mib);
  if (it != made.end()) return it->second;
  Fixture f;
  f.old_path = Dir() + "/old-" + std::to_string(mib);
  f.patch_path = Dir() + "/patch-" + std::to_string(mib);
  f.new_path = Dir() + "/new-" + std::to_string(mib);
  {
    const int fd = ::open(f.old_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::ftruncate(fd, mib * kMiB) != 0) std::abort();
    ::close(fd);
  }
  std::string patch;
  const std::string esc = "\xA7";
  for (std::int64_t block = 0; block < mib; ++block) {
    patch += esc + "\xA6";  // MOD 64 bytes, a quarter of them escapes
    for (int i = 0; i < 48; ++i) patch += static_cast<char>('a' + i % 26);
    for (int i = 0; i < 16; ++i) patch += esc + esc;
    f.new_size += 64;
    std::int64_t rest = kMiB - 64;
    if (block % 64 == 7) {
      patch += esc + "\xA4" + PutLength(4096);  // DEL 4 KiB
      rest -= 4096;
      patch += esc + "\xA5" + std::string(4096, 'i');  // INS 4 KiB
      f.new_size += 4096;
    }
    if (block % 64 == 9) {
      patch += esc + "\xA3" + PutLength(8192);  // EQL 8 KiB, then BKT 8 KiB
      patch += esc + "\xA2" + PutLength(8192);
      f.new_size += 8192;
    }
    patch += esc + "\xA3" + PutLength(rest);
    f.new_size += rest;
  }
  std::ofstream(f.patch_path, std::ios::binary | std::ios::trunc) << patch;
  // Read the old file once, so that neither measurement pays for first
  // filling the page cache.
  {
    const int fd = ::open(f.old_path.c_str(), O_RDONLY);
    std::string buf(131072, '\0');
    while (::read(fd, buf.data(), buf.size()) > 0) {
    }
    ::close(fd);
  }
  return made.emplace(mib, std::move(f)).first->second;
}

std::map<std::int64_t, double>& CopyRate() {
  static std::map<std::int64_t, double> rate;
  return rate;
}

// Every round of a size: the vs_copy figure, the patch's and the copy's
// rates.
struct RoundRates {
  double ratio, patch, copy;
  bool operator<(const RoundRates& o) const { return ratio < o.ratio; }
};
std::map<std::int64_t, std::vector<RoundRates>>& Ratios() {
  static std::map<std::int64_t, std::vector<RoundRates>> ratios;
  return ratios;
}

void BM_CopyBaseline(benchmark::State& state) {
  const Fixture& f = FixtureFor(state.range(0));
  std::string buf(131072, '\0');
  // Each run starts with nothing left to write back from the one before, and
  // ends when its own output is on the disk: the file system's write-back of
  // an earlier run is no part of this one's time.
  ::sync();
  ResetPeakRss();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const int in = ::open(f.old_path.c_str(), O_RDONLY);
    const int out = ::open(f.new_path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    for (;;) {
      const ssize_t n = ::read(in, buf.data(), buf.size());
      if (n <= 0) break;
      if (::write(out, buf.data(), static_cast<std::size_t>(n)) != n) std::abort();
    }
    ::fdatasync(out);
    ::close(in);
    ::close(out);
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  const double bytes = static_cast<double>(state.iterations()) * state.range(0) * kMiB;
  CopyRate()[state.range(0)] = bytes / took.count();
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["peak_rss_MiB"] = PeakRssMiB();
  std::filesystem::remove(f.new_path);
}

void BM_Apply(benchmark::State& state) {
  const Fixture& f = FixtureFor(state.range(0));
  ::sync();
  ResetPeakRss();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (lumora::Error err = lumora::platform::jpatch::Apply(f.old_path, f.patch_path, f.new_path);
        err) {
      state.SkipWithError(err.message().c_str());
      return;
    }
    const int out = ::open(f.new_path.c_str(), O_RDONLY);
    ::fdatasync(out);
    ::close(out);
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  struct stat st {};
  ::stat(f.new_path.c_str(), &st);
  if (st.st_size != f.new_size) state.SkipWithError("new file has the wrong size");
  const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(f.new_size);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["peak_rss_MiB"] = PeakRssMiB();
  if (auto it = CopyRate().find(state.range(0)); it != CopyRate().end()) {
    state.counters["vs_copy"] = bytes / took.count() / it->second;
    Ratios()[state.range(0)].push_back(
        {bytes / took.count() / it->second, bytes / took.count(), it->second});
  }
  std::filesystem::remove(f.new_path);
}

}  // namespace

int main(int argc, char** argv) {
  // Each size's copy and patch run back to back, so that both meet the same
  // state of the disk and its caches, in kRounds rounds: one pair is a figure
  // of one moment of a disk that others write to as well (at 16 MiB on a
  // shared disk, three pairs in a row gave 0.73, 0.99 and 0.74), so the
  // median of the rounds is printed at the end.
  constexpr int kRounds = 3;
  for (const int mib : {16, 256, 1024}) {
    for (int round = 0; round < kRounds; ++round) {
      for (auto [name, fn] :
           {std::pair{"BM_CopyBaseline", &BM_CopyBaseline}, std::pair{"BM_Apply", &BM_Apply}}) {
        benchmark::RegisterBenchmark(name, fn)
            ->Arg(mib)
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
      }
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The goals: a patch applied at least this share of a plain copy's rate of
  // the same size; the largest size meets a colder page cache in both.
  auto goal = [](long long mib) { return mib >= 1024 ? 0.2 : 0.4; };
  bool met = Ratios().size() == 3;
  if (!met) std::printf("goal patch apply: a size did not run: MISSED\n");
  for (auto& [mib, ratios] : Ratios()) {
    std::sort(ratios.begin(), ratios.end());
    const RoundRates& median = ratios[ratios.size() / 2];
    std::printf(
        "%4lld MiB: patch against copy (same run), median of %zu rounds %.2fx (%.2f-%.2f)\n",
        static_cast<long long>(mib), ratios.size(), median.ratio, ratios.front().ratio,
        ratios.back().ratio);
    met = lumora::bench::PrintAtLeastGoal(
              "patch apply " + std::to_string(mib) + " MiB (median round, higher is faster)",
              median.patch / 1e6, "plain copy of the same size, same round", median.copy / 1e6,
              "MB/s", goal(mib)) &&
          met;
  }
  std::filesystem::remove_all(Dir());
  return met ? 0 : 1;
}
