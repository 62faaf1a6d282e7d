// Test helper: a fresh temporary directory per test, removed afterwards, and
// small file helpers.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace lumora::pcsave::test {

class TempTree {
 public:
  TempTree() {
    // The counter is shared by the whole process, so together with the pid it gives two live trees
    // different names, for example pcsave-test-4711-0 and then pcsave-test-4711-1.
    static std::atomic<int> counter{0};
    root_ = std::filesystem::temp_directory_path() /
            ("pcsave-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    // A run that died before its destructor can leave a directory behind, and a reused pid can
    // meet it again, so old content goes first.
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    // The temporary folder itself may be reached through a link.
    root_ = std::filesystem::canonical(root_);
  }
  ~TempTree() {
    std::error_code ec;
    // The error_code overload reports failure without throwing, since an exception leaving a
    // destructor would end the test program.
    std::filesystem::remove_all(root_, ec);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  std::string path(const std::string& rel = "") const {
    return rel.empty() ? root_.string() : (root_ / rel).string();
  }
  // Writes `content` at `rel`, making parents.
  std::string Write(const std::string& rel, const std::string& content) const {
    const auto p = root_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    return p.string();
  }
  std::string Mkdir(const std::string& rel) const {
    std::filesystem::create_directories(root_ / rel);
    return (root_ / rel).string();
  }

 private:
  std::filesystem::path root_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline unsigned Mode(const std::string& path) {
  struct stat st;
  // lstat gives the mode of a link itself, not of its target. A failed call returns 0, the same as
  // a file with no permission bits.
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace lumora::pcsave::test
