// Whole runs of a benchmark as child processes of their own, so that each
// run's peak RSS is its own (wait4), and the line that prints one of ours
// against a system tool's run on the same input in the same run.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "reference.h"

namespace lumora::bench {

struct Run {
  double seconds = 0;
  long max_rss_kb = 0;
  bool ok = false;
};

// Runs `fn` in a forked child; its time, peak RSS and whether it answered true.
inline Run InChild(const std::function<bool()>& fn) {
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) _exit(fn() ? 0 : 1);
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  Run r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.max_rss_kb = ru.ru_maxrss;
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

inline bool Sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// "<what> ours N MB/s rss K KiB | <tool> N MB/s rss K KiB | ratio R" (the
// tool's time over ours: above 1 means ours is faster), then the goal line:
// ours at least `min_ratio` of the tool's rate. A run that failed misses it.
inline bool ReportAgainstTool(const char* what, double mb, const Run& ours, const Run& tool,
                              const char* tool_name, double min_ratio) {
  std::printf("%-22s ours %7.1f MB/s rss %6ld KiB | %-12s %7.1f MB/s rss %6ld KiB | ratio %.2f%s\n",
              what, mb / ours.seconds, ours.max_rss_kb, tool_name, mb / tool.seconds,
              tool.max_rss_kb, tool.seconds / ours.seconds,
              ours.ok && tool.ok ? "" : "  (a run failed)");
  const bool met = PrintAtLeastGoal(std::string(what) + " (higher is faster)", mb / ours.seconds,
                                    tool_name, mb / tool.seconds, "MB/s", min_ratio);
  return met && ours.ok && tool.ok;
}

// The MD5 digest that `md5sum` prints for `path`; empty when it fails.
inline std::string Md5sumOf(const std::string& path) {
  std::string md5;
  FILE* p = ::popen(("md5sum '" + path + "'").c_str(), "r");
  char buf[64] = {};
  if (p && std::fgets(buf, 33, p)) md5 = buf;
  if (p) ::pclose(p);
  return md5;
}

// `megabytes` files of 1 MiB in `dir`: the even ones random, the odd ones
// text, so that an archive of them is half compressible.
inline bool MakeMixedFiles(const std::string& dir, int megabytes) {
  for (int i = 0; i < megabytes; ++i) {
    const std::string f = dir + "/f" + std::to_string(i);
    const bool ok = i % 2 == 0 ? Sh("head -c 1048576 /dev/urandom > '" + f + "'")
                               : Sh("yes 'runtime line of text' | head -c 1048576 > '" + f + "'");
    if (!ok) return false;
  }
  return true;
}

}  // namespace lumora::bench
