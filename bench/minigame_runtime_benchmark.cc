// The mini-game runtime's archive as the installation handles it: the MD5
// check (VerifyFile) and the unpacking (UncompressDarwin) of a runtime-sized
// zip, against `md5sum` and `bsdtar -x` of the same file in the same run.
// Each run is a child process of its own, so its peak RSS is its own. Prints
// MB/s (of the archive's size), the ratio to the tool and the peak RSS of both.
// Not a Google Benchmark.
//
//   lumora_bench_minigame_runtime [megabytes of zip]   (default 200)
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "android/android_gamemgr/package.h"
#include "child_run.h"
#include "minigame/instant_games_runtime_svc/instant_games_runtime_svc.h"

namespace {

namespace fs = std::filesystem;
namespace pkg = lumora::android::android_gamemgr;
namespace igr = lumora::minigame::instant_games_runtime_svc;
using lumora::bench::InChild;
using lumora::bench::Run;
using lumora::bench::Sh;

// The goals: ours at least this share of the system tool's rate on the same
// file in the same run.
constexpr double kVerifyGoal = 0.8;
constexpr double kUnpackGoal = 0.8;

}  // namespace

int main(int argc, char** argv) {
  const int megabytes = argc > 1 ? std::atoi(argv[1]) : 200;
  char tmpl[] = "/tmp/lumora-bench-igr-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  // A runtime bundle: an executable and resources of 1 MiB files, half
  // incompressible, twice `megabytes` of them, so that the zip is about
  // `megabytes` large.
  const std::string src = dir + "/src";
  const std::string bundle = src + "/Lumora Vorariz Orave.app/Contents";
  fs::create_directories(bundle + "/MacOS");
  fs::create_directories(bundle + "/Resources");
  if (!lumora::bench::MakeMixedFiles(bundle + "/Resources", 2 * megabytes) ||
      !Sh("cp /bin/true '" + bundle + "/MacOS/Lumora Vorariz Orave'")) {
    std::fprintf(stderr, "cannot make the bundle\n");
    return 1;
  }
  const std::string zip = dir + "/runtime.zip";
  if (!Sh("cd '" + src + "' && zip -qry '" + zip + "' 'Lumora Vorariz Orave.app'")) {
    std::fprintf(stderr, "cannot make the archive\n");
    return 1;
  }
  const std::uint64_t size = fs::file_size(zip);
  const double mb = static_cast<double>(size) / (1 << 20);
  const std::string md5 = lumora::bench::Md5sumOf(zip);
  std::printf("runtime zip: %.1f MB of %d MiB of files\n", mb, 2 * megabytes);

  Run v1 = InChild([&] {
    auto r = pkg::VerifyFile(lumora::Context::Background(), zip, md5);
    r->Done().Wait();
    return !r->Err();
  });
  Run v2 = InChild([&] { return Sh("md5sum '" + zip + "' > /dev/null"); });
  const bool verify_met =
      lumora::bench::ReportAgainstTool("VerifyFile (MD5)", mb, v1, v2, "md5sum", kVerifyGoal);

  fs::create_directories(dir + "/x2");
  Run x1 = InChild([&] {
    auto r = igr::UncompressDarwin(lumora::Context::Background(), zip, dir + "/x1", size);
    r->Done().Wait();
    return !r->Err() && fs::exists(dir + "/x1/Lumora Vorariz Orave.app/Contents/Resources/f0");
  });
  Run x2 = InChild([&] { return Sh("bsdtar -xf '" + zip + "' -C '" + dir + "/x2'"); });
  const bool unpack_met =
      lumora::bench::ReportAgainstTool("UncompressDarwin", mb, x1, x2, "bsdtar -x", kUnpackGoal);
  fs::remove_all(dir);
  return verify_met && unpack_met ? 0 : 1;
}
