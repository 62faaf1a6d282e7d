// The Mini downloader's hand-off records and the receipts of transferred
// hand-offs.
//
// The Mini downloader, a separate program of the platform, stages a PC game
// before the full client runs and leaves one hand-off record per staged game
// in the hand-off directory, "<roaming data>/mini-handoff/<id>.json". A
// transferred hand-off is proved by a receipt,
// "<roaming data>/mini-handoff-receipts/<id>.json". This module reads both,
// rewrites hand-off records atomically (the record goes to "<file>.tmp",
// which is flushed, closed and renamed over the file; the temporary file is
// removed on every way out) and compares a PC game record with a hand-off.
// The client writes no receipt and creates no hand-off.
//
// The JSON form of a record is one compact line followed by a newline, keys
// in the order of the struct below; "<", ">", "&", U+2028 and U+2029 inside
// texts are written as \u escapes. Reading ignores unknown keys, and a key
// that is absent or null reads as empty, 0 or false; a key of the wrong type
// is a decode failure. Decode failures carry ErrMalformedRecord.
//
// Pure functions over files; any thread. Callers that read, change and
// write a hand-off back hold MiniTaskMu (tasks.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/error.h"
#include "records/game_repo/game.h"

namespace lumora::gamemgr::minihandoff {

// Every decode failure of a hand-off, receipt or task file carries it.
inline const Error& ErrMalformedRecord = errors::Sentinel("malformed record");
inline const Error& ErrInvalidHandoffID = errors::Sentinel("invalid handoff id");
inline const Error& ErrReceiptMismatch =
    errors::Sentinel("handoff receipt has no matching transfer identity");

// The phases of a hand-off.
inline constexpr std::string_view kPhaseDownloaded = "downloaded";
inline constexpr std::string_view kPhaseAccepted = "accepted";
inline constexpr std::string_view kPhaseTransferred = "transferred";
inline constexpr std::string_view kPhaseRejectedConflict = "rejected_conflict";
inline constexpr std::string_view kPhaseRejectedExisting = "rejected_existing";

struct HandoffLaunch {
  std::string entry;  // the launch executable relative to the game directory
  // Absent or null reads as none and is written back as null; an empty list
  // stays an empty list.
  std::optional<std::vector<std::string>> args;

  friend bool operator==(const HandoffLaunch&, const HandoffLaunch&) = default;
};

// The last failed import of a hand-off.
struct HandoffAttempt {
  std::uint64_t sequence = 0;
  std::string stage;       // left out when empty
  std::string error_code;  // left out when empty

  friend bool operator==(const HandoffAttempt&, const HandoffAttempt&) = default;
};

struct Handoff {
  std::int64_t schema_version = 0;
  std::string handoff_id;
  std::string phase;
  std::uint64_t app_id = 0;
  std::string flavor;  // left out when empty; empty stands for "mini"
  std::uint64_t package_id = 0;
  std::string package_version;
  bool pre_downloaded = false;  // left out when false
  std::string game_name;
  std::string install_disk;
  std::string install_folder_name;
  std::string install_dir;  // left out when empty
  std::string manifest_id;
  std::string staging_root;
  std::string game_dir;
  std::string cache_dir;
  HandoffLaunch launch;
  std::optional<HandoffAttempt> last_attempt;  // left out when absent
  std::string reason;                          // left out when empty
  bool restart_requested = false;              // left out when false

  friend bool operator==(const Handoff&, const Handoff&) = default;
};

// The proof that a hand-off was transferred.
struct HandoffReceipt {
  std::string handoff_id;
  std::uint64_t app_id = 0;
  std::uint64_t package_id = 0;
  std::string phase;
  std::string install_dir;
  std::optional<Handoff> handoff;
};

// Exactly 32 characters, each 0-9 or a-f.
bool ValidHandoffID(std::string_view id);

// The record's JSON line, newline included.
std::string EncodeHandoff(const Handoff& h);
// Decodes one record (see the file comment); "null" is an empty record.
Result<Handoff> DecodeHandoff(std::string_view text);
Result<HandoffReceipt> DecodeHandoffReceipt(std::string_view text);

// "<roaming data>/mini-handoff" and "<roaming data>/mini-handoff-receipts".
// A missing data root gives a not-found error (ENOENT) instead of a relative
// path.
Result<std::string> HandoffDirectory();
Result<std::string> HandoffReceiptDirectory();
// "<hand-off directory>/<id>.json".
Result<std::string> MiniHandoffFilename(std::string_view id);

// Opens the file read-only and reads it whole (at most 4 MiB); the errors
// are the file system's (errors::PathError; an absent file has ENOENT).
Result<std::string> ReadHandoffFile(const std::string& path);

// "read mini handoff: <cause>" or "decode mini handoff: <cause>" (with
// ErrMalformedRecord).
Result<Handoff> ReadMiniHandoff(const std::string& path);

// Replaces the file by the record (see the file comment), mode 0600. The
// failures: "create temporary mini handoff: ", "encode mini handoff: ",
// "sync mini handoff: ", "close mini handoff: ", "publish mini handoff: "
// followed by the cause.
Error WriteMiniHandoffAtomically(const std::string& path, const Handoff& h);

// The hand-off embedded in the valid receipt of `id`. ErrInvalidHandoffID for
// a bad id (nothing is read); the read or decode failure as it is;
// ErrReceiptMismatch when the receipt and its hand-off do not name the same
// transferred hand-off (ids, phases "transferred", non-zero and equal app and
// package ids, the same install directory by SameWindowsPath).
Result<Handoff> ReadHandoffReceipt(std::string_view id);

// The PC record waits for the finalization of an install: game status
// COMPOSING, action INSTALL, install status PREPARING, DOING, PAUSED or FAILED.
bool MiniHandoffFinalizationPending(const records::game_repo::PCGame& pc);
// A completed pre-download: COMPOSING, PRE_DOWNLOAD, COMPLETED.
bool MiniPreDownloadedPC(const records::game_repo::PCGame& pc);
// The record names the same package, version, name, install disk, folder
// name and managed directory as the hand-off (each compared exactly) and has
// a launch entry equal to the hand-off's, with the same arguments in order.
bool MiniHandoffGameMatches(const records::game_repo::PCGame& pc, const Handoff& h);

}  // namespace lumora::gamemgr::minihandoff
