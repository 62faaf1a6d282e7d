// A stand-in for the elevation program (pkexec's conventions) in tests:
//
//   <program> <script> [args...]
//
// The mode is the first word of the file "<argv[0]>.mode" (so a test points a
// link of its own at this program and writes the mode beside it):
//   run (also without the file)  runs the script, which then exits with its
//                                own status (exec, as pkexec passes it on)
//   cancel                       "Request dismissed" on stderr, status 126
//   fail                         "Not authorized" on stderr, status 127
// Each call is appended to "<argv[0]>.calls" as its arguments joined by
// blanks.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  const std::string self = argv[0];
  {
    std::ofstream calls(self + ".calls", std::ios::app);
    for (int i = 1; i < argc; ++i) calls << (i > 1 ? " " : "") << argv[i];
    calls << "\n";
  }
  std::string mode = "run";
  std::ifstream(self + ".mode") >> mode;
  if (argc < 2) {
    std::fprintf(stderr, "pkexec: no program given\n");
    return 127;
  }
  if (mode == "cancel") {
    std::fprintf(stderr, "Error executing command as another user: Request dismissed\n");
    return 126;
  }
  if (mode == "fail") {
    std::fprintf(stderr, "Error executing command as another user: Not authorized\n");
    return 127;
  }
  execv(argv[1], argv + 1);
  std::perror("pkexec: cannot run program");
  return 127;
}
