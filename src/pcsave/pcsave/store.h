// The cloud-save store of one account and one game, and the atomic file
// replacement that every cloud-save write uses.
//
// A store directory ("<data dir>/<user id>/<app id>") holds:
//   local_baseline.json         the current baseline
//   task/pending_baseline.json  a baseline a sync prepared, not yet current
//   task/task.json              the file task: writes and deletes still to
//                               be made in the save directory
//   task/files/<sha-256>        snapshots: exact bytes of one file version
// Each JSON file is one compact object (keys in a fixed order, no trailing
// line end). Files are never edited in place: `AtomicWrite` writes a
// temporary ".pcsave-<n>.tmp" beside the target (0600, parents created
// 0700), flushes it to stable storage, renames it over the target and then
// flushes the directory, with link checks (ResolvePath) before and after;
// any failure leaves the old file as it was and no temporary file behind.
//
// Records are read strictly: a required key that is missing or null gives
// "invalid save record: missing field <key>", a value of the wrong type or
// range an invalid record too, and every record is validated after reading.
// Every decoding and validation failure matches ErrInvalidRecord (only the
// text of its cause survives). A missing file is returned as the read's own
// not-found error (`IsNotFound`).
//
// The store keeps no lock and no state beyond its path; its users serialise
// work per account and game. Temporary credentials are never stored here.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/error.h"
#include "pcsave/pcsave/model.h"

namespace lumora::pcsave {

// A manifest with the cloud state it belongs to. HasFileOperations and TaskID
// matter only in the pending baseline.
struct Baseline {
  Manifest Metadata;
  std::uint32_t Revision = 0;
  pcsave::Cfg Cfg;
  bool HasFileOperations = false;
  std::string TaskID;
  bool operator==(const Baseline&) const = default;
};

// The file operations that bring a save directory to a pending baseline.
struct FileTask {
  std::string TaskID;
  std::string ActualDir;
  std::vector<std::string> WritePaths;
  std::vector<std::string> DeletePaths;
  bool operator==(const FileTask&) const = default;
};

// The replaceable steps of an atomic write: the flush of the open temporary
// file (default: a full flush to stable storage) and the replacement of the
// target (default: rename), whose result is the write's. Unset members take
// the defaults.
struct AtomicHooks {
  std::function<Error(int fd, const std::string& path)> flush;
  std::function<Error(const std::string& tmp, const std::string& target)> replace;
};

// Writes `target` atomically; `write` fills the open temporary file (opened
// for reading too, so that the write step can verify what it wrote).
Error AtomicWrite(const std::string& target, const std::function<Error(int fd)>& write,
                  const AtomicHooks& hooks = {});
// The same with the whole content given.
Error AtomicWriteBytes(const std::string& target, std::string_view content,
                       const AtomicHooks& hooks = {});

// The file-system call itself reported that the file does not exist (an
// error wrapped with added context does not count).
bool IsNotFound(const Error& err);

// `cause`'s text behind "invalid save record: ", matching ErrInvalidRecord.
Error InvalidRecord(const Error& cause);

// A canonical random task id and its test.
std::string NewTaskID();
Error ValidateTaskID(std::string_view id);
Error ValidateBaseline(const Baseline& baseline);
Error ValidateFileTask(const FileTask& task);
// Decodes a baseline strictly; `pending` also reads has_file_operations and
// task_id.
Result<Baseline> DecodeBaseline(std::string_view json, bool pending);
// The compact JSON form; fails only on texts that are not valid UTF-8.
Result<std::string> EncodeBaseline(const Baseline& baseline);

class Store {
 public:
  // Canonicalises `dir` (absolute; links of its existing part resolved; the
  // rest need not exist). Creates nothing.
  static Result<Store> New(std::string_view dir);

  const std::string& dir() const { return dir_; }

  Result<Baseline> LoadBaseline() const;
  Result<bool> PendingExists() const;
  Result<Baseline> LoadPending() const;
  // Clears HasFileOperations and TaskID, validates, writes.
  Error SaveBaseline(Baseline baseline) const;
  // Validates (the task id too when HasFileOperations), clears TaskID when
  // HasFileOperations is false, writes.
  Error SavePending(Baseline baseline) const;
  // Gives the pending baseline a fresh task id when it still names the stored
  // file task: the new id, or empty when nothing was changed.
  Result<std::string> VoidPendingTask() const;
  // Removes the current baseline and, unless it refers to a file task, the
  // pending one.
  Error ForgetBaseline() const;
  // Renames the pending baseline onto the current one, then flushes both
  // directories.
  Error PromotePending() const;
  Error SaveFileTask(std::string task_id, std::string actual_dir,
                     std::vector<std::string> write_paths,
                     std::vector<std::string> delete_paths) const;
  Result<FileTask> LoadFileTask() const;
  // The snapshot path of a content hash (64 lower-case hex digits).
  Result<std::string> FilePath(std::string_view hash) const;
  // Removes "task" with everything in it; missing is no error.
  Error CleanupTask() const;

  // Test seam: a copy whose own JSON writes use `hooks`.
  Store WithWriteHooks(AtomicHooks hooks) const;

 private:
  explicit Store(std::string dir) : dir_(std::move(dir)) {}
  Result<std::string> Read(std::string_view name) const;
  Error Write(std::string_view name, const std::string& json) const;
  Error Remove(std::string_view name) const;

  std::string dir_;
  AtomicHooks write_hooks_;
};

}  // namespace lumora::pcsave
