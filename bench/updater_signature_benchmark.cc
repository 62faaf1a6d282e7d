// Signature verification of an update: `codesign::Verify` (what the updater's
// verifier program runs) over a signed bundle of 300 MB in 2 000 files,
// against the SHA-256 of the same files read from disk in the same run. Both
// report bytes per second; at the end the verifier's rate is printed as a
// ratio to the reference's, which is what walking the bundle, checking the
// CMS signature and comparing the seal add to the hashing itself.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/digest/digest.h"
#include "reference.h"
#include "testing/codesign_signer/codesign_signer.h"
#include "updater/core/code_signature.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 2000;
constexpr std::size_t kFileSize = 150 * 1024;  // 2 000 x 150 KiB = 307 MB

struct Fixture {
  Fixture() {
    root = fs::temp_directory_path() / ("updater-sign-bench-" + std::to_string(::getpid()));
    fs::remove_all(root);
    bundle = (root / "Lumora.app").string();
    std::string content(kFileSize, '\0');
    for (int f = 0; f < kFiles; ++f) {
      for (std::size_t i = 0; i < kFileSize; ++i) {
        content[i] = static_cast<char>((i * 131 + static_cast<std::size_t>(f) * 7) & 0xFF);
      }
      char rel[64];
      std::snprintf(rel, sizeof rel, "Contents/Resources/part-%02d/file-%04d.bin", f / 100, f);
      const fs::path path = fs::path(bundle) / rel;
      fs::create_directories(path.parent_path());
      std::ofstream(path, std::ios::binary) << content;
      files.push_back(path.string());
    }
    const auto ca = lumora::codesign_signer::MakeCA("Bench Root");
    anchor = (root / "anchor.pem").string();
    std::ofstream(anchor) << ca.cert_pem;
    const auto identity =
        lumora::codesign_signer::MakeIdentity(ca, "Bench", {.team = "LMR7Q2K9TD"});
    if (lumora::Error err = lumora::codesign_signer::SignBundle(bundle, identity); err) {
      std::fprintf(stderr, "signing failed: %s\n", err.message().c_str());
    }
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path root;
  std::string bundle, anchor;
  std::vector<std::string> files;
};

Fixture& Bundle() {
  static Fixture fixture;
  return fixture;
}

constexpr std::int64_t kBytes = static_cast<std::int64_t>(kFiles) * kFileSize;

void BM_Verify(benchmark::State& state) {
  Fixture& fx = Bundle();
  for (auto _ : state) {
    if (lumora::Error err = lumora::updater::codesign::Verify(fx.bundle, fx.anchor); err) {
      state.SkipWithError(err.message().c_str());
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * kBytes);
}
BENCHMARK(BM_Verify)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Sha256OfTheFiles(benchmark::State& state) {
  Fixture& fx = Bundle();
  std::vector<char> buf(1 << 20);
  for (auto _ : state) {
    for (const std::string& file : fx.files) {
      const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
      lumora::core::digest::Sha256Hasher hasher;
      ssize_t n;
      while ((n = read(fd, buf.data(), buf.size())) > 0) {
        hasher.Update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
      }
      close(fd);
      benchmark::DoNotOptimize(hasher.FinalHex());
    }
  }
  state.SetBytesProcessed(state.iterations() * kBytes);
}
BENCHMARK(BM_Sha256OfTheFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return lumora::bench::RunWithReferences(argc, argv, {{"BM_Verify", "BM_Sha256OfTheFiles", 1.5}});
}
