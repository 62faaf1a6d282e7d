/*
 * Deletes files at once where possible and retries the failures from a list ordered by arrival.
 * Add makes the first attempt and queues what fails; ProcessOnce, given the current time, retries
 * the due entries and rebuilds the list from those still worth keeping. The free functions wrap
 * one process-wide FileDeleter, whose retry task calls ProcessOnce every second.
 */
#include "composer/filedeleter/filedeleter.h"

#include <cerrno>
#include <cstdio>

#include "core/logging/logging.h"
#include "core/tasks/tasks.h"
#include "core/tasks/ticker.h"

namespace lumora::composer::filedeleter {
namespace {

// Made at each call, so that it logs at the global level of that moment.
logging::Logger Log() { return logging::Named("composer.filedeleter"); }

bool NotExist(const Error& err) { return errors::ErrnoOf(err) == ENOENT; }

core::clock::Duration Backoff(int attempts) {
  return std::chrono::seconds(attempts < 1 ? 1 : attempts);
}

FileDeleter& Process() {
  static FileDeleter* const deleter =
      new FileDeleter(core::clock::Real());  // lives for the process
  return *deleter;
}

}  // namespace

Error RemovePath(const std::string& path) {
  if (std::remove(path.c_str()) == 0) return nullptr;
  return errors::PathErrorFromErrno("remove", path, errno);
}

FileDeleter::FileDeleter(core::clock::Clock& clock, RemoveFunc remove)
    : clock_(clock), remove_(std::move(remove)) {}

void FileDeleter::Add(const std::string& path) {
  if (path.empty()) return;
  // Tried before taking mu_, so a path already pending gets an extra attempt that its count does
  // not include.
  const Error err = remove_(path);
  if (!err) {
    Log().Debugf("filedeleter deleted file immediately: {}", path);
    return;
  }
  if (NotExist(err)) {
    Log().Debugf("filedeleter file does not exist, skip: {}", path);
    return;
  }
  std::lock_guard lock(mu_);
  for (const PendingFile& p : pending_) {
    if (p.path == path) return;
  }
  pending_.push_back(PendingFile{path, 1, clock_.Now() + Backoff(1)});
}

void FileDeleter::ProcessOnce(core::clock::TimePoint now) {
  std::lock_guard lock(mu_);
  std::vector<PendingFile> keep;
  keep.reserve(pending_.size());
  for (PendingFile& p : pending_) {
    // Entries not yet due are moved across unchanged, which preserves the arrival order.
    if (p.next > now) {
      keep.push_back(std::move(p));
      continue;
    }
    const Error err = remove_(p.path);
    if (!err) {
      Log().Debugf("filedeleter deleted file: {}", p.path);
      continue;
    }
    if (NotExist(err)) {
      Log().Debugf("filedeleter file does not exist, skip: {}", p.path);
      continue;
    }
    // Add stored attempts as 1, so the first failed retry makes it 2 and sets the next one 2 s
    // after now. The ninth failed retry makes it 10, which fails this test and drops the entry.
    if (++p.attempts < kMaxAttempts) {
      p.next = now + Backoff(p.attempts);
      keep.push_back(std::move(p));
      continue;
    }
    Log().Warnf("filedeleter stop retrying file deletion after 10 consecutive failures: {}",
                p.path);
  }
  pending_ = std::move(keep);
}

std::vector<PendingFile> FileDeleter::Pending() const {
  std::lock_guard lock(mu_);
  return pending_;
}

void Start() {
  // Every Add calls Start, so the once_flag is what keeps a single retry task.
  static std::once_flag once;
  std::call_once(once, [] {
    tasks::Go("filedeleter", [] {
      tasks::Every(Context::Background(), std::chrono::seconds(1),
                   [] { Process().ProcessOnce(core::clock::Real().Now()); });
    });
  });
}

void Add(const std::string& path) {
  Start();
  Process().Add(path);
}

}  // namespace lumora::composer::filedeleter
