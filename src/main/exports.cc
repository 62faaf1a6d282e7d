// The C entry points of lumora.dylib. Only the symbols marked LUMORA_EXPORT are
// visible outside the library (everything else is built with hidden
// visibility).
#include "main/exports.h"

#include "main/wiring.h"

namespace {

// The log sinks are wired when the library is loaded, before the host calls
// any entry point.
[[maybe_unused]] const bool kProcessWired = (lumora::main::WireProcess(), true);

}  // namespace
