// The queue of prerequisite installers: the separate installers (runtimes and
// the like) that a PC package lists beside the game, each downloaded, checked
// and run once on the machine, in the background, one at a time.
//
//   DepsPtr deps = dep_mgr::Install(&package);    // returns at once
//   progress.total = deps->TotalSize();
//   ... every round: progress.processed = deps->ProcessedSize();
//   deps->Done().Wait(ctx);                       // all of them processed
//
// `Install` stores every "common" prerequisite with a download MD5 that has
// not been installed yet as a not-installed record (dep_repo), hands each
// installer file (by MD5) to the one worker, and returns a group handle. An
// MD5 is processed at most once per manager (the process-wide one lives as
// long as the process): a later `Install` that lists it again counts the same
// entry and does not queue it again. `Install` never blocks on downloads or
// runs and never fails; problems are logged and recorded.
//
// For each installer the worker:
//   1. makes a private directory (mode 0700, mkdtemp) under TMPDIR (or /tmp)
//      and in it the file named by the last element of the server's file
//      name, opened with O_CREAT|O_EXCL|O_NOFOLLOW and mode 0700; a name whose
//      last element is empty, "." or ".." fails with "failed to create file"
//      and leaves the record as it is;
//   2. downloads into it with the install engine's downloader (its attempts,
//      waits and no-retry rules), each attempt limited to 60 s plus 1 s per
//      whole MiB of the declared size; a failure records error_code -1 and
//      the error's text;
//   3. takes a read-only descriptor of that same file, closes the writer and
//      compares the MD5 of the bytes read through it with the server's MD5
//      (trimmed, lower case); a difference records error_code -1 and
//      "checksum mismatch, please retry again" (ErrChecksumMismatch) and the
//      file is not run;
//   4. runs the checked descriptor itself (never the name again) with the
//      record's arguments in its directory, without a time limit (the queue
//      waits for it); the first 1024 bytes of its error output are kept;
//   5. records the run as installed whatever its outcome: error_code 0 and no
//      message after exit status 0, else the exit status (-1 for a signal or
//      a start failure) and the error output, else the error's text. An
//      installed record is not offered again, also after a failed run; one
//      that is not (a failed download or checksum, or a run that the
//      manager's own stop ended) is offered again by a later manager (the
//      next process).
//   The directory and the file are removed on every way out.
//
// Record messages are cut to 1024 bytes and kept valid UTF-8 (bytes that are
// not are replaced by '?').
//
// Threads: `Install` from any thread. One worker task per manager; the
// destructor stops it (a running download or installer is ended; the
// installer's process group is killed) and waits for it. Entries waiting in
// the queue are bounded by the distinct installers seen; groups need no task
// of their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/errors/error.h"
#include "core/tasks/state.h"

namespace apis::model {
class PcPackageV2;
}  // namespace apis::model

namespace lumora::core::boltdb {
class Db;
}  // namespace lumora::core::boltdb

namespace lumora::records::dep_mgr {

// The coded error (code 2007) of a downloaded installer whose MD5 differs.
extern const Error& ErrChecksumMismatch;
// Record messages are cut to this many bytes.
inline constexpr std::size_t kMaxMessageBytes = 1024;

// One `Install` call's prerequisites.
class Deps {
 public:
  virtual ~Deps() = default;
  // Fired once every prerequisite of the group has been processed
  // (successfully or not); at once for a group without any.
  virtual core::tasks::Signal Done() const = 0;
  // Bytes of the group's installers downloaded so far.
  virtual std::uint64_t ProcessedSize() const = 0;
  // The sum of their declared sizes.
  virtual std::uint64_t TotalSize() const = 0;
};
using DepsPtr = std::shared_ptr<const Deps>;

struct Options {
  // Where the private directories are made; "" for TMPDIR, else "/tmp".
  std::string temp_root;
  // The per-attempt download limit before the 1 s per MiB.
  std::chrono::nanoseconds attempt_timeout = std::chrono::seconds(60);
};

class Manager {
 public:
  // `db` must outlive the manager.
  explicit Manager(core::boltdb::Db& db, Options options = {});
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // `package` may be null (an empty group).
  DepsPtr Install(const apis::model::PcPackageV2* package);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The process-wide manager on the process-wide database, made on the first
// call and never destroyed.
DepsPtr Install(const apis::model::PcPackageV2* package);

// The per-attempt download limit for a declared size: `base` plus 1 s per
// whole MiB.
std::chrono::nanoseconds AttemptTimeout(std::uint64_t file_size,
                                        std::chrono::nanoseconds base = std::chrono::seconds(60));

}  // namespace lumora::records::dep_mgr
