// The console's log view: "/api/logs" over the full ring of 1000 recent
// records, and "/api/logs?source=lumsdk" over a 100 MB SDK log file, both
// through the console's request handler.
//
// Baselines measured in the same run: BM_BaselineRingCopy copies the ring
// (what every log view starts with); BM_BaselineFileLines reads the same SDK
// file line by line without decoding. Compare BM_LogsRing with the first and
// BM_LogsSDKFile with the second.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "console/console/console.h"
#include "console/debugconsole/debugconsole.h"
#include "core/logging/logging.h"
#include "core/platformpath/platformpath.h"
#include "reference.h"

namespace {

namespace hs = lumora::ui_api::http_server;
namespace dc = lumora::console::debugconsole;

// Sends log requests straight to the console's handler, without a socket, and times them beside
// two baselines that touch the same data without the handler's work. Each request carries the
// run's token and a loopback host and peer address. The ring and the SDK log file are prepared
// once, on first use and before any timed loop, so either benchmark of a pair can run alone.
// Preparing the file also points HOME at a temporary directory, which a global object removes when
// the program ends.
hs::Request LogsRequest(const std::string& query) {
  hs::Request req;
  req.method = "GET";
  req.path = "/api/logs";
  req.query = query;
  req.target = "/api/logs?" + query;
  req.headers = {{"Host", "127.0.0.1:17108"}, {std::string(dc::kTokenHeader), dc::RunToken()}};
  req.remote_addr = "127.0.0.1:5000";
  return req;
}

void FillRing() {
  // The library calls a benchmark function several times while it settles the iteration count; the
  // static's initialiser still runs once, so the records are logged only once.
  static bool done = [] {
    lumora::logging::Global().SetLevel(lumora::logging::Level::kError);
    auto l = lumora::logging::Global().Named("bench.console");
    for (int i = 0; i < 1000; ++i) {
      l.Debugw("a log record of the ring", "i", std::int64_t{i}, "what", "bench field");
    }
    return true;
  }();
  (void)done;
}

// Removes the temporary home directory at the end of the run.
struct TempHome {
  std::string dir;
  // `dir` stays empty when no benchmark asked for the SDK file, and then there is nothing to
  // remove.
  ~TempHome() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};
TempHome g_home;

// A 100 MB SDK log file under a temporary home directory.
const std::string& SDKFile() {
  static const std::string path = [] {
    // The process id in the name keeps two runs at the same time out of each other's directory.
    const std::string home = (std::filesystem::temp_directory_path() /
                              ("lumora-bench-console-" + std::to_string(getpid())))
                                 .string();
    // Noted before anything is created, so a file left half written by an exception that is caught
    // further up is still cleaned away.
    g_home.dir = home;
    ::setenv("HOME", home.c_str(), 1);
    // Asked for only after HOME has been changed, so that the log path falls under the temporary
    // home and not the user's own.
    const std::string file = lumora::core::platformpath::Current().SDKLogFile;
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    std::ofstream out(file, std::ios::binary);
    std::size_t written = 0;
    // Stops at the first line that brings the total to 104,857,600 bytes or more, so the file
    // exceeds 100 MiB by less than one line.
    for (int i = 0; written < (100u << 20); ++i) {
      const std::string line =
          nlohmann::json{{"time", "2026-01-05 09:07:03.042"},
                         {"level", "INFO"},
                         {"name", "lumsdk.core"},
                         {"message", "sdk call " + std::to_string(i)},
                         {"fields", {{"session", "s-" + std::to_string(i % 97)}, {"op", "record"}}},
                         {"caller", "sdk/core.cc:12"}}
              .dump() +
          "\n";
      out << line;
      written += line.size();
    }
    // `out` is destroyed as the lambda returns, which flushes and closes the file before a
    // benchmark opens or measures it.
    return file;
  }();
  return path;
}

void BM_BaselineRingCopy(benchmark::State& state) {
  FillRing();
  for (auto _ : state) benchmark::DoNotOptimize(lumora::logging::RecentRecords());
}
BENCHMARK(BM_BaselineRingCopy)->Unit(benchmark::kMillisecond);

void BM_LogsRing(benchmark::State& state) {
  FillRing();
  hs::Handler h = lumora::console::NewHandler(nullptr);
  const hs::Request req = LogsRequest("");
  for (auto _ : state) {
    hs::Response r = h(req);
    // A refused request would be answered quickly and look like a good time, so any other status
    // marks the run as failed.
    if (r.status != 200) state.SkipWithError("status");
    benchmark::DoNotOptimize(r.body);
  }
}
BENCHMARK(BM_LogsRing)->Unit(benchmark::kMillisecond);

void BM_BaselineFileLines(benchmark::State& state) {
  const std::string& file = SDKFile();
  for (auto _ : state) {
    // Opened anew in every iteration, so each one reads the file from its first byte.
    std::ifstream in(file, std::ios::binary);
    std::string line;
    std::size_t n = 0;
    while (std::getline(in, line)) ++n;
    benchmark::DoNotOptimize(n);
  }
  // Bytes are iterations times file size, 10 iterations counting as ten whole files, which gives a
  // throughput that can be set beside that of BM_LogsSDKFile.
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(std::filesystem::file_size(file)));
}
BENCHMARK(BM_BaselineFileLines)->Unit(benchmark::kMillisecond);

void BM_LogsSDKFile(benchmark::State& state) {
  const std::string& file = SDKFile();
  hs::Handler h = lumora::console::NewHandler(nullptr);
  const hs::Request req = LogsRequest("source=lumsdk");
  for (auto _ : state) {
    hs::Response r = h(req);
    // A 200 alone is not enough: the body "null" with a newline means that no entries came back,
    // and the time would then not cover decoding the file.
    if (r.status != 200 || r.body == "null\n") state.SkipWithError("no entries");
    benchmark::DoNotOptimize(r.body);
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(std::filesystem::file_size(file)));
}
BENCHMARK(BM_LogsSDKFile)->Unit(benchmark::kMillisecond);

}  // namespace

// g_home is destroyed only after main has returned, so the SDK file stays in place for all the
// benchmarks run here.
int main(int argc, char** argv) {
  return lumora::bench::RunWithReferences(
      argc, argv,
      {{"BM_LogsRing", "BM_BaselineRingCopy", 20}, {"BM_LogsSDKFile", "BM_BaselineFileLines", 6}});
}
