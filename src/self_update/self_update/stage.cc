// Staging the new application out of its disk image.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "core/logging/logging.h"
#include "core/scopex/scope_exit.h"
#include "core/textx/textx.h"
#include "platform/diskimage/diskimage.h"
#include "self_update/self_update/internal/log.h"
#include "self_update/self_update/service.h"

namespace lumora::self_update {
namespace {

namespace fs = std::filesystem;
namespace di = platform::diskimage;

// Bundle folder name, used both to find the app in the image and to name its staged copy, so the
// two always agree.
constexpr char kAppName[] = "Lumora.app";

// The names in `dir`, sorted.
Result<std::vector<std::string>> SortedNames(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // The loop also stops when increment sets ec, so a folder that fails halfway gives an error and
  // not a short list.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return Fail(errors::Wrapf(errors::FromErrorCode(ec), "open {}", dir));
  // Directory iteration has no set order. Sorting by byte value makes walks and copies repeatable,
  // with "Z" before "a".
  std::sort(names.begin(), names.end());
  return names;
}

// Walks `dir` in lexical order without following links; `found` ends as the
// last directory named Lumora.app met (not entered).
Error Walk(const std::string& dir, std::string& found) {
  ASSIGN_OR_RETURN(std::vector<std::string> names, SortedNames(dir));
  for (const std::string& name : names) {
    const std::string path = (fs::path(dir) / name).string();
    struct stat st {};
    // lstat describes a link itself, so a link to a folder fails the S_ISDIR test below and is
    // skipped, even when it is named Lumora.app. This also keeps link loops out of the walk.
    if (::lstat(path.c_str(), &st) != 0) return errors::PathErrorFromErrno("lstat", path, errno);
    if (!S_ISDIR(st.st_mode)) continue;
    if (name == kAppName) {
      // A later match overwrites an earlier one: with A/Lumora.app and B/Lumora.app the result is
      // B/Lumora.app. The walk goes on after a match, so an error in a later folder still fails
      // the whole search.
      found = path;
      continue;
    }
    RETURN_IF_ERROR(Walk(path, found));
  }
  return nullptr;
}

}  // namespace

// Creates a new folder with a unique name under `dir`, which must already exist. The caller owns
// the folder and removes it, normally with RemoveTree.
Result<std::string> MakeTempDir(const std::string& dir, const std::string& prefix) {
  std::string templ = (fs::path(dir) / (prefix + "XXXXXX")).string();
  // mkdtemp writes the chosen name over the six X characters in place, so templ holds the real
  // path afterwards. The folder starts with mode 0700.
  if (::mkdtemp(templ.data()) == nullptr) {
    return Fail(errors::PathErrorFromErrno("mkdirtemp", templ, errno));
  }
  return templ;
}

// Removes a file, link or whole folder; a path that does not exist counts as success, so callers
// need not check first.
Error RemoveTree(const std::string& path) {
  std::error_code ec;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return nullptr;
  if (S_ISDIR(st.st_mode)) {
    ::chmod(path.c_str(), 0700);
    // Deleting entries needs write and search permission on their folder, and a copied bundle may
    // hold read-only folders. Each folder is opened up before the iterator's next step descends
    // into it. Links are passed over because chmod would change their target.
    for (fs::recursive_directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
    }
    // Errors of the permission pass do not count; remove_all alone decides the outcome.
    ec.clear();
  }
  fs::remove_all(path, ec);
  if (ec) return errors::Wrapf(errors::FromErrorCode(ec), "remove {}", path);
  return nullptr;
}

// Trims the name, so "1.2.0" with or without surrounding blanks leads to the same folder,
// <updates>/1.2.0.
std::string Service::DarwinStagedVersionDir(const std::string& version_name) const {
  return (fs::path(UpdatesDir()) / core::textx::TrimmedSpace(version_name)).string();
}

std::string Service::DarwinStagedAppPath(const std::string& version_name) const {
  return (fs::path(DarwinStagedVersionDir(version_name)) / kAppName).string();
}

std::string Service::DarwinStagedUpdaterTemplatePath(const std::string& version_name) const {
  return (fs::path(DarwinStagedAppPath(version_name)) / "Contents/Resources/Lumora Updater.app")
      .string();
}

// Returns null when a folder stands at the staged app path. It looks at nothing inside the bundle,
// and stat follows a link to a folder.
Error Service::VerifyDarwinStagedApp(const std::string& version_name) const {
  const std::string path = core::textx::TrimmedSpace(DarwinStagedAppPath(version_name));
  if (path.empty()) return errors::New("staged app path is empty");
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return errors::Wrap(errors::PathErrorFromErrno("stat", path, errno), "staged app not found");
  }
  if (!S_ISDIR(st.st_mode)) return errors::Newf("staged app is not a directory: {}", path);
  return nullptr;
}

