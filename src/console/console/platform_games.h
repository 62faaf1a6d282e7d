// The Epic Games Launcher's side of the console's platform games view
// ("/api/platform-games"): the application hands in the launcher's game
// library with SetEpicGameSource. Until it does, the view reports "Epic game
// list is unavailable" as the Epic games error and names no app.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/errors/error.h"
#include "stores/epic/epic.h"

namespace lumora::console {

struct EpicGameSource {
  // The launcher's games with their live status and progress.
  std::function<Result<std::vector<stores::epic::Game>>()> list;
  // epic::NormalizeAppRef of each given app to its display name; apps
  // without one are left out.
  std::function<std::map<std::string, std::string>(const std::vector<stores::epic::AppRef>&)> names;
};

// Replaces the source (any thread; the next request reads it). Empty members
// keep the view's fallbacks.
void SetEpicGameSource(EpicGameSource source);

}  // namespace lumora::console
