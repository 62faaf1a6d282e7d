// Unpacking a runtime-sized archive (tar.zst and zip) and its MD5 check,
// against the system's tools on the same files in the same run: `tar --zstd
// -x`, `unzip -q` and `md5sum`. Each run is a child process of its own, so
// its peak RSS is its own (wait4). Prints MB/s, the ratio to the tool and the
// peak RSS of both. Not a Google Benchmark.
//
//   lumora_bench_android_package [megabytes]   (default 200)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "android/android_gamemgr/package.h"
#include "core/digest/digest.h"

namespace {

namespace fs = std::filesystem;
namespace pkg = lumora::android::android_gamemgr;

struct Run {
  double seconds = 0;
  long max_rss_kb = 0;
  bool ok = false;
};

// Runs `fn` in a child; its time and peak RSS.
Run InChild(const std::function<bool()>& fn) {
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

bool Sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

void Report(const char* what, double mb, const Run& ours, const Run& tool, const char* tool_name) {
  std::printf("%-22s ours %7.1f MB/s rss %6ld KiB | %-12s %7.1f MB/s rss %6ld KiB | ratio %.2f%s\n",
              what, mb / ours.seconds, ours.max_rss_kb, tool_name, mb / tool.seconds,
              tool.max_rss_kb, tool.seconds / ours.seconds,
              ours.ok && tool.ok ? "" : "  (a run failed)");
}

}  // namespace

int main(int argc, char** argv) {
  const int megabytes = argc > 1 ? std::atoi(argv[1]) : 200;
  char tmpl[] = "/tmp/lumora-bench-pkg-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string src = dir + "/src";
  fs::create_directories(src);
  // Half incompressible, half text-like, in 1 MiB files.
  for (int i = 0; i < megabytes; ++i) {
    const std::string f = src + "/f" + std::to_string(i);
    if (i % 2 == 0) {
      Sh("head -c 1048576 /dev/urandom > " + f);
    } else {
      Sh("yes 'runtime line of text' | head -c 1048576 > " + f);
    }
  }
  const std::string tar = dir + "/a.tar.zst", zip = dir + "/a.zip";
  if (!Sh("tar --zstd -C " + src + " -cf " + tar + " .") ||
      !Sh("cd " + src + " && zip -q -r " + zip + " .")) {
    std::fprintf(stderr, "cannot make the archives\n");
    return 1;
  }
  const double mb = megabytes;
  auto ours = [&](const std::string& archive, const std::string& to) {
    return InChild([&] {
      auto r = pkg::UncompressFile(lumora::Context::Background(), archive, to);
      r->Done().Wait();
      return !r->Err();
    });
  };
  fs::create_directories(dir + "/t2");
  fs::create_directories(dir + "/z2");
  Run t1 = ours(tar, dir + "/t1");
  Run t2 = InChild([&] { return Sh("tar --zstd -C " + dir + "/t2 -xf " + tar); });
  Report("unpack tar.zst", mb, t1, t2, "tar --zstd");
  Run z1 = ours(zip, dir + "/z1");
  Run z2 = InChild([&] { return Sh("unzip -q " + zip + " -d " + dir + "/z2"); });
  Report("unpack zip", mb, z1, z2, "unzip");
  std::string md5;
  {
    FILE* p = ::popen(("md5sum " + tar).c_str(), "r");
    char buf[64] = {};
    if (p && std::fgets(buf, 33, p)) md5 = buf;
    if (p) ::pclose(p);
  }
  const double tar_mb = static_cast<double>(fs::file_size(tar)) / (1 << 20);
  Run v1 = InChild([&] {
    auto r = pkg::VerifyFile(lumora::Context::Background(), tar, md5);
    r->Done().Wait();
    return !r->Err();
  });
  Run v2 = InChild([&] { return Sh("md5sum " + tar + " > /dev/null"); });
  Report("VerifyFile", tar_mb, v1, v2, "md5sum");
  fs::remove_all(dir);
  return 0;
}
