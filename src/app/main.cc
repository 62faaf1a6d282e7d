// The `lumora` program: the back end built as a program instead of a library.
// It runs the back end in this process on its embedded defaults: the start
// driver and then the exit waiter on the main thread. The process ends when
// the back end stops (SIGINT or SIGTERM stop it in order once start-up has
// put its signal watcher in place; before that they end the program as
// they would any other).
//
// SIGPIPE is ignored: a console read through a pipe whose reader went away
// (`lumora | head`) makes writes there fail instead of ending the process.
// The library itself never depends on that (its socket writes pass
// MSG_NOSIGNAL or use sockets marked SO_NOSIGPIPE); programs it starts get the
// default disposition back.
#include <signal.h>

#include "app/driver.h"
#include "app/wiring.h"

int main() {
  lumora::app::TakeStartEnvironment();  // before anything starts a thread
  ::signal(SIGPIPE, SIG_IGN);
  lumora::app::WireProcess();
  lumora::app::StartLoadTimeServices();
  lumora::app::RunStartDriver();
  lumora::app::WaitAndExit();
}
