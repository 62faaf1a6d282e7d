// libFuzzer target for the old client's configuration decoder: any bytes must
// decode to the members of a JSON object or fail with ErrCorrupt; every
// decoded value is valid JSON, the decoded table written back as plain JSON
// decodes to itself, and the projection of any decoded table succeeds with
// valid values or fails with ErrCorrupt.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/errors/error.h"
#include "core/legacyconfig/internal/json_values.h"
#include "core/legacyconfig/legacyconfig.h"

namespace lc = lumora::core::legacyconfig;

namespace {

void CheckValues(const lc::Values& values) {
  for (const auto& [key, raw] : values) {
    if (!lc::internal::ParseJson(raw)) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  lumora::Result<lc::Values> decoded = lc::Decode(input);
  if (!decoded) {
    if (!lumora::errors::Is(decoded.error(), lc::ErrCorrupt)) __builtin_trap();
    return 0;
  }
  CheckValues(*decoded);

  const std::string plain = lc::internal::ToObject(*decoded).dump();
  lumora::Result<lc::Values> again = lc::Decode(plain);
  if (!again || *again != *decoded) __builtin_trap();

  lumora::Result<lc::Values> kept = lc::Project(*decoded);
  if (kept) {
    CheckValues(*kept);
  } else if (!lumora::errors::Is(kept.error(), lc::ErrCorrupt)) {
    __builtin_trap();
  }
  return 0;
}
