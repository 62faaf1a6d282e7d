// Opening chunk envelopes, one thread (MB/s per core), against the raw speeds
// of the same machine measured in the same run: AES-256-GCM decryption and
// SHA-256 (the downloader hashes every envelope before it is opened), plus the
// gzip inflate and Adler-32 that an open and its check add. At the end the
// figures are printed as ratios to the raw AES-256-GCM speed, each the median
// of 3 repetitions (a single run of each is a figure of one moment, and on a
// loaded machine the moments differ), the repetitions of all benchmarks run in
// a shuffled order.
//
// Also: the whole per-chunk path of an install (SHA-256 of the envelope, open,
// Adler-32 of the plain data), and decoding a large manifest.

#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "composer/manifest/manifest.h"
#include "composer/pb/manifest.pb.h"
#include "composer/zseal/zseal.h"
#include "reference.h"

namespace {

namespace zs = lumora::composer::zseal;
namespace mf = lumora::composer::manifest;
namespace pb = composer::pb;

constexpr std::size_t kChunk = 1 << 20;
const std::string kKey(32, 'k');

// Incompressible bytes: stored plain in the envelope.
std::string RandomBytes(std::size_t n) {
  std::mt19937_64 rng(42);
  std::string s(n, '\0');
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(&s[i], &v, 8);
  }
  return s;
}

// Game-like data that gzip shrinks about threefold: words drawn from a small
// vocabulary with numbers mixed in.
std::string CompressibleBytes(std::size_t n) {
  static const char* const kWords[] = {"texture", "mesh",  "vertex", "shader", "level",
                                       "sound",   "alpha", "normal", "index",  "bone",
                                       "frame",   "light", "shadow", "actor",  "quest"};
  std::mt19937 rng(7);
  std::string s;
  s.reserve(n + 32);
  while (s.size() < n) {
    s += kWords[rng() % 15];
    s += ' ';
    if (rng() % 4 == 0) s += std::to_string(rng() % 100000) + ';';
  }
  s.resize(n);
  return s;
}

// SHA-256 through one fetched digest and one reused context, as the
// downloader hashes every envelope.
class Sha256 {
 public:
  Sha256() : md_(EVP_MD_fetch(nullptr, "SHA256", nullptr)), ctx_(EVP_MD_CTX_new()) {}
  ~Sha256() {
    EVP_MD_CTX_free(ctx_);
    EVP_MD_free(md_);
  }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  const unsigned char* Digest(std::string_view data) {
    unsigned int len = 0;
    EVP_DigestInit_ex2(ctx_, md_, nullptr);
    EVP_DigestUpdate(ctx_, data.data(), data.size());
    EVP_DigestFinal_ex(ctx_, digest_, &len);
    return digest_;
  }

 private:
  EVP_MD* md_;
  EVP_MD_CTX* ctx_;
  unsigned char digest_[32];
};

const zs::ZSeal& Codec() {
  static const std::shared_ptr<const zs::ZSeal> codec = *zs::ZSeal::New(kKey);
  return *codec;
}

std::string Seal(const std::string& plain) { return std::string(Codec().Compress(plain)->view()); }

const std::string& PlainData() {
  static const std::string data = RandomBytes(kChunk);
  return data;
}
const std::string& GzipData() {
  static const std::string data = CompressibleBytes(kChunk);
  return data;
}

void OpenBench(benchmark::State& state, const std::string& plain) {
  const std::string envelope = Seal(plain);
  zs::Buffer out;
  for (auto _ : state) {
    if (Codec().Uncompress(envelope, &out)) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plain.size()));
  state.counters["envelope_bytes"] = static_cast<double>(envelope.size());
}

void BM_OpenPlain(benchmark::State& state) { OpenBench(state, PlainData()); }
void BM_OpenGzip(benchmark::State& state) { OpenBench(state, GzipData()); }

