/*
 * Resolves what a compose operation works with. The emulator facade and the game store come from
 * the given deps when set and from the process-wide defaults otherwise, and APK paths are built
 * under the engine record's game directory.
 */
#include "android/android_gamemgr/internal/deps.h"

#include "android/android_gamemgr/internal/log.h"
#include "android/emulator/engine.h"
#include "records/emulator_engine_repo/emulator_engine_repo.h"
#include "records/game_repo/game.h"
#include "records/game_repo/store.h"

namespace lumora::android::android_gamemgr::internal {

android::emulator::EmulatorEngine& FacadeOf(const ComposeDeps& deps) {
  return deps.facade ? *deps.facade : android::emulator::Engine();
}

records::game_repo::Store& StoreOf(const ComposeDeps& deps) {
  return deps.store ? *deps.store : records::game_repo::DefaultStore();
}

// A game part without an owner has nothing to save and is skipped. A failed save is only logged,
// so callers cannot tell it happened.
void SaveGame(const ComposeDeps& deps, const records::game_repo::AndroidGame& game) {
  records::game_repo::GamePtr owner = game.Owner();
  if (!owner) return;
  if (Error err = StoreOf(deps).Save({owner})) Log().WithError(err).Debug("save game failed");
}

std::string GameDir(std::uint64_t app_id) {
  return records::emulator_engine_repo::Get().GameBaseDir(static_cast<std::int64_t>(app_id));
}

std::string ApkFile(std::uint64_t app_id, std::uint64_t apk_id) {
  return GameDir(app_id) + "/apk/" + std::to_string(apk_id) + ".apk";
}

}  // namespace lumora::android::android_gamemgr::internal
