/*
 * Connects the process-wide Epic library to the console view through two callbacks, each of which
 * asks the library anew when called.
 */
#include "app/console_platform_games.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "console/console/platform_games.h"
#include "stores/epic/library.h"

namespace lumora::app {

void ConnectConsoleEpicGames() {
  namespace epic = stores::epic;
  console::EpicGameSource source;
  source.list = [] { return epic::DefaultLibrary().List(); };
  source.names = [](const std::vector<epic::AppRef>& refs) {
    std::map<std::string, std::string> out;
    for (const epic::LocalAppName& n : epic::DefaultLibrary().DebugLocalAppNames(refs)) {
      // Keys are normalized refs; when two entries normalize alike, emplace keeps the first name.
      out.emplace(epic::NormalizeAppRef(n.Ref), n.Name);
    }
    return out;
  };
  console::SetEpicGameSource(std::move(source));
}

}  // namespace lumora::app
