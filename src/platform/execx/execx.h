// The running executable's path and folder and the process's command-line
// arguments, under the platform layer's name: the core's own (core/procself),
// which says how each is determined.
//
// Safe to call from any thread.
#pragma once

#include "core/procself/procself.h"

namespace lumora::platform::execx {

using core::procself::Arguments;
using core::procself::Executable;
using core::procself::ExecutableDir;

}  // namespace lumora::platform::execx
