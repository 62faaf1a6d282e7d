// libFuzzer target for the disk-image tool's extraction: any image must
// extract or fail cleanly, and nothing may appear beside the mount folder.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/diskimage/extract.h"

namespace {

namespace fs = std::filesystem;

struct Dirs {
  Dirs() {
    const char* tmp = std::getenv("TMPDIR");
    std::string t =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/diskimage-fuzz-XXXXXX";
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    top = t;
    fs::create_directory(top / "in");
    fs::create_directory(top / "out");
    cwd = fs::current_path();
  }
  ~Dirs() {
    std::error_code ec;
    fs::remove_all(top, ec);
  }
  fs::path top;
  fs::path cwd;  // libFuzzer's own paths may be relative to it
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Dirs dirs;
  const fs::path image = dirs.top / "in" / "image.dmg";
  {
    std::ofstream f(image, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!f) std::abort();
  }
  // The mount point lies one level down, so that a write that climbs out of
  // it lands in "out" where it is seen.
  const fs::path mount = dirs.top / "out" / "mnt";
  fs::create_directory(mount);
  (void)lumora::platform::diskimage::ExtractImage(image.string(), mount.string());
  if (::chdir(dirs.cwd.c_str()) != 0) std::abort();  // the extraction moved away
  for (const auto& e : fs::directory_iterator(dirs.top / "out")) {
    if (e.path().filename() != "mnt") __builtin_trap();
  }
  std::error_code ec;
  fs::remove_all(mount, ec);
  return 0;
}
