// Whole-install benchmark: a fixture of many files in 1 MiB chunks (2 GiB by
// default; LUMORA_BENCH_INSTALL_MB changes it), served by the content-server
// stand-in on loopback and installed by the `lumora-composer` tool in a child
// process. Prints, in one run:
//   - install throughput (MB/s of plain bytes), the tool's peak RSS and CPU seconds;
//   - curl's loopback download rate of the same chunk envelopes (20 parallel);
//   - this machine's per-core SHA-256, AES-256-GCM and gunzip (libdeflate, as
//     the engine inflates) rates over the fixture's bytes, and the per-core
//     rate of the whole per-byte pipeline work;
//   - the ratio install / limit, limit = min(network rate, cores x pipeline rate);
//   - the cost of the engine's one flush (fdatasync) per finished file: the
//     fixture's files written once without and once with a flush each, and
//     that difference as a share of the install's wall time.
// LUMORA_BENCH_MODE passes a download mode to the tool ("fullspeed").
// Not a test; run by hand: lumora_bench_install [dir]. It works in
// "<dir>/lumora-bench-install" (dir: the system's temporary directory when
// not given) and removes only that directory, at the start and at the end.
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fcntl.h>
#include <libdeflate.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "composer/manifest/manifest.h"
#include "composer/pb/manifest.pb.h"
#include "core/randx/randx.h"
#include "testing/composer_fixture/composer_fixture.h"
#include "testing/content_server/content_server.h"

