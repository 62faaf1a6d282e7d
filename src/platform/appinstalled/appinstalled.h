// Whether an application is installed: the stand-in for asking the system's
// launch services about an application by name ("open -Ra <Name>").
//
// An application named N is installed when one of the Applications roots
// holds the bundle folder "N.app" (a directory; a link to one counts). The
// roots are, unless set, "/Applications" and "$HOME/Applications" (the latter
// only with a non-empty HOME, read at each call). Tests set their own roots.
// A name that is empty, holds "/" or is "." or ".." is never installed.
//
// Nothing here fails: a root that cannot be read just holds nothing. Any
// thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumora::platform::appinstalled {

bool ApplicationInstalled(std::string_view name);

// The roots searched now, in order.
std::vector<std::string> ApplicationsRoots();

// Replaces the roots (none: back to the defaults). For tests.
void SetApplicationsRoots(std::optional<std::vector<std::string>> roots);

}  // namespace lumora::platform::appinstalled
