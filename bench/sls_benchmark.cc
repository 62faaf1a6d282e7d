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
#include "reference.h"
#include "server_api/http/http.h"
#include "track/sls/internal/request.h"
#include "track/sls/sls.h"

#include <lz4.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <deque>
#include <mutex>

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

// One batch of 100 events and their times.
struct Batch {
  std::vector<Fields> logs;
  std::vector<std::uint32_t> times;
};
Batch SampleBatch() {
  Batch b;
  for (int i = 0; i < 100; ++i) {
    b.logs.push_back(SampleFields(i));
    b.times.push_back(1765843200u + static_cast<std::uint32_t>(i));
  }
  return b;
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
    std::vector<EventPtr> rest =
        c.Upload({lumora::track::sls::NewEvent({{"seq", std::to_string(i++)}})});
    rejected += static_cast<std::int64_t>(rest.size());
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["rejected"] =
      benchmark::Counter(static_cast<double>(rejected), benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_Upload)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

// Upload's floor: the same event made and put on a plain shared queue (one
// mutex, a bounded deque), from as many threads.
void BM_QueueFloor(benchmark::State& state) {
  static std::mutex mu;
  static std::deque<EventPtr> queue;
  int i = 0;
  for (auto _ : state) {
    EventPtr e = lumora::track::sls::NewEvent({{"seq", std::to_string(i++)}});
    std::lock_guard lock(mu);
    queue.push_back(std::move(e));
    if (queue.size() > 100000) queue.pop_front();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueueFloor)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

void BM_EncodeAndSign(benchmark::State& state) {
  namespace internal = lumora::track::sls::internal;
  const Batch batch = SampleBatch();
  const std::vector<Fields>& logs = batch.logs;
  const std::vector<std::uint32_t>& times = batch.times;
  const lumora::track::sls::Credentials creds{"LTAI5tExampleKeyId", "ExampleKeySecret0123456789",
                                              ""};
  std::size_t raw = 0, sent = 0;
  for (auto _ : state) {
    internal::Body body = internal::CompressBody(internal::EncodeLogGroup("LumPC", logs, times));
    lumora::server_api::http::Headers h;
    h.Set("Content-Type", "application/x-protobuf");
    h.Set("x-log-apiversion", "0.6.0");
    h.Set("x-log-bodyrawsize", std::to_string(body.raw_size));
    h.Set("Date", "Tue, 16 Dec 2025 00:00:00 GMT");
    if (body.lz4) h.Set("x-log-compresstype", "lz4");
    benchmark::DoNotOptimize(
        internal::SignRequest(h, "POST", "/logstores/pc-logs", body.bytes, creds));
    raw = body.raw_size;
    sent = body.bytes.size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * raw));
  state.counters["raw_bytes"] = static_cast<double>(raw);
  state.counters["sent_bytes"] = static_cast<double>(sent);
}
BENCHMARK(BM_EncodeAndSign);

// EncodeAndSign's floor: the primitives alone over a body of the same raw
// size (LZ4, MD5 of the result, HMAC-SHA1 of a short text).
void BM_PrimitivesFloor(benchmark::State& state) {
  namespace internal = lumora::track::sls::internal;
  const Batch batch = SampleBatch();
  const std::vector<Fields>& logs = batch.logs;
  const std::vector<std::uint32_t>& times = batch.times;
  const std::string raw = internal::EncodeLogGroup("LumPC", logs, times);
  std::string out(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(raw.size()))), '\0');
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  const std::string key = "ExampleKeySecret0123456789";
  const std::string text =
      "POST\nMD5\napplication/x-protobuf\nTue, 16 Dec 2025 00:00:00 GMT\n"
      "x-log-apiversion:0.6.0\n/logstores/pc-logs";
  for (auto _ : state) {
    const int n = LZ4_compress_default(raw.data(), out.data(), static_cast<int>(raw.size()),
                                       static_cast<int>(out.size()));
    EVP_Digest(out.data(), static_cast<std::size_t>(n), md, &md_len, EVP_md5(), nullptr);
    HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(text.data()), text.size(), md, &md_len);
    benchmark::DoNotOptimize(md);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * raw.size()));
}
BENCHMARK(BM_PrimitivesFloor);

}  // namespace

int main(int argc, char** argv) {
  return lumora::bench::RunWithReferences(
      argc, argv,
      {{"BM_Upload", "BM_QueueFloor", 5}, {"BM_EncodeAndSign", "BM_PrimitivesFloor", 70}});
}
