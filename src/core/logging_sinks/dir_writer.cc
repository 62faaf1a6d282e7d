/*
 * Appends each record as a line of JSON to a rotating file. Write filters by level, masks and
 * formats without the lock, and holds mu_ only for the append. Flush is final: it takes the file
 * away and closes it, and later records are dropped silently.
 */
#include "core/logging_sinks/dir_writer.h"

#include <sys/stat.h>

#include <optional>

#include "core/logging_sinks/json_log.h"
#include "core/logging_sinks/secrets.h"

namespace lumora::core::logging_sinks {
namespace {

std::string Dirname(const std::string& path) {
  if (path.empty()) return {};
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

void MakeDirs(const std::string& dir) {
  if (dir.empty() || dir == "." || dir == "/") return;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return;
  // Parents come first, as mkdir makes one level only: "/a/b" needs "/a".
  MakeDirs(Dirname(dir));
  (void)::mkdir(dir.c_str(), 0755);
}

}  // namespace

DirWriter::DirWriter(std::string path, RotationOptions rotation, logging::Level level)
    : level_(level),
      dirname_(Dirname(path)),
      rotator_(std::make_unique<RotatingFile>(std::move(path), rotation)) {}

void DirWriter::Write(const logging::Log& record) {
  if (record.level < level()) return;
  const std::optional<logging::Log> masked = MaskSecrets(record);
  std::string line = MarshalJSON(masked ? *masked : record);
  line += '\n';
  std::lock_guard lock(mu_);
  if (rotator_) (void)rotator_->Write(line);
}

Error DirWriter::Flush() {
  std::unique_ptr<RotatingFile> rotator;
  {
    std::lock_guard lock(mu_);
    // Moved out under the lock but closed after it, so writers do not wait for the close. A second
    // Flush finds null and reports success.
    rotator = std::move(rotator_);
  }
  if (!rotator) return nullptr;
  return rotator->Close();
}

std::shared_ptr<DirWriter> NewDirWriter(const std::string& path) {
  if (!path.empty() && path.front() == '/') MakeDirs(Dirname(path));
  return std::make_shared<DirWriter>(path);
}

}  // namespace lumora::core::logging_sinks
