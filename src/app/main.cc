// The `lumora` program: the back end built as a program instead of a library.
// It runs the back end in this process on its embedded defaults: the start
// driver and then the exit waiter on the main thread. The process ends when
// the back end stops (SIGINT or SIGTERM stop it in order).
#include "app/driver.h"
#include "app/wiring.h"

int main() {
  lumora::app::WireProcess();
  lumora::app::StartLoadTimeServices();
  lumora::app::RunStartDriver();
  lumora::app::WaitAndExit();
}
