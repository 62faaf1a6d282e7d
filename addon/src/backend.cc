/*
 * Finds the back-end library near the running executable, opens it and resolves its exports by
 * name. LoadBackEnd answers from the g_handle cell once it is filled; until then it passes the
 * executable's path to LoadBeside, which builds the candidate paths, tries them in order and gives
 * the first opened handle to Store. Store alone writes the cell, so callers that race through the
 * search end up with the same handle.
 */
#include "addon/src/backend.h"

#include <dlfcn.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "core/jsonquote/jsonquote.h"
#include "platform/execx/execx.h"

namespace lumora::addon::backend {
namespace {

constexpr char kLibraryName[] = "lumora.dylib";

// The handle cell: set at most once, never cleared.
std::atomic<void*> g_handle{nullptr};
std::mutex g_store_mu;  // held while a handle is being stored

// The directory that holds the executable: the path without its last
// component, as the system reported it.
Result<std::string> ExecutableDirOf(std::string_view exe_path) {
  const std::filesystem::path path(exe_path);
  // A bare name such as "host" has no parent path and "/" has no filename, so both fail here;
  // "/opt/app/bin/host" gives "/opt/app/bin".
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

// Takes over `opened`: the caller must go on with the returned handle, since `opened` may have
// been closed.
void* Store(void* opened) {
  std::lock_guard<std::mutex> lock(g_store_mu);
  void* stored = g_handle.load(std::memory_order_acquire);
  if (stored != nullptr) {
    // dlopen counts references, so this drops only the extra one and the stored handle stays
    // valid.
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
    core::jsonquote::Append(out, paths[i], core::jsonquote::Style::kDebug);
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
    // c_str() ends at the first NUL, so a path containing one would be tested and opened under a
    // shorter name.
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
  // A null address counts as a failure, with the fallback text when dlerror reports nothing for
  // it.
  if (void* address = dlsym(handle, name)) return address;
  return Fail(errors::New(SystemError("dlsym failed, but system did not report the error")));
}

}  // namespace lumora::addon::backend
