// A program to put inside test application bundles. With LUMORA_STUB_OUT set
// it writes its working directory, arguments and environment there (one
// "cwd=", "arg=" or "env=" line each; the file appears whole). With the
// argument "--stay" it then waits until it is signalled; otherwise it exits.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

int main(int argc, char** argv) {
  const char* out = std::getenv("LUMORA_STUB_OUT");
  bool stay = false;
  for (int i = 1; i < argc; ++i) stay = stay || std::strcmp(argv[i], "--stay") == 0;
  if (out != nullptr) {
    const std::string tmp = std::string(out) + ".tmp";
    std::FILE* f = std::fopen(tmp.c_str(), "w");
    if (f == nullptr) return 2;
    char cwd[4096];
    std::fprintf(f, "cwd=%s\n", getcwd(cwd, sizeof cwd) ? cwd : "");
    for (int i = 1; i < argc; ++i) std::fprintf(f, "arg=%s\n", argv[i]);
    for (char** e = environ; *e != nullptr; ++e) std::fprintf(f, "env=%s\n", *e);
    std::fclose(f);
    if (std::rename(tmp.c_str(), out) != 0) return 3;
  }
  while (stay) pause();
  return 0;
}
