// A store client's status as the stores answer it: the run status text and
// the verified DevTools port. stores/epic and stores/steam take these names
// into their own namespaces (`using namespace client_status::values;`), so
// that `epic::ClientStatus` and `steam::ClientStatus` are this one record.
#pragma once

#include <string>
#include <string_view>

namespace lumora::stores::client_status::values {

using ClientStatusValue = std::string;
inline constexpr std::string_view kClientUnknown = "unknown";
inline constexpr std::string_view kClientNotInstalled = "not_installed";
inline constexpr std::string_view kClientNotRunning = "not_running";
inline constexpr std::string_view kClientRunning = "running";

struct ClientStatus {
  ClientStatusValue Status;
  int CDPPort = 0;  // 0: no verified DevTools port
};

}  // namespace lumora::stores::client_status::values
