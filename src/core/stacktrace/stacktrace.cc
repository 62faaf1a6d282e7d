#include "core/stacktrace/stacktrace.h"

#include "core/pathx/pathx.h"

#include <execinfo.h>

#include <algorithm>
#include <iterator>
#include <boost/stacktrace/frame.hpp>

namespace lumora::core::stacktrace {

StackTrace::StackTrace(std::vector<Frame> frames) : frames_(std::move(frames)) {
  if (frames_.size() > kMaxFrames) {
    frames_.erase(frames_.begin(), frames_.end() - kMaxFrames);
  }
}

namespace {

// Captures raw return addresses, innermost first, and keeps the frames from
// the one whose return address is `from` outward (the frame of the function
// that `from` returns into), then drops `skip` more. Returns outermost first.
std::vector<Frame> CollectFrom(std::uintptr_t from, int skip) {
  void* raw[kMaxFrames + 64];
  const int n = ::backtrace(raw, static_cast<int>(std::size(raw)));
  int first = -1;
  for (int i = 0; i < n; ++i) {
    if (reinterpret_cast<std::uintptr_t>(raw[i]) == from) {
      first = i;
      break;
    }
  }
  if (first < 0) first = 0;
  first += std::max(skip, 0);
  std::vector<Frame> frames;
  if (n > first) {
    const int last = std::min(n, first + static_cast<int>(kMaxFrames));
    frames.reserve(static_cast<std::size_t>(last - first));
    // backtrace() gives the innermost frame first; keep the outermost first.
    for (int i = last - 1; i >= first; --i) {
      // A return address points after the call; step back into the call
      // instruction so that the line is the call's line.
      auto pc = reinterpret_cast<std::uintptr_t>(raw[i]);
      frames.push_back(Frame{pc > 0 ? pc - 1 : 0});
    }
  }
  return frames;
}

}  // namespace

[[gnu::noinline]] StackTrace StackTrace::Capture(int skip) {
  StackTrace st;
  st.frames_ = CollectFrom(reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)), skip);
  return st;
}

[[gnu::noinline]] StackTrace StackTrace::CaptureFrom(const void* return_address) {
  StackTrace st;
  st.frames_ = CollectFrom(reinterpret_cast<std::uintptr_t>(return_address), 0);
  return st;
}

std::vector<ResolvedFrame> StackTrace::Resolve() const {
  std::vector<ResolvedFrame> out;
  out.reserve(frames_.size());
  for (Frame f : frames_) out.push_back(stacktrace::Resolve(f));
  return out;
}

ResolvedFrame Resolve(Frame frame) {
  ResolvedFrame r{"unknown", "unknown", 0};
  if (frame.pc == 0) return r;
  boost::stacktrace::frame bf(reinterpret_cast<boost::stacktrace::frame::native_frame_ptr_t>(frame.pc));
  std::string name = bf.name();
  std::string file = bf.source_file();
  std::size_t line = bf.source_line();
  if (!name.empty()) r.function = std::move(name);
  if (!file.empty()) r.file = CleanPath(file);
  if (line > 0) r.line = static_cast<int>(line);
  return r;
}

std::string FrameText(const ResolvedFrame& frame) {
  std::string s;
  s.reserve(frame.function.size() + frame.file.size() + 16);
  s += frame.function;
  s += "\n\t";
  s += frame.file;
  s += ':';
  s += std::to_string(frame.line);
  return s;
}

std::string CleanPath(std::string_view path) { return pathx::Clean(path); }

}  // namespace lumora::core::stacktrace
