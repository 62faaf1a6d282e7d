// The bounded executors on which the Orvex players run their work per call
// and per event, so that no call or event of a guest makes a thread:
//   - `ConnectorExecutor`: the guests' connector "send" events, one ordered
//     lane (tasks::Sequence) per player; a handler may wait up to a minute for
//     the platform's server, so a held lane holds one worker and the other
//     players' lanes go on beside it;
//   - `PlayStartExecutor`: Play's (and the facade's install's) start of the
//     instance, which waits for the emulator's boot;
//   - `PlayerExecutor`: the short work beside the caller: Show, the connector
//     queue's flush and retry, the remote key-mapping push and game-profile
//     fetch, and the Stop of a game that an event of the instance asks for;
//   - `IdleStopExecutor`: the idle clean-up's shutdown of players idle for too
//     long (a shutdown waits for the emulator, so it stays apart from the
//     short work).
// A refusal (a full queue) is answered by the caller: Play fails with
// ErrPlayerBusy, the others log it and drop the work (see orvex_player.h).
//
// The executors live for the process. Their workers linger for a while after
// the last item (tasks::LiveTasks counts them): tests that wait for the end
// of their background work use `WaitForPlayerWork`.
#pragma once

#include <chrono>
#include <cstddef>

#include "core/tasks/executor.h"

namespace lumora::android::emulator {

core::tasks::Executor& ConnectorExecutor();
core::tasks::Executor& PlayStartExecutor();
core::tasks::Executor& PlayerExecutor();
core::tasks::Executor& IdleStopExecutor();

// The bound of one player's connector lane: events waiting behind the one
// being handled.
inline constexpr std::size_t kConnectorLaneBound = 64;

// Waits until the four executors have nothing queued or running and no more
// tasks started by tasks::Go run than their lingering workers and `others`
// (the long-lived tasks a test leaves running); false when `limit` passed
// first. For tests and benchmarks, in place of tasks::WaitForIdle.
bool WaitForPlayerWork(std::chrono::nanoseconds limit, std::size_t others = 0);
// tasks::LiveTasks() less the executors' workers: the `others` to pass later.
std::size_t LiveTasksBesidesPlayerWork();

}  // namespace lumora::android::emulator
