// Self-update's two heavy steps against plain file work on the same data in
// the same run:
//   - the installer's MD5 check (`VerifyMD5`) of a 1 GiB file, against
//     `md5sum` of the same file (the same work) and, for scale, a plain read
//     of that file;
//   - staging a bundle of 5 000 files out of its disk image
//     (`StageDarwinApp`: the tool's attach, the tree copy, the rename and the
//     detach), against a plain recursive copy of the same extracted tree.
// At the end each pair is printed as a ratio (the step's time over the
// reference's), each with its goal: the MD5 check within 1.5x of `md5sum`,
// staging within 8x of the plain copy (the tool's attach and detach are the
// rest).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/digest/digest.h"
#include "platform/diskimage/testing/image_writer.h"
#include "reference.h"
#include "self_update/self_update/service.h"

namespace {

namespace fs = std::filesystem;
using lumora::platform::diskimage::testing::ImageEntry;

constexpr std::int64_t kInstallerBytes = std::int64_t{1} << 30;
constexpr int kFiles = 5000;
constexpr std::size_t kFileSize = 4096;

struct Fixture {
  Fixture() {
    root = fs::temp_directory_path() / ("self-update-bench-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "tmp");
    installer = (root / "installer.dmg").string();
    {
      std::ofstream out(installer, std::ios::binary);
      std::string block(1 << 20, '\0');
      lumora::core::digest::Md5Hasher h;
      for (std::int64_t i = 0; i < kInstallerBytes / static_cast<std::int64_t>(block.size()); ++i) {
        for (std::size_t j = 0; j < block.size(); j += 64) block[j] = static_cast<char>(i + j);
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
        h.Update(block);
      }
      md5 = h.FinalHex();
    }
    std::vector<ImageEntry> entries = {
        {ImageEntry::kFile,
         "Lumora.app/Contents/Resources/Lumora Updater.app/Contents/MacOS/Lumora Updater", 0755,
         "#!/bin/sh\n"},
        {ImageEntry::kSymlink, "Lumora.app/Contents/Current", 0777, "Resources"},
    };
    std::string content(kFileSize, 'x');
    for (int f = 0; f < kFiles; ++f) {
      content[0] = static_cast<char>(f);
      char rel[96];
      std::snprintf(rel, sizeof rel, "Lumora.app/Contents/Resources/d%02d/file-%04d.bin", f / 100,
                    f);
      entries.push_back({ImageEntry::kFile, rel, 0644, content});
    }
    image = (root / "app.dmg").string();
    if (auto err = lumora::platform::diskimage::testing::WriteImage(image, entries)) {
      std::fprintf(stderr, "image: %s\n", err.message().c_str());
    }
    // The reference's source: the same tree, extracted once.
    for (const ImageEntry& e : entries) {
      const fs::path p = root / "tree" / e.name;
      fs::create_directories(p.parent_path());
      if (e.kind == ImageEntry::kSymlink) {
        fs::create_symlink(e.content, p);
      } else {
        std::ofstream(p, std::ios::binary) << e.content;
      }
    }
    lumora::self_update::Hooks hooks;
    hooks.app_data_dir = [r = root] { return (r / "app").string(); };
    hooks.temp_dir = [r = root] { return (r / "tmp").string(); };
    service = lumora::self_update::Service::New(hooks);
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path root;
  std::string installer, md5, image;
  std::shared_ptr<lumora::self_update::Service> service;
};

Fixture& Data() {
  static Fixture fixture;
  return fixture;
}

void BM_VerifyMD5(benchmark::State& state) {
  Fixture& fx = Data();
  for (auto _ : state) {
    if (lumora::Error err = lumora::self_update::VerifyMD5(fx.installer, fx.md5)) {
      state.SkipWithError(err.message().c_str());
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * kInstallerBytes);
}
BENCHMARK(BM_VerifyMD5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadTheInstaller(benchmark::State& state) {
  Fixture& fx = Data();
  std::vector<char> buf(1 << 20);
  for (auto _ : state) {
    const int fd = ::open(fx.installer.c_str(), O_RDONLY | O_CLOEXEC);
    std::uint64_t sum = 0;
    ssize_t n;
    while ((n = ::read(fd, buf.data(), buf.size())) > 0) sum += static_cast<unsigned char>(buf[0]);
    ::close(fd);
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(state.iterations() * kInstallerBytes);
}
BENCHMARK(BM_ReadTheInstaller)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same work done by the system's tool: md5sum of the same file (a child
// process, as warm in the page cache as the check's reads).
void BM_Md5sumTheInstaller(benchmark::State& state) {
  Fixture& fx = Data();
  const std::string cmd = "md5sum '" + fx.installer + "' > /dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("md5sum failed");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * kInstallerBytes);
}
BENCHMARK(BM_Md5sumTheInstaller)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StageBundle(benchmark::State& state) {
  Fixture& fx = Data();
  int n = 0;
  for (auto _ : state) {
    const std::string version = "v" + std::to_string(n++);
    auto staged = fx.service->StageDarwinApp(version, fx.image);
    if (!staged) {
      state.SkipWithError(staged.error().message().c_str());
      return;
    }
    state.PauseTiming();
    fs::remove_all(fx.service->DarwinStagedVersionDir(version));
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_StageBundle)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CopyTheTree(benchmark::State& state) {
  Fixture& fx = Data();
  for (auto _ : state) {
    const fs::path dst = fx.root / "copy";
    fs::copy(fx.root / "tree", dst, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    state.PauseTiming();
    fs::remove_all(dst);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_CopyTheTree)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return lumora::bench::RunWithReferences(argc, argv,
                                          {{"BM_VerifyMD5", "BM_Md5sumTheInstaller", 1.5},
                                           {"BM_VerifyMD5", "BM_ReadTheInstaller", 60},
                                           {"BM_StageBundle", "BM_CopyTheTree", 8}});
}
