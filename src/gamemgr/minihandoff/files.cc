/*
 * Lists a directory in name order, deletes single files and recognises errors that mean "no such
 * file", turning errno from the POSIX calls into path errors.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "gamemgr/minihandoff/internal/files.h"

namespace lumora::gamemgr::minihandoff::internal {

Result<std::vector<DirEntry>> ListDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(errors::PathErrorFromErrno("open", dir, errno));
  std::vector<DirEntry> out;
  Error err;
  for (;;) {
    // The call returns null both at the end and on failure, and leaves errno alone at the end, so
    // errno is cleared first to tell the two apart.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) err = errors::PathErrorFromErrno("readdirent", dir, errno);
      break;
    }
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    // Some file systems report no type here. The lookup does not follow links, so a link to a
    // directory counts as no directory; if it fails, the entry is still listed, as a
    // non-directory.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        is_dir = S_ISDIR(st.st_mode);
      }
    }
    out.push_back(DirEntry{name, is_dir});
  }
  ::closedir(d);
  if (err) return Fail(err);
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

Error RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return errors::PathErrorFromErrno("remove", path, errno);
  return nullptr;
}

bool IsNotExist(const Error& err) {
  return errors::Walk(err, [](const Error& e) {
    const auto* se = dynamic_cast<const errors::SysError*>(e.info());
    return se != nullptr && se->number() == ENOENT;
  });
}

}  // namespace lumora::gamemgr::minihandoff::internal
