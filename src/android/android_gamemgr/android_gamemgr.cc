#include "android/android_gamemgr/android_gamemgr.h"

namespace lumora::android::android_gamemgr {

void ResetStatus(std::chrono::nanoseconds /*limit*/) {}
Error StopAnything(const Context& /*ctx*/) { return ErrNotAvailable; }

}  // namespace lumora::android::android_gamemgr
