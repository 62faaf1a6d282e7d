// The runtime's server-call proxy and the navigation referrer store.
//
// BM_Proxy10MiB: 16 runtime calls in flight through "/minigame.ApiService/
// Request" on the mini-game socket, each proxied (signed, through the
// process-wide HTTP client) to a local plain-HTTP stand-in that answers
// 10 MiB; reference BM_CurlDirect10MiB: 16 threads fetching the same answer
// from the same stand-in with libcurl directly. Counter: bytes_per_second
// (MB/s of answer bodies).
//
// BM_ReferrerPutFull: one `put` into a referrer store that holds 1024
// entries (each put of a new key evicts the oldest); reference
// BM_MapInsertEraseFloor: the same keys inserted into and erased from a
// plain std::map of 1024 entries.
//
//   lumora_bench_minigame_proxy
#include <curl/curl.h>
#include <stdlib.h>
#include <unistd.h>

#include <grpcpp/grpcpp.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/boltdb/boltdb.h"
#include "core/clock/clock.h"
#include "core/ipc/ipc.h"
#include "core/logging/logging.h"
#include "minigame/api/api.grpc.pb.h"
#include "minigame/minigame.grpc.pb.h"
#include "minigame/minigame_grpc/minigame_grpc.h"
#include "minigame/minigame_grpc/navigate.h"
#include "minigame/minigame_stream/minigame_stream.h"
#include "reference.h"
#include "settings/settings/settings.h"
#include "testing/minigame_runtime_stand_in/serve.h"
#include "testing/server_stand_in/server_stand_in.h"

namespace {

namespace pb = ::minigame;
namespace mg = lumora::minigame;
// 10 * 1024 * 1024. Both transfer runs compare what they received with this size, so a short
// answer fails the run instead of looking fast.
constexpr std::size_t kBody = 10485760;
constexpr int kInFlight = 16;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

// The setup order matters: the database opens before the settings restore from it, the socket
// directory is set before the socket server starts, and the channel needs that server's path. A
// failed step aborts through Die, so no run sees a half-built fixture.
struct Fixture {
  Fixture() {
    lumora::logging::Global().SetLevel(lumora::logging::Level::kWarn);
    char tmpl[] = "/tmp/minigame-proxy-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    if (lumora::Error e = lumora::core::boltdb::InitDatabase(lumora::core::boltdb::Handle(),
                                                             dir + "/lumora.db")) {
      Die("db: " + e.message());
    }
    lumora::settings::Init();
    lumora::settings::Default().WaitRestored();
    lumora::core::ipc::SetSocketDir(dir);

    server = lumora::server_stand_in::ServerStandIn::Start({false, {"localhost"}});
    if (!server) Die("stand-in did not start");
    server->Reply("GET", "/big", {200, std::string(kBody, 'x'), "application/octet-stream"});

    mg::minigame_grpc::Deps deps;
    deps.is_tracked_process = [](int) { return false; };
    // Captures this and asks for the URL at call time, so the fixture has to stay at one address
    // for as long as the server can take calls.
    deps.miniapp_host = [this] { return server->BaseURL(); };
    deps.xua = [] { return std::string("PN=LumMac&V=1"); };
    grpc = mg::minigame_grpc::New(deps);
    auto s = lumora::minigame_serve::SocketServer::Start(grpc.get(), "lumpc_cn_minigame_grpc");
    if (!s) Die("serve: " + s.error().message());
    serve = std::move(*s);
    grpc::ChannelArguments args;
    // gRPC clients refuse messages above 4 MiB by default, which a 10 MiB answer would exceed; 16
    // MiB leaves room for the fields around the body.
    args.SetMaxReceiveMessageSize(16 * 1024 * 1024);
    channel = grpc::CreateCustomChannel("unix:" + serve->path(), grpc::InsecureChannelCredentials(),
                                        args);
    stub = pb::MiniGame::NewStub(channel);
    api = pb::ApiService::NewStub(channel);
    // The trusted stream names this process, as the runtime's names its own.
    pb::WatchCommandsRequest r;
    r.set_auth_token(*mg::minigame_stream::AuthToken());
    reader = stub->WatchCommands(&watch, r);
    // Blocks until the server has answered on the stream, so the first proxied call does not
    // overtake its opening.
    reader->WaitForInitialMetadata();
  }
  std::string dir;
  std::unique_ptr<lumora::server_stand_in::ServerStandIn> server;
  std::unique_ptr<grpc::Server> grpc;
  std::unique_ptr<lumora::minigame_serve::SocketServer> serve;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<pb::MiniGame::Stub> stub;
  std::unique_ptr<pb::ApiService::Stub> api;
  // Declared before the reader that uses it: a ClientContext must outlive its call.
  grpc::ClientContext watch;
  std::unique_ptr<grpc::ClientReader<pb::GameCommand>> reader;
};

