/*
 * Renames an install directory aside, keeps one JSON record per app of what is still to be
 * deleted, and finishes such deletions later. The record functions each run one transaction on the
 * nested tracking bucket. Both cleanup functions read the records first and hand them to
 * RemoveRecorded, which checks the path, deletes the tree and only then clears the record, so a
 * failed or interrupted deletion is found again. Nothing pending is held in memory between calls:
 * it lives in the database and in the directory names themselves.
 */
#include "minigame/miniapp_gamemgr/uninstall.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include "core/boltdb/boltdb.h"
#include "core/jsonquote/jsonquote.h"
#include "core/jsonread/jsonread.h"
#include "core/logging/logging.h"

namespace lumora::minigame::miniapp_gamemgr {
namespace {

namespace fs = std::filesystem;
using core::jsonquote::Quote;

// The logger is allocated once and never freed, so the reference stays valid even while static
// objects are destroyed at exit.
const logging::Logger& UninstallLog() {
  static const logging::Logger& l = *new logging::Logger(logging::Named("miniapp_gamemgr"));
  return l;
}

std::int64_t NowUnixNano() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// App 7 gives "miniapp_pending_install_dir_deletion:7". With one key per app, a later save for the
// same app replaces the earlier record.
std::string Key(std::uint64_t app_id) {
  return std::string(kPendingDeletionPrefix) + std::to_string(app_id);
}

std::string Encode(const PendingDeletion& r) {
  nlohmann::ordered_json j;
  j["app_id"] = r.AppID;
  j["install_dir"] = r.InstallDir;
  j["quarantined_install_dir"] = r.QuarantinedInstallDir;
  j["created_at_unix_nano"] = r.CreatedAtUnixNano;
  // The replace handler writes U+FFFD for bytes that are not valid UTF-8, where the default
  // handler would throw.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<PendingDeletion> Decode(std::string_view text) {
  // With exceptions turned off, bad JSON comes back as a discarded value, which the next test
  // turns into an error together with JSON that is not an object.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return Fail(errors::New("pending miniapp install dir deletion: malformed record"));
  }
  // A member of another type, null, or a number that does not fit its field
  // (a negative id) makes the record undecodable: it never names a folder.
  PendingDeletion r;
  Error bad = core::jsonread::Uint64(j, "app_id", r.AppID);
  if (!bad) bad = core::jsonread::String(j, "install_dir", r.InstallDir);
  if (!bad) bad = core::jsonread::String(j, "quarantined_install_dir", r.QuarantinedInstallDir);
  if (!bad) bad = core::jsonread::Int64(j, "created_at_unix_nano", r.CreatedAtUnixNano);
  if (bad) return Fail(errors::Newf("pending miniapp install dir deletion: {}", bad.message()));
  return r;
}

// The tracking bucket; for reading a missing one is none.
Result<std::optional<core::boltdb::Bucket>> Tracking(core::boltdb::Tx& tx, bool write) {
  // A missing "main" bucket is an error for readers and writers alike. A writer creates the nested
  // bucket when needed, so in write mode a successful result is always filled and callers use it
  // without a test.
  Result<core::boltdb::Bucket> main = tx.GetBucket("main");
  if (!main) return Fail(errors::Newf("bucket {} not found", "main"));
  if (write) {
    ASSIGN_OR_RETURN(core::boltdb::Bucket b, main->CreateBucketIfNotExists("miniapp_tracking"));
    return std::optional<core::boltdb::Bucket>(std::move(b));
  }
  Result<core::boltdb::Bucket> b = main->GetBucket("miniapp_tracking");
  if (!b) return std::optional<core::boltdb::Bucket>();
  return std::optional<core::boltdb::Bucket>(std::move(*b));
}

Error NeedDb(core::boltdb::Db* db) {
  if (db == nullptr || !db->IsOpen()) return errors::New("database not available");
  return nullptr;
}

// ".<app id>.deleting-<digits>-<digits>".
bool QuarantineName(std::string_view name, std::uint64_t* app_id) {
  // In ".42.deleting-1700-0" the id digits end at index 3, the middle part moves i to 13, "1700"
  // to 17, and the last number ends at 19, the size, so the id is 42. Anything after the last
  // number makes the name fail. *app_id is written only on success.
  if (name.size() < 2 || name[0] != '.') return false;
  std::size_t i = 1;
  std::uint64_t id = 0;
  const std::size_t digits_start = i;
  while (i < name.size() && name[i] >= '0' && name[i] <= '9') {
    id = id * 10 + static_cast<std::uint64_t>(name[i] - '0');
    ++i;
  }
  if (i == digits_start || i - digits_start > 20) return false;
  constexpr std::string_view kMid = ".deleting-";
  if (name.substr(i, kMid.size()) != kMid) return false;
  i += kMid.size();
  auto number = [&] {
    const std::size_t s = i;
    while (i < name.size() && name[i] >= '0' && name[i] <= '9') ++i;
    return i > s;
  };
  if (!number() || i >= name.size() || name[i] != '-') return false;
  ++i;
  if (!number() || i != name.size()) return false;
  *app_id = id;
  return true;
}

// Whether a recorded quarantined path may be removed.
bool SafeQuarantinedPath(const PendingDeletion& r, const std::string& miniapp_dir) {
  if (r.QuarantinedInstallDir.empty() || miniapp_dir.empty()) return false;
  // Normalizing works on the text alone, without asking the file system:
  // "/g/mini/../x/.7.deleting-1-0" becomes "/g/x/.7.deleting-1-0", whose parent is not "/g/mini".
  // It keeps a trailing slash, so miniapp_dir must come without one to compare equal.
  const fs::path p = fs::path(r.QuarantinedInstallDir).lexically_normal();
  const fs::path root = fs::path(miniapp_dir).lexically_normal();
  if (!p.is_absolute() || p.parent_path() != root) return false;
  std::uint64_t id = 0;
  // The id in the name must be the record's own, so a record of app 7 cannot delete the
  // quarantined directory of app 8.
  return QuarantineName(p.filename().string(), &id) && id == r.AppID;
}

Error RemoveRecorded(core::boltdb::Db* db, const PendingDeletion& r,
                     const std::string& miniapp_dir) {
  if (!SafeQuarantinedPath(r, miniapp_dir)) {
    UninstallLog().Warnw(
        "pending miniapp install dir deletion names a path outside its place, not removed",
        "app_id", r.AppID, "quarantined_install_dir", r.QuarantinedInstallDir);
    return ClearPendingDeletion(db, r.AppID);
  }
  // The tree goes first: if its removal fails, the record stays for the next cleanup. If the
  // process stops between the two steps, the next run finds no directory, which RemoveInstallDir
  // counts as success, and clears the record.
  RETURN_IF_ERROR(RemoveInstallDir(r.QuarantinedInstallDir));
  return ClearPendingDeletion(db, r.AppID);
}

}  // namespace

