// The desktop shortcut of a cloud game, which this platform cannot make.
//
// `AddDesktopShortcut` still keeps the shortcut's icon: with an icon address
// it downloads the icon and writes it as "icon.ico" (mode 0644) into
// <data root>/<support folder>/cloud/<app id> (made with mode 0755); then it
// removes the app's old "cloud" shortcut (its result ignored) and fails
// "not supported on this platform". With the update-only flag it fails so at
// once; an empty name fails "empty shortcut name (app_id=<id>)"; a download,
// folder or write failure is returned.
//
// Any thread; blocks for the download.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/context/context.h"
#include "core/errors/error.h"

namespace lumora::minigame::cloud_gamemgr {

struct Ops {
  // The icon's bytes (default: records::game_shortcut::DownloadIcon).
  std::function<Result<std::string>(const Context&, const std::string&)> download_icon;
};
Ops DefaultOps();

Error AddDesktopShortcut(const Context& ctx, std::uint64_t app_id, const std::string& name,
                         const std::string& icon_url, bool update_only,
                         const Ops& ops = DefaultOps());

}  // namespace lumora::minigame::cloud_gamemgr
