// Whole-install benchmark against the limit this machine sets. Two fixtures,
// each of many files in 1 MiB chunks (2 GiB each by default;
// LUMORA_BENCH_INSTALL_MB changes it): "stored", whose files are random bytes
// (every envelope holds its data as it is, encrypted), and "mixed", one third
// repetitive text (those envelopes hold gzip streams). Each is served by the
// content-server stand-in on loopback (bodies sent from the files) and
// installed by the `lumora-composer` tool in a child process, a separate
// install per fixture. For each fixture it prints, in one run and on the cores
// this process may use (its affinity mask; children inherit it):
//   - every per-byte stage of an install alone, in MB/s of plain bytes, run
//     on as many threads as there are usable cores: the download of the
//     chunk envelopes over loopback (libcurl, as many transfers at once as
//     the engine's download pool holds at start, one reused handle each),
//     SHA-256 of the envelopes (the id check), AES-256-GCM, inflate
//     (libdeflate, the gzip share), Adler-32 (twice: after opening and at
//     verification), the write, the read back and the SHA-256 of the files
//     (verification); the write covers all of the fixture's files, as the
//     install does, since new page-cache pages are what it costs;
//     (each stage is measured before and after the first install and its
//     better figure kept, the machine being shared);
//   - the write with the engine's flush (fdatasync) per file, all files, on
//     the install's own layout (its folders, file sizes and order) and write
//     pattern (see InstallWriteRate): the disk's own limit (3 samples before
//     and 3 after the first install, the best kept, all printed with their
//     spread);
//   - the bound: the CPU stages share the same cores, so together they allow
//     1 / sum over stages of 1 / rate; the disk allows the flushed write's
//     rate; the bound is the lower of the two;
//   - the CPU stages fused (FusedRate): every per-byte step of a file done by
//     one thread after another, as many threads as download transfers, each
//     on buffers of its own; what a pipeline without the engine's queues and
//     hand-offs between tasks reaches on these cores (measured with the
//     stages, before and after the first install, the better kept);
//   - the install, twice on the same terms (one after each measurement of
//     the stages, into empty directories): for each, throughput, the tool's
//     peak RSS and CPU seconds, how busy the usable cores were meanwhile,
//     the threads it created and the connections it opened; and the better
//     install's ratio to the bound, to the CPU stages' bound and to the
//     slowest stage alone;
//   - where casync is installed, `casync extract` of the same tree from a
//     local store made beforehand (`casync make`), and install / casync;
//     casync flushes nothing, so the extract is timed a second time with the
//     install's own flush added: one fdatasync per file written.
// The other CPU stages run over a sample of the fixture's files of at most
// LUMORA_BENCH_SAMPLE_MB (512) plain megabytes, every k-th file.
// LUMORA_BENCH_ONLY names the one fixture to run ("stored" or "mixed").
// LUMORA_BENCH_MODE passes a download mode to the tool ("fullspeed");
// LUMORA_BENCH_DOWNLOAD_CONC changes the download stage's transfers (10);
// LUMORA_BENCH_POLL_MS how often the install's memory and threads are read
// (10 ms: the reading runs on the install's own cores, and VmHWM is the
// kernel's own peak, so a slower poll loses nothing of it).
// Not a test; run by hand: lumora_bench_install [dir]. It works in
// "<dir>/lumora-bench-install" (dir: the system's temporary directory when
// not given) and removes only that directory, at the start and at the end.
#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <libdeflate.h>
#include <openssl/evp.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "composer/manifest/manifest.h"
#include "composer/pb/manifest.pb.h"
#include "reference.h"
#include "testing/composer_fixture/composer_fixture.h"
#include "testing/content_server/content_server.h"

