// The crash-tolerant deletion of a mini game's install directory.
//
// An uninstall moves the install directory aside by one rename (to
// ".<app id>.deleting-<unix ns>-<attempt>" beside it: the quarantine), stores
// a pending-deletion record naming the quarantined directory, saves the
// emptied game record and only then removes the quarantined tree. Records
// left by an interrupted uninstall are finished at the next start-up
// (`CleanupPendingDeletions`) and before the next uninstall of the same app
// (`CleanupPendingDeletion`).
//
// Records: database bucket "main", nested bucket "miniapp_tracking", key
// "miniapp_pending_install_dir_deletion:<app id>", JSON {"app_id",
// "install_dir", "quarantined_install_dir", "created_at_unix_nano"}.
//
// A stored quarantined path is removed only when it lies directly in the
// mini-app directory and is named ".<its app id>.deleting-<n>-<n>";
// anything else is left on disk, its record cleared and a warning logged. The
// start-up pass also removes quarantined directories of that form that have
// no record (an uninstall cut off between its rename and its record).
//
// Errors: "database not available", "bucket main not found", the
// transactions' and the file system's own (wrapped as "quarantine miniapp
// install dir %q: …", "restore quarantined miniapp install dir %q to %q: …",
// "remove miniapp install dir %q: …"). Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/errors/error.h"

namespace lumora::core::boltdb {
class Db;
}

namespace lumora::minigame::miniapp_gamemgr {

inline constexpr std::string_view kPendingDeletionPrefix = "miniapp_pending_install_dir_deletion:";

struct PendingDeletion {
  std::uint64_t AppID = 0;
  std::string InstallDir;
  std::string QuarantinedInstallDir;
  std::int64_t CreatedAtUnixNano = 0;
};

// Moves `dir` aside; the new path, or "" when there was no directory.
Result<std::string> QuarantineInstallDir(const std::string& dir);
Error RestoreQuarantinedInstallDir(const std::string& quarantined, const std::string& dir);
Error RemoveInstallDir(const std::string& dir);

// App id 0 or an empty quarantined path stores nothing; a creation time of 0
// is now.
Error SavePendingDeletion(core::boltdb::Db* db, const PendingDeletion& record);
Result<std::optional<PendingDeletion>> GetPendingDeletion(core::boltdb::Db* db,
                                                          std::uint64_t app_id);
Result<std::vector<PendingDeletion>> ListPendingDeletions(core::boltdb::Db* db);
Error ClearPendingDeletion(core::boltdb::Db* db, std::uint64_t app_id);

// Finishes the record of one app (none: success). `miniapp_dir` is the
// mini-app directory the quarantined path must lie in.
Error CleanupPendingDeletion(core::boltdb::Db* db, std::uint64_t app_id,
                             const std::string& miniapp_dir);
// Finishes every record, then removes unrecorded quarantined directories in
// `miniapp_dir`; the failures joined, one per line.
Error CleanupPendingDeletions(core::boltdb::Db* db, const std::string& miniapp_dir);

}  // namespace lumora::minigame::miniapp_gamemgr
