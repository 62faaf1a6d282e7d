/*
 * Refuses each desktop and start-menu operation without reading its arguments; all six go through
 * one helper, and the two lookups wrap its error with Fail to fit their Result type.
 */
#include "platform/shortcut/shortcut.h"

namespace lumora::platform::shortcut {

namespace {
// Builds a new error per call, so errors::Is matches no sentinel of the same text.
Error NotSupported() { return errors::New("not supported on this platform"); }
}  // namespace

Error CreateGameShortcut(const GameShortcut& /*shortcut*/) { return NotSupported(); }

Error RemoveGameShortcut(std::uint64_t /*app_id*/, const GameType& /*game_type*/) {
  return NotSupported();
}

Result<GameShortcut> GetGameShortcut(std::uint64_t /*app_id*/, const GameType& /*game_type*/) {
  return Fail(NotSupported());
}

Error CreateStartMenuShortcut(const GameShortcut& /*shortcut*/) { return NotSupported(); }

Error RemoveStartMenuShortcut(std::uint64_t /*app_id*/, const GameType& /*game_type*/) {
  return NotSupported();
}

Result<GameShortcut> GetStartMenuShortcut(std::uint64_t /*app_id*/, const GameType& /*game_type*/) {
  return Fail(NotSupported());
}

}  // namespace lumora::platform::shortcut
