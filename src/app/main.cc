// The `lumora` program: the back end built as a program instead of a library.
// It runs the back end in this process on its embedded defaults: the start
// driver and then the exit waiter on the main thread. The process ends when
// the back end stops (SIGINT or SIGTERM stop it in order; the watcher is in
// place before anything else runs, so a signal before ready does too).
//
// SIGPIPE is ignored: a console read through a pipe whose reader went away
// (`lumora | head`) makes writes there fail instead of ending the process.
// The library itself never depends on that (its socket writes pass
// MSG_NOSIGNAL or use sockets marked SO_NOSIGPIPE); programs it starts get the
// default disposition back.
#include <signal.h>

#include "app/driver.h"
#include "app/shutdown.h"
#include "app/wiring.h"

int main() {
  lumora::app::TakeStartEnvironment();  // before anything starts a thread
  ::signal(SIGPIPE, SIG_IGN);
  lumora::app::WatchStopSignals();
  lumora::app::WireProcess();
  lumora::app::StartLoadTimeServices();
  lumora::app::RunStartDriver();
  lumora::app::WaitAndExit();
}
