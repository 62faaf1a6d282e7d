#include "core/procself/procself.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace lumora::core::procself {
namespace {

constexpr char kNoPath[] = "cannot find executable path";

// The working directory at load time, kept in storage that needs no
// constructor so that a call from another library's start-up code finds it
// either filled or empty, never half-made.
char g_initial_dir[PATH_MAX + 1];

__attribute__((constructor)) void CaptureInitialDir() {
  if (getcwd(g_initial_dir, sizeof g_initial_dir) == nullptr) g_initial_dir[0] = '\0';
}

std::string InitialDir() {
  if (g_initial_dir[0] != '\0') return g_initial_dir;
  // Called before the capture ran: nothing can have changed the directory yet.
  std::vector<char> buf(PATH_MAX + 1);
  return getcwd(buf.data(), buf.size()) ? std::string(buf.data()) : std::string();
}

// The link target of /proc/self/exe, whatever its length.
Result<std::string> ReadSelfExe() {
  constexpr char kLink[] = "/proc/self/exe";
  std::vector<char> buf(PATH_MAX);
  for (;;) {
    const ssize_t n = readlink(kLink, buf.data(), buf.size());
    if (n < 0) return Fail(errors::PathErrorFromErrno("readlink", kLink, errno));
    if (static_cast<std::size_t>(n) < buf.size()) return std::string(buf.data(), n);
    buf.resize(buf.size() * 2);
  }
}

Result<std::string> Determine() {
  Result<std::string> reported = ReadSelfExe();
  if (!reported) return Fail(errors::WithCause(kNoPath, reported.error()));
  return internal::MakeExecutablePath(std::move(*reported), InitialDir());
}

const Result<std::string>& Cached() {
  // Never destroyed: tasks may still use it while the process exits.
  static const Result<std::string>& kPath = *new Result<std::string>(Determine());
  return kPath;
}

}  // namespace

namespace internal {

Result<std::string> MakeExecutablePath(std::string reported, std::string_view initial_dir) {
  constexpr std::string_view kDeleted = " (deleted)";
  if (reported.size() > kDeleted.size() && reported.ends_with(kDeleted)) {
    reported.resize(reported.size() - kDeleted.size());
  }
  if (reported.empty()) return Fail(errors::New(kNoPath));
  std::filesystem::path path(reported);
  if (path.is_relative()) {
    const std::filesystem::path base(initial_dir);
    if (!base.is_absolute()) {
      return Fail(errors::WithCause(
          kNoPath, errors::Newf("relative path \"{}\" without a working directory", reported)));
    }
    path = base / path;
  }
  return path.lexically_normal().string();
}

}  // namespace internal

Result<std::string> Executable() { return Cached(); }

Result<std::string> ExecutableDir() {
  const Result<std::string>& path = Cached();
  if (!path) return path;
  return std::filesystem::path(*path).parent_path().string();
}

std::vector<std::string> Arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

}  // namespace lumora::core::procself