namespace {

namespace fs = std::filesystem;
namespace fx = lumora::composer_fixture;
using Clock = std::chrono::steady_clock;

// The engine's download pool at start (composer/download_strategy); the
// strategy moves it between 5 and 20 while downloading.
// The goals: the install reaches this share of the same run's bound, and is at
// least this many times as fast as casync extracting the same tree with the
// install's flush after it (a missing casync, or a run of it that failed, is a
// miss: the goal cannot be shown without its reference).
constexpr double kBoundGoal = 0.9;
constexpr double kCasyncGoal = 2.0;

constexpr int kEngineDownloadPool = 10;
// The engine's verifiers, which flush the files they pass to the disk.
constexpr unsigned kEngineVerifiers = 5;

double Secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::uint64_t EnvU64(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

struct ChildRun {
  int status = -1;
  double wall = 0, cpu = 0;
  long max_rss_kb = 0;            // ru_maxrss: also counts this process's RSS at the spawn
  long hwm_kb = 0;                // the tool's own VmHWM, last seen while polling
  long anon_kb = 0, file_kb = 0;  // the most RssAnon and RssFile seen while polling
  std::size_t tasks_seen = 0;     // distinct thread ids seen in /proc/<pid>/task
};

// Runs argv[0] with stdout to /dev/null; with `watch_tasks`, polls the
// child's memory and task list every `poll_ms` milliseconds meanwhile.
ChildRun RunChild(const std::vector<std::string>& argv, bool watch_tasks = false,
                  std::uint64_t poll_ms = 10) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ChildRun r;
  // posix_spawn, not fork: a fork would copy the page tables of this
  // process's gigabyte of fixture inside the timed span.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  auto start = Clock::now();
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  if (pid < 0) return r;
  int status = 0;
  struct rusage ru {};
  std::unordered_set<long> tids;
  const std::string task_dir = "/proc/" + std::to_string(pid) + "/task";
  const std::string status_path = "/proc/" + std::to_string(pid) + "/status";
  while (true) {
    if (watch_tasks) {
      // Linux keeps the forking process's peak in the child's ru_maxrss
      // across exec, so the tool's own high-water mark is read here.
      if (std::FILE* f = std::fopen(status_path.c_str(), "r")) {
        char line[256];
        bool execed = false;  // before the exec the figures are this process's
        while (std::fgets(line, sizeof line, f)) {
          if (std::strncmp(line, "Name:", 5) == 0) {
            std::string name(line + 5);
            name.erase(0, name.find_first_not_of(" \t"));
            name.erase(name.find_last_not_of(" \t\n") + 1);
            const std::string tool = std::filesystem::path(argv[0]).filename().string();
            execed = !name.empty() && tool.compare(0, name.size(), name) == 0;
            if (!execed) break;
          } else if (std::strncmp(line, "VmHWM:", 6) == 0) {
            r.hwm_kb = std::max(r.hwm_kb, std::strtol(line + 6, nullptr, 10));
          } else if (std::strncmp(line, "RssAnon:", 8) == 0) {
            r.anon_kb = std::max(r.anon_kb, std::strtol(line + 8, nullptr, 10));
          } else if (std::strncmp(line, "RssFile:", 8) == 0) {
            r.file_kb = std::max(r.file_kb, std::strtol(line + 8, nullptr, 10));
          }
        }
        std::fclose(f);
      }
      if (DIR* d = opendir(task_dir.c_str())) {
        while (dirent* e = readdir(d)) {
          if (e->d_name[0] != '.') tids.insert(std::strtol(e->d_name, nullptr, 10));
        }
        closedir(d);
      }
      pid_t got = wait4(pid, &status, WNOHANG, &ru);
      if (got == pid) break;
      struct timespec pause = {static_cast<time_t>(poll_ms / 1000),
                               static_cast<long>(poll_ms % 1000) * 1000000L};
      nanosleep(&pause, nullptr);
    } else {
      wait4(pid, &status, 0, &ru);
      break;
    }
  }
  r.wall = Secs(Clock::now() - start);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
          static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  r.max_rss_kb = ru.ru_maxrss;
  r.tasks_seen = tids.size();
  return r;
}

// Tasks (processes and threads) created on the machine since boot.
std::uint64_t TasksCreated() {
  std::ifstream in("/proc/stat");
  std::string key;
  std::uint64_t v = 0;
  while (in >> key) {
    if (key == "processes") {
      in >> v;
      return v;
    }
    in.ignore(1 << 20, '\n');
  }
  return 0;
}

// The busy and idle time of the processors in `mask`, from /proc/stat, in
// clock ticks.
struct CoreTimes {
  std::uint64_t total = 0, idle = 0;
};
CoreTimes ReadCoreTimes(const cpu_set_t& mask) {
  CoreTimes t;
  std::ifstream in("/proc/stat");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, 3, "cpu") != 0 || line.size() < 4 || line[3] < '0' || line[3] > '9') {
      continue;
    }
    char* end = nullptr;
    const long cpu = std::strtol(line.c_str() + 3, &end, 10);
    if (cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &mask)) continue;
    // user nice system idle iowait irq softirq steal
    std::uint64_t v[8] = {};
    for (int i = 0; i < 8; ++i) v[i] = std::strtoull(end, &end, 10);
    for (int i = 0; i < 8; ++i) t.total += v[i];
    t.idle += v[3] + v[4];
  }
  return t;
}

// One install's figures.
struct InstallRun {
  ChildRun child;
  double rate = 0;  // plain bytes per second
  double busy = 0;  // usable cores busy meanwhile, on average
  int conns = 0;
  long long tasks_upper = 0;
  bool counts_read = false;
  unsigned long long threads = 0, handles = 0;
};

std::string ReadAll(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs fn() on `threads` threads at once, again and again for at least
// `min_secs` of timed work; the threads of a round take their items from
// `cursor`, set to 0 before each round. Returns plain bytes per second,
// `plain` bytes counting per round.
double ParallelRate(unsigned threads, std::uint64_t plain, std::atomic<std::size_t>& cursor,
                    const std::function<void()>& fn, double min_secs = 0.5) {
  double timed = 0;
  std::uint64_t rounds = 0;
  do {
    cursor.store(0);
    std::vector<std::thread> pool;
    std::atomic<unsigned> ready{0};
    std::atomic<bool> go{false};
    for (unsigned t = 0; t < threads; ++t) {
      pool.emplace_back([&] {
        ready.fetch_add(1);
        while (!go.load()) std::this_thread::yield();
        fn();
      });
    }
    while (ready.load() < threads) std::this_thread::yield();
    auto start = Clock::now();
    go.store(true);
    for (auto& th : pool) th.join();
    timed += Secs(Clock::now() - start);
    ++rounds;
  } while (timed < min_secs);
  return static_cast<double>(plain * rounds) / timed;
}

// One chunk of the sample: its envelope, its opened payload and where its
// plain bytes are.
struct SampleChunk {
  std::string envelope;
  std::string payload;  // after AES-256-GCM, kept for a gzip stream only
  bool gzip = false;
  std::size_t file = 0;  // index in Sample::files
  std::uint64_t offset = 0, size = 0;
};
struct Sample {
  std::vector<std::string> files;    // plain bytes of each sampled file
  std::vector<std::size_t> by_size;  // indexes of `files`, largest first
  std::vector<SampleChunk> chunks;
  std::uint64_t plain = 0, sealed = 0;
};

bool Decrypt(EVP_CIPHER_CTX* c, const std::string& key, const std::string& env, std::string& out) {
  if (env.size() < 28) return false;
  const std::size_t n = env.size() - 28;
  out.resize(n);
  int len = 0;
  return EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr,
                            reinterpret_cast<const unsigned char*>(key.data()),
                            reinterpret_cast<const unsigned char*>(env.data())) == 1 &&
         EVP_DecryptUpdate(c, reinterpret_cast<unsigned char*>(out.data()), &len,
                           reinterpret_cast<const unsigned char*>(env.data()) + 12,
                           static_cast<int>(n)) == 1 &&
         EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, const_cast<char*>(env.data() + 12 + n)) ==
             1 &&
         EVP_DecryptFinal_ex(c, reinterpret_cast<unsigned char*>(out.data()) + len, &len) == 1;
}

struct Stage {
  std::string name;
  double rate = 0;  // plain bytes per second; 0: no such work in this fixture
};

// A transfer handle that receives each body into *body (room for two 1 MiB
// chunks reserved once, reused for every request), with a 512 KiB receive
// buffer: the download stage's terms, which the fused stages share.
CURL* BodyHandle(std::string* body) {
  CURL* h = curl_easy_init();
  body->reserve(2u << 20);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 512L * 1024);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, body);
  curl_easy_setopt(
      h, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* ud) -> size_t {
        static_cast<std::string*>(ud)->append(p, s * n);
        return s * n;
      });
  return h;
}

