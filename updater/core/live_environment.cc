/*
 * Carries out the installer's steps on the real system: outside tools check signatures and open
 * the client, while bundles are swapped by renames next to the destination. Replacement and
 * recovery share a naming rule, a backup name for the old bundle and a temporary name for copies,
 * so that a later run can find by name what a stopped run left. Data is flushed to disk before the
 * rename that makes it count, and the folder is flushed after it. Within the replacement and
 * recovery methods, moves and removals go through two functions that the options can replace.
 */
#include "updater/core/live_environment.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "core/randx/randx.h"
#include "platform/bundle/bundle.h"
#include "platform/execx/app_bundle.h"
#include "updater/core/code_signature.h"
#include "updater/core/errors.h"
#include "updater/core/paths.h"
#include "updater/core/updater_build_settings.h"

namespace lumora::updater {
namespace {

namespace fs = std::filesystem;
namespace execx = platform::execx;

std::string UpperUUID() {
  std::string id = core::randx::UUID();
  // toupper is undefined for negative values other than EOF, and char may be signed, hence the
  // cast.
  for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return id;
}

// lstat looks at the entry itself, so a link whose target is gone still counts as present. An
// entry that cannot be examined counts as missing.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Writes `text` to `path` through a new temporary file beside it (created
// exclusively, mode 0700 before it takes the name).
Error WriteScript(const std::string& path, const std::string& text) {
  // mkstemp needs six trailing X characters and overwrites them in the string, so `tmp` holds the
  // real name afterwards.
  std::string tmp = path + ".XXXXXX";
  const int fd = mkstemp(tmp.data());
  if (fd < 0) return errors::PathErrorFromErrno("create", path, errno);
  std::size_t done = 0;
  int failure = 0;
  // write may take only part of the text, so the loop goes on from `done`. An interrupted call is
  // repeated, and a return of 0 becomes EIO because repeating it might never end.
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failure = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // Each step runs only while nothing has failed, so the first errno is the one returned; close is
  // called in either case to free the descriptor.
  if (failure == 0 && fchmod(fd, 0700) != 0) failure = errno;
  if (failure == 0 && fsync(fd) != 0) failure = errno;
  if (close(fd) != 0 && failure == 0) failure = errno;
  if (failure == 0 && rename(tmp.c_str(), path.c_str()) != 0) failure = errno;
  if (failure != 0) {
    unlink(tmp.c_str());
    return errors::PathErrorFromErrno("write", path, failure);
  }
  return nullptr;
}

// Recovery recognises leftovers by these names alone: after a change of prefix, bundles left under
// the old one are no longer found.
constexpr char kBackupPrefix[] = ".Lumora.backup.";
constexpr char kTempPrefix[] = ".Lumora.tmp.";
constexpr char kBundleSuffix[] = ".app";

bool IsLeftover(const std::string& name, const char* prefix) {
  // The length test asks for at least one character between the two parts. ".Lumora.tmp.app"
  // passes both other tests because they share a dot, but its 15 characters are not more than 12 +
  // 4, so it is refused.
  return name.starts_with(prefix) && name.ends_with(kBundleSuffix) &&
         name.size() > std::strlen(prefix) + std::strlen(kBundleSuffix);
}

// "<parent>/.Lumora.tmp.<UUID>.app": a sibling that only ever holds a copy
// on its way in or a bundle on its way out; what a kill leaves of one is
// removed by the next start.
std::string TempSibling(const std::string& parent) {
  return parent + "/" + kTempPrefix + UpperUUID() + kBundleSuffix;
}

// Also used on folders: a new or renamed entry is sure to survive a power loss only once the
// folder that holds it is flushed.
Error SyncPath(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errors::PathErrorFromErrno("open", path, errno);
  const int rc = fsync(fd);
  // close may overwrite errno, so it is saved first.
  const int err = errno;
  close(fd);
  return rc == 0 ? nullptr : errors::PathErrorFromErrno("fsync", path, err);
}

Error CopyRegularFile(const std::string& from, const std::string& to, mode_t mode) {
  // O_NONBLOCK keeps open from hanging if a FIFO has taken the name since the caller looked at it,
  // and O_NOFOLLOW refuses a link there.
  const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (in < 0) return errors::PathErrorFromErrno("open", from, errno);
  // O_EXCL refuses a target that already exists. The file stays private to the user until its
  // content is complete.
  const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out < 0) {
    const int err = errno;
    close(in);
    return errors::PathErrorFromErrno("create", to, err);
  }
  int failure = 0;
  std::string failed_path = to;
  std::vector<char> buf(1 << 20);
  for (;;) {
    const ssize_t n = read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Read errors name the source; the other failures keep the target's path set above.
      failure = errno, failed_path = from;
      break;
    }
    if (n == 0) break;
    // A short write continues where it stopped: with 1048576 bytes read and 4096 written, the next
    // pass starts at offset 4096.
    for (ssize_t done = 0; done < n && failure == 0;) {
      const ssize_t w = write(out, buf.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) failure = w < 0 ? errno : EIO;
      if (w > 0) done += w;
    }
    if (failure != 0) break;
  }
  // The mask drops the file type, so 0100755 becomes 0755. Unlike the mode given to open, fchmod
  // is not narrowed by the umask.
  if (failure == 0 && fchmod(out, mode & 07777) != 0) failure = errno;
  if (failure == 0 && fsync(out) != 0) failure = errno;
  if (close(out) != 0 && failure == 0) failure = errno;
  close(in);
  return failure == 0 ? nullptr : errors::PathErrorFromErrno("copy", failed_path, failure);
}

