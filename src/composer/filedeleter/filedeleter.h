// Deferred deletion: delete a file now or, when that fails, keep retrying in
// the background for a bounded time. The pre-download cache hands it the data
// file of every game file that an install has finished writing.
//
//   filedeleter::Add(path);   // never fails, never blocks on retries
//
// `Add` removes the file (a file or an empty directory, like remove(3)); a file
// that does not exist counts as deleted. Any other failure queues the path
// (once: a path already pending is left as it is) with one attempt made and
// the next due one second later. The retry task looks once a second at the
// entries that are due, in the order of arrival: a success or a vanished file
// drops the entry; a failure counts one more attempt and, below 10 attempts,
// makes the next one due `attempts` seconds later; the tenth failure logs the
// warning "filedeleter stop retrying file deletion after 10 consecutive
// failures: <path>" and drops the entry, leaving the file in place. So a file
// is tried at most 10 times, the retries about 1, 2, ... 9 s apart. Successes
// and vanished files are logged at DEBUG on the engine log.
//
// `FileDeleter` is the machinery with its clock and remover given (tests drive
// `ProcessOnce` with a manual clock); the process-wide deleter behind `Add`
// uses the real clock and remove(3), and its retry task (core/tasks, one tick a
// second, for the life of the process) starts with `Start` or on the first
// `Add`, whichever comes first.
//
// Thread-safe: one mutex orders Add with the retry task, which holds it while
// it removes the due files of one tick.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock/clock.h"
#include "core/errors/error.h"

namespace lumora::composer::filedeleter {

inline constexpr int kMaxAttempts = 10;

// Removes a path; null on success. A failure that means "does not exist"
// carries ENOENT (errors::ErrnoOf).
using RemoveFunc = std::function<Error(const std::string& path)>;
// remove(3).
Error RemovePath(const std::string& path);

struct PendingFile {
  std::string path;
  int attempts = 0;
  core::clock::TimePoint next;
};

class FileDeleter {
 public:
  explicit FileDeleter(core::clock::Clock& clock, RemoveFunc remove = RemovePath);

  void Add(const std::string& path);
  // One tick of the retry task at `now`.
  void ProcessOnce(core::clock::TimePoint now);
  // A copy of the pending list, oldest first.
  std::vector<PendingFile> Pending() const;

 private:
  core::clock::Clock& clock_;
  const RemoveFunc remove_;
  mutable std::mutex mu_;
  std::vector<PendingFile> pending_;  // guarded by mu_
};

// The process-wide deleter.
void Add(const std::string& path);
// Starts the process-wide retry task (once; later calls do nothing).
void Start();

}  // namespace lumora::composer::filedeleter