Result<std::string> QuarantineInstallDir(const std::string& dir) {
  if (dir.empty()) return std::string();
  struct stat st {};
  // lstat looks at the entry itself, so a symbolic link counts as present even when its target is
  // gone, and rename then moves the link.
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::string();
    return Fail(errors::Wrapf(errors::FromErrno(errno), "stat miniapp install dir {}", Quote(dir)));
  }
  const fs::path p(dir);
  for (int attempt = 0; attempt < 5; ++attempt) {
    // "/g/7" at time 1700 becomes "/g/.7.deleting-1700-0". Cleanup accepts the new name only if
    // the directory's own name is the app id in digits.
    const fs::path target =
        p.parent_path() /
        fmt::format(".{}.deleting-{}-{}", p.filename().string(), NowUnixNano(), attempt);
    // RENAME_NOREPLACE semantics: a taken name is never overwritten.
    struct stat taken {};
    if (::lstat(target.c_str(), &taken) == 0) continue;
    if (std::rename(dir.c_str(), target.c_str()) == 0) return target.string();
    // errno is kept before later calls can change it. ENOENT here means that the directory
    // vanished after the lstat and counts as nothing to move; a taken target leads to the next
    // attempt with a new time and number.
    const int e = errno;
    if (e == ENOENT) return std::string();
    if (e == EEXIST || e == ENOTEMPTY) continue;
    return Fail(
        errors::Wrapf(errors::FromErrno(e), "quarantine miniapp install dir {}", Quote(dir)));
  }
  return Fail(errors::Newf("quarantine miniapp install dir {}: target path conflict", Quote(dir)));
}

Error RestoreQuarantinedInstallDir(const std::string& quarantined, const std::string& dir) {
  if (quarantined.empty() || dir.empty()) return nullptr;
  // rename fails when dir already exists with content, so an install that is there is not
  // replaced; an empty directory would be.
  if (std::rename(quarantined.c_str(), dir.c_str()) == 0) return nullptr;
  if (errno == ENOENT) return nullptr;
  return errors::Wrapf(errors::FromErrno(errno), "restore quarantined miniapp install dir {} to {}",
                       Quote(quarantined), Quote(dir));
}

Error RemoveInstallDir(const std::string& dir) {
  if (dir.empty()) return nullptr;
  std::error_code ec;
  // remove_all deletes symbolic links without following them, and a missing path is no error, so
  // repeating the call succeeds.
  fs::remove_all(dir, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return errors::Wrapf(errors::FromErrorCode(ec), "remove miniapp install dir {}", Quote(dir));
  }
  return nullptr;
}

Error SavePendingDeletion(core::boltdb::Db* db, const PendingDeletion& record) {
  // This test comes before NeedDb, so a call with nothing to store succeeds even without a
  // database.
  if (record.AppID == 0 || record.QuarantinedInstallDir.empty()) return nullptr;
  PendingDeletion r = record;
  if (r.CreatedAtUnixNano == 0) r.CreatedAtUnixNano = NowUnixNano();
  RETURN_IF_ERROR(NeedDb(db));
  return db->Update([&](core::boltdb::Tx& tx) -> Error {
    ASSIGN_OR_RETURN(std::optional<core::boltdb::Bucket> b, Tracking(tx, true));
    return b->Put(Key(r.AppID), Encode(r));
  });
}

