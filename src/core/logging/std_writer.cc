/*
 * Renders a log record as text and writes it to one of two descriptors. Write drops records below
 * the writer's level, has Format build the complete text in memory and passes it to WriteAll, so
 * that normally one system call carries the whole record. No lock is taken: the text is local to
 * each call.
 */
#include "core/logging/std_writer.h"

#include <unistd.h>

#include <cerrno>

#include "core/logging/text.h"

namespace lumora::core::logging {
namespace {

// The first pair brings the " | " and clears the flag, so a record without pairs ends right after
// its message.
void AppendPair(std::string& out, bool& first, std::string_view key, std::string_view value) {
  out += first ? " | " : " ";
  first = false;
  out += key;
  out += '=';
  out += value;
}

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      // A signal arrived before any byte was taken, so the same text is tried again. Other errors
      // drop what is left.
      if (errno == EINTR) continue;
      return;
    }
    if (n == 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

StdWriter::StdWriter(Level level, TrimPaths trim)
    : StdWriter(STDOUT_FILENO, STDERR_FILENO, level, trim) {}

StdWriter::StdWriter(int out_fd, int err_fd, Level level, TrimPaths trim)
    : level_(level), out_fd_(out_fd), err_fd_(err_fd), trim_(trim) {}

std::string StdWriter::Format(const Log& record, TrimPaths trim) {
  std::string out;
  out.reserve(256);
  out += TimeText(record.time);
  out += " [";
  out += LevelName(record.level);
  out += "] ";
  if (!record.caller.empty()) {
    out += trim != nullptr ? trim(record.caller) : record.caller;
    out += " - ";
  }
  if (!record.name.empty()) {
    out += record.name;
    out += ": ";
  }
  out += record.message;

  bool first = true;
  if (record.error) AppendPair(out, first, "error", record.error.message());
  if (record.cost.count() != 0) AppendPair(out, first, "cost", DurationText(record.cost));
  // Fields is ordered by key bytes already.
  for (const auto& [key, value] : record.fields) AppendPair(out, first, key, ValueText(value));
  out += '\n';

  if (!record.stack_trace.empty()) {
    out += " stacktrace:\n";
    for (const std::string& frame : StackTexts(record)) {
      out += "   ";
      out += trim != nullptr ? trim(frame) : frame;
      out += '\n';
    }
  }
  return out;
}

void StdWriter::Write(const Log& record) {
  if (record.level < level()) return;
  const std::string text = Format(record, trim_);
  // The test is a threshold, so a level above the named ones goes to the error descriptor too.
  WriteAll(record.level >= Level::kError ? err_fd_ : out_fd_, text);
}

}  // namespace lumora::core::logging