// Copies the tree at `from` to the new path `to`, each file and folder
// written through to the disk (fsync) before it counts as copied: regular
// files, folders and links; other kinds (FIFOs, devices, sockets) are never
// part of a sealed bundle and are left out. Modes are kept; owners and
// times are not. (One fsync per file, not a syncfs: on a shared disk that
// would wait for every other program's writes as well.)
Error CopyTreeDurably(const std::string& from, const std::string& to) {
  struct stat st;
  if (lstat(from.c_str(), &st) != 0) return errors::PathErrorFromErrno("lstat", from, errno);
  if (S_ISLNK(st.st_mode)) {
    // Some file systems report a link's size as 0, and then 4096 bytes are offered. readlink adds
    // no terminating null, so the string is cut to the returned length below.
    std::string target(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 4096, '\0');
    const ssize_t n = readlink(from.c_str(), target.data(), target.size());
    if (n < 0) return errors::PathErrorFromErrno("readlink", from, errno);
    target.resize(static_cast<std::size_t>(n));
    if (symlink(target.c_str(), to.c_str()) != 0) {
      return errors::PathErrorFromErrno("symlink", to, errno);
    }
    return nullptr;
  }
  if (S_ISREG(st.st_mode)) return CopyRegularFile(from, to, st.st_mode);
  if (!S_ISDIR(st.st_mode)) return nullptr;
  // Starts as 0700 so that entries can be created inside even when the source folder is read-only,
  // such as 0555; the real mode is set after the children.
  if (mkdir(to.c_str(), 0700) != 0) return errors::PathErrorFromErrno("mkdir", to, errno);
  // The names are collected and the folder closed before descending, so a deep tree does not keep
  // one descriptor open per level.
  std::vector<std::string> names;
  if (DIR* d = opendir(from.c_str())) {
    while (const dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
  } else {
    return errors::PathErrorFromErrno("open", from, errno);
  }
  for (const std::string& name : names) {
    // Stops at the first failure and leaves the partial copy in place; removing it is up to the
    // outermost caller.
    RETURN_IF_ERROR(CopyTreeDurably(from + "/" + name, to + "/" + name));
  }
  if (chmod(to.c_str(), st.st_mode & 07777) != 0) {
    return errors::PathErrorFromErrno("chmod", to, errno);
  }
  // Flushing the folder last covers the entries made in it, including links, which get no flush of
  // their own.
  return SyncPath(to);
}

// The copy of `from` at `to` by way of a new sibling of `to`: the copy is
// whole on disk before it takes its name, so `to` never holds part of it.
Error CopyIntoPlace(const std::string& from, const std::string& to) {
  const std::string parent = ParentOf(to);
  const std::string tmp = TempSibling(parent);
  Error err = CopyTreeDurably(from, tmp);
  if (!err && rename(tmp.c_str(), to.c_str()) != 0) {
    err = errors::PathErrorFromErrno("rename " + tmp + " to", to, errno);
  }
  if (err) {
    std::error_code ignored;
    // An error of this cleanup is dropped so that the caller gets the one that made the copy fail.
    fs::remove_all(tmp, ignored);
    return err;
  }
  return SyncPath(parent);
}

bool SameVolume(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  // The first path is the entry to be renamed, so a link there is not followed; the second is the
  // folder it goes into, so a link is. If either cannot be read the answer is false, which leads
  // to a copy that works on any volume.
  return lstat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev;
}

}  // namespace

