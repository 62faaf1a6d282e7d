// The Android game manager as start-up and the orderly stop reach it
// (placeholder until the Android-games subsystem lands; it keeps the
// interface that the real one will offer).
//
// `ResetStatus` runs the start-up normalisation of the Android game records
// on a background task and returns when it has finished or `limit` has
// passed. `StopAnything` stops the emulator engine when it is running and
// returns that stop's error. The placeholder has no records and no engine:
// both return at once, `StopAnything` with success. Any thread.
#pragma once

#include <chrono>

#include "core/context/context.h"
#include "core/errors/error.h"

namespace lumora::android::android_gamemgr {

void ResetStatus(std::chrono::nanoseconds limit);
Error StopAnything(const Context& ctx);

}  // namespace lumora::android::android_gamemgr