// The download stage: every chunk envelope below <serve>/chunk fetched over
// loopback by `conc` transfers at once, one reused handle each, each body
// received into that transfer's buffer; rounds over the list for at least a
// second. Returns envelope bytes per second (0 on a failed transfer).
double DownloadRate(const std::string& base_url, const std::string& serve, int conc) {
  std::vector<std::string> urls;
  for (const auto& e : fs::directory_iterator(serve + "/chunk")) {
    urls.push_back(base_url + "/chunk/" + e.path().filename().string());
  }
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<bool> failed{false};
  double timed = 0;
  do {
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> pool;
    auto start = Clock::now();
    for (int t = 0; t < conc; ++t) {
      pool.emplace_back([&] {
        std::string body;
        CURL* h = BodyHandle(&body);
        for (std::size_t i; (i = next.fetch_add(1)) < urls.size();) {
          body.clear();
          curl_easy_setopt(h, CURLOPT_URL, urls[i].c_str());
          long code = 0;
          if (curl_easy_perform(h) != CURLE_OK ||
              curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK || code != 200) {
            failed = true;
          }
          bytes.fetch_add(body.size());
        }
        curl_easy_cleanup(h);
      });
    }
    for (auto& th : pool) th.join();
    timed += Secs(Clock::now() - start);
  } while (timed < 1.0 && !failed);
  return failed ? 0 : static_cast<double>(bytes.load()) / timed;
}

// The CPU stages fused, as a reference for what the engine's structure
// costs: `threads` threads (the download transfers at start), each taking the
// next file of the manifest (largest first) and doing every per-byte step of
// the install for it, in order and on buffers of its own that it reuses, as
// each stage alone does: per chunk, in offset order, the download over one
// reused handle, the SHA-256 of the envelope, AES-256-GCM, the inflate of a
// gzip payload, Adler-32 and a positioned write at the chunk's offset into a
// new file (room reserved once); then the file read back chunk by chunk with
// Adler-32 of each and the SHA-256 of the file. No queue, no hand-off between
// threads, no flush. Timed from the first request to the last check; the
// files are removed after, untimed. Plain bytes per second; 0 when a step
// failed.
double FusedRate(const std::string& base_url, const std::string& serve, const std::string& dir,
                 const lumora::composer::pb::Manifest& m, int threads) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  ::sync();
  std::vector<const lumora::composer::pb::File*> files;
  std::uint64_t total = 0;
  for (const auto& f : m.files()) {
    if (f.total_size() == 0 || f.chunks().empty()) continue;
    files.push_back(&f);
    total += f.total_size();
  }
  std::sort(files.begin(), files.end(),
            [](const auto* a, const auto* b) { return a->total_size() > b->total_size(); });
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  auto one_file = [&](const lumora::composer::pb::File& f, const std::string& path, CURL* h,
                      EVP_CIPHER_CTX* c, libdeflate_decompressor* d, std::string& body,
                      std::string& opened, std::string& plain, std::string& back) -> bool {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    (void)::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(f.total_size()));
    std::vector<const lumora::composer::pb::Chunk*> chunks;
    for (const auto& ch : f.chunks()) chunks.push_back(&ch);
    std::sort(chunks.begin(), chunks.end(),
              [](const auto* a, const auto* b) { return a->offset() < b->offset(); });
    unsigned char md[32];
    for (const auto* ch : chunks) {
      body.clear();
      const std::string url =
          base_url + "/chunk/" + fs::path(fx::ChunkPath(serve, ch->id())).filename().string();
      curl_easy_setopt(h, CURLOPT_URL, url.c_str());
      long code = 0;
      if (curl_easy_perform(h) != CURLE_OK ||
          curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK || code != 200) {
        return false;
      }
      EVP_Digest(body.data(), body.size(), md, nullptr, EVP_sha256(), nullptr);
      if (!Decrypt(c, fx::kTestKey, body, opened)) return false;
      std::string_view bytes = opened;
      if (!body.empty() && (body[0] & 1)) {
        plain.resize(ch->uncompressed_size());
        std::size_t produced = 0;
        if (libdeflate_gzip_decompress(d, opened.data(), opened.size(), plain.data(), plain.size(),
                                       &produced) != LIBDEFLATE_SUCCESS) {
          return false;
        }
        bytes = std::string_view(plain.data(), produced);
      }
      volatile auto a = lumora::composer::manifest::Adler32(bytes);
      (void)a;
      if (::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(ch->offset())) !=
          static_cast<ssize_t>(bytes.size())) {
        return false;
      }
    }
    EVP_MD_CTX* sha = EVP_MD_CTX_new();
    EVP_DigestInit_ex(sha, EVP_sha256(), nullptr);
    bool ok = true;
    for (const auto* ch : chunks) {
      const std::size_t n = ch->uncompressed_size();
      if (n > back.size()) back.resize(n);
      if (::pread(fd, back.data(), n, static_cast<off_t>(ch->offset())) !=
          static_cast<ssize_t>(n)) {
        ok = false;
        break;
      }
      volatile auto a = lumora::composer::manifest::Adler32(std::string_view(back.data(), n));
      (void)a;
      EVP_DigestUpdate(sha, back.data(), n);
    }
    unsigned len = 0;
    EVP_DigestFinal_ex(sha, md, &len);
    EVP_MD_CTX_free(sha);
    return ok;
  };
  std::vector<std::thread> pool;
  const auto start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      std::string body, opened, plain, back(1u << 20, '\0');
      CURL* h = BodyHandle(&body);
      opened.reserve(2u << 20);
      EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
      libdeflate_decompressor* d = libdeflate_alloc_decompressor();
      for (std::size_t i; !failed && (i = next.fetch_add(1)) < files.size();) {
        if (!one_file(*files[i], dir + "/" + std::to_string(i), h, c, d, body, opened, plain,
                      back)) {
          failed = true;
        }
      }
      libdeflate_free_decompressor(d);
      EVP_CIPHER_CTX_free(c);
      curl_easy_cleanup(h);
    });
  }
  for (auto& th : pool) th.join();
  const double secs = Secs(Clock::now() - start);
  fs::remove_all(dir);
  ::sync();
  return failed ? 0 : static_cast<double>(total) / secs;
}

