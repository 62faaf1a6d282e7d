// The event stream's send paths, without the network: streams accepted with a
// transport that only counts what it is given.
//   - SendToAllSessions to 200 streams, against the floor of handing the same
//     200 messages to the transports directly;
//   - SendToSession on one stream from 8 threads at once, against 1 thread.
// Figures are messages per second and their ratio to the reference.
//
//   build/test/bench/lumora_bench_lumsdk_stream [seconds per run, default 2]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/buildinfo/buildinfo.h"
#include "core/logging/logging.h"
#include "counting_transport.h"
#include "lumsdk/lumsdk.pb.h"
#include "lumsdk/lumsdk_session/lumsdk_session.h"
#include "lumsdk/lumsdk_stream/lumsdk_stream.h"
#include "reference.h"
#include "testing/account_fixture/account_fixture.h"

namespace {

namespace pb = ::lumsdk;
namespace session = lumora::lumsdk::lumsdk_session;
namespace stream = lumora::lumsdk::lumsdk_stream;
namespace repo = lumora::settings::account_repo;
using lumora::Context;
using lumora::Error;

using Counting = lumora::bench::CountingTransport;

// Calls `fn` on `threads` threads for `seconds`; calls per second in all.
double Rate(int threads, double seconds, const std::function<void()>& fn) {
  std::atomic<bool> stop{false};
  std::atomic<long> calls{0};
  std::vector<std::thread> ts;
  auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&] {
      long n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        fn();
        ++n;
      }
      calls.fetch_add(n);
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : ts) t.join();
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return static_cast<double>(calls.load()) / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  lumora::logging::Global().SetLevel(lumora::logging::Level::kError);
  // A single-account build: no account checks on the send path.
  lumora::buildinfo::BuildInfo b = lumora::buildinfo::Compiled();
  b.region = "global";
  lumora::buildinfo::testing::ScopedBuildInfo build(b);
  repo::testing::DefaultStore accounts("lumsdk_stream_bench");
  if (accounts.Open()) return 1;

  constexpr int kStreams = 200;
  std::vector<std::shared_ptr<Counting>> transports;
  std::vector<lumora::lumsdk::lumsdk_stream::Accepted> accepted;
  for (int i = 0; i < kStreams; ++i) {
    session::Session s;
    s.SessionId = "bench-stream-" + std::to_string(i);
    s.ClientId = "client-" + std::to_string(i % 10);
    Context ctx = session::ToContext(Context(), s);
    auto t = std::make_shared<Counting>();
    auto a = stream::Accept(ctx, t);
    if (!a) {
      std::fprintf(stderr, "accept: %s\n", a.error().message().c_str());
      return 1;
    }
    transports.push_back(t);
    accepted.push_back(*a);
  }
  pb::SystemStateChangedEvent event;
  event.set_state(pb::SystemState_PlatformOnline);
  event.mutable_active_game_sess()->set_device_name("bench-host");
  pb::StreamMessage floor_msg;
  stream::NewStreamMessage(pb::EventId_SystemStateChanged, "", 0, &event, "", &floor_msg);

  const double floor = Rate(1, seconds, [&] {
    for (auto& t : transports) {
      pb::StreamMessage copy = floor_msg;
      (void)t->Write(copy);
    }
  });
  const double all =
      Rate(1, seconds, [&] { stream::SendToAllSessions(pb::EventId_SystemStateChanged, &event); });
  std::printf("SendToAllSessions to %d streams (messages/s)\n", kStreams);
  std::printf("  transports written directly (reference) %12.0f\n", floor * kStreams);
  std::printf("  SendToAllSessions                       %12.0f   ratio %.3f\n", all * kStreams,
              all / floor);
  // The goals: a fan-out at least this share of writing the transports
  // directly; eight threads sending to one stream keep this share of one.
  bool met = lumora::bench::PrintAtLeastGoal("SendToAllSessions (higher is faster)", all * kStreams,
                                             "transports written directly", floor * kStreams,
                                             "messages/s", 0.2);

  const std::string id = "bench-stream-0";
  auto one = [&] { stream::SendToSession(id, pb::EventId_SystemStateChanged, &event); };
  const double single = Rate(1, seconds, one);
  const double eight = Rate(8, seconds, one);
  std::printf("SendToSession on one stream (messages/s)\n");
  std::printf("  1 thread (reference)                    %12.0f\n", single);
  std::printf("  8 threads                               %12.0f   ratio %.3f\n", eight,
              eight / single);
  met = lumora::bench::PrintAtLeastGoal("SendToSession on 8 threads (higher is faster)", eight,
                                        "1 thread", single, "messages/s", 0.3) &&
        met;
  long written = 0;
  for (auto& t : transports) written += t->writes.load();
  std::printf("(%ld messages handed to the transports)\n", written);
  return met ? 0 : 1;
}
