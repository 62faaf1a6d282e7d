#include "android/android_gamemgr/neighbours.h"

#include "android/android_gamemgr/android_gamemgr.h"
#include "android/android_gamemgr/compose.h"
#include "apis/lumpc/gamemgr/gamemgr.pb.h"
#include "gamemgr/handlers/handlers.h"

namespace lumora::android::android_gamemgr {

void FillRouteNeighbours(gamemgr::handlers::Neighbours& n) {
  n.android_compose = [](const Context& c, const apis::lumpc::gamemgr::ComposeRequest& r) {
    return Compose(c, r.app_id(), r.apk_id(), r.install_disk(), r.action(),
                   r.create_desktop_shortcut(), r.create_start_menu_shortcut());
  };
  n.android_pause = Pause;
  n.android_resume = Resume;
  n.android_download_size = GetDownloadSize;
  n.android_shortcut = AddDesktopShortcut;
  // Play, stop and show; the force stop of every emulator.
  n.android_play = [](const Context& c,
                      std::uint64_t app) -> Result<std::pair<std::string, std::string>> {
    RETURN_IF_ERROR(Play(c, app));
    return DeviceIdentifiersOf(app);
  };
  n.android_stop = Stop;
  n.android_show = Show;
  n.emulator_force_close = ForceCloseEmulators;
}

}  // namespace lumora::android::android_gamemgr
