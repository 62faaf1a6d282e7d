// A game program for test application bundles. It stays until signalled.
// "--ignore-term": SIGTERM is ignored. "--aux": a second process of the same
// program is left running (it ignores SIGTERM too with "--ignore-term"); with
// "--aux-only" the first process then exits at once. With LUMORA_STUB_PIDS set
// it writes its pid (and the auxiliary's) there, one a line, whole.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  bool ignore_term = false, aux = false, aux_only = false;
  for (int i = 1; i < argc; ++i) {
    ignore_term = ignore_term || std::strcmp(argv[i], "--ignore-term") == 0;
    aux = aux || std::strcmp(argv[i], "--aux") == 0 || std::strcmp(argv[i], "--aux-only") == 0;
    aux_only = aux_only || std::strcmp(argv[i], "--aux-only") == 0;
  }
  if (ignore_term) signal(SIGTERM, SIG_IGN);
  pid_t child = 0;
  if (aux) {
    child = fork();
    if (child == 0) {
      for (;;) pause();
    }
  }
  if (const char* out = std::getenv("LUMORA_STUB_PIDS")) {
    const std::string tmp = std::string(out) + ".tmp";
    if (std::FILE* f = std::fopen(tmp.c_str(), "w")) {
      std::fprintf(f, "%d\n", static_cast<int>(getpid()));
      if (child > 0) std::fprintf(f, "%d\n", static_cast<int>(child));
      std::fclose(f);
      std::rename(tmp.c_str(), out);
    }
  }
  if (aux_only) return 0;
  for (;;) pause();
}
