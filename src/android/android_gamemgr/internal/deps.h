// What the files of the Android game manager share: the dependencies a caller
// passed (compose.h's ComposeDeps) resolved to the facade and the game store
// to use, the save of a game, and the paths of a game's own directory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "android/android_gamemgr/compose.h"

namespace lumora::android::android_gamemgr::internal {

// The facade and the store of `deps`; the process-wide ones where unset.
android::emulator::EmulatorEngine& FacadeOf(const ComposeDeps& deps);
records::game_repo::Store& StoreOf(const ComposeDeps& deps);
// Saves the part's game; a failure is logged at DEBUG "save game failed".
void SaveGame(const ComposeDeps& deps, const records::game_repo::AndroidGame& game);
// games/<app id> of the emulator directory, and its apk/<apk id>.apk.
std::string GameDir(std::uint64_t app_id);
std::string ApkFile(std::uint64_t app_id, std::uint64_t apk_id);
// The instance starts of compose runs still under way (any run, any facade).
std::size_t StartsUnderWayForTesting();
// Asks for the background start of `index`'s player, as a compose run does.
void StartPlayerForTesting(android::emulator::EmulatorEngine& facade, std::uint64_t app_id,
                           std::int64_t index, const std::string& package);

}  // namespace lumora::android::android_gamemgr::internal
