// The game SDK features' hot paths, without the network: streams accepted
// with a transport that only counts what it is given.
//   - a LoadScores page of 200 scores: decoding the server's answer,
//     converting it to the game's result and delivering it to the session's
//     stream, against decoding the same answer alone;
//   - a count change from the user interface (relation::StoreCount) fanned
//     out by SendToUser to 200 streams, against handing the same 200
//     messages to the transports directly.
// Figures are calls (or messages) per second and their ratio to the
// reference.
//
//   build/test/bench/lumora_bench_lumsdk_features [seconds per run, default 2]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "apis/lumsdk/leaderboard/leaderboard.pb.h"
#include "core/buildinfo/buildinfo.h"
#include "core/logging/logging.h"
#include "counting_transport.h"
#include "lumsdk/common/common.h"
#include "lumsdk/leaderboard/leaderboard.h"
#include "lumsdk/leaderboard/leaderboard.pb.h"
#include "lumsdk/lumsdk.pb.h"
#include "lumsdk/lumsdk_session/lumsdk_session.h"
#include "lumsdk/lumsdk_stream/lumsdk_stream.h"
#include "lumsdk/relation/relation.h"
#include "lumsdk/relation/relation.pb.h"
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

// Calls `fn` for `seconds`; calls per second.
double RateOnce(double seconds, const std::function<void()>& fn) {
  long n = 0;
  auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    for (int i = 0; i < 16; ++i) fn();
    n += 16;
  }
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return static_cast<double>(n) / elapsed;
}

// The better of two runs of each of `a` and `b`, interleaved (a, b, a, b),
// so that neither pays alone for the first run's warm-up.
std::pair<double, double> Rates(double seconds, const std::function<void()>& a,
                                const std::function<void()>& b) {
  double ra = RateOnce(seconds / 2, a);
  double rb = RateOnce(seconds / 2, b);
  ra = std::max(ra, RateOnce(seconds / 2, a));
  rb = std::max(rb, RateOnce(seconds / 2, b));
  return {ra, rb};
}

// The server's answer with a page of `n` scores.
std::string PageAnswer(int n) {
  nlohmann::json scores = nlohmann::json::array();
  for (int i = 0; i < n; ++i) {
    scores.push_back({{"rank", i + 1},
                      {"score", 100000 - i},
                      {"score_submitted_time", 1700000000 + i},
                      {"user",
                       {{"openid", "open-" + std::to_string(i)},
                        {"unionid", "union-" + std::to_string(i)},
                        {"name", "Player " + std::to_string(i)},
                        {"avatar", "https://avatars.example/" + std::to_string(i) + ".png"}}}});
  }
  nlohmann::json data = {
      {"leaderboard",
       {{"id", "123456789012345678"},
        {"name", "Speed run"},
        {"period", {{"period_token", "w-52"}, {"display", "This week"}}},
        {"available_periods", {{{"period_token", "w-52"}, {"display", "This week"}}}}}},
      {"scores", scores},
      {"next_continuation_token", "next"},
      {"is_truncated", true}};
  return nlohmann::json{{"success", true}, {"now", 1700000000}, {"data", data}}.dump();
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  lumora::logging::Global().SetLevel(lumora::logging::Level::kError);
  // A single-account build: every stream is the one account's (key 0).
  lumora::buildinfo::BuildInfo b = lumora::buildinfo::Compiled();
  b.region = "global";
  lumora::buildinfo::testing::ScopedBuildInfo build(b);
  repo::testing::DefaultStore accounts("lumsdk_features_bench");
  if (accounts.Open()) return 1;

  constexpr int kStreams = 200;
  std::vector<std::shared_ptr<Counting>> transports;
  std::vector<stream::Accepted> accepted;
  for (int i = 0; i < kStreams; ++i) {
    session::Session s;
    s.SessionId = "bench-features-" + std::to_string(i);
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

  // ---- a LoadScores page of 200 scores
  constexpr int kScores = 200;
  const std::string answer = PageAnswer(kScores);
  namespace srv = ::apis::lumsdk::leaderboard;
  const std::string sid = "bench-features-0";
  const auto [decode, whole] = Rates(
      seconds,
      [&] {
        auto page = lumora::lumsdk::common::ParseLumServerResponse<srv::TopScoresResponse>(answer);
        if (!page || (*page)->scores_size() != kScores) std::abort();
      },
      [&] {
        auto page = lumora::lumsdk::common::ParseLumServerResponse<srv::TopScoresResponse>(answer);
        if (!page) std::abort();
        ::lumsdk::leaderboard::LoadScoresResult result;
        lumora::lumsdk::leaderboard::ConvertPage(**page, &result);
        stream::SendToSessionEx(sid, pb::EventId_LeaderboardLoadScores, "trace", 1, &result);
      });
  std::printf("LoadScores of a %d-score page (calls/s)\n", kScores);
  std::printf("  decoding the answer alone (reference)   %12.0f\n", decode);
  std::printf("  decode, convert and deliver             %12.0f   ratio %.3f\n", whole,
              whole / decode);
  // The goals: the whole way at least this share of its own first step's
  // rate (decoding alone), and of writing the transports directly.
  bool met =
      lumora::bench::PrintAtLeastGoal("LoadScores decode, convert and deliver (higher is faster)",
                                      whole, "decoding the answer alone", decode, "calls/s", 0.35);

  // ---- a count change fanned out to 200 streams
  pb::relation::CountChangedEvent event;
  event.set_count(1);
  pb::StreamMessage floor_msg;
  stream::NewStreamMessage(pb::EventId_RelationNewFanCountChanged, "", 0, &event, "", &floor_msg);
  std::uint32_t count = 0;
  const auto [floor, fan] = Rates(
      seconds,
      [&] {
        for (auto& t : transports) {
          pb::StreamMessage copy = floor_msg;
          (void)t->Write(copy);
        }
      },
      [&] {
        lumora::lumsdk::relation::StoreCount(Context(), ++count,
                                             lumora::lumsdk::relation::Counter::kNewFan);
      });
  std::printf("A count change to %d streams (messages/s)\n", kStreams);
  std::printf("  transports written directly (reference) %12.0f\n", floor * kStreams);
  std::printf("  StoreCount -> SendToUser                %12.0f   ratio %.3f\n", fan * kStreams,
              fan / floor);
  met = lumora::bench::PrintAtLeastGoal("StoreCount -> SendToUser (higher is faster)",
                                        fan * kStreams, "transports written directly",
                                        floor * kStreams, "messages/s", 0.25) &&
        met;
  long written = 0;
  for (auto& t : transports) written += t->writes.load();
  std::printf("(%ld messages handed to the transports)\n", written);
  return met ? 0 : 1;
}
