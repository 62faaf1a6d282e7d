// Moving a managed PC game's installation to another disk.
//
// This platform has no relocation: every move is refused with
// platform::relocationfs::ErrUnsupported, so no move task and no record of
// files left behind by a move ever exists. The operations answer the routes
// "/gamemgr/move-info", "/gamemgr/move", "/gamemgr/move-task",
// "/gamemgr/cancel-move" and "/gamemgr/retry-move-cleanup" accordingly; they
// read game records and never save one or touch a file. A missing game or
// task is the store's not-found error (core::boltdb::ErrNotFound), which the
// route handlers turn into the coded ErrNotFound below.
//
// The hooks that other operations call around their own work (the write
// guard, the residue check, the re-keying step and the shutdown step) never
// refuse and never wait.
//
// Stateless; any thread. Only the record store is waited for.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/api_errors/api_errors.h"
#include "core/context/context.h"
#include "core/errors/error.h"

namespace apis::lumpc::gamemgr {
class GetMoveInfoResponse;
class GetMoveTaskResponse;
class CancelMoveResponse;
class RetryMoveCleanupResponse;
}  // namespace apis::lumpc::gamemgr

namespace lumora::records::game_repo {
class Store;
}

namespace lumora::gamemgr::relocation {

// A missing game or task as the user interface sees it: code 11, "not found".
inline const Error& ErrNotFound =
    errors::Sentinel(api_errors::NewWithCode(api_errors::kCodeNotFound, "not found"));
// A move-task query naming both a game and a task.
inline const Error& ErrAppAndTaskGiven = errors::Sentinel("specify app_id or task_id, not both");

// Where the game stands: its install disk and directory, never movable here.
Result<std::unique_ptr<apis::lumpc::gamemgr::GetMoveInfoResponse>> GetMoveInfo(
    records::game_repo::Store& store, std::uint64_t app_id);

// Always platform::relocationfs::ErrUnsupported; nothing is changed.
Result<std::string> Move(std::uint64_t app_id, const std::string& target_disk);

// The move of a game (app id), of a task (task id) or, with neither, the
// overall state; both given is ErrAppAndTaskGiven.
Result<std::unique_ptr<apis::lumpc::gamemgr::GetMoveTaskResponse>> GetMoveTask(
    records::game_repo::Store& store, std::uint64_t app_id, const std::string& task_id);

// Both: the store's not-found error for every task id, the empty one included.
Result<std::unique_ptr<apis::lumpc::gamemgr::CancelMoveResponse>> CancelMove(
    const std::string& task_id);
Result<std::unique_ptr<apis::lumpc::gamemgr::RetryMoveCleanupResponse>> RetryMoveCleanup(
    const std::string& task_id);

// The write guard around every change of a managed PC game, opened by
// foreground work (compose, launch, ...) and background work (finalisation,
// meta sync) alike. It admits at once; the release action does nothing more
// and may be called any number of times (or never).
std::function<void()> BeginPCWrite(std::uint64_t app_id, bool background);

// Whether files left behind by a move keep the game from being installed
// elsewhere or removed: never here, so always success.
Error CheckMoveResidue(const Context& ctx, std::uint64_t app_id);

// Carries a move's result from the old to the new app id when a game is
// re-keyed: nothing to carry here.
void MigrateMoveResult(std::uint64_t from_app_id, std::uint64_t to_app_id);

// The shutdown step: no move to cancel, no cleanup to wait for; success at once.
Error ShutdownMoves(const Context& ctx);

}  // namespace lumora::gamemgr::relocation
