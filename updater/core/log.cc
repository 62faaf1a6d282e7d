/*
 * Builds each log line in memory, then opens the file, appends the line and closes it, so no
 * descriptor is kept between calls. Append formats the line before it takes the lock and calls
 * WriteLine under it; a false result sends the same line to the fallback writer. HomeDirectory is
 * needed just once, when Shared first builds its logger.
 */
#include "updater/core/log.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <vector>

namespace lumora::updater {
namespace {

std::string HomeDirectory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') return home;
  // getpwuid_r: getpwuid's record is one static buffer for the whole process.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  if (size <= 0) size = 16384;
  std::vector<char> buf(static_cast<std::size_t>(size));
  passwd record{};
  passwd* pw = nullptr;
  int rc;
  while ((rc = getpwuid_r(getuid(), &record, buf.data(), buf.size(), &pw)) == ERANGE &&
         buf.size() < (1u << 20)) {
    // ERANGE means the record did not fit. From 16384 bytes, six doublings reach 1 MiB, the last
    // size tried.
    buf.resize(buf.size() * 2);
  }
  // A user without a record gives rc 0 and a null pw, so both are checked. pw_dir points into buf,
  // but the returned string is a copy.
  if (rc == 0 && pw != nullptr && pw->pw_dir != nullptr) {
    return pw->pw_dir;
  }
  return "/";
}

void WriteToStderr(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

// log_root must stay declared before updater_log_file: members are built in that order, and the
// second reads the first.
UpdaterLogPaths::UpdaterLogPaths(const std::string& home_directory,
                                 const std::string& data_dir_name)
    : log_root(home_directory + "/Library/Logs/" + data_dir_name),
      updater_log_file(log_root + "/updater.log") {}

std::string FormatLogTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ms = time_point_cast<milliseconds>(t);
  auto secs = time_point_cast<seconds>(ms);
  // The cast truncates toward zero: -1 ms gives second 0, and one step back makes it second -1
  // with 999 ms.
  if (secs > ms) secs -= seconds(1);  // before 1970, round down
  const auto millis = (ms - secs).count();
  const std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  // Room for any int in every field, so that GCC sees no truncation.
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(millis));
  return buf;
}

FileUpdaterLogger::FileUpdaterLogger(UpdaterLogPaths paths, DateProvider date_provider,
                                     FallbackWriter fallback)
    : paths_(std::move(paths)),
      date_provider_(date_provider ? std::move(date_provider)
                                   : DateProvider([] { return std::chrono::system_clock::now(); })),
      fallback_(fallback ? std::move(fallback) : FallbackWriter(WriteToStderr)) {}

FileUpdaterLogger& FileUpdaterLogger::Shared() {
  static FileUpdaterLogger* const kShared =
      new FileUpdaterLogger(UpdaterLogPaths(HomeDirectory(), "Lumora"));
  return *kShared;
}

bool FileUpdaterLogger::WriteLine(const std::string& line) {
  std::error_code ec;
  // Done for each line, so a folder removed during the run is made again.
  std::filesystem::create_directories(paths_.log_root, ec);
  if (ec) return false;
  const int fd =
      open(paths_.updater_log_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::size_t done = 0;
  bool ok = true;
  // write may take only part of the line; done keeps the place, and EINTR retries from there.
  while (done < line.size()) {
    const ssize_t n = write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  close(fd);  // a failed close is ignored
  return ok;
}

void FileUpdaterLogger::Append(std::string_view level, std::string_view message) {
  std::string line = FormatLogTime(date_provider_());
  line += " [";
  line += level;
  line += "] ";
  line += message;
  line += '\n';
  // The fallback also runs under mu_, which is not recursive, so it must not log through this
  // logger.
  std::lock_guard lock(mu_);
  if (!WriteLine(line)) fallback_("[Lumora Updater] " + line);
}

}  // namespace lumora::updater