struct FixtureSpec {
  const char* name;
  double text_share;
};

// The sizes of the manifest's non-empty files, largest first.
std::vector<std::uint64_t> FileSizes(const lumora::composer::pb::Manifest& m) {
  std::vector<std::uint64_t> sizes;
  for (const auto& f : m.files()) {
    if (f.total_size() != 0) sizes.push_back(f.total_size());
  }
  std::sort(sizes.rbegin(), sizes.rend());
  return sizes;
}

// The write stage at the install's own volume: every file of `sizes` (all of
// the fixture's plain bytes) written into new files below `dir` the way the
// engine writes them (room reserved once with fallocate, then chunk-sized
// positioned writes), `threads` files at a time, largest first, without a
// flush (InstallWriteRate below adds the install's flushes). Writing a small sample again and again
// would reuse the page cache's pages of the round before; an install takes that many new pages,
// which is what costs. File i takes its bytes from sources[i % n], over and over: like the other
// stages' input, they are not in the processor's caches. Timed from the first write to the last
// close; the disk is synced before and the files are removed after, untimed. Plain bytes per
// second.
constexpr int kFlushedSamples = 3;

double WriteAllRate(const std::string& dir, const std::vector<std::uint64_t>& sizes,
                    const std::vector<std::string>& sources, unsigned threads, std::size_t chunk) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  ::sync();
  std::uint64_t total = 0;
  for (const std::uint64_t n : sizes) total += n;
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> pool;
  const auto start = Clock::now();
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (std::size_t i; (i = next.fetch_add(1)) < sizes.size();) {
        const int fd = ::open((dir + "/" + std::to_string(i)).c_str(),
                              O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) std::abort();
        (void)::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(sizes[i]));
        const std::string& source = sources[i % sources.size()];
        const std::size_t period = source.size() > chunk ? source.size() - chunk : 1;
        for (std::uint64_t off = 0; off < sizes[i];) {
          const std::size_t n =
              static_cast<std::size_t>(std::min<std::uint64_t>(chunk, sizes[i] - off));
          if (::pwrite(fd, source.data() + off % period, n, static_cast<off_t>(off)) !=
              static_cast<ssize_t>(n)) {
            std::abort();
          }
          off += n;
        }
        ::close(fd);
      }
    });
  }
  for (auto& th : pool) th.join();
  const double secs = Secs(Clock::now() - start);
  fs::remove_all(dir);
  ::sync();
  return static_cast<double>(total) / secs;
}

// The chunk writer's files written at once, and the adjacent chunks that
// make a file worth a write (its score threshold).
constexpr unsigned kEngineWriters = 10;
constexpr std::size_t kWriterRun = 8;

