// Placeholder: the Android game play and stop replace StopAnything (keeping this interface).
//
// The Android game manager as start-up and the orderly stop reach it.
//
// `ResetStatus` runs the start-up normalisation on a background task and
// returns when it has finished or `limit` has passed: the emulator runtime's
// record against the disk, then (in the background) the check for a newer
// runtime every 300 s and a forced stop of any emulator left running
// (engine_task.h). `StopAnything` is still a placeholder: it stops nothing
// and answers ErrNotAvailable (the orderly stop does not call it in this
// build). Any thread.
#pragma once

#include <chrono>

#include "core/context/context.h"
#include "core/errors/error.h"

namespace lumora::android::android_gamemgr {

inline const Error& ErrNotAvailable =
    errors::Sentinel("android games are not available in this build");

void ResetStatus(std::chrono::nanoseconds limit);
Error StopAnything(const Context& ctx);

}  // namespace lumora::android::android_gamemgr