UpdaterTools UpdaterTools::FromBuild() {
  // script_dir is not set from the build and keeps what the struct gives it.
  UpdaterTools tools;
  tools.codesign = build_settings::kCodesignProgram;
  tools.signing_anchor = build_settings::kSigningAnchor;
  tools.open = build_settings::kOpenProgram;
  tools.elevate = build_settings::kElevateProgram;
  return tools;
}

std::vector<RunningApplication> RunningApplicationsWithBundleIdentifier(
    const std::string& bundle_identifier) {
  std::vector<RunningApplication> out;
  // If /proc cannot be opened the list is empty, which callers cannot tell from no running
  // instance.
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return out;
  std::vector<int> pids;
  while (const dirent* e = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    // Only names that are numbers to the end are processes: "1234" is kept, "1234x" stops at the
    // letter, and "self" gives 0.
    if (pid > 0 && end != nullptr && *end == '\0') pids.push_back(static_cast<int>(pid));
  }
  closedir(proc);
  for (const int pid : pids) {
    const std::optional<execx::internal::RunningApp> app =
        execx::internal::FindRunningApplication(pid);
    // A process may have ended since the folder was read, so an absent or terminated one is passed
    // over.
    if (!app || app->terminated || !app->bundle_path) continue;
    if (app->bundle_identifier != bundle_identifier) continue;
    // The path goes with the pid so that a later check can tell this instance from another program
    // that got the same pid.
    out.push_back({pid, *app->bundle_path});
  }
  return out;
}

// A runner or shell given in the options is not owned and must outlive this object; otherwise one
// is created and owned here. The default shell is built from `tools_` and `runner_`, so the class
// must declare those two before it, because members are initialised in declaration order.
LiveUpdaterEnvironment::LiveUpdaterEnvironment(UpdaterLogging& logger, Options options)
    : logger_(logger),
      tools_(std::move(options.tools)),
      own_runner_(options.process_runner ? nullptr : std::make_unique<ProcessRunner>()),
      runner_(options.process_runner ? options.process_runner : own_runner_.get()),
      own_shell_(options.privileged_shell ? nullptr
                                          : std::make_unique<ElevationPrivilegedShell>(
                                                tools_.elevate, *runner_, logger)),
      shell_(options.privileged_shell ? options.privileged_shell : own_shell_.get()),
      move_item_(options.move_item ? std::move(options.move_item) : MoveItemFn(MoveItemOnDisk)),
      remove_tree_(options.remove_tree ? std::move(options.remove_tree)
                                       : RemoveTreeFn(RemoveTreeOnDisk)),
      clock_(options.clock ? *options.clock : core::clock::Real()) {}

LiveUpdaterEnvironment::~LiveUpdaterEnvironment() = default;

