// A stand-in for the Steam client's programs in tests: copied under the
// names "steam_osx", "Steam Helper" or a game's executable, it ignores its
// arguments and sleeps until it is killed.
#include <unistd.h>

int main() {
  for (;;) ::pause();
}
