// The start hook of the game SDK services, which the application calls once
// during start-up, before it makes the servers.
//
// `Init`, in order:
//   1. makes a cancellable context of the SDK services' own and starts the
//      platform health loop under it (systemstate::Initialize; returns at
//      once). Start-up's stop context does not exist yet when Init runs, so
//      the loop ends when `Stop` cancels this context, which a step of the
//      ordered stop does: no probe starts once the stop has begun;
//   2. initialises compliance (its stream-closed handler; once per process);
//   3. gives the SDK user-interface flows the leaderboard page's address
//      (`LeaderboardPage`, the leaderboard feature's ShowLeaderboards);
//   4. registers the fifteen online-game handlers of the event stream
//      (onlinegame::Initialize, ascending event ids). A second registration
//      of an id raises the failure "handler already exists"
//      (api_errors::Panic), which ends the start-up.
// A second Init cancels the first one's loop first.
//
// Threads: Init and Stop from any thread; both return at once.
#pragma once

#include <cstdint>
#include <string>

#include "core/context/context.h"
#include "lumsdk/sdk_ui/sdk_ui.h"

namespace lumora::lumsdk::service {

void Init();

// The address of a leaderboard page for OpenUI: leaderboard::ShowLeaderboards
// with the trace id, the leaderboard id and the collection (0 public, 1
// friends); its RequestResult and, for OK, the address.
sdk_ui::LeaderboardURL LeaderboardPage(const Context& ctx, const std::string& trace_id,
                                       const std::string& leaderboard_id, std::uint32_t collection);

// Ends the health loop that Init started; later calls do nothing.
void Stop();

}  // namespace lumora::lumsdk::service