Error LiveUpdaterEnvironment::MoveItemOnDisk(const std::string& from, const std::string& to) {
  // rename would silently replace an existing file or an empty folder, so a taken target is
  // refused first.
  if (Exists(to)) return errors::PathErrorFromErrno("move " + from + " to", to, EEXIST);
  if (rename(from.c_str(), to.c_str()) == 0) return nullptr;
  // EXDEV means the two paths are on different volumes, the one case where a copy followed by a
  // removal takes the place of the rename.
  if (errno != EXDEV) return errors::PathErrorFromErrno("move " + from + " to", to, errno);
  if (Error err = CopyIntoPlace(from, to); err) {
    return errors::WithCause("move " + from + " to " + to + ": " + err.message(), err);
  }
  return RemoveTreeOnDisk(from);
}

Error LiveUpdaterEnvironment::RemoveTreeOnDisk(const std::string& path) {
  std::error_code ec;
  // remove_all does not treat a missing path as an error, so removing something already gone
  // succeeds.
  fs::remove_all(path, ec);
  if (ec)
    return errors::WithCause("remove " + path + ": " + ec.message(), errors::FromErrorCode(ec));
  return nullptr;
}

bool LiveUpdaterEnvironment::FileExists(const std::string& path) { return Exists(path); }

// Replacing a bundle changes entries in its folder, so the folder's permission counts and not the
// bundle's own.
bool LiveUpdaterEnvironment::IsWritable(const std::string& path) {
  std::string location = path;
  while (location.size() > 1 && location.back() == '/') location.pop_back();
  if (location != "/") location = ParentOf(location);
  while (location != "/") {
    // A folder that does not exist yet is judged by its nearest existing ancestor, where it would
    // have to be created: for "/Applications/Lumora.app" without "/Applications", that is "/".
    if (Exists(location)) return access(location.c_str(), W_OK) == 0;
    location = ParentOf(location);
  }
  return access("/", W_OK) == 0;
}

Error LiveUpdaterEnvironment::VerifyAppSignature(const std::string& path,
                                                 const std::string& expected_team_identifier) {
  logger_.Info("Verifying app signature at " + path);
  // A tool that cannot be run means the check is unavailable; one that runs and exits with a
  // status other than 0 means the signature is bad.
  Result<ProcessResult> run =
      runner_->Run(tools_.codesign, {"--verify", "--anchor", tools_.signing_anchor, path});
  if (!run)
    return LiveUpdaterEnvironmentError::SignatureVerificationUnavailable(run.error().message());
  if (run->termination_status != 0) {
    return LiveUpdaterEnvironmentError::SignatureVerificationFailed(run->CombinedOutputText());
  }
  // Read only after the tool has accepted the bundle, since the identifier recorded in a rejected
  // one proves nothing.
  Result<std::optional<std::string>> team = codesign::ReadTeamIdentifier(path);
  if (!team) {
    return LiveUpdaterEnvironmentError::SignatureVerificationUnavailable(team.error().message());
  }
  // A signature that the tool accepts but that names no team is refused, because it does not show
  // whose bundle this is.
  if (!*team) {
    return LiveUpdaterEnvironmentError::SignatureVerificationFailed(
        "the signature records no team identifier");
  }
  if (**team != expected_team_identifier) {
    return LiveUpdaterEnvironmentError::SignatureVerificationFailed(
        "team identifier " + **team + " is not the expected " + expected_team_identifier);
  }
  return nullptr;
}

std::optional<std::string> LiveUpdaterEnvironment::BundleIdentifier(const std::string& path) {
  if (!Exists(path)) return std::nullopt;
  Result<std::string> id = platform::bundle::ReadIdentifier(path);
  logger_.Info("Bundle identifier at " + path + ": " +
               (id ? "\"" + *id + "\"" : "none (" + id.error().message() + ")"));
  // Something present without a readable identifier gives an empty string, which the installer
  // refuses, whereas a missing path gives no value and may be created.
  return id ? *id : std::string();
}