// The flushed write the way the install does it, on the install's own file
// layout: the manifest's folders made first and every file made empty ahead,
// in the manifest's order (as the install's analysis does), then the files
// written in that order, up to kEngineWriters at once, each in positioned
// writes of kWriterRun adjacent chunks at the chunks' offsets (room reserved
// once with fallocate, each write handed to the disk at once with
// sync_file_range by a thread of its own that drops a range when 64 wait, as
// the install's writeback does), and every finished file flushed
// (fdatasync) and its pages given back (POSIX_FADV_DONTNEED) by one of
// kEngineVerifiers threads, as verification does. Timed from the first
// folder to the last flush; the disk is synced before and the tree removed
// after, untimed. Plain bytes per second.
double InstallWriteRate(const std::string& dir, const lumora::composer::pb::Manifest& m,
                        const std::vector<std::string>& sources) {
  fs::remove_all(dir);
  ::sync();
  struct File {
    std::string path;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> chunks;  // offset, size; by offset
    std::uint64_t size = 0;
  };
  std::vector<File> files;
  std::vector<std::string> folders;
  std::uint64_t total = 0;
  for (const auto& f : m.files()) {
    const fs::path rel(f.file_name());
    if (rel.has_parent_path()) folders.push_back((fs::path(dir) / rel.parent_path()).string());
    if (f.total_size() == 0) continue;
    File file{(fs::path(dir) / rel).string(), {}, f.total_size()};
    for (const auto& ch : f.chunks()) file.chunks.emplace_back(ch.offset(), ch.uncompressed_size());
    std::sort(file.chunks.begin(), file.chunks.end());
    total += f.total_size();
    files.push_back(std::move(file));
  }

  // The writeback: ranges started on the disk without the writers waiting.
  std::mutex wb_mu;
  std::condition_variable wb_cv;
  std::deque<std::array<std::uint64_t, 3>> ranges;  // fd, offset, size
  bool wb_done = false;
  std::thread writeback([&] {
    std::unique_lock lock(wb_mu);
    for (;;) {
      wb_cv.wait(lock, [&] { return wb_done || !ranges.empty(); });
      if (ranges.empty()) return;
      const auto r = ranges.front();
      ranges.pop_front();
      lock.unlock();
      (void)::sync_file_range(static_cast<int>(r[0]), static_cast<off64_t>(r[1]),
                              static_cast<off64_t>(r[2]), SYNC_FILE_RANGE_WRITE);
      ::close(static_cast<int>(r[0]));
      lock.lock();
    }
  });
  // The finished files, for the flushing threads.
  std::mutex done_mu;
  std::condition_variable done_cv;
  std::deque<std::size_t> finished;
  std::size_t writers_left = kEngineWriters;

  const auto start = Clock::now();
  for (const std::string& d : folders) fs::create_directories(d);
  for (const File& f : files) {
    const int fd = ::open(f.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) std::abort();
    ::close(fd);
  }
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < kEngineWriters; ++t) {
    pool.emplace_back([&] {
      for (std::size_t i; (i = next.fetch_add(1)) < files.size();) {
        const File& f = files[i];
        const int fd = ::open(f.path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) std::abort();
        (void)::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(f.size));
        const std::string& source = sources[i % sources.size()];
        for (std::size_t c = 0; c < f.chunks.size(); c += kWriterRun) {
          const std::size_t last = std::min(f.chunks.size(), c + kWriterRun) - 1;
          const std::uint64_t off = f.chunks[c].first;
          const std::uint64_t n = f.chunks[last].first + f.chunks[last].second - off;
          const std::size_t period = source.size() > n ? source.size() - n : 1;
          if (n > source.size()) std::abort();
          if (::pwrite(fd, source.data() + off % period, n, static_cast<off_t>(off)) !=
              static_cast<ssize_t>(n)) {
            std::abort();
          }
          const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
          std::lock_guard lock(wb_mu);
          if (dup >= 0 && ranges.size() < 64) {
            ranges.push_back({static_cast<std::uint64_t>(dup), off, n});
            wb_cv.notify_one();
          } else if (dup >= 0) {
            ::close(dup);
          }
        }
        ::close(fd);
        std::lock_guard lock(done_mu);
        finished.push_back(i);
        done_cv.notify_one();
      }
      std::lock_guard lock(done_mu);
      --writers_left;
      done_cv.notify_all();
    });
  }
  std::vector<std::thread> flushers;
  for (unsigned t = 0; t < kEngineVerifiers; ++t) {
    flushers.emplace_back([&] {
      for (;;) {
        std::size_t i;
        {
          std::unique_lock lock(done_mu);
          done_cv.wait(lock, [&] { return !finished.empty() || writers_left == 0; });
          if (finished.empty()) return;
          i = finished.front();
          finished.pop_front();
        }
        const int fd = ::open(files[i].path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::fdatasync(fd) != 0) std::abort();
        (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
      }
    });
  }
  for (auto& th : pool) th.join();
  for (auto& th : flushers) th.join();
  const double secs = Secs(Clock::now() - start);
  {
    std::lock_guard lock(wb_mu);
    wb_done = true;
    wb_cv.notify_one();
  }
  writeback.join();
  fs::remove_all(dir);
  ::sync();
  return static_cast<double>(total) / secs;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t total_mb = EnvU64("LUMORA_BENCH_INSTALL_MB", 2048);
  const std::uint64_t sample_limit = EnvU64("LUMORA_BENCH_SAMPLE_MB", 512) << 20;
  const int conc = static_cast<int>(EnvU64("LUMORA_BENCH_DOWNLOAD_CONC", kEngineDownloadPool));
  const std::uint64_t poll_ms = std::max<std::uint64_t>(1, EnvU64("LUMORA_BENCH_POLL_MS", 10));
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

  cpu_set_t mask;
  CPU_ZERO(&mask);
  unsigned cores = 1;
  if (sched_getaffinity(0, sizeof(mask), &mask) == 0) cores = std::max(1, CPU_COUNT(&mask));
  const bool casync = ::access("/usr/bin/casync", X_OK) == 0;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::printf("usable cores: %u (affinity mask); download transfers at once: %d; casync: %s\n",
              cores, conc, casync ? "/usr/bin/casync" : "not installed");

  int failures = 0;
  for (const FixtureSpec& fspec : {FixtureSpec{"stored", 0.0}, FixtureSpec{"mixed", 0.33}}) {
    const char* only = std::getenv("LUMORA_BENCH_ONLY");
    if (only && *only && std::string_view(only) != fspec.name) continue;
    const std::string dir = work + "/" + fspec.name;
    const std::string tree = dir + "/tree", serve = dir + "/serve";
    const std::string game = dir + "/game", cache = dir + "/cache";

    // Fixture: files of 8 to 24 MiB, 1 MiB chunks.
    fx::TreeSpec spec;
    spec.min_size = 8ull << 20;
    spec.max_size = 24ull << 20;
    spec.files = static_cast<int>(std::max<std::uint64_t>(1, total_mb / 16));
    spec.dirs = 8;
    spec.text_share = fspec.text_share;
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
    const double plain_per_sealed =
        static_cast<double>(*written) / static_cast<double>(built->chunk_bytes);
    std::printf(
        "\n[%s] fixture: %d files (%.0f%% text), %.1f MB plain, %llu chunks, %.1f MB "
        "sealed (built in %.1fs)\n",
        fspec.name, spec.files, fspec.text_share * 100, static_cast<double>(*written) / 1e6,
        static_cast<unsigned long long>(built->chunk_count),
        static_cast<double>(built->chunk_bytes) / 1e6, Secs(Clock::now() - t0));

    auto cs = lumora::content_server::ContentServer::Start(serve);
    if (!cs) return 1;

    // casync's store of the same tree, made beforehand.
    const std::string store = dir + "/casync.castr", index = dir + "/casync.caidx";
    bool casync_ready = false;
    if (casync) {
      auto tm = Clock::now();
      ChildRun mk = RunChild({"/usr/bin/casync", "make", "--store=" + store, index, tree});
      casync_ready = mk.status == 0;
      std::printf("  casync make: exit %d, %.1fs\n", mk.status, Secs(Clock::now() - tm));
    }

    // The sample of the CPU stages: every k-th file, at most sample_limit
    // plain bytes.
    Sample sample;
    {
      // The stride runs over the files that hold chunks (not over
      // directories or empty files), so a small sample still finds one.
      std::vector<const composer::pb::File*> files;
      for (const auto& f : built->manifest->files()) {
        if (f.total_size() != 0 && !f.chunks().empty()) files.push_back(&f);
      }
      const std::uint64_t stride =
          std::max<std::uint64_t>(1, (*written + sample_limit - 1) / sample_limit);
      EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
      for (std::size_t i = 0; i < files.size(); i += stride) {
        const auto& f = *files[i];
        if (sample.plain + f.total_size() > sample_limit && sample.plain > 0) break;
        sample.files.push_back(ReadAll(tree + "/" + f.file_name()));
        for (const auto& ch : f.chunks()) {
          SampleChunk sc;
          sc.envelope = ReadAll(fx::ChunkPath(serve, ch.id()));
          sc.gzip = !sc.envelope.empty() && (sc.envelope[0] & 1);
          sc.file = sample.files.size() - 1;
          sc.offset = ch.offset();
          sc.size = ch.uncompressed_size();
          if (!Decrypt(c, fx::kTestKey, sc.envelope, sc.payload)) {
            std::fprintf(stderr, "sample: a chunk envelope does not open\n");
            EVP_CIPHER_CTX_free(c);
            return 1;
          }
          if (!sc.gzip) std::string().swap(sc.payload);
          sample.sealed += sc.envelope.size();
          sample.chunks.push_back(std::move(sc));
        }
        sample.plain += f.total_size();
      }
      EVP_CIPHER_CTX_free(c);
      if (sample.files.empty()) {
        std::fprintf(stderr, "sample: the fixture has no file with chunks\n");
        return 1;
      }
      for (std::size_t i = 0; i < sample.files.size(); ++i) sample.by_size.push_back(i);
      std::sort(sample.by_size.begin(), sample.by_size.end(), [&](std::size_t a, std::size_t b) {
        return sample.files[a].size() > sample.files[b].size();
      });
    }
    std::printf("  sample of the CPU stages: %zu files, %.1f MB plain, %.1f MB sealed\n",
                sample.files.size(), static_cast<double>(sample.plain) / 1e6,
                static_cast<double>(sample.sealed) / 1e6);
    // A thread's share of a round: the next chunk, or the next file (largest
    // first), until none is left.
    std::atomic<std::size_t> cursor{0};
    auto chunks_of = [&](const std::function<void(const SampleChunk&)>& fn) {
      for (std::size_t i; (i = cursor.fetch_add(1)) < sample.chunks.size();) fn(sample.chunks[i]);
    };
    auto files_of = [&](const std::function<void(std::size_t)>& fn) {
      for (std::size_t i; (i = cursor.fetch_add(1)) < sample.files.size();) fn(sample.by_size[i]);
    };

    const std::vector<std::uint64_t> sizes = FileSizes(*built->manifest);
    // Where the host of a virtual machine takes back the guest's free memory,
    // the first write of such a page costs a fault in the host, and the cost
    // of a page-cache write changes threefold within a minute. As much as an
    // install writes is written and removed, untimed, right before each timed
    // write, the install and casync's extract, so that all of them meet the
    // same pages.
    auto warm = [&] {
      (void)WriteAllRate(dir + "/warm", sizes, sample.files, cores, opts.chunk_size);
    };
    // Every stage alone; empty when a download failed. `flushed_write`: the
    // write with a flush per file, which is bounded by the disk as well.
    std::vector<double> flushed_samples;  // every flushed write, MB/s of plain bytes
    auto measure = [&](double& flushed_write, double& fused) -> std::vector<Stage> {
      std::vector<Stage> stages;
      const double dl = DownloadRate(cs->BaseURL(), serve, conc);
      if (dl == 0) {
        std::fprintf(stderr, "download stage: a transfer failed\n");
        return {};
      }
      stages.push_back(
          {"download (loopback, " + std::to_string(conc) + " at once)", dl * plain_per_sealed});
      stages.push_back({"sha256 of the envelopes", ParallelRate(cores, sample.plain, cursor, [&] {
                          unsigned char md[32];
                          chunks_of([&](const SampleChunk& c) {
                            EVP_Digest(c.envelope.data(), c.envelope.size(), md, nullptr,
                                       EVP_sha256(), nullptr);
                          });
                        })});
      stages.push_back({"aes-256-gcm decrypt", ParallelRate(cores, sample.plain, cursor, [&] {
                          EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
                          std::string out;
                          out.reserve(2u << 20);
                          chunks_of([&](const SampleChunk& ch) {
                            if (!Decrypt(c, fx::kTestKey, ch.envelope, out)) std::abort();
                          });
                          EVP_CIPHER_CTX_free(c);
                        })});
      const bool any_gzip = std::any_of(sample.chunks.begin(), sample.chunks.end(),
                                        [](const SampleChunk& c) { return c.gzip; });
      stages.push_back(
          {"inflate (gzip share)",
           any_gzip ? ParallelRate(cores, sample.plain, cursor,
                                   [&] {
                                     libdeflate_decompressor* d = libdeflate_alloc_decompressor();
                                     std::string out(opts.chunk_size, '\0');
                                     chunks_of([&](const SampleChunk& c) {
                                       if (!c.gzip) return;
                                       std::size_t produced = 0;
                                       if (libdeflate_gzip_decompress(
                                               d, c.payload.data(), c.payload.size(), out.data(),
                                               out.size(), &produced) != LIBDEFLATE_SUCCESS ||
                                           produced != c.size) {
                                         std::abort();
                                       }
                                     });
                                     libdeflate_free_decompressor(d);
                                   })
                    : 0});
      const double adler = ParallelRate(cores, sample.plain, cursor, [&] {
        chunks_of([&](const SampleChunk& c) {
          volatile auto a = lumora::composer::manifest::Adler32(
              std::string_view(sample.files[c.file]).substr(c.offset, c.size));
          (void)a;
        });
      });
      stages.push_back({"adler32 after opening", adler});
      // The write, at the install's volume, once without and once with the
      // engine's flush per file.
      warm();
      stages.push_back(
          {"write (all files, new pages)",
           WriteAllRate(dir + "/write-stage", sizes, sample.files, cores, opts.chunk_size)});
      warm();
      // With the install's own layout, order and write pattern. Several
      // samples: one flushed write is a figure of one moment of a shared
      // disk (two of them have differed by over a third).
      flushed_write = 0;
      for (int k = 0; k < kFlushedSamples; ++k) {
        const double r = InstallWriteRate(dir + "/write-stage", *built->manifest, sample.files);
        flushed_samples.push_back(r);
        flushed_write = std::max(flushed_write, r);
      }
      // The read back and the checks of verification, over files just written.
      const std::string wdir = dir + "/write-stage";
      fs::remove_all(wdir);
      fs::create_directories(wdir);
      for (std::size_t i = 0; i < sample.files.size(); ++i) {
        std::ofstream(wdir + "/" + std::to_string(i), std::ios::binary) << sample.files[i];
      }
      stages.push_back({"read back", ParallelRate(cores, sample.plain, cursor, [&] {
                          std::string buf(opts.chunk_size, '\0');
                          files_of([&](std::size_t i) {
                            int fd = ::open((wdir + "/" + std::to_string(i)).c_str(),
                                            O_RDONLY | O_CLOEXEC);
                            if (fd < 0) std::abort();
                            for (off_t off = 0;;) {
                              ssize_t n = ::pread(fd, buf.data(), buf.size(), off);
                              if (n <= 0) break;
                              off += n;
                            }
                            ::close(fd);
                          });
                        })});
      fs::remove_all(wdir);
      stages.push_back({"adler32 at verification", adler});
      stages.push_back({"sha256 of the files", ParallelRate(cores, sample.plain, cursor, [&] {
                          unsigned char md[32];
                          files_of([&](std::size_t i) {
                            EVP_Digest(sample.files[i].data(), sample.files[i].size(), md, nullptr,
                                       EVP_sha256(), nullptr);
                          });
                        })});
      // The same stages fused, on the install's volume.
      warm();
      fused = FusedRate(cs->BaseURL(), serve, dir + "/fused", *built->manifest, conc);
      if (fused == 0) {
        std::fprintf(stderr, "fused stages: a step failed\n");
        return {};
      }
      return stages;
    };
    // The stages are measured before and after the installs, each stage's
    // better figure kept: the machine is shared, and a stage caught by a
    // burst of other work would lower the bound. The install is run twice on
    // the same terms, once after each measurement, and its better run counts.
    double flushed_before = 0, flushed_after = 0, fused_before = 0, fused_after = 0;
    const std::vector<Stage> before = measure(flushed_before, fused_before);
    if (before.empty()) return 1;

    std::vector<std::string> tool = {LUMORA_COMPOSER_TOOL,
                                     "install",
                                     "--app-id",
                                     "1",
                                     "--cache-dir",
                                     cache,
                                     "--install-dir",
                                     game,
                                     "--target",
                                     "bench",
                                     "--key",
                                     fx::kTestKey,
                                     "--host",
                                     cs->BaseURL(),
                                     "--quiet",
                                     "--counts-file",
                                     dir + "/counts.txt"};
    const char* mode = std::getenv("LUMORA_BENCH_MODE");
    if (mode && *mode) {
      tool.push_back("--mode");
      tool.push_back(mode);
    }
    // One install into an empty installation and cache directory.
    auto install = [&]() -> InstallRun {
      fs::remove_all(game);
      fs::remove_all(cache);
      fs::remove(dir + "/counts.txt");
      warm();
      InstallRun ir;
      const int conns_before = cs->Connections();
      const std::uint64_t tasks_before = TasksCreated();
      const CoreTimes cores_before = ReadCoreTimes(mask);
      ir.child = RunChild(tool, /*watch_tasks=*/true, poll_ms);
      const CoreTimes cores_after = ReadCoreTimes(mask);
      const std::uint64_t tasks_after = TasksCreated();
      ir.conns = cs->Connections() - conns_before;
      ir.rate = static_cast<double>(*written) / ir.child.wall;
      const double total = static_cast<double>(cores_after.total - cores_before.total);
      ir.busy =
          total > 0
              ? cores * (1 - static_cast<double>(cores_after.idle - cores_before.idle) / total)
              : 0;
      // The stand-in starts one thread per connection in this process; those
      // are taken off the machine's count.
      ir.tasks_upper = std::max(static_cast<long long>(tasks_after - tasks_before) - ir.conns, 0ll);
      // The tool's own counts, written when its run ended.
      if (std::FILE* f = std::fopen((dir + "/counts.txt").c_str(), "r")) {
        ir.counts_read = std::fscanf(f, "threads_started=%llu curl_easy_handles=%llu", &ir.threads,
                                     &ir.handles) == 2;
        std::fclose(f);
      }
      return ir;
    };
    std::vector<InstallRun> installs;
    installs.push_back(install());
    const std::vector<Stage> after = measure(flushed_after, fused_after);
    if (after.empty()) return 1;
    installs.push_back(install());
    for (const InstallRun& ir : installs) {
      if (ir.child.status != 0) ++failures;
    }
    double cost = 0, slowest = 0;
    std::string slowest_name;
    std::printf(
        "  stages alone on %u cores (MB/s of plain bytes; the better of before and after the "
        "first install):\n",
        cores);
    std::vector<Stage> stages = before;
    for (std::size_t i = 0; i < stages.size(); ++i) {
      stages[i].rate = std::max(before[i].rate, after[i].rate);
    }
    for (std::size_t i = 0; i < stages.size(); ++i) {
      const Stage& s = stages[i];
      if (s.rate <= 0) {
        std::printf("    %-32s none in this fixture\n", s.name.c_str());
        continue;
      }
      std::printf("    %-32s %8.0f  (before %.0f, after %.0f)\n", s.name.c_str(), s.rate / 1e6,
                  before[i].rate / 1e6, after[i].rate / 1e6);
      cost += 1 / s.rate;
      if (slowest == 0 || s.rate < slowest) {
        slowest = s.rate;
        slowest_name = s.name;
      }
    }
    // The CPU stages share the cores, so their costs add up; the disk is a
    // resource of its own, so the write with the engine's flush per file
    // bounds the install by itself. The install can beat neither.
    const double cpu_bound = 1 / cost;
    const double flushed = std::max(flushed_before, flushed_after);
    const double bound = std::min(cpu_bound, flushed);
    std::printf(
        "  write with a flush per file (the install's folders, sizes and order, %u files "
        "written and %u flushed at once): %.0f MB/s (before %.0f, after %.0f)\n",
        kEngineWriters, kEngineVerifiers, flushed / 1e6, flushed_before / 1e6, flushed_after / 1e6);
    if (!flushed_samples.empty()) {
      const auto [lo, hi] = std::minmax_element(flushed_samples.begin(), flushed_samples.end());
      std::printf("    its %zu samples (MB/s):", flushed_samples.size());
      for (const double r : flushed_samples) std::printf(" %.0f", r / 1e6);
      std::printf("; spread %.0f-%.0f (the highest %.2fx the lowest)\n", *lo / 1e6, *hi / 1e6,
                  *lo > 0 ? *hi / *lo : 0.0);
    }
    std::printf(
        "  bound: the lower of the CPU stages' sum of costs (1 / sum of 1/rate) %.0f MB/s and "
        "the write with a flush per file %.0f MB/s: %.0f MB/s; slowest stage: %s, %.0f MB/s\n",
        cpu_bound / 1e6, flushed / 1e6, bound / 1e6, slowest_name.c_str(), slowest / 1e6);
    const double fused = std::max(fused_before, fused_after);
    std::printf(
        "  the CPU stages fused (%d threads, each doing every step of one file after another on "
        "buffers of its own, no queue or hand-off, no flush): %.0f MB/s (before %.0f, after %.0f), "
        "%.2f of the CPU stages' bound\n",
        conc, fused / 1e6, fused_before / 1e6, fused_after / 1e6, fused / cpu_bound);

    std::size_t best = 0;
    for (std::size_t k = 0; k < installs.size(); ++k) {
      const InstallRun& ir = installs[k];
      const ChildRun& run = ir.child;
      if (ir.rate > installs[best].rate) best = k;
      std::printf(
          "  install %zu: exit %d, %.2fs wall, %.1f MB/s plain (%.2f of the bound), peak RSS "
          "%.1f MB (the tool's VmHWM, polled every %llu ms; ru_maxrss %.1f MB counts this "
          "benchmark's memory at the spawn), CPU %.2fs, usable cores busy %.2f of %u (the "
          "tool, the content stand-in and the system)\n",
          k + 1, run.status, run.wall, ir.rate / 1e6, ir.rate / bound,
          static_cast<double>(run.hwm_kb) / 1024, static_cast<unsigned long long>(poll_ms),
          static_cast<double>(run.max_rss_kb) / 1024, run.cpu, ir.busy, cores);
      std::printf(
          "    resident memory at most: %.1f MB anonymous, %.1f MB file-backed; threads "
          "created: at least %zu (distinct ids in /proc/<pid>/task, polled every %llu ms), at most "
          "%lld (tasks created on the machine meanwhile, other processes included); "
          "connections to the content server: %d\n",
          static_cast<double>(run.anon_kb) / 1024, static_cast<double>(run.file_kb) / 1024,
          run.tasks_seen, static_cast<unsigned long long>(poll_ms), ir.tasks_upper, ir.conns);
      if (ir.counts_read) {
        std::printf(
            "    threads started by the tool (its own count): %llu; curl easy handles "
            "created: %llu\n",
            ir.threads, ir.handles);
      } else {
        std::printf("    the tool's own counts: not written\n");
      }
    }
    const double install_rate = installs[best].rate;
    std::printf(
        "  the better install (%zu): install / bound = %.2f; install / the CPU stages' bound = "
        "%.2f; install / slowest stage = %.2f; install / the stages fused = %.2f\n",
        best + 1, install_rate / bound, install_rate / cpu_bound, install_rate / slowest,
        install_rate / fused);
    if (!lumora::bench::PrintAtLeastGoal(
            std::string("install [") + fspec.name + "] (higher is faster)", install_rate / 1e6,
            "bound: the lower of the CPU stages and the flushed write", bound / 1e6, "MB/s",
            kBoundGoal)) {
      ++failures;
    }

    if (!casync_ready) {
      std::printf(
          "goal install [%s] against casync extract, fdatasync per file: casync %s: MISSED\n",
          fspec.name, casync ? "make failed" : "is not installed");
      ++failures;
    } else {
      const std::string out = dir + "/casync-out";
      warm();
      ChildRun ex = RunChild({"/usr/bin/casync", "extract", "--store=" + store, index, out});
      const double rate = static_cast<double>(*written) / ex.wall;
      std::printf("  casync extract: exit %d, %.2fs, %.1f MB/s; install / casync = %.2f\n",
                  ex.status, ex.wall, rate / 1e6, install_rate / rate);
      lumora::bench::PrintNoGoal(std::string("install [") + fspec.name + "] (higher is faster)",
                                 install_rate / 1e6, "casync extract, no flush", rate / 1e6,
                                 "MB/s");
      // casync flushes nothing, so most of its bytes are still on their way
      // to the disk when it exits, where the install's are already there: a
      // second extract, with the install's flush (one fdatasync per file)
      // after it, timed from the extract's start to the last flush.
      fs::remove_all(out);
      ::sync();
      warm();
      ChildRun ex2 = RunChild({"/usr/bin/casync", "extract", "--store=" + store, index, out});
      const auto flush_start = Clock::now();
      bool flushed_all = ex2.status == 0;
      std::error_code walk_ec;
      for (auto it = fs::recursive_directory_iterator(out, walk_ec);
           flushed_all && !walk_ec && it != fs::recursive_directory_iterator();
           it.increment(walk_ec)) {
        if (!it->is_regular_file()) continue;
        // fdatasync flushes through a read-only descriptor too (the extracted
        // files may not be writable).
        const int fd = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC);
        flushed_all = fd >= 0 && ::fdatasync(fd) == 0;
        if (fd >= 0) ::close(fd);
      }
      if (flushed_all && !walk_ec) {
        const double flushed = ex2.wall + Secs(Clock::now() - flush_start);
        const double flushed_rate = static_cast<double>(*written) / flushed;
        std::printf(
            "  casync extract again, then an fdatasync per file as the install: exit %d, %.2fs "
            "(%.2fs of it the flushes), %.1f MB/s; install / that = %.2f\n",
            ex2.status, flushed, flushed - ex2.wall, flushed_rate / 1e6,
            install_rate / flushed_rate);
        if (!lumora::bench::PrintAtLeastGoal(
                std::string("install [") + fspec.name + "] (higher is faster)", install_rate / 1e6,
                "casync extract, fdatasync per file", flushed_rate / 1e6, "MB/s", kCasyncGoal)) {
          ++failures;
        }
      } else {
        std::printf(
            "goal install [%s] against casync extract, fdatasync per file: exit %d, its files "
            "could not all be flushed: MISSED\n",
            fspec.name, ex2.status);
        ++failures;
      }
      fs::remove_all(out);
    }

    sample = Sample{};
    cs.reset();
    fs::remove_all(dir);
  }
  curl_global_cleanup();
  return failures == 0 ? 0 : 1;
}
