// The import of a Mini hand-off: the checks of a staged game before the
// client would take it over, the record of a failed attempt in the hand-off,
// and the start-up pass over the hand-offs left unfinished.
//
// Taking a staged game over is not available on this platform. The import
// checks every hand-off against the install-location rule of the managed
// games directory, which demands the Windows layout (install_path.h), and
// also demands absolute paths beginning with "/"; no hand-off meets both, so
// every import that reads a hand-off or a receipt ends at validation with an
// error, and no game record is changed.
//
// An import, in order, at the stages "validate_handoff_id", "read_handoff",
// then "read_result" (no hand-off file: the receipt is looked up) or
// "validate_handoff":
//   - a bad id: "invalid mini handoff id", nothing read;
//   - the hand-off file is read; when absent, the receipt of the id is read
//     ("read mini handoff result: <cause>") and its hand-off validated;
//   - the hand-off is validated ("invalid mini handoff schema", "... install
//     dir: <cause>", ...).
// A failure after the hand-off was read is recorded in a "downloaded" or
// "accepted" hand-off of that id as "last_attempt" (sequence 1 the first
// time, kept afterwards; the stage; "file_in_use" for EBUSY or ETXTBSY,
// "access_denied" for a permission error, else "receive_failed"). Every
// import ends with the telemetry event "miniHandoffImportResult".
//
// Locks. Imports run one at a time under the import lock; MiniTaskMu
// (tasks.h) is taken inside it around the receipt lookup and the recording
// of an attempt, never the other way round. Any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/context/context.h"
#include "core/errors/error.h"
#include "gamemgr/minihandoff/handoff.h"
#include "records/game_repo/game.h"
#include "track/track/track.h"

namespace lumora::records::game_repo {
class Store;
}

namespace lumora::gamemgr::minihandoff {

inline const Error& ErrInvalidImportID = errors::Sentinel("invalid mini handoff id");
inline const Error& ErrInvalidSchema = errors::Sentinel("invalid mini handoff schema");
inline const Error& ErrEmptyIdentity =
    errors::Sentinel("mini handoff app or package identity is empty");
inline const Error& ErrMissingMetadata =
    errors::Sentinel("mini handoff is missing managed game metadata");
inline const Error& ErrInvalidPhase = errors::Sentinel("invalid mini handoff phase");
inline const Error& ErrStagingNotAbsolute =
    errors::Sentinel("mini handoff staging paths must be absolute");
// What a hand-off that passed every check meets: no take-over here.
inline const Error& ErrTakeOverUnsupported =
    errors::Sentinel("taking over a mini handoff is not supported on this platform");

// The name of the result event.
inline constexpr std::string_view kImportResultEvent = "miniHandoffImportResult";

// Imports the hand-off `id` (see the file comment). On this platform always
// an error; the game record is never changed.
Result<records::game_repo::GamePtr> ImportMiniHandoff(const Context& ctx, std::string_view id);

// The start-up pass: reads every task file (an invalid one is logged), then
// retries each "transferred" or "accepted" hand-off, and each "downloaded"
// one whose game's PC record waits for it (a pending install, or a completed
// pre-download for a pre-downloaded hand-off) and matches it. Failures are
// logged ("gamemgr.ResumeMiniHandoffs") and the pass goes on.
void ResumeTransferredMiniHandoffs(const Context& ctx, records::game_repo::Store& store);

// The checks of a hand-off for the requested id; the first broken rule.
Error ValidateMiniHandoff(std::string_view id, const Handoff& h);

// "canceled", "not_found", "invalid_handoff" or "operation_failed".
std::string MiniHandoffImportErrorKind(std::string_view stage, const Error& err);

// Records a failed import in the hand-off at `path` (see the file comment);
// a failed write is logged ("gamemgr.MiniHandoffResult"), never returned.
void RecordMiniHandoffError(const std::string& path, std::string_view id, std::string_view stage,
                            const Error& err);

// --- replaceable operations, set before the first import ---

// Queues a telemetry event with its arguments and the extra field
// "handoff_id"; by default a track event (track::UploadEvent).
using ReportEventFn = std::function<void(std::string_view name, const track::Fields& args,
                                         std::string_view handoff_id)>;
// Null: the default.
void SetReportMiniHandoffEvent(ReportEventFn fn);

// The install directory check of the import; by default
// ValidateInstallDirForDrive.
using ValidateInstallDirFn = std::function<Error(std::string_view install_dir,
                                                 std::string_view drive, std::string_view folder)>;
// Null: the default.
void SetValidateMiniInstallDir(ValidateInstallDirFn fn);

}  // namespace lumora::gamemgr::minihandoff
