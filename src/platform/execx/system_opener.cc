/*
 * Starts the opener program on a target as a detached process. Its path comes from a process-wide
 * slot guarded by a mutex, read anew at each open: an empty slot stands for the build's program,
 * and anything else replaces it.
 */
#include "platform/execx/system_opener.h"

#include <filesystem>
#include <mutex>

#include "platform/execx/command.h"

#ifndef LUMORA_SYSTEM_OPENER
#error "the build names the system's opener (LUMORA_SYSTEM_OPENER)"
#endif

namespace lumora::platform::execx {
namespace {

struct SystemOpenerSlot {
  std::mutex mu;
  std::string path;  // empty: the build's
};

SystemOpenerSlot& OpenerSlot() {
  static SystemOpenerSlot* const slot = new SystemOpenerSlot();  // outlives the exit
  return *slot;
}

}  // namespace

std::string_view SystemOpenerProgram() { return LUMORA_SYSTEM_OPENER; }

Error OpenWithSystemOpener(std::string_view target) {
  // An absolute path: Command uses it as it is, with no PATH look-up.
  return Command(internal::SystemOpener(), {std::string(target)}).StartDetached();
}

namespace internal {

void SetSystemOpener(std::string path) {
  // Resolved before it is stored, so a later change of working directory does not alter which
  // program runs.
  if (!path.empty() && path.front() != '/') {
    std::error_code ec;
    path = std::filesystem::absolute(path, ec).lexically_normal().string();
  }
  SystemOpenerSlot& slot = OpenerSlot();
  std::lock_guard lock(slot.mu);
  slot.path = std::move(path);
}

std::string SystemOpener() {
  SystemOpenerSlot& slot = OpenerSlot();
  std::lock_guard lock(slot.mu);
  // Returned as a copy made under the lock, because another thread may replace the slot's string
  // right afterwards.
  return slot.path.empty() ? std::string(SystemOpenerProgram()) : slot.path;
}

}  // namespace internal
}  // namespace lumora::platform::execx
