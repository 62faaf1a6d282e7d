/*
 * Puts pipes behind the C and C++ output streams and keeps the lines that are not the back end's
 * own log output. A reader task per pipe hands blocks to that pipe's `CaptureWriter`, which copies
 * them to the replaced stream, cuts them into lines, filters these and pushes the rest into one
 * shared `Ring`. A pipe's lock covers both reading and processing, so a flush can drain the pipe
 * itself beside the reader task without mixing up the order. The pipes and the ring are not freed,
 * because the reader tasks go on using them.
 */
#include "platform/process_log/process_log.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ext/stdio_sync_filebuf.h>
#include <iostream>
#include <nlohmann/json.hpp>

#include "core/randx/randx.h"
#include "core/tasks/tasks.h"

namespace lumora::platform::process_log {
namespace internal {

// ---------------------------------------------------------------- ring

// The slots are made as lines arrive: ten thousand empty ones cost the start a
// megabyte of pages written. The room is reserved (pages not yet touched), so
// no line moves the others.
Ring::Ring() { slots_.reserve(kRingSize); }

void Ring::Push(std::string_view stream, std::string_view line) {
  // Id and time are made before the lock is taken, to hold it briefly. Two threads may therefore
  // be stored in another order than their times.
  std::string id = core::randx::UUID();
  const auto now = std::chrono::system_clock::now();
  std::lock_guard lock(mu_);
  if (slots_.size() < kRingSize) slots_.emplace_back();  // not full yet: next_ is the new one
  ProcessLog& slot = slots_[next_];
  slot.id = std::move(id);
  slot.time = now;
  slot.stream.assign(stream);
  slot.line.assign(line);
  // After slot 9999 this returns to 0, which by then holds the oldest line.
  next_ = (next_ + 1) % kRingSize;
  if (filled_ < kRingSize) ++filled_;
}

std::vector<ProcessLog> Ring::Snapshot() const {
  std::lock_guard lock(mu_);
  std::vector<ProcessLog> out;
  out.reserve(filled_);
  // With 3 lines kept and next_ = 3 this gives (3 + 10000 - 3) % 10000 = 0; full with next_ = 1 it
  // gives 1. Adding kRingSize first keeps the unsigned subtraction from wrapping.
  const std::size_t oldest = (next_ + kRingSize - filled_) % kRingSize;
  for (std::size_t i = 0; i < filled_; ++i) out.push_back(slots_[(oldest + i) % kRingSize]);
  return out;
}

Ring& ProcessRing() {
  // No destructor runs at exit, so a reader task that is still running then can push.
  static Ring* ring = new Ring;  // lives for the whole run
  return *ring;
}

// ---------------------------------------------------------------- line tests

namespace {

// A small cursor for the console-line pattern.
struct Scan {
  std::string_view s;
  // Position of the next byte, at most s.size(). A failed `Digits` may leave it part of the way,
  // so the caller has to give up; the other tests move it on success only, which lets alternatives
  // be tried in turn.
  std::size_t i = 0;

