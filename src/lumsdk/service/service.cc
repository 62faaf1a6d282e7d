/*
 * Starts and stops the background work of the game SDK services and joins their features together.
 * Init and Stop share one cancel function, kept in a slot under mu: Init empties the slot through
 * Stop, stores a new function and starts the health loop on the matching context, and Stop takes
 * the function out and calls it.
 */
#include "lumsdk/service/service.h"

#include <mutex>

#include "core/context/context.h"
#include "lumsdk/compliance/compliance.h"
#include "lumsdk/leaderboard/leaderboard.h"
#include "lumsdk/leaderboard/leaderboard.pb.h"
#include "lumsdk/onlinegame/onlinegame.h"
#include "lumsdk/sdk_ui/sdk_ui.h"
#include "lumsdk/systemstate/systemstate.h"

namespace lumora::lumsdk::service {
namespace {

namespace lb = ::lumsdk::leaderboard;

std::mutex mu;
context::CancelFunc& LoopCancel() {
  static auto* cancel = new context::CancelFunc();
  return *cancel;
}

}  // namespace

sdk_ui::LeaderboardURL LeaderboardPage(const Context& ctx, const std::string& trace_id,
                                       const std::string& leaderboard_id,
                                       std::uint32_t collection) {
  lb::ShowLeaderboardsRequest req;
  req.set_trace_id(trace_id);
  req.set_leaderboard_id(leaderboard_id);
  req.set_collection(static_cast<lb::LeaderboardCollection>(collection));
  lb::ShowLeaderboardsResponse resp;
  leaderboard::ShowLeaderboards(ctx, req, &resp);
  return {static_cast<int>(resp.result()), resp.url()};
}

void Init() {
  Stop();
  Context loop;
  {
    std::lock_guard lock(mu);
    auto [ctx, cancel] = context::WithCancel(Context());
    loop = ctx;
    // Stored before the loop starts, so a Stop that follows at once already has something to
    // cancel.
    LoopCancel() = cancel;
  }
  systemstate::Initialize(loop);
  // The flows and the compliance sessions end with their streams (each
  // registration acts once per process).
  sdk_ui::Initialize();
  compliance::Initialize();
  // The leaderboard page of OpenUI asks the leaderboard feature.
  sdk_ui::SetLeaderboardLookup(LeaderboardPage);
  onlinegame::Initialize();
}

void Stop() {
  context::CancelFunc cancel;
  {
    std::lock_guard lock(mu);
    cancel = std::move(LoopCancel());
    // A moved-from function object may still hold a target, so the slot is cleared explicitly. The
    // call below runs outside mu, so whatever the cancellation triggers cannot block on it.
    LoopCancel() = nullptr;
  }
  if (cancel) cancel();
}

}  // namespace lumora::lumsdk::service
