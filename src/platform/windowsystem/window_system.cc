// Bringing a process forward, over any Connection.
#include "platform/windowsystem/window_system.h"

namespace lumora::platform::windowsystem {

ProcessActivation ActivateProcess(Connection& c, std::int32_t pid, bool all_windows,
                                  Deadline deadline, std::uint32_t* window) {
  if (window) *window = 0;
  std::optional<std::vector<ClientWindow>> clients = c.Clients();
  if (!clients) return ProcessActivation::kFailed;
  std::vector<const ClientWindow*> own;
  for (const ClientWindow& w : *clients) {
    if (pid >= 1 && w.pid == pid && w.layer0 && !w.hidden) own.push_back(&w);
  }
  if (own.empty()) return ProcessActivation::kNoWindow;
  const ClientWindow& first = *own.front();
  if (window) *window = first.id;
  if (all_windows) {
    // Bottom first, so that each raise keeps the order of those above it.
    for (auto it = own.rbegin(); it != own.rend(); ++it) {
      if (*it != &first && (*it)->viewable) c.Raise((*it)->id);
    }
  }
  return c.Activate(first.id, deadline) ? ProcessActivation::kActivated
                                        : ProcessActivation::kNotActivated;
}

}  // namespace lumora::platform::windowsystem
