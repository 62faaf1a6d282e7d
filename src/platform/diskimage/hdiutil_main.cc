// lumora-hdiutil: this platform's disk-image tool, with the system tool's
// arguments and answers (see diskimage.h).
//
//   lumora-hdiutil attach <image> [-nobrowse] [-readonly] -mountpoint <dir>
//   lumora-hdiutil detach <dir> [-force]
//
// attach makes the mount point (it must not exist or be empty), extracts the
// image into it and prints the device line; a failure removes what it wrote,
// prints "hdiutil: attach failed - <reason>" and exits 1. detach removes the
// mount point's tree (made writable first); a tree held by something answers
// "Resource busy" (exit 16), a missing mount point "No such file or
// directory" (exit 1).
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/diskimage/extract.h"

namespace fs = std::filesystem;
namespace di = lumora::platform::diskimage;

namespace {

// Gives the owner write and search permission on every directory below (and
// at) `root`, so that its tree can be removed.
void MakeRemovable(const fs::path& root) {
  std::error_code ec;
  ::chmod(root.c_str(), 0700);
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
}

int Attach(const std::vector<std::string>& args) {
  std::string image, mount;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "-mountpoint" && i + 1 < args.size()) {
      mount = args[++i];
    } else if (args[i] == "-nobrowse" || args[i] == "-readonly") {
    } else if (image.empty() && args[i].rfind('-', 0) != 0) {
      image = args[i];
    } else {
      std::fprintf(stderr, "hdiutil: attach: unknown option \"%s\"\n", args[i].c_str());
      return 1;
    }
  }
  if (image.empty() || mount.empty()) {
    std::fprintf(stderr, "hdiutil: attach: an image and -mountpoint are required\n");
    return 1;
  }
  std::error_code ec;
  if (fs::exists(mount, ec) && !fs::is_empty(mount, ec)) {
    std::fprintf(stderr, "hdiutil: attach failed - Resource busy\n");
    return 16;
  }
  fs::create_directories(mount, ec);
  if (ec) {
    std::fprintf(stderr, "hdiutil: attach failed - %s\n", ec.message().c_str());
    return 1;
  }
  if (lumora::Error err = di::ExtractImage(image, mount)) {
    ::chdir("/");
    MakeRemovable(mount);
    fs::remove_all(mount, ec);
    std::fprintf(stderr, "hdiutil: attach failed - %s\n", err.message().c_str());
    return 1;
  }
  std::printf("/dev/lumora-image\tlumora_image\t%s\n", mount.c_str());
  return 0;
}

int Detach(const std::vector<std::string>& args) {
  if (args.size() < 2 || args.size() > 3 || (args.size() == 3 && args[2] != "-force")) {
    std::fprintf(stderr, "hdiutil: detach: usage: detach <mount point> [-force]\n");
    return 1;
  }
  const fs::path mount = args[1];
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(mount, ec))) {
    std::fprintf(stderr, "hdiutil: detach failed - No such file or directory\n");
    return 1;
  }
  MakeRemovable(mount);
  fs::remove_all(mount, ec);
  if (ec) {
    if (ec == std::errc::device_or_resource_busy) {
      std::fprintf(stderr, "hdiutil: couldn't unmount \"lumora_image\" - Resource busy\n");
      return 16;
    }
    std::fprintf(stderr, "hdiutil: detach failed - %s\n", ec.message().c_str());
    return 1;
  }
  std::printf("\"lumora_image\" ejected.\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "attach") return Attach(args);
  if (!args.empty() && args[0] == "detach") return Detach(args);
  std::fprintf(stderr, "Usage: hdiutil <verb> <options>\n  attach, detach\n");
  return 1;
}