  bool Digits(std::size_t n) {
    for (std::size_t k = 0; k < n; ++k, ++i) {
      // The cast matters: `isdigit` is undefined for the negative values a plain char can have.
      if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    }
    return true;
  }
  // One or more digits.
  bool SomeDigits() {
    const std::size_t start = i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    return i > start;
  }
  bool Char(char c) {
    if (i >= s.size() || s[i] != c) return false;
    ++i;
    return true;
  }
  // One or more white-space characters.
  bool Space() {
    const std::size_t start = i;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    return i > start;
  }
  bool Word(std::string_view w) {
    if (s.substr(i, w.size()) != w) return false;
    i += w.size();
    return true;
  }
};

}  // namespace

bool IsMainLogLine(std::string_view line) {
  Scan p{line};
  if (!(p.Digits(4) && p.Char('-') && p.Digits(2) && p.Char('-') && p.Digits(2))) return false;
  if (!(p.Char(' ') || p.Char('T'))) return false;
  if (!(p.Digits(2) && p.Char(':') && p.Digits(2) && p.Char(':') && p.Digits(2) && p.Char('.') &&
        p.SomeDigits() && p.Space() && p.Char('['))) {
    return false;
  }
  bool level = false;
  // No level is the start of another, so their order is free. "[WARNING]" matches WARN here and
  // then fails at the bracket.
  for (std::string_view l : {"DEBUG", "INFO", "WARN", "ERROR", "FATAL"}) {
    if (p.Word(l)) {
      level = true;
      break;
    }
  }
  if (!(level && p.Char(']') && p.Space() && p.Word("src") && (p.Char('/') || p.Char('\\')))) {
    return false;
  }
  // Any path to a source file, then ":<line> - ": some occurrence of a colon,
  // digits and " - " after at least one character of path.
  const std::string_view rest = line.substr(p.i);
  // In "core/x.cc:7 - hi" the colon at 9 is followed by 7 and " - ", a match. In "a:b.cc:7 - hi"
  // the first colon fails at 'b' and the search goes on to the second.
  for (std::size_t colon = rest.find(':', 1); colon != std::string_view::npos;
       colon = rest.find(':', colon + 1)) {
    Scan q{rest, colon + 1};
    if (q.SomeDigits() && q.Word(" - ")) return true;
  }
  return false;
}

bool IsJSONLogRecord(std::string_view line) {
  // A line that does not begin with a brace is answered without running the parser.
  const std::size_t first = line.find_first_not_of(" \t");
  if (first == std::string_view::npos || line[first] != '{') return false;
  // Broken JSON gives a discarded value instead of an exception; that is no object, so the line
  // counts as foreign.
  const nlohmann::json j = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return false;
  // The record's members must have their types; unknown members are ignored.
  for (const char* key : {"time", "level", "name", "message", "error", "cost", "caller"}) {
    if (auto it = j.find(key); it != j.end() && !it->is_string() && !it->is_null()) return false;
  }
  if (auto it = j.find("fields"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return false;
    for (const auto& [k, v] : it->items()) {
      if (!v.is_string() && !v.is_null()) return false;
    }
  }
  // Null entries are refused here, although a null value inside "fields" is accepted.
  if (auto it = j.find("stack_trace"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return false;
    for (const auto& v : *it) {
      if (!v.is_string()) return false;
    }
  }
  auto level = j.find("level");
  // The loop above lets a null level pass, so the type is tested again; `get_ref` would throw on a
  // value that is no string.
  return level != j.end() && level->is_string() && !level->get_ref<const std::string&>().empty();
}

// ---------------------------------------------------------------- writer

CaptureWriter::CaptureWriter(Sink orig, std::string stream, Ring* ring)
    : orig_(std::move(orig)), stream_(std::move(stream)), ring_(ring) {}

// Copies the block on before any filtering, so a dropped line still reaches its old destination. A
// line may span calls: "hel" stays in buf_, then "lo\n" makes it "hello\n" and `Line` gets
// "hello".
void CaptureWriter::Write(std::string_view block) {
  if (orig_) orig_(block);
  buf_.append(block);
  std::size_t start = 0;
  for (std::size_t nl = buf_.find('\n'); nl != std::string::npos; nl = buf_.find('\n', start)) {
    const std::string_view line(buf_.data() + start, nl - start);
    start = nl + 1;
    // A set `discard_line_` means this newline ends a line whose beginning was already thrown
    // away. The rest goes too, and any stack block being skipped ends with it.
    if (discard_line_ || line.size() > kMaxLineBytes) {
      discard_line_ = go_log_ = go_stack_ = false;
      continue;
    }
    Line(line);
  }
  // Done once after the loop, because the views given to `Line` point into buf_.
  buf_.erase(0, start);
  // Bounds the memory an endless line can take: what has arrived is released, and the flag has the
  // remainder dropped up to its newline.
  if (buf_.size() > kMaxLineBytes) {
    buf_.clear();
    buf_.shrink_to_fit();
    discard_line_ = true;
  }
}

// Drops own records with two flags: `go_log_` says the previous lines belong to an own console
// record, `go_stack_` that its stack block has begun. Indented lines are skipped in that block
// alone; anything else clears both flags and is judged by itself. The record test comes first, so
// a new record can follow a stack directly.
void CaptureWriter::Line(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (IsMainLogLine(line)) {
    go_log_ = true;
    go_stack_ = false;
    return;
  }
  if (go_log_ && line == " stacktrace:") {
    go_stack_ = true;
    return;
  }
  if (go_stack_ && (line.starts_with("   ") || line.starts_with("\t"))) return;
  go_log_ = go_stack_ = false;
  if (IsJSONLogRecord(line)) return;
  if (line.empty()) return;
  ring_->Push(stream_, line);
}

}  // namespace internal

// ---------------------------------------------------------------- capture

namespace {

// One captured stream: the pipe's reading end, the stream it replaced and
// the filter. `mu` is held while a block is read and processed, so a flush
// that takes it sees every earlier block processed.
struct Pipe {
  // The sink holds the old stream's pointer by value. Naming `stdout` inside it would give the new
  // stream after the swap and feed the pipe with its own output.
  Pipe(int fd, FILE* orig_stream, const char* name)
      : read_fd(fd),
        writer(
            [orig_stream](std::string_view b) {
              (void)std::fwrite(b.data(), 1, b.size(), orig_stream);
              (void)std::fflush(orig_stream);
            },
            name, &internal::ProcessRing()) {}

  enum class Read { kData, kEmpty, kClosed };
  // One non-blocking read into the writer. Call with mu held.
  Read Once() {
    char buf[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(read_fd, buf, sizeof buf);
      if (n > 0) {
        writer.Write(std::string_view(buf, static_cast<std::size_t>(n)));
        return Read::kData;
      }
      if (n == 0) return Read::kClosed;
      if (errno == EINTR) continue;
      // An empty pipe is normal. Other errors count as closed and end the reader.
      return errno == EAGAIN || errno == EWOULDBLOCK ? Read::kEmpty : Read::kClosed;
    }
  }

  void Run() {
    for (;;) {
      pollfd p{read_fd, POLLIN, 0};
      // Waits without the lock, so `Drain` can get in while the pipe is quiet.
      if (::poll(&p, 1, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // `Drain` may have emptied the pipe since `poll` returned. The reading end is non-blocking,
      // so `Once` then gives kEmpty instead of hanging with the lock held.
      std::lock_guard lock(mu);
      if (Once() == Read::kClosed) return;
    }
  }

  void Drain() {
    std::lock_guard lock(mu);
    while (Once() == Read::kData) {
    }
  }

  const int read_fd;
  std::mutex mu;
  internal::CaptureWriter writer;  // guarded by mu
};

struct Capture {
  Pipe* out = nullptr;
  Pipe* err = nullptr;
  FILE* new_out = nullptr;
  FILE* new_err = nullptr;
};

std::mutex g_mu;
Capture* g_capture = nullptr;  // guarded by g_mu; set once, never freed

void CloseAll(std::initializer_list<int> fds) {
  for (int fd : fds) ::close(fd);
}

}  // namespace

// Does everything that can fail before it touches a stream, so an early return leaves the output
// as it was. The lock is held throughout, so a second caller meets either no capture or a finished
// one.
void StartProcessLogCapture() {
  std::lock_guard lock(g_mu);
  if (g_capture) return;
  int out[2], err[2];
  // O_CLOEXEC keeps started programs from inheriting the pipe ends.
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    CloseAll({out[0], out[1]});
    return;
  }
  FILE* new_out = ::fdopen(out[1], "w");
  FILE* new_err = new_out ? ::fdopen(err[1], "w") : nullptr;
  // `fdopen` takes over a descriptor only when it succeeds. On failure here err[1] is thus still
  // closed by number, while out[1] belongs to new_out if that exists.
  if (!new_out || !new_err) {
    if (new_out) {
      std::fclose(new_out);  // closes out[1]
      CloseAll({out[0], err[0], err[1]});
    } else {
      CloseAll({out[0], out[1], err[0], err[1]});
    }
    return;
  }
  // Just the reading ends become non-blocking. A writer that meets a full pipe waits for the
  // reader instead of losing text.
  for (int fd : {out[0], err[0]}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::setvbuf(new_out, nullptr, _IOLBF, BUFSIZ);
  std::setvbuf(new_err, nullptr, _IONBF, 0);

  // Empties the old buffers into the old destination before anything can take the way through the
  // pipes, so earlier text stays earlier.
  std::cout.flush();
  std::cerr.flush();
  std::clog.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  auto* capture = new Capture;
  // Must come before the swap below, while `stdout` and `stderr` still name the old streams.
  capture->out = new Pipe(out[0], stdout, "stdout");
  capture->err = new Pipe(err[0], stderr, "stderr");
  capture->new_out = new_out;
  capture->new_err = new_err;
  stdout = new_out;
  stderr = new_err;
  // The C++ streams write through the new C streams, so that C and C++
  // output keep their order.
  static auto* out_buf = new __gnu_cxx::stdio_sync_filebuf<char>(new_out);
  static auto* err_buf = new __gnu_cxx::stdio_sync_filebuf<char>(new_err);
  // The buffers are not freed, because the C++ library still flushes these streams at exit.
  std::cout.rdbuf(out_buf);
  std::cerr.rdbuf(err_buf);
  std::clog.rdbuf(err_buf);
  g_capture = capture;

  Pipe* out_pipe = capture->out;
  Pipe* err_pipe = capture->err;
  // Started last; what was written since the swap waits in the pipes until the readers run.
  core::tasks::Go("process-log-out", [out_pipe] { out_pipe->Run(); });
  core::tasks::Go("process-log-err", [err_pipe] { err_pipe->Run(); });
}

void FlushProcessLogCapture() {
  Capture* c;
  {
    std::lock_guard lock(g_mu);
    c = g_capture;
  }
  if (!c) return;
  std::cout.flush();
  std::cerr.flush();
  // May block on a full pipe until the reader task makes room, so both flushes run before `Drain`
  // takes a pipe's lock.
  std::fflush(c->new_out);
  std::fflush(c->new_err);
  c->out->Drain();
  c->err->Drain();
}

std::vector<core::logging::Log> RecentProcessLogs() {
  std::vector<core::logging::Log> out;
  for (ProcessLog& p : internal::ProcessRing().Snapshot()) {
    core::logging::Log r;
    // `p` belongs to the snapshot, so moving its strings out leaves the ring as it is.
    r.id = std::move(p.id);
    r.level = p.stream == "stderr" ? core::logging::Level::kError : core::logging::Level::kInfo;
    r.time = p.time;
    r.message = std::move(p.line);
    r.name = "process-" + p.stream;
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace lumora::platform::process_log
