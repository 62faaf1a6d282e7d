// libFuzzer target for the unpacking of runtime and APK archives: any zip or
// tar.zst must unpack or fail cleanly, and nothing may appear beside the
// target folder.
//
// Input: the first byte's low bit picks the format (1: tar.zst, 0: zip); the
// rest is the zip file, or the tar stream that the harness wraps in a zstd
// frame of raw blocks, so that the mutations work on the tar headers rather
// than on compressed bytes.

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "android/android_gamemgr/package.h"
#include "core/context/context.h"

namespace {

namespace fs = std::filesystem;
namespace gamemgr = lumora::android::android_gamemgr;

// A zstd frame holding `tar` in raw (uncompressed) blocks.
std::string ZstdRaw(std::string_view tar) {
  constexpr std::size_t kBlock = 128 * 1024;
  std::string out("\x28\xb5\x2f\xfd", 4);
  out.push_back('\x00');  // no checksum, no dictionary, no content size
  out.push_back('\x58');  // window 2 MiB
  std::size_t at = 0;
  do {
    const std::size_t n = std::min(kBlock, tar.size() - at);
    const bool last = at + n == tar.size();
    const std::uint32_t header = (static_cast<std::uint32_t>(n) << 3) | (last ? 1u : 0u);
    out.push_back(static_cast<char>(header & 0xff));
    out.push_back(static_cast<char>((header >> 8) & 0xff));
    out.push_back(static_cast<char>((header >> 16) & 0xff));
    out.append(tar.substr(at, n));
    at += n;
  } while (at < tar.size());
  return out;
}

struct Dirs {
  Dirs() {
    const char* tmp = std::getenv("TMPDIR");
    std::string t =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/unpack-fuzz-XXXXXX";
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    top = t;
    fs::create_directory(top / "in");
    fs::create_directory(top / "out");
  }
  ~Dirs() {
    std::error_code ec;
    fs::remove_all(top, ec);
  }
  fs::path top;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static Dirs dirs;
  const bool tar = (data[0] & 1) != 0;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  const fs::path archive = dirs.top / "in" / (tar ? "pkg.tar.zst" : "pkg.zip");
  {
    std::ofstream f(archive, std::ios::binary | std::ios::trunc);
    if (tar) {
      f << ZstdRaw(body);
    } else {
      f << body;
    }
    if (!f) std::abort();
  }
  // The target lies one level down, so that a write that climbs out of it
  // lands in "out" where it is seen.
  const fs::path root = dirs.top / "out" / "root";
  gamemgr::ComposerResultPtr r =
      gamemgr::UncompressFile(lumora::Context::Background(), archive.string(), root.string());
  r->Done().Wait();
  (void)r->Err();
  for (const auto& e : fs::directory_iterator(dirs.top / "out")) {
    if (e.path().filename() != "root") __builtin_trap();
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::remove(archive, ec);
  return 0;
}