namespace {

namespace fs = std::filesystem;
namespace fx = lumora::composer_fixture;
using Clock = std::chrono::steady_clock;

double Secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct ChildRun {
  int status = -1;
  double wall = 0, cpu = 0;
  long max_rss_kb = 0;
};

ChildRun RunChild(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ChildRun r;
  auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  struct rusage ru {};
  wait4(pid, &status, 0, &ru);
  r.wall = Secs(Clock::now() - start);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
          static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  r.max_rss_kb = ru.ru_maxrss;
  return r;
}

std::string ReadAll(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Bytes per second of fn over `bytes`, repeated for at least 0.5 s.
template <class F>
double Rate(std::uint64_t bytes, F&& fn) {
  auto start = Clock::now();
  std::uint64_t done = 0;
  do {
    fn();
    done += bytes;
  } while (Secs(Clock::now() - start) < 0.5);
  return static_cast<double>(done) / Secs(Clock::now() - start);
}

}  // namespace

int main(int argc, char** argv) {
  const char* mb_env = std::getenv("LUMORA_BENCH_INSTALL_MB");
  const std::uint64_t total_mb = mb_env ? std::strtoull(mb_env, nullptr, 10) : 2048;
  const fs::path parent = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
  const std::string work = (parent / "lumora-bench-install").string();
  fs::remove_all(work);  // a leftover of an earlier run
  fs::create_directories(work);
  // Removed again on every way out.
  struct RemoveWork {
    const std::string& dir;
    ~RemoveWork() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } remove_work{work};
  const std::string tree = work + "/tree", serve = work + "/serve";
  const std::string game = work + "/game", cache = work + "/cache";

  // Fixture: files of 8 to 24 MiB, one third repetitive text, 1 MiB chunks.
  fx::TreeSpec spec;
  spec.min_size = 8ull << 20;
  spec.max_size = 24ull << 20;
  spec.files = static_cast<int>(std::max<std::uint64_t>(1, total_mb / 16));
  spec.dirs = 8;
  spec.text_share = 0.33;
  auto t0 = Clock::now();
  auto written = fx::WriteRandomTree(tree, spec);
  if (!written) return 1;
  fx::Options opts;
  opts.chunk_size = 1 << 20;
  auto built = fx::BuildManifest(tree, serve, "bench", opts);
  if (!built) {
    std::fprintf(stderr, "fixture: %s\n", built.error().message().c_str());
    return 1;
  }
  std::printf("fixture: %d files, %.1f MB plain, %llu chunks, %.1f MB sealed (built in %.1fs)\n",
              spec.files, static_cast<double>(*written) / 1e6,
              static_cast<unsigned long long>(built->chunk_count),
              static_cast<double>(built->chunk_bytes) / 1e6, Secs(Clock::now() - t0));

  auto cs = lumora::content_server::ContentServer::Start(serve);

  // 1. The install.
  std::vector<std::string> tool = {LUMORA_COMPOSER_TOOL, "install", "--app-id", "1",
                                   "--cache-dir", cache, "--install-dir", game, "--target",
                                   "bench", "--key", fx::kTestKey, "--host", cs->BaseURL(),
                                   "--quiet"};
  const char* mode = std::getenv("LUMORA_BENCH_MODE");
  if (mode && *mode) {
    tool.push_back("--mode");
    tool.push_back(mode);
  }
  ChildRun run = RunChild(tool);
  const double install_rate = static_cast<double>(*written) / run.wall;
  std::printf("install: exit %d, %.2fs wall, %.1f MB/s plain, %.1f MB/s sealed, peak RSS %.1f MB, "
              "CPU %.2fs\n",
              run.status, run.wall, install_rate / 1e6,
              static_cast<double>(built->chunk_bytes) / run.wall / 1e6,
              static_cast<double>(run.max_rss_kb) / 1024, run.cpu);

  // 2. The flush per file: the same files written without, then with, an
  // fdatasync each (the engine flushes every file before recording it as
  // finished; the install above includes those flushes).
  {
    // Sizes of the fixture's files, written from one buffer so that only
    // the writes and the flushes are timed.
    std::vector<std::uint64_t> files;
    std::uint64_t largest = 0;
    for (const auto& f : built->manifest->files()) {
      if (f.total_size() == 0) continue;
      files.push_back(f.total_size());
      largest = std::max<std::uint64_t>(largest, f.total_size());
    }
    const std::string bytes = lumora::core::randx::String(static_cast<std::size_t>(largest));
    auto write_all = [&](const std::string& dir, bool flush) {
      fs::remove_all(dir);
      fs::create_directories(dir);
      ::sync();
      auto start = Clock::now();
      int n = 0;
      for (const std::uint64_t size : files) {
        int fd = ::open((dir + "/" + std::to_string(n++)).c_str(),
                        O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return -1.0;
        for (std::size_t off = 0; off < size;) {
          ssize_t w = ::write(fd, bytes.data() + off, size - off);
          if (w <= 0) break;
          off += static_cast<std::size_t>(w);
        }
        if (flush) ::fdatasync(fd);
        ::close(fd);
      }
      double secs = Secs(Clock::now() - start);
      ::sync();
      fs::remove_all(dir);
      return secs;
    };
    const double plain = write_all(work + "/flush-off", false);
    const double flushed = write_all(work + "/flush-on", true);
    const double cost = std::max(0.0, flushed - plain);
    std::printf("flush per file: %zu files, written in %.2fs, with one fdatasync each %.2fs: "
                "+%.2fs (%.2f ms per file, %.1f%% of the install's wall time)\n",
                files.size(), plain, flushed, cost, files.empty() ? 0 : cost * 1e3 / files.size(),
                cost * 100 / run.wall);
  }

  // 3. curl over the same chunk envelopes, 20 at once.
  const std::string urls = work + "/curl.cfg";
  {
    std::ofstream cfg(urls);
    for (const auto& e : fs::directory_iterator(serve + "/chunk")) {
      cfg << "url = \"" << cs->BaseURL() << "/chunk/" << e.path().filename().string()
          << "\"\noutput = \"/dev/null\"\n";
    }
  }
  ChildRun curl = RunChild({"/usr/bin/curl", "-s", "--parallel", "--parallel-max", "20", "-K", urls});
  const double net_rate = static_cast<double>(built->chunk_bytes) / curl.wall;
  std::printf("curl: exit %d, %.2fs, %.1f MB/s\n", curl.status, curl.wall, net_rate / 1e6);

  // 4. Per-core rates over a sample of the fixture's envelopes and plain data.
  std::string sample_env, sample_plain;
  for (const auto& e : fs::directory_iterator(serve + "/chunk")) {
    if (sample_env.size() > (64u << 20)) break;
    sample_env += ReadAll(e.path().string());
  }
  for (const auto& f : built->manifest->files()) {
    if (sample_plain.size() > (64u << 20)) break;
    if (f.total_size()) sample_plain += ReadAll(tree + "/" + f.file_name());
  }
  unsigned char md[32];
  const double sha = Rate(sample_env.size(), [&] {
    EVP_Digest(sample_env.data(), sample_env.size(), md, nullptr, EVP_sha256(), nullptr);
  });
  std::string out(sample_env.size() + 64, '\0');
  const double aes = Rate(sample_env.size(), [&] {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    unsigned char key[32] = {1}, iv[12] = {2};
    EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key, iv);
    int n = 0;
    EVP_DecryptUpdate(c, reinterpret_cast<unsigned char*>(out.data()), &n,
                      reinterpret_cast<const unsigned char*>(sample_env.data()),
                      static_cast<int>(sample_env.size()));
    EVP_CIPHER_CTX_free(c);
  });
  // gzip of the plain sample in chunk-sized members (the engine inflates one
  // chunk at a time with libdeflate), then its inflate rate per plain byte.
  std::vector<std::string> gz_chunks;
  {
    libdeflate_compressor* deflater = libdeflate_alloc_compressor(6);
    for (std::size_t off = 0; off < sample_plain.size(); off += opts.chunk_size) {
      const std::size_t n = std::min<std::size_t>(opts.chunk_size, sample_plain.size() - off);
      std::string gz(libdeflate_gzip_compress_bound(deflater, n), '\0');
      gz.resize(libdeflate_gzip_compress(deflater, sample_plain.data() + off, n, gz.data(),
                                         gz.size()));
      gz_chunks.push_back(std::move(gz));
    }
    libdeflate_free_compressor(deflater);
  }
  std::string back(opts.chunk_size, '\0');
  libdeflate_decompressor* inflater = libdeflate_alloc_decompressor();
  for (std::size_t i = 0; i < gz_chunks.size(); i++) {
    std::size_t produced = 0;
    const std::size_t off = i * opts.chunk_size;
    if (libdeflate_gzip_decompress(inflater, gz_chunks[i].data(), gz_chunks[i].size(),
                                   back.data(), back.size(), &produced) != LIBDEFLATE_SUCCESS ||
        std::string_view(back.data(), produced) !=
            std::string_view(sample_plain).substr(off, opts.chunk_size)) {
      std::fprintf(stderr, "gunzip: chunk %zu does not round-trip\n", i);
      libdeflate_free_decompressor(inflater);
      return 1;
    }
  }
  const double gunzip = Rate(sample_plain.size(), [&] {
    for (const std::string& gz : gz_chunks) {
      std::size_t produced = 0;
      libdeflate_gzip_decompress(inflater, gz.data(), gz.size(), back.data(), back.size(),
                                 &produced);
    }
  });
  libdeflate_free_decompressor(inflater);
  const double adler = Rate(sample_plain.size(), [&] {
    volatile auto a = lumora::composer::manifest::Adler32(sample_plain);
    (void)a;
  });
  // The per-byte work of an install: SHA-256 of the envelope, AES-256-GCM,
  // gunzip (for the compressed share), then the check: Adler-32 and SHA-256
  // of the file.
  const double gz_share = static_cast<double>(spec.text_share);
  const double per_byte = 1 / sha + 1 / aes + gz_share / gunzip + 1 / adler + 1 / sha;
  const double pipeline_rate = 1 / per_byte;
  const unsigned cores = std::thread::hardware_concurrency();
  const double cpu_limit = cores * pipeline_rate;
  const double limit = std::min(net_rate, cpu_limit);
  std::printf("per core: sha256 %.0f MB/s, aes-256-gcm %.0f MB/s, gunzip %.0f MB/s, adler32 %.0f "
              "MB/s, pipeline %.0f MB/s x %u cores = %.0f MB/s\n",
              sha / 1e6, aes / 1e6, gunzip / 1e6, adler / 1e6, pipeline_rate / 1e6, cores,
              cpu_limit / 1e6);
  std::printf("limit: %.1f MB/s (%s); install/limit = %.2f\n", limit / 1e6,
              net_rate < cpu_limit ? "network" : "cpu",
              static_cast<double>(built->chunk_bytes) / run.wall / limit);
  return run.status == 0 ? 0 : 1;
}
