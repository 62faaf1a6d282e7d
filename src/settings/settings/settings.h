// Settings by number (placeholder until the settings store lands).
//
// `Get` returns the text of a setting; setting 200 is the platform API base
// address, setting 601 the download mode. This placeholder keeps values in
// memory: 200 starts as the build's default base address, everything else
// empty. `Set` replaces a value. Thread-safe.
#pragma once

#include <string>

namespace lumora::settings {

inline constexpr int kServerHost = 200;
inline constexpr int kDownloadMode = 601;

std::string Get(int key);
void Set(int key, std::string value);

}  // namespace lumora::settings
