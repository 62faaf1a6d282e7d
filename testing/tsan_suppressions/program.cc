// A race in our own code that runs under a frame of an uninstrumented library
// (two handlers that increment one counter without a lock).
#include <thread>

extern "C" void tsan_demo_library_call(void (*f)());

namespace {
int counter = 0;
void Handler() { ++counter; }
}  // namespace

int main() {
  std::thread a([] { tsan_demo_library_call(Handler); });
  std::thread b([] { tsan_demo_library_call(Handler); });
  a.join();
  b.join();
  return counter == 2 ? 0 : 1;
}