Error LiveUpdaterEnvironment::ReplaceApp(const std::string& staging_path,
                                         const std::string& destination_path) {
  logger_.Info("Replacing destination app " + destination_path + " with staging app " +
               staging_path);
  const std::string parent = ParentOf(destination_path);
  // The backup lies in the destination's own folder, which keeps the move there and back a rename
  // on one volume. The UUID keeps it apart from backups of earlier runs.
  const std::string backup = parent + "/" + kBackupPrefix + UpperUUID() + kBundleSuffix;
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec)
    return errors::WithCause("create " + parent + ": " + ec.message(), errors::FromErrorCode(ec));
  // From another volume the staged bundle is first copied whole into a
  // sibling of the destination (and written through to the disk), so that
  // the swap below is made of renames on one volume: a kill at any moment
  // leaves the old bundle, the new one, or the destination missing with the
  // old one in the backup, which the next start puts back.
  std::string source = staging_path;
  // A missing staged bundle is not copied; the move further down then fails, and the old bundle is
  // put back.
  if (Exists(staging_path) && !SameVolume(staging_path, parent)) {
    source = TempSibling(parent);
    logger_.Info("Copying staging app to " + source + " (another volume)");
    if (Error err = CopyTreeDurably(staging_path, source); err) {
      (void)remove_tree_(source);
      return err;
    }
    // The copy's name must be on disk as well before the old bundle is moved away.
    if (Error err = SyncPath(parent); err) {
      (void)remove_tree_(source);
      return err;
    }
  }
  auto drop_copy = [&] {
    // Removes only the copy made here; the staged bundle itself is left alone after a failure.
    if (source != staging_path && Exists(source)) (void)remove_tree_(source);
  };
  // Noted before the move, because afterwards the path is empty and the rollback could not tell a
  // replaced bundle from a first install.
  const bool existed = Exists(destination_path);
  if (existed) {
    logger_.Info("Moving " + destination_path + " to backup " + backup);
    if (Error err = move_item_(destination_path, backup); err) {
      drop_copy();
      return err;
    }
  }
  Error install_error = move_item_(source, destination_path);
  if (!install_error) {
    // The renames reach the disk before the backup goes.
    (void)SyncPath(parent);
    if (Exists(backup)) {
      if (Error err = remove_tree_(backup); err) {
        // The new bundle is whole; the old one may be half gone. Keep the new one.
        logger_.Info("Removing backup " + backup + " failed (" + err.message() +
                     "); keeping the new app at " + destination_path);
      }
    }
    // A rename has already taken the staged bundle away, but a copy leaves it behind. Failing to
    // remove it does not fail the install.
    if (source != staging_path) {
      if (Error err = remove_tree_(staging_path); err) {
        logger_.Info("Removing staging app " + staging_path + " failed: " + err.message());
      }
    }
    logger_.Info("Replaced " + destination_path);
    return nullptr;
  }
  logger_.Info("Moving staging app failed (" + install_error.message() + "); rolling back");
  drop_copy();
  // Moving refuses a target that exists, so anything partly written has to go before the backup
  // can return.
  if (Exists(destination_path)) (void)remove_tree_(destination_path);
  if (existed && Exists(backup)) {
    if (Error err = move_item_(backup, destination_path); err) {
      logger_.Info("Rollback failed: " + err.message());
      // Both errors are handed on, since the old bundle is now only in the backup.
      return LiveUpdaterEnvironmentError::ReplaceRollbackFailed(install_error, err);
    }
    logger_.Info("Restored " + destination_path + " from backup");
  }
  // Even after a successful rollback the caller learns that the new version was not installed.
  return install_error;
}

