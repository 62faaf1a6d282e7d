// The C interface of lumora.dylib, as the desktop host and the add-on see it.
#pragma once

#define LUMORA_EXPORT extern "C" __attribute__((visibility("default")))
