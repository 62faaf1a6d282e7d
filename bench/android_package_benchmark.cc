// Unpacking a runtime-sized archive (tar.zst and zip) and its MD5 check,
// against the system's tools on the same files in the same run: `tar --zstd
// -x`, `unzip -q` and `md5sum`. Each run is a child process of its own, so
// its peak RSS is its own (wait4). Prints MB/s, the ratio to the tool and the
// peak RSS of both. Not a Google Benchmark.
//
//   lumora_bench_android_package [megabytes]   (default 200)
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "android/android_gamemgr/package.h"
#include "child_run.h"
#include "core/digest/digest.h"

namespace {

namespace fs = std::filesystem;
namespace pkg = lumora::android::android_gamemgr;
using lumora::bench::InChild;
using lumora::bench::Run;
using lumora::bench::Sh;

// The goals: each of ours at least this share of the system tool's rate on
// the same file in the same run.
constexpr double kUnpackGoal = 1.0;
constexpr double kVerifyGoal = 0.8;

bool g_met = true;

void Report(const char* what, double mb, const Run& ours, const Run& tool, const char* tool_name,
            double goal) {
  g_met = lumora::bench::ReportAgainstTool(what, mb, ours, tool, tool_name, goal) && g_met;
}

}  // namespace

int main(int argc, char** argv) {
  const int megabytes = argc > 1 ? std::atoi(argv[1]) : 200;
  char tmpl[] = "/tmp/lumora-bench-pkg-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string src = dir + "/src";
  fs::create_directories(src);
  // Half incompressible, half text-like, in 1 MiB files.
  if (!lumora::bench::MakeMixedFiles(src, megabytes)) return 1;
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
  Report("unpack tar.zst", mb, t1, t2, "tar --zstd", kUnpackGoal);
  Run z1 = ours(zip, dir + "/z1");
  Run z2 = InChild([&] { return Sh("unzip -q " + zip + " -d " + dir + "/z2"); });
  Report("unpack zip", mb, z1, z2, "unzip", kUnpackGoal);
  const std::string md5 = lumora::bench::Md5sumOf(tar);
  const double tar_mb = static_cast<double>(fs::file_size(tar)) / (1 << 20);
  Run v1 = InChild([&] {
    auto r = pkg::VerifyFile(lumora::Context::Background(), tar, md5);
    r->Done().Wait();
    return !r->Err();
  });
  Run v2 = InChild([&] { return Sh("md5sum " + tar + " > /dev/null"); });
  Report("VerifyFile", tar_mb, v1, v2, "md5sum", kVerifyGoal);
  fs::remove_all(dir);
  return g_met ? 0 : 1;
}
