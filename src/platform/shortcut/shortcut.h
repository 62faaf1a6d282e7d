// Desktop and start-menu shortcuts of games. This platform has none: every
// operation answers a new error "not supported on this platform" and changes
// nothing. Callers that uninstall or move a game ignore or log that error; a
// caller that asks whether a shortcut exists tells "no" by `ErrNotFound`,
// which no operation returns here, so that question fails too.
//
// Stateless; any thread. Never logs.
#pragma once

#include <cstdint>
#include <string>

#include "core/errors/error.h"

namespace lumora::platform::shortcut {

// What a lookup of a shortcut that does not exist answers (never here).
inline const Error& ErrNotFound = errors::Sentinel("not found");

// "pc", "android", "cloud", "epic", "steam".
using GameType = std::string;

// A shortcut as callers ask for it; nothing reads it on this platform.
struct GameShortcut {
  std::string name;
  std::string file_path;
  std::string source_url;
  std::string icon_file;
  std::uint64_t app_id = 0;
  GameType game_type;
  bool auto_download = false;
  bool mini_mode = false;
  bool review_mode = false;
};

// The desktop shortcut: creation (or update of an existing one), removal and
// lookup.
Error CreateGameShortcut(const GameShortcut& shortcut);
Error RemoveGameShortcut(std::uint64_t app_id, const GameType& game_type);
// Never a shortcut here: always the error.
Result<GameShortcut> GetGameShortcut(std::uint64_t app_id, const GameType& game_type);

// The start-menu shortcut, the same operations apart from the desktop's.
Error CreateStartMenuShortcut(const GameShortcut& shortcut);
Error RemoveStartMenuShortcut(std::uint64_t app_id, const GameType& game_type);
// Never a shortcut here: always the error.
Result<GameShortcut> GetStartMenuShortcut(std::uint64_t app_id, const GameType& game_type);

}  // namespace lumora::platform::shortcut
