/*
 * Keeps move records in a map keyed by app id; Save and Delete act on an existing record only when
 * the caller's task id matches the stored one. Lookups share the lock and changes take it alone,
 * while the two Locked methods take none and rely on the caller holding it. The free functions at
 * the end forward to one table shared by the process.
 */
#include "records/game_repo/move_record.h"

#include <mutex>
#include <utility>

#include "core/boltdb/boltdb.h"

namespace lumora::records::game_repo {

Error MoveRecords::Save(const MoveRecord& record) {
  // Copying before the lock is taken keeps the copying of strings and trees from holding up other
  // callers.
  MoveRecord copy = record;  // trees and their entry lists are values
  std::unique_lock lock(mu_);
  auto it = records_.find(copy.AppID);
  if (it != records_.end() && it->second.TaskID != copy.TaskID) {
    return ErrRelocationOwnershipChanged;
  }
  // Taken out first so that the key does not refer into the object that the next call moves from.
  const std::uint64_t id = copy.AppID;
  records_.insert_or_assign(id, std::move(copy));
  return nullptr;
}

Result<MoveRecord> MoveRecords::Get(std::uint64_t app_id) const {
  std::shared_lock lock(mu_);
  auto it = records_.find(app_id);
  if (it == records_.end()) return Fail(core::boltdb::ErrNotFound);
  return it->second;
}

std::vector<MoveRecord> MoveRecords::List() const {
  std::shared_lock lock(mu_);
  std::vector<MoveRecord> out;
  out.reserve(records_.size());
  for (const auto& [id, r] : records_) out.push_back(r);
  return out;
}

Error MoveRecords::Delete(std::uint64_t app_id, const std::string& task_id) {
  std::unique_lock lock(mu_);
  auto it = records_.find(app_id);
  if (it == records_.end()) return nullptr;
  if (it->second.TaskID != task_id) return ErrRelocationCleanupTaskChanged;
  records_.erase(it);
  return nullptr;
}

MoveRecord* MoveRecords::FindLocked(std::uint64_t app_id) {
  auto it = records_.find(app_id);
  return it == records_.end() ? nullptr : &it->second;
}

void MoveRecords::RekeyLocked(std::uint64_t from, std::uint64_t to) {
  // Extracting the node lets the record be moved, not copied. A record already under `to` would be
  // replaced, so MigratePCGame first checks that there is none.
  auto node = records_.extract(from);
  if (node.empty()) return;
  node.key() = to;
  node.mapped().AppID = to;
  records_.insert_or_assign(to, std::move(node.mapped()));
}

MoveRecords& GlobalMoveRecords() {
  static auto* table = new MoveRecords();  // never destroyed: late tasks may use it
  return *table;
}

Error SaveMoveRecord(const MoveRecord& record) { return GlobalMoveRecords().Save(record); }
Result<MoveRecord> GetMoveRecord(std::uint64_t app_id) { return GlobalMoveRecords().Get(app_id); }
std::vector<MoveRecord> ListMoveRecords() { return GlobalMoveRecords().List(); }
Error DeleteMoveRecord(std::uint64_t app_id, const std::string& task_id) {
  return GlobalMoveRecords().Delete(app_id, task_id);
}

}  // namespace lumora::records::game_repo
