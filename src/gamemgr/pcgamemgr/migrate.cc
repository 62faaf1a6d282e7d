// The re-keying of a PC game record from an old app id to a new one.
//
// Both ids' write guards are opened (old, then new) and their play gates
// taken by ascending id (once when equal), so that no launch, compose or
// uninstall of either runs meanwhile. A pending after-exit save step of the
// old id is waited for; a playing game of either id refuses ("game is
// playing"), and so does the cloud-save service when the old id's save data
// may not move. The record is then stored under the new id, remembering the
// first old id as its migrate-from id.
//
// The old id's desktop shortcut is removed last, and its error is the
// result: this platform has no desktop shortcuts, so a migration answers "not
// supported on this platform" after the record has been re-keyed.

#include <algorithm>

#include "core/scopex/scope_exit.h"
#include "gamemgr/pcgamemgr/pcgamemgr.h"
#include "gamemgr/pcgamemgr/shortcuts.h"
#include "gamemgr/relocation/relocation.h"
#include "records/game_repo/store.h"

namespace lumora::gamemgr::pcgamemgr {

Error Manager::Migrate(const Context& ctx, std::uint64_t app_id, std::uint64_t from_app_id) {
  std::function<void()> end_old = relocation::BeginPCWrite(from_app_id, false);
  std::function<void()> end_new = relocation::BeginPCWrite(app_id, false);
  std::vector<std::function<void()>> releases;
  core::scopex::ScopeExit releases_guard{[&releases, &end_old, &end_new] {
    for (auto it = releases.rbegin(); it != releases.rend(); ++it) (*it)();
    end_new();
    end_old();
  }};

  const std::uint64_t first = std::min(app_id, from_app_id);
  const std::uint64_t second = std::max(app_id, from_app_id);
  ASSIGN_OR_RETURN(std::function<void()> gate_first, LockPlay(ctx, first));
  releases.push_back(std::move(gate_first));
  if (second != first) {
    ASSIGN_OR_RETURN(std::function<void()> gate_second, LockPlay(ctx, second));
    releases.push_back(std::move(gate_second));
  }

  RETURN_IF_ERROR(WaitSaveExit(ctx, from_app_id));
  if (GetPlaying(from_app_id) || GetPlaying(app_id)) return errors::New("game is playing");
  if (save_move_check_) RETURN_IF_ERROR(save_move_check_(from_app_id));

  if (Result<records::game_repo::GamePtr> moved = store_.MigratePCGame(from_app_id, app_id);
      !moved) {
    return moved.error();
  }
  relocation::MigrateMoveResult(from_app_id, app_id);

  return RemovePCShortcut(from_app_id);
}

}  // namespace lumora::gamemgr::pcgamemgr
