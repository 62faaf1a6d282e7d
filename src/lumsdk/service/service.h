// The start hook of the game SDK services, which the application calls once
// during start-up, before it makes the servers.
//
// `Init`, in order:
//   1. makes a cancellable context of the SDK services' own and starts the
//      platform health loop under it (systemstate::Initialize; returns at
//      once). Start-up's stop context does not exist yet when Init runs, so
//      the loop ends when `Stop` cancels this context, which a step of the
//      ordered stop does: no probe starts once the stop has begun;
//   2. initialises compliance (its stream-closed handler);
//   3. registers the fifteen online-game handlers of the event stream
//      (onlinegame::Initialize, ascending event ids). A second registration
//      of an id raises the failure "handler already exists"
//      (api_errors::Panic), which ends the start-up.
// A second Init cancels the first one's loop first.
//
// Threads: Init and Stop from any thread; both return at once.
#pragma once

#include <functional>

namespace lumora::lumsdk::service {

void Init();

// Ends the health loop that Init started; later calls do nothing.
void Stop();

}  // namespace lumora::lumsdk::service
