// Small helpers shared by the log sinks' tests.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/logging/logging.h"

namespace lumora::core::logging_sinks::testing {

// A folder of its own for each test, removed with its contents at the end of the scope. Declare it
// before the writers that use it, so that they are gone when the folder is removed.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X in place, so this must be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/lumora-sinks-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    // The error_code form reports a failed removal here instead of throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A file that can't be opened gives the same empty string as an empty file.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A newline ends a line and does not start another: "a\n\nb\n" gives "a", "" and "b". Text after
// the last newline counts as a line too.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Returns -1 when the path can't be examined, which equals no real mode. The mask drops the
// file-type bits, so 0100600 becomes 0600.
inline int ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// The mode of a log folder made now: 0755 less the process's umask.
inline int FolderMode() {
  // The umask can be read only by setting it, so it is 0 until the next call puts it back; no
  // other thread should create files meanwhile. A mask of 027 gives 0750.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return static_cast<int>(0755 & ~mask);
}

// A record as a log call would make it, without the logger.
inline logging::Log Record(logging::Level level, std::string message, logging::Fields fields = {}) {
  logging::Log r;
  r.id = "00000000-0000-4000-8000-000000000000";
  r.level = level;
  r.time = std::chrono::system_clock::now();
  r.message = std::move(message);
  r.fields = std::move(fields);
  r.caller = "src/core/logging_sinks/test.cc:1";
  return r;
}

// Keeps every record it is given.
class Recorder final : public logging::Writer {
 public:
  Error Flush() override {
    std::lock_guard lock(mu_);
    ++flushes_;
    return flush_error_;
  }
  logging::Level level() const override { return logging::Level::kDebug; }
  void SetLevel(logging::Level) override {}
  std::string String() const override { return name_; }
  void Write(const logging::Log& r) override {
    std::lock_guard lock(mu_);
    records_.push_back(r);
  }

  explicit Recorder(std::string name = "recorder", Error flush_error = nullptr)
      : name_(std::move(name)), flush_error_(std::move(flush_error)) {}
  // Returns a copy made under the lock, so a test can go through it while other threads still
  // write.
  std::vector<logging::Log> Records() const {
    std::lock_guard lock(mu_);
    return records_;
  }
  int flushes() const {
    std::lock_guard lock(mu_);
    return flushes_;
  }

 private:
  std::string name_;
  Error flush_error_;
  mutable std::mutex mu_;
  std::vector<logging::Log> records_;
  int flushes_ = 0;
};

}  // namespace lumora::core::logging_sinks::testing
