// The handlers of the Gamemgr service of the user-interface API
// (apis.lumpc.gamemgr.Gamemgr, 35 routes under "/gamemgr/").
//
// The handler object holds no state. Each route's handler checks its request
// record and hands the work to the part that owns the game's kind; a route
// whose handler has not been added answers "method <Name> not implemented"
// (code 1 in the reply envelope). Binding of the records (query for GET, JSON
// body for POST, enums by their lower-case names only) is the framework's.
//
// Threads: the handlers may run on any number of request threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "core/context/context.h"
#include "core/errors/error.h"
#include "ui_api/http_service/http_service.h"

namespace apis::lumpc::gamemgr {
class ComposeRequest;
}

namespace lumora::gamemgr::pcgamemgr {
class Manager;
}

namespace lumora::records::game_repo {
class Store;
}

namespace lumora::gamemgr::handlers {

// The managers the routes hand work to. The Android, mini-game and cloud-game
// operations are connected by the application; unset, their routes answer
// that the manager is not available. Null manager and store: the
// process-wide ones. Unset metadata: the server's shortcut metadata.
struct Neighbours {
  pcgamemgr::Manager* manager = nullptr;
  records::game_repo::Store* store = nullptr;
  std::function<Error(const Context&, const apis::lumpc::gamemgr::ComposeRequest&)>
      android_compose;
  std::function<Error(const Context&, std::uint64_t)> android_pause;
  std::function<Error(const Context&, std::uint64_t)> android_resume;
  std::function<Error(const Context&, const apis::lumpc::gamemgr::ComposeRequest&)>
      miniapp_compose;
  // (app id, name, icon URL, update only)
  std::function<Error(const Context&, std::uint64_t, const std::string&, const std::string&,
                      bool)>
      android_shortcut;
  std::function<Error(const Context&, std::uint64_t, const std::string&, const std::string&,
                      bool)>
      cloud_shortcut;
  // Play of an Android game: the emulator's (oaid, vdid); of a mini game:
  // (app id, mini app id, track context JSON). Stop and show of those games.
  std::function<Result<std::pair<std::string, std::string>>(const Context&, std::uint64_t)>
      android_play;
  std::function<Error(const Context&, std::uint64_t, const std::string&, const std::string&)>
      miniapp_play;
  std::function<Error(const Context&, std::uint64_t)> android_stop;
  std::function<Error(const Context&, std::uint64_t)> miniapp_stop;
  std::function<void(const Context&, std::uint64_t)> android_show;
  // (app id, request game type) -> (name, icon URL)
  std::function<Result<std::pair<std::string, std::string>>(const Context&, std::uint64_t, int)>
      shortcut_metadata;
};

// Replaces the neighbours (before the routes serve, or from tests).
void SetNeighbours(Neighbours n);

// The handler object.
std::shared_ptr<ui_api::http_service::Service> NewService();

// Mounts NewService on the user-interface server in place of the placeholder.
Error Install();

}  // namespace lumora::gamemgr::handlers
