/*
 * Appends JSON lines to a log file and moves the file aside when the next line would pass the size
 * limit. NewWriter only prepares the folders; Write builds the line, opens the file on first use
 * and reopens it after RotateLocked, which leaves fd_ at -1. Flush ends the writer for good, and
 * the destructor runs it too. Both Write and Flush hold mu_ throughout; size_ is a running count,
 * measured from the file only at the first open.
 */
#include "track/tracklog/tracklog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <vector>

#include <fmt/format.h>

#include "core/jsonquote/jsonquote.h"

namespace lumora::track::tracklog {
namespace {

namespace fs = std::filesystem;

std::string LocalStamp(const char* date_fmt, const char* sep_time_fmt) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  // Comes from the same clock reading as t, so the fraction belongs to the printed second; 42 ms
  // prints as .042.
  const int ms = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  char date[32];
  char tod[32];
  std::strftime(date, sizeof date, date_fmt, &tm);
  std::strftime(tod, sizeof tod, sep_time_fmt, &tm);
  return fmt::format("{}{}.{:03d}", date, tod, ms);
}

}  // namespace

std::string TimeText() { return LocalStamp("%Y-%m-%d", " %H:%M:%S"); }

Writer::Writer(std::string path, std::uint64_t max_bytes)
    : path_(std::move(path)),
      dirname_(fs::path(path_).parent_path().string()),
      max_bytes_(max_bytes) {}

Writer::~Writer() { (void)Flush(); }

namespace {

// Opens the log for appending, readable by its owner only like every other
// file of the back end; a file an earlier version left wider is narrowed.
int OpenOwnerOnly(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd >= 0) (void)::fchmod(fd, 0600);
  return fd;
}

}  // namespace

void Writer::RotateLocked() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  const fs::path p(path_);
  const std::string stem = p.stem().string();
  const std::string ext = p.extension().string();
  const std::string backup =
      (p.parent_path() / (stem + "-" + LocalStamp("%Y-%m-%dT", "%H-%M-%S") + ext)).string();
  std::error_code ec;
  fs::rename(p, backup, ec);
  // Keep the newest backups only (their names sort by time).
  std::vector<std::string> backups;
  for (const auto& entry : fs::directory_iterator(p.parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    // The live "tracker.log" lacks the "tracker-" prefix, so it is not counted as a backup; the
    // length test also skips a bare "tracker-.log".
    if (name.size() > stem.size() + 1 + ext.size() && name.starts_with(stem + "-") &&
        name.ends_with(ext)) {
      backups.push_back(entry.path().string());
    }
  }
  std::sort(backups.begin(), backups.end());
  while (backups.size() > static_cast<std::size_t>(kMaxBackups)) {
    fs::remove(backups.front(), ec);
    backups.erase(backups.begin());
  }
  size_ = 0;
}

void Writer::Write(const std::map<std::string, std::string>& fields) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  std::string line = "{\"time\":\"" + TimeText() + "\"";
  if (!fields.empty()) {
    std::string encoded;
    try {
      encoded =
          nlohmann::json(fields).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const std::exception&) {
      return;  // not encodable: nothing is written
    }
    // Without its opening brace the encoded map continues the object begun above: {"a":"1"} is
    // added as ,"a":"1"} and its last brace closes the line. An empty map would leave ",}", hence
    // the other branch.
    line += "," + core::jsonquote::HtmlSafeJson(encoded.substr(1));
  } else {
    line += "}";
  }
  line += "\n";
  if (fd_ < 0) {
    fd_ = OpenOwnerOnly(path_);
    if (fd_ < 0) return;
    struct stat st {};
    size_ = ::fstat(fd_, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  }
  // An empty file takes a line of whatever length, as rotating would gain no room. A line that
  // fills the file to exactly max_bytes_ still fits.
  if (size_ > 0 && size_ + line.size() > max_bytes_) {
    RotateLocked();
    fd_ = OpenOwnerOnly(path_);
    if (fd_ < 0) return;
  }
  std::size_t off = 0;
  // One call may take only part of the line, so the rest is sent from off; an interrupted call is
  // repeated.
  while (off < line.size()) {
    const ssize_t n = ::write(fd_, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  size_ += off;
}

Error Writer::Flush() {
  std::lock_guard lock(mu_);
  // Set even when no file was opened, so that a later Write cannot open one.
  closed_ = true;
  if (fd_ < 0) return nullptr;
  const int fd = fd_;
  // Cleared before the close, so that a second Flush or the destructor does not close the same
  // number again.
  fd_ = -1;
  if (::close(fd) != 0) return errors::Newf("close {}: {}", path_, std::strerror(errno));
  return nullptr;
}

namespace {

// Makes `dir` and its missing parents with mode 0755 (less the umask).
Error MakeFolders(const fs::path& dir) {
  if (dir.empty()) return nullptr;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return nullptr;
    return errors::Newf("mkdir {}: {}", dir.string(), std::strerror(ENOTDIR));
  }
  const fs::path parent = dir.parent_path();
  // The root is its own parent, which stops the recursion there; a relative path stops at the
  // empty parent.
  if (parent != dir) {
    if (Error err = MakeFolders(parent)) return err;
  }
  // EEXIST is accepted because another process may have made the folder since the stat above.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return errors::Newf("mkdir {}: {}", dir.string(), std::strerror(errno));
  }
  return nullptr;
}

}  // namespace

Result<std::unique_ptr<Writer>> NewWriter(const std::string& path) {
  if (Error err = MakeFolders(fs::path(path).parent_path())) return Fail(std::move(err));
  return std::make_unique<Writer>(path);
}

}  // namespace lumora::track::tracklog