void BM_RawAesGcmDecrypt(benchmark::State& state) {
  const std::string envelope = Seal(PlainData());
  const auto* in = reinterpret_cast<const unsigned char*>(envelope.data());
  std::vector<unsigned char> out(kChunk);
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex2(ctx, cipher, nullptr, nullptr, nullptr);
  unsigned char tag[16];
  std::memcpy(tag, in + 12 + kChunk, 16);
  for (auto _ : state) {
    int len = 0;
    EVP_DecryptInit_ex2(ctx, nullptr, reinterpret_cast<const unsigned char*>(kKey.data()), in,
                        nullptr);
    EVP_DecryptUpdate(ctx, out.data(), &len, in + 12, static_cast<int>(kChunk));
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag);
    if (EVP_DecryptFinal_ex(ctx, out.data() + kChunk, &len) != 1) {
      state.SkipWithError("decrypt failed");
    }
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk));
}

void BM_Sha256(benchmark::State& state) {
  const std::string& data = PlainData();
  Sha256 sha;
  for (auto _ : state) benchmark::DoNotOptimize(sha.Digest(data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

void BM_RawInflate(benchmark::State& state) {
  const std::string& plain = GzipData();
  libdeflate_compressor* c = libdeflate_alloc_compressor(6);
  std::string gz(libdeflate_gzip_compress_bound(c, plain.size()), '\0');
  gz.resize(libdeflate_gzip_compress(c, plain.data(), plain.size(), gz.data(), gz.size()));
  libdeflate_free_compressor(c);
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  std::vector<char> out(plain.size());
  for (auto _ : state) {
    std::size_t got = 0;
    if (libdeflate_gzip_decompress(d, gz.data(), gz.size(), out.data(), out.size(), &got) !=
        LIBDEFLATE_SUCCESS) {
      state.SkipWithError("inflate failed");
    }
    benchmark::DoNotOptimize(out.data());
  }
  libdeflate_free_decompressor(d);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plain.size()));
}

void BM_Adler32(benchmark::State& state) {
  const std::string& data = PlainData();
  for (auto _ : state) benchmark::DoNotOptimize(mf::Adler32(data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

// What the install does with each downloaded chunk before writing it.
void ChunkPathBench(benchmark::State& state, const std::string& plain) {
  const std::string envelope = Seal(plain);
  const std::string adler = mf::Adler32Bytes(plain);
  Sha256 sha;
  zs::Buffer out;
  for (auto _ : state) {
    benchmark::DoNotOptimize(sha.Digest(envelope));
    if (Codec().Uncompress(envelope, &out) || mf::VerifyChunkHash(adler, out.view())) {
      state.SkipWithError("chunk check failed");
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plain.size()));
}

void BM_ChunkPathPlain(benchmark::State& state) { ChunkPathBench(state, PlainData()); }
void BM_ChunkPathGzip(benchmark::State& state) { ChunkPathBench(state, GzipData()); }

// A large game: 20,000 files, 200,000 chunks in all.
const std::string& LargeManifest() {
  static const std::string plain = [] {
    pb::Manifest m;
    m.set_id("bench");
    std::mt19937_64 rng(1);
    for (int f = 0; f < 20000; ++f) {
      pb::File* file = m.add_files();
      file->set_file_name("Content/Paks/pakchunk" + std::to_string(f) + "-WindowsNoEditor.pak");
      file->set_file_sha256(RandomBytes(32));
      for (int c = 0; c < 10; ++c) {
        pb::Chunk* chunk = file->add_chunks();
        std::string id(32, '\0');
        for (std::size_t i = 0; i < 32; i += 8) {
          const std::uint64_t v = rng();
          std::memcpy(&id[i], &v, 8);
        }
        chunk->set_id(id);
        chunk->set_chunk_adler32(id.substr(0, 4));
        chunk->set_offset(static_cast<std::uint64_t>(c) * kChunk);
        chunk->set_compressed_size(700000 + rng() % 300000);
        chunk->set_uncompressed_size(kChunk);
      }
    }
    return m.SerializeAsString();
  }();
  return plain;
}

void SetManifestCounters(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["chunks_per_second"] = benchmark::Counter(
      200000.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// As the engine decodes: into one arena per manifest, freed with it.
void BM_ManifestDecode(benchmark::State& state) {
  const std::string& plain = LargeManifest();
  for (auto _ : state) {
    lumora::Result<mf::ManifestPtr> decoded = mf::DecodeManifest(plain);
    if (!decoded) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(decoded);
  }
  SetManifestCounters(state, plain.size());
}

// Baseline: the same bytes parsed into records on the heap.
void BM_ManifestDecodeHeap(benchmark::State& state) {
  const std::string& plain = LargeManifest();
  for (auto _ : state) {
    auto decoded = std::make_unique<pb::Manifest>();
    if (!decoded->ParseFromString(plain)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(decoded);
  }
  SetManifestCounters(state, plain.size());
}

BENCHMARK(BM_RawAesGcmDecrypt)->Unit(benchmark::kMicrosecond)->Repetitions(3);
BENCHMARK(BM_Sha256)->Unit(benchmark::kMicrosecond)->Repetitions(3);
BENCHMARK(BM_RawInflate)->Unit(benchmark::kMicrosecond)->Repetitions(3);
BENCHMARK(BM_Adler32)->Unit(benchmark::kMicrosecond)->Repetitions(3);
BENCHMARK(BM_OpenPlain)->Unit(benchmark::kMicrosecond)->Repetitions(3);
BENCHMARK(BM_OpenGzip)->Unit(benchmark::kMicrosecond)->Repetitions(3);
BENCHMARK(BM_ChunkPathPlain)->Unit(benchmark::kMicrosecond)->Repetitions(3);
BENCHMARK(BM_ChunkPathGzip)->Unit(benchmark::kMicrosecond)->Repetitions(3);
BENCHMARK(BM_ManifestDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ManifestDecodeHeap)->Unit(benchmark::kMillisecond);

// Prints the usual table, then every throughput as a ratio to the raw
// AES-256-GCM figure of the same run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // With repetitions, the median stands for the benchmark.
      if (run.error_occurred ||
          (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median")) {
        continue;
      }
      auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end()) rates_[run.run_name.function_name] = it->second.value;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto base = rates_.find("BM_RawAesGcmDecrypt");
    if (base == rates_.end() || base->second <= 0) return;
    std::printf("\nMB/s per core, and ratio to raw AES-256-GCM decryption:\n");
    for (const auto& [name, rate] : rates_) {
      std::printf("  %-22s %9.1f MB/s  %5.2fx\n", name.c_str(), rate / 1e6, rate / base->second);
    }
    for (const auto& [name, rate] : rates_) {
      if (name == base->first) continue;
      auto goal = kGoals.find(name);
      if (goal == kGoals.end()) {
        lumora::bench::PrintNoGoal(name, rate / 1e6, base->first, base->second / 1e6, "MB/s");
      } else {
        met_ =
            lumora::bench::PrintAtLeastGoal(name + " (higher is faster)", rate / 1e6, base->first,
                                            base->second / 1e6, "MB/s", goal->second) &&
            met_;
      }
    }
    for (const auto& [name, goal] : kGoals) {
      if (rates_.count(name) == 0) {
        std::printf("goal %s: did not run: MISSED\n", name.c_str());
        met_ = false;
      }
    }
  }
  bool met() const { return met_ && rates_.count("BM_RawAesGcmDecrypt") > 0; }

 private:
  // The goals: a chunk's whole path (open, check, write) at least this share
  // of raw AES-256-GCM decryption alone, per core, for a stored and a
  // compressed chunk.
  inline static const std::map<std::string, double> kGoals = {{"BM_ChunkPathPlain", 0.2},
                                                              {"BM_ChunkPathGzip", 0.12}};
  std::map<std::string, double> rates_;
  bool met_ = true;
};

}  // namespace

int main(int argc, char** argv) {
  // The repetitions of all benchmarks are run in a shuffled order, so that the
  // medians of a subject and of its raw reference are taken over the same
  // stretch of the run: on a loaded machine, a subject measured a minute after
  // its reference meets another machine (the plain open once read 0.49x of
  // AES-GCM that way, and 0.92-1.02x interleaved).
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  bool given = false;
  for (int i = 1; i < argc; ++i) {
    given =
        given || std::string_view(argv[i]).starts_with("--benchmark_enable_random_interleaving");
  }
  if (!given) args.insert(args.begin() + 1, interleave.data());
  args.push_back(nullptr);
  argc = static_cast<int>(args.size()) - 1;
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return reporter.met() ? 0 : 1;
}
