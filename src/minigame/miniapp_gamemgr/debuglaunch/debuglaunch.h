// The check of a mini-game debug link of the client's own URL scheme:
//
//   lumora://<brand web host>/miniapp-debug?id=<mini-game id>&type=debug
//       &engine_type=sce&launch_params=<JSON object>
//
// `Validate` answers the mini-game id and the launch_params text exactly as
// it came, or the first failed check's text, in this order: "link too large"
// (over kMaxLinkBytes), "invalid debug route" (not a URL, another scheme,
// another host (port included), user information, another path, a
// fragment), "invalid query", "missing or repeated parameter" (id, type,
// engine_type, launch_params: each exactly once and not empty), "invalid
// debug type", "launch params too large" (over kMaxLaunchParamsBytes),
// "launch params must be an object", "invalid project identity"
// (project_id a non-empty string, game equal to it), "invalid miniapp
// identity" (petrel the number 1, miniapp_id equal to the id), "invalid test
// environment" (tag "test", SDK "Lumora"), "invalid game URL" (exactly
// "https://<debug source host>/src/<project_id as a URI component>/").
//
// Stateless; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "core/errors/error.h"

namespace lumora::minigame::miniapp_gamemgr::debuglaunch {

inline constexpr std::size_t kMaxLinkBytes = 81920;
inline constexpr std::size_t kMaxLaunchParamsBytes = 65536;
// The brand web hosts a debug link may name, and the debug source host of
// the game address.
inline constexpr std::array<std::string_view, 2> kLinkHosts = {"www.lumora.cn",
                                                               "www.lumglobal.com"};
inline constexpr std::string_view kDebugSourceHost = "vantor-debug.lumora.cn";

// (mini-game id, launch_params text). `miniapp_id`, when given, receives the
// link's id also on a failure from the type check on (empty before), for the
// caller's log.
Result<std::pair<std::string, std::string>> Validate(std::string_view link,
                                                     std::string* miniapp_id = nullptr);

// The percent-encoding of a URI component: every byte but ASCII letters,
// digits and - _ . ! ~ * ' ( ) as "%XX" (upper-case hex).
std::string EncodeURIComponent(std::string_view text);

}  // namespace lumora::minigame::miniapp_gamemgr::debuglaunch
