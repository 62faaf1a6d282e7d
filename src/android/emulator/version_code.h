// The Android-game manager's reading of an installed app's version code
// (emulator::InstalledApp::version_code) as the unsigned 64-bit version code of
// its app record.
//
// `ParseUint64Safe` never fails and keeps no state: an empty text is 0; a text
// of decimal digits only (leading zeros allowed; no sign, white space, base
// prefix or digit separators) whose value fits in 64 bits is that value; every
// other text, including a number above the largest 64-bit value, is 0. So 0
// stands both for a reported 0 and for a missing or unreadable code.
#pragma once

#include <cstdint>
#include <string_view>

namespace lumora::android::emulator {

std::uint64_t ParseUint64Safe(std::string_view text);

}  // namespace lumora::android::emulator
