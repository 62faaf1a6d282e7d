// The log-service client's costs:
//   - Upload: events accepted per second from 1, 4 and 16 threads into one
//     client's queue. The call never waits: a consumer drains the queue (its
//     configuration is incomplete, so each batch fails at once without any
//     network), and a full queue hands events back instead of blocking; the
//     "rejected" counter says how many were handed back.
//   - EncodeAndSign: one batch of 100 events of 12 fields each turned into a
//     PutLogs body (log group, LZ4 when smaller) and signed (MD5 and
//     HMAC-SHA1), per batch and per byte of the raw body.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/logging/logging.h"
#include "server_api/http/http.h"
#include "track/sls/internal/request.h"
#include "track/sls/sls.h"

namespace {

using lumora::track::sls::Client;
using lumora::track::sls::Config;
using lumora::track::sls::EventPtr;
using lumora::track::sls::Fields;

Fields SampleFields(int i) {
  Fields f;
  f["action"] = "downloadSpeed";
  f["app_id"] = "10086";
  f["version"] = "2026.11.24-rel.2";
  f["os"] = "darwin";
  f["arch"] = "arm64";
  f["device_id"] = "4c4c454400423510805234c04f4e3332";
  f["session_id"] = "1b9d6bcd-bbfd-4b2d-9b5d-ab8dfbbd4bed";
  f["speed_bps"] = std::to_string(1048576 + i);
  f["stage"] = "download";
  f["region"] = "cn";
  f["seq"] = std::to_string(i);
  f["action_args"] = R"({"limit_bps":10485760,"mode":"smart"})";
  return f;
}

Client& Drained() {
  static Client* c = [] {
    lumora::logging::Global().SetLevel(lumora::logging::Level::kError);
    auto* client = new Client(100000);
    Config cfg;  // no endpoint: every batch fails at once, nothing is sent
    client->Init(cfg);
    return client;
  }();
  return *c;
}


void BM_Upload(benchmark::State& state) {
  Client& c = Drained();
  std::int64_t rejected = 0;
  int i = 0;
  for (auto _ : state) {
    std::vector<EventPtr> rest = c.Upload({lumora::track::sls::NewEvent({{"seq", std::to_string(i++)}})});
    rejected += static_cast<std::int64_t>(rest.size());
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["rejected"] = benchmark::Counter(static_cast<double>(rejected), benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_Upload)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

void BM_EncodeAndSign(benchmark::State& state) {
  namespace internal = lumora::track::sls::internal;
  std::vector<Fields> logs;
  std::vector<std::uint32_t> times;
  for (int i = 0; i < 100; ++i) {
    logs.push_back(SampleFields(i));
    times.push_back(1765843200u + static_cast<std::uint32_t>(i));
  }
  const lumora::track::sls::Credentials creds{"LTAI5tExampleKeyId", "ExampleKeySecret0123456789", ""};
  std::size_t raw = 0, sent = 0;
  for (auto _ : state) {
    internal::Body body = internal::CompressBody(internal::EncodeLogGroup("LumPC", logs, times));
    lumora::server_api::http::Headers h;
    h.Set("Content-Type", "application/x-protobuf");
    h.Set("x-log-apiversion", "0.6.0");
    h.Set("x-log-bodyrawsize", std::to_string(body.raw_size));
    h.Set("Date", "Tue, 16 Dec 2025 00:00:00 GMT");
    if (body.lz4) h.Set("x-log-compresstype", "lz4");
    benchmark::DoNotOptimize(internal::SignRequest(h, "POST", "/logstores/pc-logs", body.bytes, creds));
    raw = body.raw_size;
    sent = body.bytes.size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * raw));
  state.counters["raw_bytes"] = static_cast<double>(raw);
  state.counters["sent_bytes"] = static_cast<double>(sent);
}
BENCHMARK(BM_EncodeAndSign);

}  // namespace

BENCHMARK_MAIN();
