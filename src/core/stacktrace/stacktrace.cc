#include "core/stacktrace/stacktrace.h"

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

StackTrace StackTrace::Capture(int skip) {
  // Capture itself is left out as well as `skip` frames above its caller.
  const int drop = std::max(skip, 0) + 1;
  void* raw[kMaxFrames + 64];
  const int want = static_cast<int>(std::min<std::size_t>(kMaxFrames + drop, std::size(raw)));
  const int n = ::backtrace(raw, want);
  std::vector<Frame> frames;
  if (n > drop) {
    frames.reserve(static_cast<std::size_t>(n - drop));
    // backtrace() gives the innermost frame first; keep the outermost first.
    for (int i = n - 1; i >= drop; --i) {
      // A return address points after the call; step back into the call
      // instruction so that the line is the call's line.
      auto pc = reinterpret_cast<std::uintptr_t>(raw[i]);
      frames.push_back(Frame{pc > 0 ? pc - 1 : 0});
    }
  }
  StackTrace st;
  st.frames_ = std::move(frames);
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

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  if (rooted) out.push_back('/');
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) out = ".";
  return out;
}

}  // namespace lumora::core::stacktrace
