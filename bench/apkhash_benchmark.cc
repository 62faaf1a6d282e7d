// The APK fingerprint of a 200 MB APK against `md5sum` of the same file, in
// the same run. The APK is a zip made with Python's zipfile: a few META-INF
// entries (one of 20 MB, deflated) and one stored payload, so the hash reads
// the META-INF entries and the last MiB while md5sum reads the whole file.
// The like-for-like reference is the same work done by the system's tools:
// `unzip -p` of the META-INF entries (the deflated one inflated) and the last
// MiB (`tail -c`), piped into one md5sum; md5sum of the whole file is printed
// beside it for scale.
// Each run is a child process (its own time and peak RSS). Not a Google
// Benchmark.
//
//   lumora_bench_apkhash [megabytes]   (default 200)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "android/apkhash/apkhash.h"
#include "child_run.h"
#include "reference.h"

namespace {

namespace fs = std::filesystem;

using lumora::bench::InChild;
using lumora::bench::Run;

}  // namespace

int main(int argc, char** argv) {
  const int megabytes = argc > 1 ? std::atoi(argv[1]) : 200;
  char tmpl[] = "/tmp/lumora-bench-apkhash-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  const std::string apk = dir + "/game.apk";
  const std::string make =
      "python3 -c 'import os,sys,zipfile\n"
      "z=zipfile.ZipFile(sys.argv[1],\"w\")\n"
      "z.writestr(\"META-INF/MANIFEST.MF\", b\"Manifest-Version: 1.0\\n\"*1000)\n"
      "z.writestr(\"META-INF/CERT.SF\", os.urandom(4096))\n"
      "z.writestr(zipfile.ZipInfo(\"META-INF/assets.bin\"), b\"a\"*(20<<20),"
      " compress_type=zipfile.ZIP_DEFLATED)\n"
      "z.writestr(zipfile.ZipInfo(\"assets/payload\"), os.urandom(int(sys.argv[2])<<20))\n"
      "z.close()' '" +
      apk + "' " + std::to_string(megabytes);
  if (std::system(make.c_str()) != 0) return 1;
  const double mb = static_cast<double>(fs::file_size(apk)) / 1e6;
  // Warm the page cache for both.
  (void)std::system(("cat '" + apk + "' > /dev/null").c_str());
  double best_ours = 0, best_same = 0;
  for (int i = 0; i < 3; ++i) {
    const Run ours = InChild([&] {
      auto h = lumora::android::apkhash::ApkHash(apk);
      return h.has_value() && h->size() == 32;
    });
    const Run tool =
        InChild([&] { return std::system(("md5sum '" + apk + "' > /dev/null").c_str()) == 0; });
    const Run same = InChild([&] {
      return std::system(("(unzip -p '" + apk + "' 'META-INF/*' && tail -c 1048576 '" + apk +
                          "') | md5sum > /dev/null")
                             .c_str()) == 0;
    });
    std::printf(
        "ApkHash %.0f MB: ours %.3f s rss %ld KiB | unzip+tail|md5sum %.3f s rss %ld KiB"
        " | md5sum of the whole file %.3f s rss %ld KiB%s\n",
        mb, ours.seconds, ours.max_rss_kb, same.seconds, same.max_rss_kb, tool.seconds,
        tool.max_rss_kb, ours.ok && tool.ok && same.ok ? "" : "  (a run failed)");
    if (i == 0 || ours.seconds < best_ours) best_ours = ours.seconds;
    if (i == 0 || same.seconds < best_same) best_same = same.seconds;
  }
  // The goal: no slower than 1.5 times the shell pipeline that reads the same
  // bytes.
  const bool met = lumora::bench::PrintGoal(
      "ApkHash (best of 3)", best_ours, "unzip -p META-INF/* + tail -c 1 MiB | md5sum, best of 3",
      best_same, "s", 1.5);
  fs::remove_all(dir);
  return met ? 0 : 1;
}