void LiveUpdaterEnvironment::RecoverInterruptedReplacement(
    const std::string& destination_path, const std::string& expected_team_identifier) {
  const std::string parent = ParentOf(destination_path);
  std::vector<std::string> backups, temps;
  // A folder that cannot be opened yields no leftovers, so recovery ends quietly.
  if (DIR* d = opendir(parent.c_str())) {
    while (const dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (IsLeftover(name, kBackupPrefix)) backups.push_back(parent + "/" + name);
      if (IsLeftover(name, kTempPrefix)) temps.push_back(parent + "/" + name);
    }
    closedir(d);
  }
  if (backups.empty() && temps.empty()) return;
  std::sort(backups.begin(), backups.end());
  std::string names;
  for (const auto* list : {&backups, &temps}) {
    for (const std::string& p : *list) names += (names.empty() ? "" : ", ") + p;
  }
  logger_.Info("Found what an interrupted replacement left beside " + destination_path + ": " +
               names);
  // The repairs below rename or remove entries in this folder, so none is tried without write
  // access.
  if (access(parent.c_str(), W_OK) != 0) {
    logger_.Info("Cannot write " + parent +
                 "; left as it is for the privileged replacement, which removes it");
    return;
  }
  // Temporary siblings go whatever the state of the destination, since recovery restores only from
  // backups; a failed removal does not stop the repair.
  for (const std::string& t : temps) {
    if (Error err = remove_tree_(t); err) {
      logger_.Info("Removing " + t + " failed: " + err.message());
    }
  }
  if (backups.empty()) return;
  const bool present = Exists(destination_path);
  // A null Error means the signature is good, hence the negation. The bundle in place is then
  // whole, and the backups are no longer needed.
  if (present && !VerifyAppSignature(destination_path, expected_team_identifier)) {
    for (const std::string& b : backups) {
      Error err = remove_tree_(b);
      logger_.Info("Removed backup " + b + " beside the whole app at " + destination_path +
                   (err ? " (failed: " + err.message() + ")" : ""));
    }
    return;
  }
  // The destination is missing or not whole: a whole backup goes back (the
  // newest first); with the destination missing, any backup is better than
  // none.
  std::sort(backups.begin(), backups.end(), [](const std::string& a, const std::string& b) {
    // Zeroed so that a backup that lstat cannot read gets time 0 and sorts last, instead of being
    // compared by indeterminate values.
    struct stat sa {};
    struct stat sb {};
    lstat(a.c_str(), &sa);
    lstat(b.c_str(), &sb);
    // Common Linux file systems update the change time on a rename, so it tells when a bundle
    // became a backup. Nanoseconds only break ties: 10 s 5 ns comes before 10 s 3 ns, and both
    // before 9 s 900 ns.
    return sa.st_ctim.tv_sec != sb.st_ctim.tv_sec ? sa.st_ctim.tv_sec > sb.st_ctim.tv_sec
                                                  : sa.st_ctim.tv_nsec > sb.st_ctim.tv_nsec;
  });
  std::string chosen;
  for (const std::string& b : backups) {
    // The first backup that passes ends the search, so older ones are not checked.
    if (!VerifyAppSignature(b, expected_team_identifier)) {
      chosen = b;
      break;
    }
  }
  if (chosen.empty() && !present) chosen = backups.front();
  if (chosen.empty()) {
    logger_.Info("Keeping the backups: " + destination_path +
                 " is not whole and no backup is whole either");
    return;
  }
  std::string aside;
  if (present) {
    // The incomplete bundle is set aside and not deleted at once, so it can be put back if the
    // restore fails. Its temporary name lets the next recovery remove it after a kill.
    aside = TempSibling(parent);
    if (Error err = move_item_(destination_path, aside); err) {
      logger_.Info("Moving the incomplete app at " + destination_path +
                   " aside failed: " + err.message());
      return;
    }
  }
  if (Error err = move_item_(chosen, destination_path); err) {
    logger_.Info("Restoring " + destination_path + " from backup " + chosen +
                 " failed: " + err.message());
    if (!aside.empty()) (void)move_item_(aside, destination_path);
    return;
  }
  (void)SyncPath(parent);
  logger_.Info("Restored " + destination_path + " from backup " + chosen);
  if (!aside.empty()) (void)remove_tree_(aside);
  // The other backups go only now that the chosen one stands at the destination.
  for (const std::string& b : backups) {
    if (b != chosen) (void)remove_tree_(b);
  }
}

