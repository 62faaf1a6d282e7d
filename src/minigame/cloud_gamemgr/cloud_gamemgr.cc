/*
 * Fetches and stores the icon for a desktop shortcut, then refuses the shortcut itself. The bytes
 * come from the download operation in Ops and pass through MakeDir and WriteFile into a folder
 * named after the app id; a failure on that path returns before the final refusal. The old
 * shortcut is removed after the icon is stored, or straight away when there is no icon address. No
 * path returns success, so callers tell outcomes apart by the error.
 */
#include "minigame/cloud_gamemgr/cloud_gamemgr.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/shortcut/shortcut.h"
#include "records/game_repo/game.h"
#include "records/game_shortcut/game_shortcut.h"

namespace lumora::minigame::cloud_gamemgr {
namespace {

// An existing folder is no error here. The mode is set separately because the process's umask can
// narrow the one used at creation.
Error MakeDir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return errors::Wrapf(errors::FromErrorCode(ec), "mkdir {}", dir);
  ::chmod(dir.c_str(), 0755);
  return nullptr;
}

Error WriteFile(const std::string& path, const std::string& data) {
  // O_TRUNC keeps a shorter icon from ending in the old one's bytes; O_NOFOLLOW fails the open if
  // the file itself is a symbolic link.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return errors::PathErrorFromErrno("open", path, errno);
  std::size_t done = 0;
  // A write may take fewer bytes than asked, so the loop resumes at `done`.
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      const int e = errno;
      ::close(fd);
      return errors::PathErrorFromErrno("write", path, e);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return errors::PathErrorFromErrno("close", path, errno);
  return nullptr;
}

}  // namespace

Ops DefaultOps() {
  Ops ops;
  ops.download_icon = [](const Context& ctx, const std::string& url) {
    return records::game_shortcut::DownloadIcon(ctx, url);
  };
  return ops;
}

Error AddDesktopShortcut(const Context& ctx, std::uint64_t app_id, const std::string& name,
                         const std::string& icon_url, bool update_only, const Ops& ops) {
  const Error unsupported = errors::New("not supported on this platform");
  if (update_only) return unsupported;
  if (name.empty()) return errors::Newf("empty shortcut name (app_id={})", app_id);
  if (!icon_url.empty()) {
    // An Ops with the member unset falls back to the default download.
    Result<std::string> icon = ops.download_icon ? ops.download_icon(ctx, icon_url)
                                                 : DefaultOps().download_icon(ctx, icon_url);
    if (!icon) return icon.error();
    const records::game_repo::DataDirs dirs = records::game_repo::CurrentDataDirs();
    const std::string dir = (std::filesystem::path(dirs.data_root) / dirs.support_name / "cloud" /
                             std::to_string(app_id))
                                .string();
    RETURN_IF_ERROR(MakeDir(dir));
    RETURN_IF_ERROR(WriteFile(dir + "/icon.ico", *icon));
  }
  (void)platform::shortcut::RemoveGameShortcut(app_id, "cloud");
  return unsupported;
}

}  // namespace lumora::minigame::cloud_gamemgr
