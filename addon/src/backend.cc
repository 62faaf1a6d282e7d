#include "addon/src/backend.h"

#include <dlfcn.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <iterator>
#include <mutex>

#include "addon/src/utf8.h"
#include "platform/execx/execx.h"

namespace lumora::addon::backend {
namespace {

constexpr char kLibraryName[] = "lumora.dylib";

// The handle cell: set at most once, never cleared.
std::atomic<void*> g_handle{nullptr};
std::mutex g_store_mu;  // held while a handle is being stored

struct Range {
  char32_t first;
  char32_t last;
};

// Characters written escaped: controls, format characters, separators other
// than the blank, private-use characters and noncharacters. Sorted.
constexpr Range kNotPrintable[] = {
    {0x0000, 0x001F},   {0x007F, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},
    {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},
    {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},
    {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},
    {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},
    {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
};

bool IsPrintable(char32_t cp) {
  if ((cp & 0xFFFE) == 0xFFFE) return false;  // U+xFFFE and U+xFFFF of every plane
  const Range* it = std::upper_bound(std::begin(kNotPrintable), std::end(kNotPrintable), cp,
                                     [](char32_t v, const Range& r) { return v < r.first; });
  if (it == std::begin(kNotPrintable)) return true;
  return cp > std::prev(it)->last;
}

void AppendQuoted(std::string& out, std::string_view text) {
  out.push_back('"');
  while (!text.empty()) {
    const utf8::Step step = utf8::Decode(text);
    if (!step.valid) {
      for (std::size_t i = 0; i < step.length; ++i) {
        fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(text[i]));
      }
    } else if (step.code_point == U'"' || step.code_point == U'\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(step.code_point));
    } else if (step.code_point == U'\t') {
      out.append("\\t");
    } else if (step.code_point == U'\r') {
      out.append("\\r");
    } else if (step.code_point == U'\n') {
      out.append("\\n");
    } else if (!IsPrintable(step.code_point)) {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}",
                     static_cast<std::uint32_t>(step.code_point));
    } else {
      out.append(text.substr(0, step.length));
    }
    text.remove_prefix(step.length);
  }
  out.push_back('"');
}

// The directory that holds the executable: the path without its last
// component, as the system reported it.
Result<std::string> ExecutableDirOf(std::string_view exe_path) {
  const std::filesystem::path path(exe_path);
  if (exe_path.empty() || !path.has_filename() || !path.has_parent_path()) {
    return Fail(errors::New("Failed to get current module directory"));
  }
  return path.parent_path().string();
}

// The system's pending error text, or `fallback` when it has none.
std::string SystemError(const char* fallback) {
  const char* text = dlerror();
  return text != nullptr ? std::string(text) : std::string(fallback);
}

void* Store(void* opened) {
  std::lock_guard<std::mutex> lock(g_store_mu);
  void* stored = g_handle.load(std::memory_order_acquire);
  if (stored != nullptr) {
    dlclose(opened);
    return stored;
  }
  g_handle.store(opened, std::memory_order_release);
  return opened;
}

}  // namespace

namespace internal {

std::vector<std::string> CandidatePaths(std::string_view exe_dir) {
  const std::filesystem::path dir(exe_dir);
  return {(dir / kLibraryName).string(), (dir / ".." / kLibraryName).string(),
          (dir / ".." / ".." / "out" / kLibraryName).string()};
}

std::string FormatPathList(const std::vector<std::string>& paths) {
  std::string out = "[";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) out.append(", ");
    AppendQuoted(out, paths[i]);
  }
  out.push_back(']');
  return out;
}

Result<void*> LoadBeside(std::string_view exe_path) {
  ASSIGN_OR_RETURN(const std::string dir, ExecutableDirOf(exe_path));
  const std::vector<std::string> candidates = CandidatePaths(dir);
  std::string last_error;
  for (const std::string& path : candidates) {
    struct stat st;
    if (path.find('\0') != std::string::npos || stat(path.c_str(), &st) != 0) continue;
    dlerror();  // clear any earlier text
    if (void* opened = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL)) return Store(opened);
    last_error = fmt::format("Failed to load {}: {}", path,
                             SystemError("dlopen failed, but system did not report the error"));
  }
  return Fail(errors::New(fmt::format("{} not found. Searched: {}. Last error: {}", kLibraryName,
                                      FormatPathList(candidates), last_error)));
}

}  // namespace internal

Result<void*> LoadBackEnd() {
  if (void* stored = g_handle.load(std::memory_order_acquire)) return stored;
  Result<std::string> exe = platform::execx::Executable();
  if (!exe) return Fail(errors::New("Failed to get current module directory"));
  return internal::LoadBeside(*exe);
}

Result<void*> LookupExport(void* handle, const char* name) {
  dlerror();
  if (void* address = dlsym(handle, name)) return address;
  return Fail(errors::New(SystemError("dlsym failed, but system did not report the error")));
}

}  // namespace lumora::addon::backend
