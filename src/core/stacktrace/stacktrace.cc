#include "core/stacktrace/stacktrace.h"

#include "core/pathx/pathx.h"

#include <backtrace.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <algorithm>
#include <iterator>
#include <list>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <boost/core/demangle.hpp>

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

namespace {

// Turns addresses into names for the whole process. One libbacktrace state
// serves every thread: the state holds the parsed debug information of the
// program and its libraries, which is large and is never given back, so a
// state per thread would cost that memory again for every thread that ever
// writes a stack. Resolutions are cached, the cache holding a bounded number
// of addresses (least recently used ones leave first).
class Resolver {
 public:
  static constexpr std::size_t kCacheCapacity = 4096;

  ResolvedFrame Resolve(std::uintptr_t pc) {
    std::lock_guard lock(mu_);
    if (auto it = cache_.find(pc); it != cache_.end()) {
      lru_.splice(lru_.begin(), lru_, it->second);
      return it->second->second;
    }
    ResolvedFrame r = Lookup(pc);
    if (cache_.size() >= kCacheCapacity) {
      cache_.erase(lru_.back().first);
      lru_.pop_back();
    }
    lru_.emplace_front(pc, r);
    cache_.emplace(pc, lru_.begin());
    return r;
  }

 private:
  struct PcInfo {
    std::string function;
    std::string file;
    int line = 0;
  };

  static void OnError(void*, const char*, int) {}

  // Called once per function of the frame, inlined ones first; the last call
  // (the function that holds the code) decides.
  static int OnPcInfo(void* data, std::uintptr_t, const char* file, int line, const char* function) {
    auto& d = *static_cast<PcInfo*>(data);
    if (file != nullptr) d.file = file;
    if (function != nullptr) d.function = function;
    d.line = line;
    return 0;
  }

  static void OnSymInfo(void* data, std::uintptr_t, const char* name, std::uintptr_t, std::uintptr_t) {
    auto& d = *static_cast<PcInfo*>(data);
    if (name != nullptr) d.function = name;
  }

  // Called with mu_ held: the state is made without thread support and is
  // only ever used under the lock.
  ResolvedFrame Lookup(std::uintptr_t pc) {
    if (!state_made_) {
      state_ = ::backtrace_create_state(nullptr, /*threaded=*/0, &OnError, nullptr);
      state_made_ = true;
    }
    PcInfo info;
    if (state_ != nullptr) {
      // The symbol table's (mangled, so fully qualified) name wins over the
      // debug information's, which for members is often the bare name.
      if (::backtrace_pcinfo(state_, pc, &OnPcInfo, &OnError, &info) == 0) {
        ::backtrace_syminfo(state_, pc, &OnSymInfo, &OnError, &info);
      }
    }
    // The dynamic symbol table names exported functions as the loader sees
    // them; debug information names the rest.
    std::string name;
    ::Dl_info dli{};
    if (::dladdr(reinterpret_cast<void*>(pc), &dli) != 0 && dli.dli_sname != nullptr) {
      name = boost::core::demangle(dli.dli_sname);
    } else if (!info.function.empty()) {
      name = boost::core::demangle(info.function.c_str());
    }
    ResolvedFrame r{"unknown", "unknown", 0};
    if (!name.empty()) r.function = std::move(name);
    if (!info.file.empty()) r.file = CleanPath(info.file);
    if (info.line > 0) r.line = info.line;
    return r;
  }

  std::mutex mu_;
  bool state_made_ = false;
  ::backtrace_state* state_ = nullptr;
  std::list<std::pair<std::uintptr_t, ResolvedFrame>> lru_;
  std::unordered_map<std::uintptr_t, std::list<std::pair<std::uintptr_t, ResolvedFrame>>::iterator> cache_;
};

// Never destroyed: threads still writing stacks at exit keep using it.
Resolver& TheResolver() {
  static Resolver* const resolver = new Resolver();
  return *resolver;
}

}  // namespace

ResolvedFrame Resolve(Frame frame) {
  if (frame.pc == 0) return ResolvedFrame{"unknown", "unknown", 0};
  return TheResolver().Resolve(frame.pc);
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
