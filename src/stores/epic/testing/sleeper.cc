// A stand-in for the Epic Games Launcher in tests: copied under the
// launcher's executable name, it ignores its arguments and sleeps until it
// is ended. With LUMORA_SLEEPER_IGNORE_TERM=1 it also ignores SIGTERM, like a
// launcher that does not quit when asked.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

int main() {
  const char* ignore = std::getenv("LUMORA_SLEEPER_IGNORE_TERM");
  if (ignore != nullptr && std::strcmp(ignore, "1") == 0) ::signal(SIGTERM, SIG_IGN);
  for (;;) ::pause();
}