// Fast path without the staging lock. StageDarwinApp repeats the check under the lock, so losing a
// race here only costs a wait.
Result<std::string> Service::EnsureDarwinStagedAppReady(const std::string& version_name,
                                                        const std::string& installer) {
  static const logging::Logger& log =
      *new logging::Logger(internal::Log("ensureDarwinStagedAppReady"));
  // A null Error tests as false, so the negation means that the staged app is in place.
  if (!VerifyDarwinStagedApp(version_name)) {
    const std::string path = DarwinStagedAppPath(version_name);
    log.Infof("staged app exists: {}", path);
    return path;
  }
  return StageDarwinApp(version_name, installer);
}

Result<std::string> Service::StageDarwinApp(const std::string& version_name,
                                            const std::string& installer) {
  static const logging::Logger& log = *new logging::Logger(internal::Log("stageDarwinApp"));
  // One staging at a time: a second one waits, then finds the first's copy.
  std::unique_lock<std::mutex> stage_lock(stage_mu_, std::try_to_lock);
  // stage_waiters_ counts only the callers blocked on the lock: it goes up before the blocking
  // call and down once the lock is held. A caller that gets the lock at once leaves it alone.
  if (!stage_lock.owns_lock()) {
    ++stage_waiters_;
    stage_lock.lock();
    --stage_waiters_;
  }
  const std::string staged = DarwinStagedAppPath(version_name);
  const std::string updater_exe =
      (fs::path(DarwinStagedUpdaterTemplatePath(version_name)) / "Contents/MacOS/Lumora Updater")
          .string();
  // Checked again under the lock, since another caller may have finished staging while this one
  // waited.
  const Error check = VerifyDarwinStagedApp(version_name);
  if (!check) {
    log.Infof("staged app already ready: {}", staged);
    return staged;
  }
  log.WithError(check).Info("staged app is not ready, staging from dmg");
  ASSIGN_OR_RETURN(Mount mount, hooks_.mount_dmg(installer));

  // The work runs in a lambda so that its early returns, those of the macros included, end only
  // the lambda and still reach the detach below.
  Result<std::string> result = [&]() -> Result<std::string> {
    ASSIGN_OR_RETURN(std::string found, LocateLumoraAppInDir(mount.mount_point));
    const std::string version_dir = DarwinStagedVersionDir(version_name);
    const std::string updates = fs::path(version_dir).parent_path().string();
    std::error_code ec;
    fs::create_directories(updates, ec);
    if (ec) return Fail(errors::Wrapf(errors::FromErrorCode(ec), "mkdir {}", updates));
    ::chmod(updates.c_str(), 0755);
    // The temporary folder lies beside the final one, so the rename stays within one parent folder
    // and the final name never shows a half-made copy.
    ASSIGN_OR_RETURN(std::string tmp,
                     MakeTempDir(updates, core::textx::TrimmedSpace(version_name) + ".staged-"));
    if (Error err = CopyTree(found, (fs::path(tmp) / kAppName).string())) {
      (void)RemoveTree(tmp);
      return Fail(err);
    }
    (void)RemoveTree(version_dir);
    // rename cannot replace a folder that has entries, so the old version folder is removed first.
    // If that removal failed, the rename fails and reports it.
    if (::rename(tmp.c_str(), version_dir.c_str()) != 0) {
      const Error err = errors::PathErrorFromErrno("rename", tmp, errno);
      (void)RemoveTree(tmp);
      return Fail(err);
    }
    struct stat st {};
    if (::stat(updater_exe.c_str(), &st) != 0) {
      return Fail(errors::Wrap(errors::PathErrorFromErrno("stat", updater_exe, errno),
                               "staged updater executable not found"));
    }
    RETURN_IF_ERROR(VerifyDarwinStagedApp(version_name));
    log.Infof("staged app ready at {}", staged);
    return staged;
  }();

  if (mount.detach) {
    // A detach failure is always logged but becomes the result only if staging succeeded;
    // otherwise the earlier error is kept. The staged copy stays, so a later call can return it
    // without mounting again.
    if (Error err = mount.detach()) {
      log.WithError(err).Error("failed to cleanup mounted dmg");
      if (result) return Fail(err);
    }
  }
  return result;
}