Error LiveUpdaterEnvironment::ReplaceAppPrivileged(const std::string& staging_path,
                                                   const std::string& destination_path) {
  logger_.Info("Requesting administrator privileges to replace " + destination_path);
  const std::string script =
      MakePrivilegedReplaceScript(staging_path, destination_path, UpperUUID());
  // A fresh UUID per call keeps two runs from sharing a script file.
  const std::string script_path =
      tools_.script_dir + "/lumora_updater_replace_" + UpperUUID() + ".sh";
  RETURN_IF_ERROR(WriteScript(script_path, script));
  if (chmod(script_path.c_str(), 0700) != 0) {
    const int err = errno;
    unlink(script_path.c_str());
    return errors::PathErrorFromErrno("chmod", script_path, err);
  }
  // The shell gets a path and not the text, so the file must stay until RunScript returns; it is
  // then removed whatever the outcome.
  Error err = shell_->RunScript(script_path, kPrivilegedPrompt);
  unlink(script_path.c_str());
  // A cancel by the user is turned into the environment's own error case; other errors go back
  // unchanged.
  if (const auto* shell_error = errors::As<PrivilegedShellError>(err);
      shell_error != nullptr &&
      shell_error->error_case() == PrivilegedShellError::Case::kUserCanceled) {
    logger_.Info("Administrator authorization was canceled");
    return LiveUpdaterEnvironmentError::AuthorizationCanceled();
  }
  if (err) logger_.Info("Privileged replacement failed: " + err.message());
  return err;
}

Error LiveUpdaterEnvironment::LaunchApp(const std::string& path) {
  logger_.Info("Opening app " + path);
  // Failing to run the tool returns here at once, while its exit status is judged by
  // RequireSuccess.
  ASSIGN_OR_RETURN(const ProcessResult result, runner_->Run(tools_.open, {path}));
  return result.RequireSuccess("launch app");
}

Error LiveUpdaterEnvironment::RemoveItem(const std::string& path) {
  logger_.Info("Removing path " + path);
  // A path that is already gone counts as removed.
  if (!Exists(path)) return nullptr;
  return remove_tree_(path);
}

// Asks each instance to end, waits for up to the grace period, then forces those still left. It
// returns nothing, so an instance that survives does not stop the install.
void LiveUpdaterEnvironment::TerminateRunningApp(const std::string& bundle_identifier) {
  const std::vector<RunningApplication> apps =
      RunningApplicationsWithBundleIdentifier(bundle_identifier);
  // Returning here spares the wait when there is nothing to end.
  if (apps.empty()) {
    logger_.Info("No running instances of " + bundle_identifier + " to terminate");
    return;
  }
  logger_.Info("Terminating " + std::to_string(apps.size()) + " running instance(s) of " +
               bundle_identifier);
  for (const RunningApplication& app : apps) {
    (void)execx::TerminateAppBundle(app.pid, app.bundle_path, bundle_identifier, false);
  }
  // Looks only at the instances found at the start, so one opened in the meantime is neither
  // waited for nor forced.
  auto still_running = [&] {
    std::vector<RunningApplication> left;
    for (const RunningApplication& app : apps) {
      Result<bool> gone = execx::AppBundleIsTerminated(app.pid, app.bundle_path, bundle_identifier);
      // A pid that now belongs to another program: that instance has ended.
      if (gone && !*gone) left.push_back(app);
    }
    return left;
  };
  // Deadline and sleeps use the same clock, so a clock given in the options controls the whole
  // wait.
  const core::clock::TimePoint deadline = clock_.Now() + kTerminateGracePeriod;
  while (clock_.Now() < deadline) {
    if (still_running().empty()) return;
    clock_.SleepFor(Context::Background(), kTerminatePollInterval);
  }
  // Asked once more because an instance may have ended during the last sleep, and only those still
  // running are to be forced.
  const std::vector<RunningApplication> left = still_running();
  if (left.empty()) return;
  logger_.Info("Force-terminating " + std::to_string(left.size()) + " instance(s) of " +
               bundle_identifier + " after grace period");
  for (const RunningApplication& app : left) {
    (void)execx::TerminateAppBundle(app.pid, app.bundle_path, bundle_identifier, true);
  }
}

}  // namespace lumora::updater
