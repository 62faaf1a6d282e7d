// Reading Steam's appinfo.vdf: ReadAppInfo over a generated file of about
// 30 MB (about 20,000 apps, each with the usual "common" strings, a localized
// name, library assets and a larger "extended" and "depots" part
// that the reader skips), against a plain read of the same file into memory.
//
// Counters: bytes_per_second (the file size per run), and, for ReadAppInfo,
// vs_plain_read (its throughput as a share of the plain read's in this run).
//
//   lumora_bench_steam_appinfo
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "reference.h"
#include "stores/steam/vdf/testing/appinfo_builder.h"
#include "stores/steam/vdf/vdf.h"

namespace {

namespace vdf = lumora::stores::steam::vdf;

// 30 << 20 is 31,457,280 bytes, a lower bound: the generating loop stops after the app whose
// estimated size crosses it.
constexpr std::uint64_t kTargetBytes = 30ull << 20;

struct Fixture {
  std::string path;
  std::uint64_t size = 0;
  std::size_t apps = 0;
};

const Fixture& GetFixture() {
  static const Fixture f = [] {
    vdf::testing::AppInfoBuilder b;
    std::uint64_t total = 0;
    std::uint32_t id = 10;
    std::size_t apps = 0;
    while (total < kTargetBytes) {
      std::string kv =
          b.Int("appid", id) + b.Obj("common") + b.Str("name", "Game " + std::to_string(id)) +
          b.Str("type", id % 7 == 0 ? "DLC" : "Game") + b.Str("clienticon", std::string(40, 'a')) +
          b.Str("icon", std::string(40, 'b')) + b.Obj("name_localized") +
          b.Str("schinese", "游戏 " + std::to_string(id)) + b.End() + b.Obj("header_image") +
          b.Str("english", "header.jpg") + b.End() + b.Obj("library_assets_full") +
          b.Obj("library_hero") + b.Obj("image") + b.Str("english", "library_hero.jpg") + b.End() +
          b.End() + b.End() + b.End() + b.Obj("extended");
      for (int i = 0; i < 12; ++i) {
        kv += b.Str("key" + std::to_string(i), std::string(48, 'x'));
        kv += b.Entry(7, "u64", std::string(8, '\1'));
      }
      kv += b.End() + b.Obj("depots");
      for (int d = 0; d < 8; ++d) {
        kv += b.Obj(std::to_string(id + d)) + b.Obj("manifests") +
              b.Str("public", std::to_string(1234567890123ull + d)) + b.End() +
              b.Int("maxsize", 1u << 30) + b.End();
      }
      // The first End closes depots; the second has no matching Obj in this string and ends the
      // app's outermost level.
      kv += b.End() + b.End();
      // This sum only decides when to stop adding apps. The rates use the real size, data.size(),
      // taken after Build.
      total += kv.size() + 68;
      b.AddApp(id, kv);
      ++id;
      ++apps;
    }
    // mkstemp replaces the X's in place, so this must be a writable array, which then holds the
    // path used below. The descriptor only reserves the name and is closed before the contents are
    // written.
    char tmpl[] = "/tmp/lumora-bench-appinfo-XXXXXX";
    const int fd = ::mkstemp(tmpl);
    if (fd < 0) std::abort();
    ::close(fd);
    const std::string data = b.Build();
    std::ofstream(tmpl, std::ios::binary) << data;
    return Fixture{tmpl, data.size(), apps};
  }();
  return f;
}

// Written by BM_PlainRead and read by BM_ReadAppInfo, so the plain read has to be registered
// first. It stays 0 when a filter leaves that benchmark out, and then no ratio is reported.
double g_plain_bytes_per_second = 0;

void BM_PlainRead(benchmark::State& state) {
  const Fixture& f = GetFixture();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    lumora::Result<std::string> data = vdf::ReadFile(f.path, vdf::kMaxAppInfoFileSize);
    if (!data.has_value()) state.SkipWithError(data.error().message().c_str());
    benchmark::DoNotOptimize(data);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // For example, a 31.5 MB file read 100 times in 0.5 s gives 6.3e9 bytes per second. If the
  // library calls this function again with more iterations, the last call's figure stays.
  g_plain_bytes_per_second = static_cast<double>(f.size) * state.iterations() / seconds;
  state.SetBytesProcessed(static_cast<std::int64_t>(f.size) * state.iterations());
}
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond);

void BM_ReadAppInfo(benchmark::State& state) {
  const Fixture& f = GetFixture();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    lumora::Result<vdf::AppInfos> infos = vdf::ReadAppInfo(f.path);
    // A reader that stopped early would look fast, so a wrong app count fails the run just as an
    // error does.
    if (!infos.has_value() || infos->size() != f.apps) {
      state.SkipWithError("appinfo.vdf not read whole");
    }
    benchmark::DoNotOptimize(infos);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  state.SetBytesProcessed(static_cast<std::int64_t>(f.size) * state.iterations());
  state.counters["file_MB"] = static_cast<double>(f.size) / 1e6;
  if (g_plain_bytes_per_second > 0) {
    // 2e9 bytes per second here against 8e9 for the plain read gives 0.25.
    state.counters["vs_plain_read"] =
        static_cast<double>(f.size) * state.iterations() / seconds / g_plain_bytes_per_second;
  }
}
BENCHMARK(BM_ReadAppInfo)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The result is held back because the file must outlive the benchmarks and still be unlinked
  // before exit.
  const int rc =
      lumora::bench::RunWithReferences(argc, argv, {{"BM_ReadAppInfo", "BM_PlainRead", 30}});
  ::unlink(GetFixture().path.c_str());
  return rc;
}