Result<std::string> LocateLumoraAppInDir(const std::string& dir) {
  std::string found;
  RETURN_IF_ERROR(Walk(dir, found));
  if (core::textx::TrimmedSpace(found).empty())
    return Fail(errors::New("Lumora.app not found in mounted dmg"));
  return found;
}

// Copies one regular file and replaces the content of an existing `dst`. After a failure a partial
// `dst` may remain; StageDarwinApp clears it by removing its temporary folder.
Error CopyFile(const std::string& src, const std::string& dst, unsigned mode) {
  // Opened without blocking and checked before a byte is read: a FIFO or a
  // device put at the path would otherwise hold the open (or the reads)
  // for as long as nobody writes to it.
  const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (in < 0) return errors::PathErrorFromErrno("open", src, errno);
  core::scopex::ScopeExit close_in{[in] { ::close(in); }};
  struct stat in_st {};
  if (::fstat(in, &in_st) != 0) return errors::PathErrorFromErrno("stat", src, errno);
  if (!S_ISREG(in_st.st_mode)) return errors::Newf("copy {}: not a regular file", src);
  (void)::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) & ~O_NONBLOCK);
  std::error_code ec;
  const fs::path parent = fs::path(dst).parent_path();
  // A bare file name has an empty parent, which create_directories would report as an error.
  if (!parent.empty()) {
    fs::create_directories(parent, ec);
    if (ec) return errors::Wrapf(errors::FromErrorCode(ec), "mkdir {}", parent.string());
  }
  const int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode & 0777);
  if (out < 0) return errors::PathErrorFromErrno("open", dst, errno);
  Error err;
  // The kernel copies where it can; a plain read and write where it cannot.
  bool kernel = true;
  std::vector<char> buf;
  for (;;) {
    if (kernel) {
      // With null offsets the call uses and advances both descriptors' own positions. The fallback
      // below therefore carries on where the kernel copy stopped.
      const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
      if (n > 0) continue;
      if (n == 0) break;
      if (errno == EINTR) continue;
      // These codes mean that the kernel cannot copy between this pair of files; any other code is
      // a real failure. The switch to read and write is permanent for this file.
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) {
        err = errors::PathErrorFromErrno("copy", dst, errno);
        break;
      }
      kernel = false;
      buf.resize(1 << 20);
    }
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errors::PathErrorFromErrno("read", src, errno);
      break;
    }
    if (n == 0) break;
    // write may take less than asked: if 1,000,000 of 1,048,576 bytes go out, the next round sends
    // the other 48,576.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buf.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        err = errors::PathErrorFromErrno("write", dst, errno);
        break;
      }
      done += w;
    }
    // The break after a write error leaves only the inner loop, so the outer one is ended here.
    if (err) break;
  }
  // close can report a delayed write error, so it is checked too, but an earlier error takes
  // precedence.
  if (::close(out) != 0 && !err) err = errors::PathErrorFromErrno("close", dst, errno);
  if (err) return err;
  // open applies the umask: 0755 under umask 027 creates 0750. This chmod restores the full mode,
  // including the set-id bits left out at open.
  if (::chmod(dst.c_str(), mode & 07777) != 0)
    return errors::PathErrorFromErrno("chmod", dst, errno);
  return nullptr;
}

