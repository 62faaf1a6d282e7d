// The debug track log: every track and performance event that is queued, one
// JSON object per line, in "tracker.log" of the logs directory, for developers
// who run the back end with LUMORA_MAIN_DEBUG.
//
//   auto w = tracklog::NewWriter(dir + "/tracker.log");   // makes the directory
//   (*w)->Write({{"action", "x"}});
//   // {"time":"2026-01-05 09:07:03.042","action":"x"}
//   (*w)->Flush();                                        // closes; later writes do nothing
//
// A line starts with the member "time" (local time of the write) and goes on
// with the fields in ascending key order as text members (<, > and & written as
// \u003c, \u003e and \u0026); a field named "time" follows the writer's own.
// The file is opened for appending by the first write; a write that would make
// it larger than 100 MiB first moves it aside under a name with a local time
// stamp ("tracker-2026-01-05T09-07-03.042.log"), keeping the 3 newest such
// files. Write failures are silent.
//
// Threads: any. Each line is written whole under the writer's mutex.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/errors/error.h"

namespace lumora::track::tracklog {

inline constexpr std::uint64_t kMaxFileBytes = 100ull * 1048576ull;
inline constexpr int kMaxBackups = 3;

class Writer {
 public:
  explicit Writer(std::string path, std::uint64_t max_bytes = kMaxFileBytes);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void Write(const std::map<std::string, std::string>& fields);
  // Closes the file; the error of closing it, none when already closed.
  Error Flush();

  const std::string& path() const { return path_; }

 private:
  void RotateLocked();

  const std::string path_;
  const std::string dirname_;
  const std::uint64_t max_bytes_;
  std::mutex mu_;
  bool closed_ = false;     // guarded by mu_
  int fd_ = -1;             // guarded by mu_; -1 until the first write
  std::uint64_t size_ = 0;  // guarded by mu_
};

// Creates the directory of `path` and its parents (0755).
Result<std::unique_ptr<Writer>> NewWriter(const std::string& path);

// "2026-01-05 09:07:03.042" of now, local time.
std::string TimeText();

}  // namespace lumora::track::tracklog
