/*
 * Accepts digits only, then converts with a range check; either step failing gives 0.
 */
#include "android/emulator/version_code.h"

#include <charconv>

namespace lumora::android::emulator {

std::uint64_t ParseUint64Safe(std::string_view text) {
  if (text.empty()) return 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  // 18446744073709551616 passes the digit check but overflows here.
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

}  // namespace lumora::android::emulator
