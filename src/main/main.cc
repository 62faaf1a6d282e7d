// The `lumora` program: the back end built as a program instead of a library.
// It runs the back end in this process on its embedded defaults: the start
// driver and then the exit waiter on the main thread. The process ends when
// the back end stops (SIGINT or SIGTERM stop it in order).
#include "main/driver.h"
#include "main/wiring.h"

int main() {
  lumora::main::WireProcess();
  lumora::main::StartLoadTimeServices();
  lumora::main::RunStartDriver(lumora::main::ProcessSubsystems());
  lumora::main::WaitAndExit();
}
