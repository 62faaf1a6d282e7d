// libFuzzer target for the package fingerprint and its zip reader: any file
// must give 32 lower-case hex digits or an error, never a crash.
//
// A file under 1 MiB is never opened, so the input is written after 1 MiB of
// zeros: the zip reader finds the central directory from the end and takes
// the zeros for data ahead of the archive, and the tail hash covers them and
// the input's last bytes.

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "android/apkhash/apkhash.h"

namespace {

namespace apkhash = lumora::android::apkhash;

// One file of this process, its first kTailSize bytes zero.
class PaddedFile {
 public:
  PaddedFile() {
    const char* tmp = std::getenv("TMPDIR");
    path_ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/apkhash-fuzz-XXXXXX";
    fd_ = ::mkstemp(path_.data());
    if (fd_ < 0) std::abort();
    // Gone from the folder at once (libFuzzer may end without destructors);
    // read through this process's descriptor.
    ::unlink(path_.c_str());
    path_ = "/proc/self/fd/" + std::to_string(fd_);
    const std::vector<char> zeros(apkhash::kTailSize);
    if (::pwrite(fd_, zeros.data(), zeros.size(), 0) != static_cast<ssize_t>(zeros.size())) {
      std::abort();
    }
  }
  ~PaddedFile() { ::close(fd_); }
  const std::string& Put(const uint8_t* data, size_t size) {
    const off_t at = static_cast<off_t>(apkhash::kTailSize);
    if (::ftruncate(fd_, at) != 0) std::abort();
    if (size > 0 && ::pwrite(fd_, data, size, at) != static_cast<ssize_t>(size)) std::abort();
    return path_;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

bool LowerHex32(const std::string& s) {
  if (s.size() != 32) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static PaddedFile file;
  lumora::Result<std::string> hash = apkhash::ApkHash(file.Put(data, size));
  if (hash && !LowerHex32(*hash)) __builtin_trap();
  return 0;
}
