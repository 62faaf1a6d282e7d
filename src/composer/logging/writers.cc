/*
 * Turns log records into text lines and puts them on a descriptor or into a rotating file, or
 * hands them on to several writers. Each Write first drops records below the writer's own level,
 * so a record sent through a TeeWriter must pass the tee's level and then that of the writer
 * receiving it. NewDirWriter prepares and checks the directory before a DirWriter exists. After
 * that, the mutex of the DirWriter covers both appending and closing, and a null file marks it as
 * closed.
 */
#include "composer/logging/writers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "core/logging_sinks/rotating_file.h"

namespace lumora::composer::logging {
namespace {

// One write(2) for the line; a descriptor that takes only part of it gets the
// rest in further calls.
void WriteLine(int fd, std::string_view line) {
  while (!line.empty()) {
    // A call may take part of the line: if 60 of 100 bytes go out, the next pass writes the other
    // 40. An interrupted call is repeated. Another error, or a result of 0, drops the rest, so the
    // loop cannot spin.
    const ssize_t n = ::write(fd, line.data(), line.size());
    if (n > 0) {
      line.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
}

core::logging_sinks::RotationOptions EngineRotation() {
  core::logging_sinks::RotationOptions o;
  o.max_size = 20ULL * 1024 * 1024;
  o.max_backups = 3;
  return o;
}

// `dir` and its missing parents, each made with mode 0755 (less the umask).
void MakeDirs(const std::string& dir) {
  // For "a/b" this makes "a" at i = 1 and "a/b" at i = 3. Starting at 1 skips the empty prefix in
  // front of a leading slash.
  for (std::size_t i = 1; i <= dir.size(); ++i) {
    if (i == dir.size() || dir[i] == '/') {
      const std::string prefix = dir.substr(0, i);
      if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return;
    }
  }
}

}  // namespace

void StdWriter::Write(const Log& record) {
  if (record.level < level()) return;
  WriteLine(record.level >= Level::kError ? err_fd_ : out_fd_, FormatLine(record));
}

DirWriter::DirWriter(std::string dir, std::unique_ptr<core::logging_sinks::RotatingFile> file)
    : dir_(std::move(dir)), file_(std::move(file)) {}

// Defined here because the header only declares RotatingFile, and destroying the unique_ptr needs
// the complete type.
DirWriter::~DirWriter() = default;

errors::Error DirWriter::Close() {
  std::lock_guard lock(mu_);
  if (file_ == nullptr) return nullptr;
  errors::Error err = file_->Close();
  file_.reset();
  return err;
}

void DirWriter::Write(const Log& record) {
  if (record.level < level()) return;
  // The line is formatted before the lock is taken, so threads wait only for the append.
  const std::string line = FormatLine(record);
  std::lock_guard lock(mu_);
  if (file_ != nullptr) (void)file_->Write(line);
}

std::string TeeWriter::String() const {
  std::string out = "tee:";
  bool first = true;
  for (const auto& w : writers_) {
    std::string s = w != nullptr ? w->String() : std::string();
    if (s.empty()) continue;
    if (!first) out += ',';
    out += s;
    first = false;
  }
  return out;
}

void TeeWriter::Write(const Log& record) {
  if (record.level < level()) return;
  std::lock_guard lock(mu_);
  for (const auto& w : writers_) {
    if (w != nullptr) w->Write(record);
  }
}

errors::Error TeeWriter::Close() {
  errors::Error last;
  std::lock_guard lock(mu_);
  for (const auto& w : writers_) {
    if (w == nullptr) continue;
    // An error does not end the loop, so the remaining writers are still closed.
    if (errors::Error err = w->Close()) last = err;
  }
  return last;
}

Result<std::shared_ptr<DirWriter>> NewDirWriter(const std::string& dir) {
  MakeDirs(dir);  // a failure shows in the check below
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    return Fail(errors::Wrap(errors::PathErrorFromErrno("stat", dir, errno),
                             "cannot create log directory"));
  }
  if (!S_ISDIR(st.st_mode)) {
    return Fail(errors::Newf("log directory is not a directory: {}", dir));
  }
  std::error_code ec;
  // The rotating file wants a rooted path.
  std::string path = (std::filesystem::absolute(dir, ec) / kLogFileName).string();
  auto file = std::make_unique<core::logging_sinks::RotatingFile>(path, EngineRotation());
  // The constructor is private and open to this friend function, which std::make_shared could not
  // use.
  return std::shared_ptr<DirWriter>(new DirWriter(dir, std::move(file)));
}

std::shared_ptr<StdWriter> NewStdoutWriter() { return std::make_shared<StdWriter>(); }

std::shared_ptr<TeeWriter> NewTeeWriter(std::vector<std::shared_ptr<Writer>> writers) {
  return std::make_shared<TeeWriter>(std::move(writers));
}

}  // namespace lumora::composer::logging
