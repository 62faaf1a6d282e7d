// Output capture: text that reaches the back end's standard output and
// standard error without going through its logging, kept for the debug
// console.
//
// `StartProcessLogCapture` puts a pipe between each of the back end's standard
// streams and the destination it had: the C streams `stdout` and `stderr` are
// replaced by streams on the pipes' writing ends (line-buffered and unbuffered),
// and std::cout, std::cerr and std::clog are pointed at them. Two background
// tasks copy everything from the pipes to the replaced streams (so every byte
// still reaches its old destination) and hand it, line by line, to a
// `CaptureWriter` that keeps each foreign line in the ring of the last 10000
// lines (`RecentProcessLogs`). File descriptors 1 and 2 are left alone: what
// the host or native code writes to them directly is not captured, and the
// logger's console writer, which writes to the descriptors, is not captured
// either. Lines that still look like the back end's own log output (its
// console lines with their stack blocks, its JSON records) are dropped.
//
// When a pipe cannot be made nothing changes and nothing is reported. The
// capture is started once per process (a second call does nothing); nothing
// stops it. Lines longer than 1 MiB are dropped whole.
//
// `FlushProcessLogCapture` pushes what the replacement streams buffer into the
// pipes and processes everything the pipes hold before it returns, so output
// written before it is copied and kept; the process's end calls it.
//
// Threads: every function may be called from any thread. The ring has one
// lock, held for one push or one copy of the ring; each stream has its own
// writer, so the line state of one never mixes with the other's.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/logging/logging.h"

namespace lumora::platform::process_log {

// One kept line.
struct ProcessLog {
  std::string id;  // random version-4 UUID, 36 characters
  std::chrono::system_clock::time_point time;
  std::string stream;  // "stdout" or "stderr"
  std::string line;    // without its line ending
};

void StartProcessLogCapture();

// The kept lines, oldest first, as log records: level INFO for "stdout" and
// ERROR for "stderr", name "process-<stream>", the line as message, the line's
// id and time; nothing else set.
std::vector<core::logging::Log> RecentProcessLogs();

// See the header comment. Does nothing while the capture is not running.
void FlushProcessLogCapture();

namespace internal {

inline constexpr std::size_t kRingSize = 10000;
inline constexpr std::size_t kMaxLineBytes = 1u << 20;

// A fixed ring of lines; the oldest is overwritten once it is full.
class Ring {
 public:
  Ring();
  void Push(std::string_view stream, std::string_view line);
  // The kept lines, oldest first.
  std::vector<ProcessLog> Snapshot() const;

 private:
  mutable std::mutex mu_;
  std::vector<ProcessLog> slots_;  // guarded by mu_; grows to kRingSize entries
  std::size_t next_ = 0;           // guarded by mu_
  std::size_t filled_ = 0;         // guarded by mu_
};

// The process's ring.
Ring& ProcessRing();

// The back end's console log line: "2026-01-05 09:07:03.042 [WARN]
// src/core/app/app.cc:412 - ..." (date, blank or 'T', time with a fraction,
// white space, the level in brackets, white space, a source location below
// "src" with a line number, then " - ").
bool IsMainLogLine(std::string_view line);
// A JSON object that decodes as the back end's JSON log record with a
// non-empty "level".
bool IsJSONLogRecord(std::string_view line);

// The line filter of one stream. Not thread-safe: one writer per stream.
class CaptureWriter {
 public:
  // `orig` receives every block as it is written (the replaced stream).
  using Sink = std::function<void(std::string_view)>;
  CaptureWriter(Sink orig, std::string stream, Ring* ring);

  void Write(std::string_view block);

 private:
  void Line(std::string_view line);  // one complete line, without its newline

  Sink orig_;
  std::string stream_;
  Ring* ring_;
  std::string buf_;  // bytes not yet ended by a newline
  bool go_log_ = false;
  bool go_stack_ = false;
  bool discard_line_ = false;
};

}  // namespace internal
}  // namespace lumora::platform::process_log
