// Mini install tasks and the revocation of hand-offs.
//
// A hand-off that the client took over would make the game's PC record the
// property of a Mini install task, described by a task file
// "<hand-off directory>/install-tasks/<app id>.json". This client takes over
// no hand-off (the import refuses every one before it touches a game
// record), so no PC record is owned by a task and the client never writes a
// task file; what it finds on disk it only reads and, at a revocation,
// removes.
//
// Revocation. When a compose is about to start an install task, and when an
// uninstall begins, every hand-off of that game left in an open phase
// ("downloaded", "accepted", "transferred") is marked "rejected_conflict"
// with the reason "revoked" (every other field kept), and the game's valid
// task file is deleted. A record whose rewrite fails is deleted instead, and
// so is the hand-off file the task names when it cannot be read or decoded;
// a failed deletion (other than of an absent file) stops the revocation. A
// revocation that stops is logged at WARN on "gamemgr" ("clean revoked Mini
// history failed", with the paths of the failure redacted) and never fails
// its caller.
//
// Locks. MiniTaskMu guards every read-modify-write of a hand-off or task
// file; the start check, the hooks and the whole revocation run under it. It
// is always the last lock taken: nothing else is locked while it is held.
// The import's own lock (import.h) is taken before it, never after.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "core/context/context.h"
#include "core/errors/error.h"
#include "gamemgr/minihandoff/handoff.h"
#include "records/game_repo/game.h"
#include "records/model/composer.h"

namespace lumora::records::game_repo {
class Store;
}

namespace lumora::gamemgr::minihandoff {

inline const Error& ErrInvalidTaskOwnership = errors::Sentinel("invalid Mini task ownership");
inline const Error& ErrInvalidTaskState = errors::Sentinel("invalid Mini task state");
inline const Error& ErrPCGameChanged = errors::Sentinel("PC game changed while preparing composer");

// The states of a task file.
inline constexpr std::string_view kTaskActive = "active";
inline constexpr std::string_view kTaskPaused = "paused";
inline constexpr std::string_view kTaskFailed = "failed";
inline constexpr std::string_view kTaskAwaitingReceipt = "awaiting_receipt";

struct MiniInstallTask {
  Handoff handoff;
  std::string state;
  std::string failure_reason;  // left out when empty
};

// The process-wide lock of the hand-off and task files.
std::mutex& MiniTaskMu();

// "<hand-off directory>/install-tasks/<app id>.json".
Result<std::string> MiniTaskFilename(std::uint64_t app_id);

// The task file of `app_id`, when valid: the read or decode failure as it is
// (an absent file has ENOENT); ErrInvalidTaskOwnership unless its hand-off
// names `app_id`, a valid hand-off id, a package and a manifest;
// ErrInvalidTaskState unless its state is one of the four.
Result<MiniInstallTask> ReadMiniTask(std::uint64_t app_id);

// Whether a Mini install task owns the record, and whether a task matches
// it: never here (a record carries a hand-off id only once a hand-off was
// taken over).
bool MiniTaskOwnsPC(const records::game_repo::PCGame& pc);
bool MiniTaskMatches(const records::game_repo::PCGame& pc, const MiniInstallTask& task);
// The record's install status is PREPARING or DOING.
bool MiniPCActive(const records::game_repo::PCGame& pc);

// The reservation a compose and an uninstall take first: admits at once and
// never fails; the release does nothing more and may be called any number of
// times.
Result<std::function<void()>> ReserveNormalCompose(const Context& ctx, std::uint64_t app_id);

// The check a compose passes, holding the game's play gate, just before it
// starts an install task; true: start it. `prepared` is the game object the
// compose prepared (a new, unsaved one when the game had no record). The
// store's failures other than not-found are returned; when the stored game's
// PC part is installed or composing: ErrPCGameChanged if it is not `prepared`
// or the compose treated the game as not installed, else false when an
// install task is active (another one started meanwhile).
Result<bool> ReserveNormalComposeStart(const Context& ctx, records::game_repo::Store& store,
                                       std::uint64_t app_id,
                                       const records::game_repo::GamePtr& prepared,
                                       bool treated_not_installed);

// Revokes the hand-offs and the task file of the record's game (see the file
// comment). Always success: a failure is logged.
Error RevokeMiniTaskForPC(const records::game_repo::PCGamePtr& pc);
// The same for an app id, returning the failure that stopped it (which is
// also logged).
Error RevokeMiniHandoffs(std::uint64_t app_id);

struct HookResult {
  bool handled = false;
  Error err;
};

// The pause hook: a failure to load the PC record is handled with that
// failure (the pause fails with it); otherwise not handled.
HookResult PauseMiniTask(const Context& ctx, records::game_repo::Store& store,
                         std::uint64_t app_id);
// The resume hook of a compose: only for INSTALL; the store's not-found
// error and a loaded record are not handled, another load failure is handled
// with it (the compose fails with it).
HookResult ResumeMiniTask(const Context& ctx, records::game_repo::Store& store,
                          std::uint64_t app_id, std::uint64_t package_id,
                          const std::string& install_disk, records::model::Action action);

}  // namespace lumora::gamemgr::minihandoff
