// The user interface's Emulator service ("/emulator/*"): the runtime record,
// install, verify, pause, uninstall and the opening of the runtime's folder,
// over the runtime install task (engine_task.h).
#pragma once

#include <memory>

#include "core/errors/error.h"

namespace lumora::ui_api::http_service {
class Service;
}

namespace lumora::android::android_gamemgr {

std::shared_ptr<ui_api::http_service::Service> NewEmulatorService();
// Mounts it on the user-interface server.
Error InstallEmulatorService();

}  // namespace lumora::android::android_gamemgr
