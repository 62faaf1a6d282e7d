// Records of installation-folder moves, kept in memory until what a move left
// behind has been cleaned up.
//
// One record per app id, owned by the move task whose id it carries: that task
// may replace and delete it, another task gets an error. Records cross this
// interface only as copies, both ways. Nothing is stored on disk; a restart
// starts with no records. The game store consults the table when it re-keys a
// game (store.h).
//
// Threads. One read-write lock guards the table; any thread may call any
// function. Lock order: the game store's save lock before this table's lock;
// nothing else is locked while it is held.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/errors/error.h"
#include "platform/relocationfs/relocationfs.h"

namespace lumora::records::game_repo {

inline const Error& ErrRelocationOwnershipChanged =
    errors::Sentinel("relocation ownership record changed");
inline const Error& ErrRelocationCleanupTaskChanged =
    errors::Sentinel("relocation cleanup task changed");

struct MoveRecord {
  std::string TaskID;
  std::uint64_t AppID = 0;
  std::optional<platform::relocationfs::Tree> SourceGame;
  std::optional<platform::relocationfs::Tree> SourceSupport;
  std::optional<platform::relocationfs::Tree> TargetGame;
  std::optional<platform::relocationfs::Tree> TargetSupport;
  std::string TargetDisk;
  std::string SourceDir;
  std::string TargetDir;
  bool Committed = false;
  std::string Reason;

  friend bool operator==(const MoveRecord&, const MoveRecord&) = default;
};

class MoveRecords {
 public:
  // Stores a copy under record.AppID; ErrRelocationOwnershipChanged when a
  // record of another task holds that app id.
  Error Save(const MoveRecord& record);
  // A copy, or the database's not-found error.
  Result<MoveRecord> Get(std::uint64_t app_id) const;
  // Copies of all records, in no fixed order.
  std::vector<MoveRecord> List() const;
  // Removes the record (an absent one is no error);
  // ErrRelocationCleanupTaskChanged when it belongs to another task.
  Error Delete(std::uint64_t app_id, const std::string& task_id);

  // For the store's re-keying, which holds the write lock around its checks,
  // its database write and the move of the record.
  std::shared_mutex& Mutex() { return mu_; }
  // Under Mutex(): the record of `app_id`, or null.
  MoveRecord* FindLocked(std::uint64_t app_id);
  // Under Mutex(): moves the record of `from` (if any) to `to`.
  void RekeyLocked(std::uint64_t from, std::uint64_t to);

 private:
  mutable std::shared_mutex mu_;
  std::map<std::uint64_t, MoveRecord> records_;  // guarded by mu_
};

// The process-wide table.
MoveRecords& GlobalMoveRecords();

// The process-wide table's operations (the context-free form of the calls).
Error SaveMoveRecord(const MoveRecord& record);
Result<MoveRecord> GetMoveRecord(std::uint64_t app_id);
std::vector<MoveRecord> ListMoveRecords();
Error DeleteMoveRecord(std::uint64_t app_id, const std::string& task_id);

}  // namespace lumora::records::game_repo
