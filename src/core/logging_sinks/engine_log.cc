/*
 * Turns the records of the composer loggers into plain text lines and carries them to a rotating
 * file and the console. NewEngineLogWriter prepares the folder and builds the file writer;
 * ConfigureEngineLog joins it with the console in a tee, or keeps the console alone when the
 * folder cannot be used. Both writers pick records with IsEngineRecord and format them with
 * EngineLogLine, so a record reads the same in both places. InitEngineLogging runs this once per
 * process and installs the result globally.
 */
#include "core/logging_sinks/engine_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "core/logging/std_writer.h"
#include "core/logging/text.h"
#include "core/logging_sinks/rotating_file.h"
#include "core/logging_sinks/tee_writer.h"

namespace lumora::core::logging_sinks {
namespace {

RotationOptions EngineRotation() {
  RotationOptions o;
  o.max_size = 20ULL * 1024 * 1024;
  o.max_backups = 3;
  return o;
}

// `dir` and its missing parents, each made with mode 0755 (less the umask).
void EngineLogMakeDirs(const std::string& dir) {
  // Starting at 1 keeps out the empty prefix before a leading slash: "/a/b" tries "/a", then
  // "/a/b". EEXIST also comes back for a plain file, which is why NewEngineLogWriter checks the
  // result with stat.
  for (std::size_t i = 1; i <= dir.size(); ++i) {
    if (i == dir.size() || dir[i] == '/') {
      const std::string prefix = dir.substr(0, i);
      if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return;
    }
  }
}

// "pipeline.cc:120" of "src/composer/pipeline/pipeline.cc:120".
std::string_view BaseCaller(std::string_view caller) {
  if (caller.empty()) return "unknown:0";
  const std::size_t slash = caller.find_last_of("/\\");
  return slash == std::string_view::npos ? caller : caller.substr(slash + 1);
}

void AppendPair(std::string& out, std::string_view key, std::string_view value) {
  out += ' ';
  out += key;
  out += '=';
  out += value;
}

void WriteFd(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    // An interrupted write is retried and a short one goes on with the rest; after another error,
    // or 0 bytes written, the remaining text is dropped.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void ReportUnusable(const Error& err) {
  // Goes straight to the descriptor, since InitEngineLogging calls this before the new output is
  // installed.
  WriteFd(STDERR_FILENO, "initialize logging failed: " + err.message() + ", using stdout\n");
}

std::string EnvOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

}  // namespace

bool IsEngineRecord(const logging::Log& record) {
  const std::string_view name = record.name;
  const std::string_view root = kEngineLoggerName;
  if (name.size() < root.size() || name.compare(0, root.size(), root) != 0) return false;
  // "composers" shares the first 8 characters but has 's' at index 8, so it is refused. The size
  // test comes first so that the index is read only when a character is there.
  return name.size() == root.size() || name[root.size()] == '.';
}

std::string EngineLogLine(const logging::Log& record) {
  std::string out;
  out.reserve(128 + record.message.size());
  out += logging::TimeText(record.time);
  out += " [";
  out += logging::LevelName(record.level);
  out += "] ";
  out += BaseCaller(record.caller);
  out += ": ";
  out += record.message;
  if (record.error) AppendPair(out, "error", record.error.message());
  // A cost of zero counts as none and is left out.
  if (record.cost.count() != 0) AppendPair(out, "cost", logging::DurationText(record.cost));
  for (const auto& [key, value] : record.fields) AppendPair(out, key, logging::ValueText(value));
  out += '\n';
  return out;
}

EngineAwareConsole::EngineAwareConsole(logging::Level level, logging::StdWriter::TrimPaths trim)
    : EngineAwareConsole(STDOUT_FILENO, STDERR_FILENO, level, trim) {}

// The inner writer stays at DEBUG so that level_ alone decides; SetLevel then works for both kinds
// of records.
EngineAwareConsole::EngineAwareConsole(int out_fd, int err_fd, logging::Level level,
                                       logging::StdWriter::TrimPaths trim)
    : level_(level),
      out_fd_(out_fd),
      err_fd_(err_fd),
      others_(out_fd, err_fd, logging::Level::kDebug, trim) {}

void EngineAwareConsole::Write(const logging::Log& record) {
  if (record.level < level()) return;
  if (!IsEngineRecord(record)) {
    others_.Write(record);
    return;
  }
  WriteFd(record.level >= logging::Level::kError ? err_fd_ : out_fd_, EngineLogLine(record));
}

EngineLogWriter::EngineLogWriter(std::string dir, std::unique_ptr<RotatingFile> file)
    : dir_(std::move(dir)), file_(std::move(file)) {}

// Defined here because the header only declares RotatingFile, and unique_ptr needs the full type
// to delete it.
EngineLogWriter::~EngineLogWriter() = default;

Error EngineLogWriter::Flush() {
  std::unique_ptr<RotatingFile> file;
  {
    std::lock_guard lock(mu_);
    // Taking the file out under the lock makes later Write calls find null, and the close then
    // runs without holding them up.
    file = std::move(file_);
  }
  if (file == nullptr) return nullptr;
  return file->Close();
}

void EngineLogWriter::Write(const logging::Log& record) {
  if (record.level < level() || !IsEngineRecord(record)) return;
  // Formatted before the lock, which then covers just the append.
  const std::string line = EngineLogLine(record);
  std::lock_guard lock(mu_);
  if (file_ != nullptr) (void)file_->Write(line);
}

Result<std::shared_ptr<EngineLogWriter>> NewEngineLogWriter(const std::string& dir) {
  EngineLogMakeDirs(dir);  // a failure shows in the check below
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
  std::string path = (std::filesystem::absolute(dir, ec) / kEngineLogFileName).string();
  auto file = std::make_unique<RotatingFile>(std::move(path), EngineRotation());
  // The constructor is private, so make_shared cannot reach it; this friend calls new itself.
  return std::shared_ptr<EngineLogWriter>(new EngineLogWriter(dir, std::move(file)));
}

std::shared_ptr<EngineLogWriter> EngineLogOrNull(const std::string& dir) {
  if (dir.empty()) return nullptr;
  Result<std::shared_ptr<EngineLogWriter>> w = NewEngineLogWriter(dir);
  if (w.has_value()) return *w;
  ReportUnusable(errors::Wrapf(w.error(), "cannot create log directory {}", dir));
  return nullptr;
}

EngineLogConfiguration ConfigureEngineLog(std::string_view level_text, std::string_view log_dir) {
  EngineLogConfiguration c;
  c.level = logging::ParseLevel(level_text);
  // The console and the tee let DEBUG through; c.level is applied to the global logger by
  // InitEngineLogging.
  auto console = std::make_shared<EngineAwareConsole>(logging::Level::kDebug);
  if (log_dir.empty()) {
    c.output = console;
    return c;
  }
  Result<std::shared_ptr<EngineLogWriter>> dir = NewEngineLogWriter(std::string(log_dir));
  if (!dir.has_value()) {
    c.error = errors::Wrapf(dir.error(), "cannot create log directory {}", log_dir);
    c.output = console;
    return c;
  }
  c.output = std::make_shared<TeeWriter>(
      std::vector<std::shared_ptr<logging::Writer>>{*dir, console}, logging::Level::kDebug);
  return c;
}

void InitEngineLogging() {
  static std::once_flag once;
  std::call_once(once, [] {
    EngineLogConfiguration c =
        ConfigureEngineLog(EnvOrEmpty("LUMORA_LOG_LEVEL"), EnvOrEmpty("LUMORA_LOG_DIR"));
    if (c.error) ReportUnusable(c.error);
    logging::Global().SetLevel(c.level);
    logging::Global().SetOutput(std::move(c.output));
  });
}

}  // namespace lumora::core::logging_sinks