// The 16 threads of a run may arrive here together; initialisation of a local static lets one
// build the fixture while the others wait. It is never deleted, so the server and the open stream
// serve every run.
Fixture& Shared() {
  static Fixture* f = new Fixture();
  return *f;
}

void BM_Proxy10MiB(benchmark::State& state) {
  Fixture& f = Shared();
  pb::ApiRequestRequest r;
  r.set_method("GET");
  r.set_url("/big");
  for (auto _ : state) {
    grpc::ClientContext c;
    pb::ApiRequestResponse a;
    grpc::Status st = f.api->Request(&c, r, &a);
    // Three separate failures: the gRPC call itself, an error reported inside an OK answer, and a
    // body of the wrong size.
    if (!st.ok() || !a.error().empty() || a.body().size() != kBody) {
      state.SkipWithError(("proxy failed: " + st.error_message() + a.error()).c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBody));
}
// Iterations count per thread: 16 threads with 4 calls each make 64 calls, or 640 MiB. Real time
// is used because the calling threads mostly wait.
BENCHMARK(BM_Proxy10MiB)->Threads(kInFlight)->Iterations(4)->UseRealTime();

// libcurl calls this for each chunk, so it adds up; returning anything but the chunk's size would
// abort the transfer.
std::size_t Count(char*, std::size_t size, std::size_t n, void* out) {
  *static_cast<std::size_t*>(out) += size * n;
  return size * n;
}

void BM_CurlDirect10MiB(benchmark::State& state) {
  Fixture& f = Shared();
  // The query is the fixture's xua value percent-encoded: %3D is "=" and %26 is "&", which
  // unescaped would split it into two parameters.
  const std::string url = f.server->BaseURL() + "/big?X-UA=PN%3DLumMac%26V%3D1";
  // One handle per thread, since an easy handle must not be used by two threads at once; reusing
  // it lets libcurl keep its connection between iterations.
  CURL* curl = curl_easy_init();
  std::size_t got = 0;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Count);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &got);
  // Overrides proxy settings from the environment, which would otherwise put another hop into the
  // reference.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  for (auto _ : state) {
    // Without the reset the second transfer would end at 20971520 and fail the check.
    got = 0;
    if (curl_easy_perform(curl) != CURLE_OK || got != kBody) {
      state.SkipWithError("curl failed");
      break;
    }
  }
  curl_easy_cleanup(curl);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBody));
}
BENCHMARK(BM_CurlDirect10MiB)->Threads(kInFlight)->Iterations(4)->UseRealTime();

std::vector<std::string> Keys(std::size_t n) {
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < n; ++i) keys.push_back("miniapp-target-" + std::to_string(i));
  return keys;
}

void BM_ReferrerPutFull(benchmark::State& state) {
  lumora::core::clock::ManualClock clock;
  mg::minigame_grpc::ReferrerStore store(clock);
  // Twice the capacity keeps every timed key new: with 1024 entries the first timed put is key
  // 1024, and when the index wraps at 2048, key 0 has long been evicted.
  const std::vector<std::string> keys = Keys(2 * mg::minigame_grpc::kReferrerEntries);
  for (std::size_t i = 0; i < mg::minigame_grpc::kReferrerEntries; ++i) {
    store.Put(keys[i], 1, "source", "extra");
  }
  std::size_t i = mg::minigame_grpc::kReferrerEntries;
  for (auto _ : state) {
    store.Put(keys[i % keys.size()], 1, "source", "extra");
    ++i;
  }
  if (store.Size() != mg::minigame_grpc::kReferrerEntries) state.SkipWithError("store not full");
}
BENCHMARK(BM_ReferrerPutFull)->UseRealTime();

void BM_MapInsertEraseFloor(benchmark::State& state) {
  std::map<std::string, std::string> map;
  const std::vector<std::string> keys = Keys(2 * mg::minigame_grpc::kReferrerEntries);
  for (std::size_t i = 0; i < mg::minigame_grpc::kReferrerEntries; ++i) map[keys[i]] = "extra";
  std::size_t i = mg::minigame_grpc::kReferrerEntries;
  for (auto _ : state) {
    // Erases the key inserted 1024 steps earlier, so the size stays constant: at i = 1024 key 0
    // goes and key 1024 comes, at i = 2048 key 1024 goes and key 0 returns. Since i starts at the
    // capacity, the unsigned subtraction cannot wrap.
    map.erase(keys[(i - mg::minigame_grpc::kReferrerEntries) % keys.size()]);
    map[keys[i % keys.size()]] = "extra";
    ++i;
  }
}
BENCHMARK(BM_MapInsertEraseFloor)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Runs before any benchmark thread exists, as libcurl's global setup is not thread-safe in every
  // build.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  return lumora::bench::RunWithReferences(argc, argv,
                                          {{"BM_Proxy10MiB", "BM_CurlDirect10MiB", 8},
                                           {"BM_ReferrerPutFull", "BM_MapInsertEraseFloor", 1.5}});
}
