/*
 * Connects the game manager's route handlers to the Android game functions by filling a table of
 * callbacks. Each callback unpacks its request where needed and passes the chosen facade and store
 * on to the function that does the work. The table is filled once and keeps no state beyond the
 * captured dependencies.
 */
#include "android/android_gamemgr/neighbours.h"

#include "android/android_gamemgr/android_gamemgr.h"
#include "android/android_gamemgr/compose.h"
#include "apis/lumpc/gamemgr/gamemgr.pb.h"
#include "gamemgr/handlers/handlers.h"

namespace lumora::android::android_gamemgr {

// Empty dependencies select the process-wide facade and game store.
void FillRouteNeighbours(gamemgr::handlers::Neighbours& n) { FillRouteNeighbours(n, {}); }

void FillRouteNeighbours(gamemgr::handlers::Neighbours& n, const ComposeDeps& deps) {
  // The dependencies are captured by value, so the callbacks stay valid after the caller's object
  // is gone.
  n.android_compose = [deps](const Context& c, const apis::lumpc::gamemgr::ComposeRequest& r) {
    return Compose(c, deps, r.app_id(), r.apk_id(), r.install_disk(), r.action(),
                   r.create_desktop_shortcut(), r.create_start_menu_shortcut());
  };
  // Assigned directly because a pause takes no dependencies.
  n.android_pause = Pause;
  n.android_resume = [deps](const Context& c, std::uint64_t app) { return Resume(c, deps, app); };
  n.android_download_size = [deps](const Context& c, std::uint64_t app, std::uint64_t apk,
                                   int action) {
    return GetDownloadSize(c, deps, app, apk, action);
  };
  n.android_shortcut = [deps](const Context& c, std::uint64_t app, const std::string& name,
                              const std::string& icon_url, bool update_only) {
    return AddDesktopShortcut(c, deps, app, name, icon_url, update_only);
  };
  // Play, stop and show; the force stop of every emulator.
  n.android_play = [deps](const Context& c,
                          std::uint64_t app) -> Result<std::pair<std::string, std::string>> {
    // A failed start returns its error here, so the device identifiers are read only after Play
    // has succeeded.
    RETURN_IF_ERROR(Play(c, deps, app));
    return DeviceIdentifiersOf(deps, app);
  };
  n.android_stop = [deps](const Context& c, std::uint64_t app) { return Stop(c, deps, app); };
  n.android_show = [deps](const Context& c, std::uint64_t app) { Show(c, deps, app); };
  n.emulator_force_close = [deps](const Context& c) { return ForceCloseEmulators(c, deps); };
}

}  // namespace lumora::android::android_gamemgr
