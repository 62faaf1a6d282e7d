// A program to put in test bundles as their executable
// ("<bundle>/Contents/MacOS/<name>"). At start it ignores SIGTERM when the
// file "<bundle>/Contents/Resources/ignore-term" exists, then writes its pid
// to "<bundle>.started" (the file appears whole) and waits for a signal.
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

int main() {
  char exe[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return 2;
  exe[n] = '\0';
  std::string bundle(exe);
  for (int i = 0; i < 3; ++i) bundle = bundle.substr(0, bundle.rfind('/'));
  if (access((bundle + "/Contents/Resources/ignore-term").c_str(), F_OK) == 0) {
    signal(SIGTERM, SIG_IGN);
  }
  const std::string started = bundle + ".started";
  const std::string tmp = started + ".tmp";
  std::FILE* f = std::fopen(tmp.c_str(), "w");
  if (f == nullptr) return 3;
  std::fprintf(f, "%d\n", static_cast<int>(getpid()));
  std::fclose(f);
  if (std::rename(tmp.c_str(), started.c_str()) != 0) return 4;
  for (;;) pause();
}
