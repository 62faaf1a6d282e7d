// The C entry points of lumora.dylib. Only the symbols marked LUMORA_EXPORT are
// visible outside the library (everything else is built with hidden
// visibility).
#include "main/exports.h"
