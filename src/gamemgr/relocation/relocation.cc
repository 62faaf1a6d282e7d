#include "gamemgr/relocation/relocation.h"

#include "apis/lumpc/gamemgr/gamemgr.pb.h"
#include "core/boltdb/boltdb.h"
#include "platform/relocationfs/relocationfs.h"
#include "records/game_repo/store.h"

namespace lumora::gamemgr::relocation {
namespace pb = apis::lumpc::gamemgr;
namespace game_repo = records::game_repo;

Result<std::unique_ptr<pb::GetMoveInfoResponse>> GetMoveInfo(game_repo::Store& store,
                                                             std::uint64_t app_id) {
  ASSIGN_OR_RETURN(game_repo::PCGamePtr pc, store.GetPC(app_id));
  auto out = std::make_unique<pb::GetMoveInfoResponse>();
  out->set_source_disk(pc->InstallDisk());
  out->set_install_dir(pc->InstallDir());
  out->set_movable(false);
  out->set_reason(platform::relocationfs::ErrUnsupported.message());
  return out;
}

Result<std::string> Move(std::uint64_t, const std::string&) {
  return Fail(platform::relocationfs::ErrUnsupported);
}

Result<std::unique_ptr<pb::GetMoveTaskResponse>> GetMoveTask(game_repo::Store& store,
                                                             std::uint64_t app_id,
                                                             const std::string& task_id) {
  if (app_id != 0 && !task_id.empty()) return Fail(ErrAppAndTaskGiven);
  if (app_id == 0 && task_id.empty()) {
    // The overall state: no running move and no pending cleanup; the empty
    // map of cleanups is written as {}.
    return std::make_unique<pb::GetMoveTaskResponse>();
  }
  if (app_id != 0) {
    ASSIGN_OR_RETURN(game_repo::PCGamePtr pc, store.GetPC(app_id));
    auto out = std::make_unique<pb::GetMoveTaskResponse>();
    out->set_install_dir(pc->InstallDir());
    return out;
  }
  return Fail(core::boltdb::ErrNotFound);
}

Result<std::unique_ptr<pb::CancelMoveResponse>> CancelMove(const std::string&) {
  return Fail(core::boltdb::ErrNotFound);
}

Result<std::unique_ptr<pb::RetryMoveCleanupResponse>> RetryMoveCleanup(const std::string&) {
  return Fail(core::boltdb::ErrNotFound);
}

std::function<void()> BeginPCWrite(std::uint64_t, bool) {
  return [] {};
}

Error CheckMoveResidue(const Context&, std::uint64_t) { return nullptr; }

void MigrateMoveResult(std::uint64_t, std::uint64_t) {}

Error ShutdownMoves(const Context&) { return nullptr; }

}  // namespace lumora::gamemgr::relocation
