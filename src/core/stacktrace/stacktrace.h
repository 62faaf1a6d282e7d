// Call stacks: capture of return addresses and their resolution to function,
// source file and line.
//
// Capturing is cheap (return addresses only); resolution reads debug information
// and is done only when a stack is written out. Source paths are relative to the
// repository root because the build maps the source directory away
// (-ffile-prefix-map), so "src/core/app/app.cc" rather than an absolute path.
//
// Threads: capture works on any thread; resolution goes through the one
// process-wide resolver (resolver.h), which bounds its memory and never holds
// one thread's new frames behind another's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lumora::core::stacktrace {

// At most this many frames are kept of any stack.
inline constexpr std::size_t kMaxFrames = 32;

// One return address of the program.
struct Frame {
  std::uintptr_t pc = 0;
  friend bool operator==(Frame, Frame) = default;
};

// A frame turned into names. Unresolvable parts read "unknown" and line 0.
struct ResolvedFrame {
  std::string function;
  std::string file;
  int line = 0;
};

// A captured stack, outermost call first and the capturing site last.
// Copyable value; immutable once captured.
class StackTrace {
 public:
  StackTrace() = default;
  explicit StackTrace(std::vector<Frame> frames_outermost_first);

  // Captures the calling thread's stack. `skip` frames above the caller of
  // Capture are left out (0: the caller of Capture is the last frame). Frames
  // that the capture machinery adds (a sanitizer's interceptor) never count.
  static StackTrace Capture(int skip = 0);

  // The calling thread's stack from the function that `return_address`
  // returns into, outward: a function that passes __builtin_return_address(0)
  // gets the stack of its caller without its own frame, however many frames
  // (inlined helpers aside) lie between. When the address is not found on the
  // stack, the whole captured stack is returned.
  static StackTrace CaptureFrom(const void* return_address);

  bool empty() const { return frames_.empty(); }
  std::size_t size() const { return frames_.size(); }
  const std::vector<Frame>& frames() const { return frames_; }

  // Resolves every frame, outermost first.
  std::vector<ResolvedFrame> Resolve() const;

 private:
  std::vector<Frame> frames_;
};

// Resolves one frame.
ResolvedFrame Resolve(Frame frame);

// The text form of a frame: function, a line feed, a tab, file, ':' and line.
std::string FrameText(const ResolvedFrame& frame);

// Cleans a source path: no "." or ".." parts and no doubled separators.
std::string CleanPath(std::string_view path);

}  // namespace lumora::core::stacktrace
