// The system's opener: the program that hands a file, a folder or an address
// to the handler the user's desktop has for it.
//
// The build chooses the program (CMake cache variable LUMORA_SYSTEM_OPENER):
// "/usr/bin/open" on macOS, elsewhere xdg-open by the absolute path found
// when the build was configured ("/usr/bin/xdg-open" when none was found). It
// is always run by that absolute path, never looked up on PATH, so a folder
// early on PATH cannot put its own program in the system's place.
//
// `OpenWithSystemOpener` starts "<opener> <target>" the way execx::Command
// starts programs (empty input, output discarded, the program's own folder
// as working directory), detached, and does not wait for it: only a failure
// to start it is an error. execx::ShellOpenPath and the default opener's
// OpenPath (app_bundle.h) both come here.
//
// Safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/errors/error.h"

namespace lumora::platform::execx {

// The build's opener program (absolute).
std::string_view SystemOpenerProgram();

// Starts the opener on `target` without waiting for it.
Error OpenWithSystemOpener(std::string_view target);

namespace internal {

// The program that OpenWithSystemOpener runs: SystemOpenerProgram() unless a
// test has put another path in its place. An empty path restores the
// build's; a relative one is made absolute against the current working
// directory at the call. Test seam only.
void SetSystemOpener(std::string path);
std::string SystemOpener();

}  // namespace internal
}  // namespace lumora::platform::execx
