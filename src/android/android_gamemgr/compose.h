// Install, update and verification of one Android game: `Compose` checks the
// request, marks the game's record and starts the background pipeline (the
// runtime brought up to date when it may be touched, the game's own emulator
// instance created and started, the APK obtained by patch or by full
// download, checked against the server's MD5, installed into the instance and
// recorded with its `ApkHash`); `Pause` and `Resume` stop and restart it.
// Every status change is pushed as command 300; one operation per game runs
// at a time (registry.h).
//
// Refusals leave the record as it was. The game is registered before its
// record is changed, and a request that finds a registered operation changes
// nothing; an APK answer without an MD5 is refused, so nothing unchecked is
// ever installed. A run that fails because the game's emulator instance is
// lost forgets the stored index, so that the next resume makes a new
// instance.
//
// The instance is started in a task of its own that no run waits for at its
// end (a boot may take minutes): a pause returns as soon as the pipeline's
// current step has ended, the boot goes on, and when it ends it changes
// nothing of the paused, failed or removed game. A later run of the same
// instance shares a start still under way.
//
// Threads: any; the pipeline runs in a task of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <tuple>

#include "android/android_gamemgr/package.h"
#include "core/context/context.h"
#include "core/errors/error.h"
#include "platform/shortcut/shortcut.h"

namespace lumora::records::game_repo {
class Store;
class AndroidGame;
}  // namespace lumora::records::game_repo
namespace lumora::android::emulator {
class EmulatorEngine;
}

namespace lumora::android::android_gamemgr {

inline const Error& ErrGamePlaying = errors::Sentinel("android game is playing");
inline const Error& ErrGameNotInstalled = errors::Sentinel("android game is not installed");
inline const Error& ErrGameAlreadyComposing = errors::Sentinel("android game is already composing");
inline const Error& ErrGameNotComposing = errors::Sentinel("android game is not composing");
inline const Error& ErrGameNotPausedOrFailed =
    errors::Sentinel("android game is not paused or failed");
inline const Error& ErrUnsupportedAction = errors::Sentinel("unsupported action");
inline const Error& ErrInvalidArguments = errors::Sentinel("invalid arguments");
inline const Error& ErrTitleEmpty = errors::Sentinel("android game title is empty");

// Composer actions as the routes pass them.
inline constexpr int kActionInstall = 10;
inline constexpr int kActionUpdate = 11;
inline constexpr int kActionVerify = 12;
inline constexpr int kActionPreDownloadUpdate = 21;
inline constexpr int kActionPreDownloadInstall = 22;
inline constexpr int kActionUninstall = 30;

// What the operations of this package work with, passed by each caller (the
// routes' slots hold the one they were filled with; a run keeps its own
// copy). Null facade / store: the process-wide ones; unset switch: the remote
// configuration's "android_gamemgr.enable_jojo_patch"; unset shortcut calls:
// those of platform/shortcut. The desktop and the start-menu shortcut reach
// the platform through calls of their own.
struct ComposeDeps {
  android::emulator::EmulatorEngine* facade = nullptr;
  records::game_repo::Store* store = nullptr;
  std::function<bool()> enable_jojo_patch;
  struct ShortcutCalls {
    std::function<Result<platform::shortcut::GameShortcut>(std::uint64_t,
                                                           const platform::shortcut::GameType&)>
        get_desktop, get_start_menu;
    std::function<Error(const platform::shortcut::GameShortcut&)> create_desktop, create_start_menu;
    std::function<Error(std::uint64_t, const platform::shortcut::GameType&)> remove_desktop,
        remove_start_menu;
  } shortcuts;
};

// Returns once the pipeline has been started or refused.
Error Compose(const Context& ctx, const ComposeDeps& deps, std::uint64_t app_id,
              std::uint64_t apk_id, const std::string& install_disk, int action, bool desktop,
              bool start_menu);
// Pauses the runtime compose if one runs, then the game's operation; waits
// for its end. Always null.
Error Pause(const Context& ctx, std::uint64_t app_id);
Error Resume(const Context& ctx, const ComposeDeps& deps, std::uint64_t app_id);

// Update size: (download bytes, raw bytes, patch?) of an UPDATE to `apk_id`.
Result<std::tuple<std::uint64_t, std::uint64_t, bool>> GetDownloadSize(const Context& ctx,
                                                                       const ComposeDeps& deps,
                                                                       std::uint64_t app_id,
                                                                       std::uint64_t apk_id,
                                                                       int action);

// Shortcuts of an Android game. Without a name, it is looked up from the
// server's answer for the stored APK. This platform makes no shortcut files:
// after the title check and the icon file these end with the shortcut
// module's "not supported on this platform".
Error AddDesktopShortcut(const Context& ctx, const ComposeDeps& deps, std::uint64_t app_id,
                         const std::string& name, const std::string& icon_url, bool update_only);
Error AddDesktopShortcutWithMeta(const Context& ctx, const ComposeDeps& deps, std::uint64_t app_id,
                                 const std::string& title, const std::string& icon_url,
                                 bool update_only);
Error AddStartMenuShortcutWithMeta(const Context& ctx, const ComposeDeps& deps,
                                   std::uint64_t app_id, const std::string& title,
                                   const std::string& icon_url, bool update_only);

}  // namespace lumora::android::android_gamemgr
