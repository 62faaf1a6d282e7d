// Placeholder: the Android-games subsystem replaces it (keeping this interface).
//
// The Android game manager as start-up and the orderly stop reach it.
//
// `ResetStatus` runs the start-up normalisation of the Android game records
// on a background task and returns when it has finished or `limit` has
// passed. `StopAnything` stops the emulator engine when it is running and
// returns that stop's error. The placeholder has no records and no engine:
// `ResetStatus` returns at once; `StopAnything` stops nothing and answers
// ErrNotAvailable (the orderly stop does not call it in this build). Any
// thread.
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
