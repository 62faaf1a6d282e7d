// Local-source PC games: store entries bound to a game installed outside the
// client (a program or application bundle, a Steam game or a WeGame game),
// kept in the PC part of the game record.
//
// `AddLocalSource` binds an app id (provider LOCAL: a checked program or
// bundle; STEAM and WEGAME: a provider game id and a checked install
// directory) and saves the record as READY_TO_PLAY without a push. An
// existing local binding may be replaced unless it is playing or composing;
// a managed installed PC game ("pc game is already installed") or an Android
// game is never overwritten. `RemoveLocal` unbinds a game that is not
// playing; `UninstallLocalSource` unbinds a LOCAL game, and for STEAM and
// WEGAME first opens the store's own uninstaller (through
// `LocalSourceHooks`, which start-up connects to the stores) and then unbinds
// without waiting for it. Both empty the PC part and push the status.
//
// Install directories: a Windows-style path is refused first, with its own
// text ("uses Windows path on darwin"), then the safety check (root, system
// folders, the home folder), then existence and kind.
//
// Errors wrap api_errors::ErrInvalidArguments (code 5) where the request is
// at fault. Every operation runs on the caller's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context/context.h"
#include "core/errors/error.h"
#include "gamemgr/pcgamemgr/pcgamemgr.h"
#include "records/game_repo/game.h"

namespace lumora::gamemgr::pcgamemgr {

using records::game_repo::LocalInstallProvider;

// The stores a local-source uninstall reaches; connected at start-up (the
// stores sit above this module). Unset: the store is not available. The
// WeGame uninstall opens the game's uninstaller through `open`, the
// local-source games' own opener (PlayLocalHooks::open_url).
struct LocalSourceHooks {
  std::function<Error(std::string_view steam_app_id)> uninstall_steam_game;
  std::function<Error(const Context&, std::string_view install_dir,
                      const std::function<Error(std::string_view)>& open)>
      uninstall_wegame_game;
};

LocalSourceHooks GetLocalSourceHooks();
void SetLocalSourceHooks(LocalSourceHooks hooks);

// The cleaned install directory, or the refusal (see the file comment).
Result<std::string> ValidateExternalLocalSourceInstallDirForUse(std::string_view dir);

Result<records::game_repo::GamePtr> AddLocalSource(
    const Context& ctx, Manager& mgr, std::uint64_t app_id, LocalInstallProvider provider,
    std::string_view provider_game_id, std::string_view name, std::string_view executable_path,
    std::string_view install_dir, const std::vector<std::string>& launch_args);

Error RemoveLocal(const Context& ctx, Manager& mgr, std::uint64_t app_id);
Error UninstallLocalSource(const Context& ctx, Manager& mgr, std::uint64_t app_id);

}  // namespace lumora::gamemgr::pcgamemgr
