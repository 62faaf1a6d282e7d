// The signal watcher of the orderly stop.
//
// `WatchSignal(action)` subscribes to SIGINT and SIGTERM and starts a
// background task that waits for the first of them; then it ends the
// subscription, so that a later SIGINT or SIGTERM gets the handling it had
// before (the system's default: the process ends), and runs `action` on that
// task. Returns at once. A failure to subscribe is logged and the watcher is
// not started.
//
// One subscription at a time: a second call while one is active replaces its
// action. The handler only writes a byte to a pipe (async-signal-safe); the
// task does the rest. Any thread.
#pragma once

#include <functional>

namespace lumora::app {

void WatchSignal(std::function<void()> action);

}  // namespace lumora::app
