// Installing an Epic game through the launcher's own library page.
//
// `InstallViaCDPWithOptionsContext` makes sure the launcher runs with a
// DevTools port (restarting it only when the options allow), finds the
// library page and evaluates the install-flow page script there pass after
// pass, carrying the script's continuation context from one pass to the
// next, until the script answers with success, a failure or a hand-over to
// the user. An evaluation whose answer was lost is never repeated blindly:
// the page is checked first and asked whether the install already started.
//
// One attempt holds the launcher's start gate from start to end, is bounded
// to 90 s (or the caller's deadline when earlier), is tracked as the
// operation "epic"/"install" and ends with the launcher brought to the front.
// Any thread; attempts run one at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/context/context.h"
#include "core/errors/error.h"
#include "stores/epic/epic.h"
#include "stores/epic/library.h"

namespace lumora::stores::epic {

struct InstallOptions {
  // A launcher running without a DevTools port may be stopped and restarted.
  bool RestartEpic = false;
  // Handed to the page script unchanged: the drive to install to.
  std::string DriveKey;
  // Nobody is at the launcher: steps that need the user end with an error
  // instead of handing over.
  bool AutoInstall = false;
  // The remote-download task of the caller; 0 for none.
  std::uint64_t TaskID = 0;
  // How links are opened; the system's open when empty.
  std::function<Error(std::string_view url)> openURL;
};

// The install route "cdp": one tracked install attempt. Null when the
// install was requested (or handed to the user at the launcher, without
// AutoInstall). A failure of the library wait after the launcher's library
// was opened wraps ErrEpicLibraryWakeSucceeded.
Error InstallViaCDPWithOptionsContext(const Context& ctx, const AppRef& ref,
                                      const InstallOptions& opts);

// The same attempt in the form the library's install route takes
// (`SetDefaultInstallViaCDP(InstallViaCDPForLibrary)` or
// `LibraryOptions::install_cdp`).
Error InstallViaCDPForLibrary(const Context& ctx, const AppRef& ref,
                              const LibraryInstallOptions& opts);

}  // namespace lumora::stores::epic