Result<std::optional<PendingDeletion>> GetPendingDeletion(core::boltdb::Db* db,
                                                          std::uint64_t app_id) {
  RETURN_IF_ERROR(NeedDb(db));
  std::optional<PendingDeletion> out;
  // The result leaves the transaction through out. A missing tracking bucket and a missing key
  // both leave it empty with success, while a record that does not decode is an error.
  Error err = db->View([&](core::boltdb::Tx& tx) -> Error {
    ASSIGN_OR_RETURN(std::optional<core::boltdb::Bucket> b, Tracking(tx, false));
    if (!b) return nullptr;
    Result<std::string> v = b->Get(Key(app_id));
    if (!v) return errors::Is(v.error(), core::boltdb::ErrNotFound) ? nullptr : v.error();
    ASSIGN_OR_RETURN(PendingDeletion r, Decode(*v));
    out = std::move(r);
    return nullptr;
  });
  if (err) return Fail(err);
  return out;
}

Result<std::vector<PendingDeletion>> ListPendingDeletions(core::boltdb::Db* db) {
  RETURN_IF_ERROR(NeedDb(db));
  std::vector<PendingDeletion> out;
  Error err = db->View([&](core::boltdb::Tx& tx) -> Error {
    ASSIGN_OR_RETURN(std::optional<core::boltdb::Bucket> b, Tracking(tx, false));
    if (!b) return nullptr;
    return b->ForEach([&](std::string_view key, std::optional<std::string_view> value) -> Error {
      // Searching backwards from position 0 is a starts-with test. Other keys in the bucket are
      // skipped, and so are entries without a value, which in Bolt are nested buckets.
      if (key.rfind(kPendingDeletionPrefix, 0) != 0 || !value) return nullptr;
      // One record that does not decode ends the walk and fails the whole list, including the
      // records already collected.
      ASSIGN_OR_RETURN(PendingDeletion r, Decode(*value));
      out.push_back(std::move(r));
      return nullptr;
    });
  });
  if (err) return Fail(err);
  return out;
}

Error ClearPendingDeletion(core::boltdb::Db* db, std::uint64_t app_id) {
  RETURN_IF_ERROR(NeedDb(db));
  return db->Update([&](core::boltdb::Tx& tx) -> Error {
    ASSIGN_OR_RETURN(std::optional<core::boltdb::Bucket> b, Tracking(tx, true));
    Error e = b->Delete(Key(app_id));
    // Clearing a record that is not there is success, so a cleanup may be repeated.
    return errors::Is(e, core::boltdb::ErrNotFound) ? nullptr : e;
  });
}

Error CleanupPendingDeletion(core::boltdb::Db* db, std::uint64_t app_id,
                             const std::string& miniapp_dir) {
  ASSIGN_OR_RETURN(std::optional<PendingDeletion> r, GetPendingDeletion(db, app_id));
  if (!r) return nullptr;
  return RemoveRecorded(db, *r, miniapp_dir);
}

Error CleanupPendingDeletions(core::boltdb::Db* db, const std::string& miniapp_dir) {
  // The list is read in full and its transaction ended before any removal, since each clear opens
  // a write transaction of its own.
  ASSIGN_OR_RETURN(std::vector<PendingDeletion> records, ListPendingDeletions(db));
  std::vector<Error> failed;
  for (const PendingDeletion& r : records) {
    // A failure is logged and kept while the loop goes on, so one stuck directory does not hold
    // back the other apps.
    if (Error err = RemoveRecorded(db, r, miniapp_dir); err) {
      UninstallLog().WithError(err).Warnw("failed to cleanup pending miniapp install dir deletion",
                                          "app_id", r.AppID, "install_dir", r.InstallDir,
                                          "quarantined_install_dir", r.QuarantinedInstallDir);
      failed.push_back(err);
    }
  }
  // Quarantined directories whose record was never written.
  std::error_code ec;
  for (fs::directory_iterator it(miniapp_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::uint64_t id = 0;
    if (!QuarantineName(it->path().filename().string(), &id)) continue;
    // is_directory follows symbolic links, hence the second test. A directory whose recorded
    // removal failed above is tried again here; if that works, its record stays until a later
    // cleanup finds the path gone and clears it.
    if (!it->is_directory(ec) || it->is_symlink(ec)) continue;
    if (Error err = RemoveInstallDir(it->path().string()); err) {
      failed.push_back(err);
    } else {
      UninstallLog().Infow("removed quarantined miniapp install dir without a record", "app_id", id,
                           "path", it->path().string());
    }
  }
  return errors::Join(std::move(failed));
}

}  // namespace lumora::minigame::miniapp_gamemgr