Error CopyTree(const std::string& src, const std::string& dst) {
  struct stat st {};
  if (::lstat(src.c_str(), &st) != 0) return errors::PathErrorFromErrno("lstat", src, errno);
  // A link is recreated with its target text unchanged, so relative links inside the bundle keep
  // working. Something already at `dst` makes this fail.
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(src, ec);
    if (ec) return errors::Wrapf(errors::FromErrorCode(ec), "readlink {}", src);
    fs::create_symlink(target, dst, ec);
    if (ec) return errors::Wrapf(errors::FromErrorCode(ec), "symlink {}", dst);
    return nullptr;
  }
  // Anything else that is no folder is copied as a file: CopyFile refuses a
  // FIFO, socket or device without blocking in its open.
  if (!S_ISDIR(st.st_mode)) return CopyFile(src, dst, st.st_mode & 07777);
  // Made writable for the owner while it is filled; its own mode comes last.
  std::error_code ec;
  fs::create_directories(dst, ec);
  if (ec) return errors::Wrapf(errors::FromErrorCode(ec), "mkdir {}", dst);
  ::chmod(dst.c_str(), (st.st_mode & 0777) | 0700);
  ASSIGN_OR_RETURN(std::vector<std::string> names, SortedNames(src));
  for (const std::string& name : names) {
    RETURN_IF_ERROR(CopyTree((fs::path(src) / name).string(), (fs::path(dst) / name).string()));
  }
  // For a source folder of mode 0555 the copy is 0755 while it is filled and 0555 from here on.
  // Set earlier, it would stop the owner from adding entries.
  if (::chmod(dst.c_str(), st.st_mode & 07777) != 0) {
    return errors::PathErrorFromErrno("chmod", dst, errno);
  }
  return nullptr;
}

// Attaches the image read-only inside a new folder under `temp_dir`. On success the caller must
// run the returned detach, which also removes that folder.
Result<Mount> DefaultMountDarwinDMG(const std::string& image, const std::string& temp_dir) {
  ASSIGN_OR_RETURN(std::string dir, MakeTempDir(temp_dir, "lumora-dmg-mount-"));
  const std::string mount_point = (fs::path(dir) / "mounted").string();
  di::ToolResult attach = di::RunTool(
      Context(), {"attach", image, "-nobrowse", "-readonly", "-mountpoint", mount_point});
  if (attach.err) {
    (void)RemoveTree(dir);
    return Fail(errors::WithCause(fmt::format("attach dmg failed: {}: {}", attach.err.message(),
                                              core::textx::TrimmedSpace(attach.output)),
                                  attach.err));
  }
  Mount m;
  m.mount_point = mount_point;
  // Captures both paths by value, since it runs after this function has returned.
  m.detach = [dir, mount_point]() -> Error {
    Error err;
    bool busy = true;
    for (int i = 0; i < 2 && busy; ++i) {
      di::ToolResult r = di::RunTool(Context(), {"detach", mount_point});
      if (!r.err) {
        busy = false;
        break;
      }
      // Only a busy volume is worth another try; any other failure ends the loop and is returned
      // without forcing.
      if (r.output.find("Resource busy") == std::string::npos) {
        busy = false;
        err = errors::WithCause(fmt::format("detach dmg failed: {}: {}", r.err.message(),
                                            core::textx::TrimmedSpace(r.output)),
                                r.err);
      }
    }
    // Still true only if both plain tries found the volume busy. Busy then free needs no force;
    // busy twice leads to the forced detach, whose failure is the error returned.
    if (busy) {
      di::ToolResult r = di::RunTool(Context(), {"detach", mount_point, "-force"});
      if (r.err) {
        err = errors::WithCause(fmt::format("force detach dmg failed: {}: {}", r.err.message(),
                                            core::textx::TrimmedSpace(r.output)),
                                r.err);
      }
    }
    (void)RemoveTree(dir);
    return err;
  };
  return m;
}

}  // namespace lumora::self_update
