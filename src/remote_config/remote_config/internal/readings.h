// The typed readings of configuration texts. Each takes the text as stored
// and the reading's default, trims ASCII white space, and answers the default
// for a text it cannot read. Pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/textx/textx.h"

namespace lumora::remote_config::internal {

using core::textx::TrimSpace;
std::string ToLowerASCII(std::string_view text);

// "1", "y", "on", "yes", "true" / "0", "n", "no", "off", "false", any case.
bool ReadBool(std::string_view text, bool fallback);
// A finite decimal floating-point number clamped to 0..1 (0..100); NaN and
// infinities give the default.
double ReadRate(std::string_view text, double fallback);
double ReadPercent(std::string_view text, double fallback);
// A signed decimal 64-bit integer; below 1 gives the default.
std::int64_t ReadPositiveInt(std::string_view text, std::int64_t fallback);
// A signed decimal 64-bit integer; a negative one becomes 0.
std::int64_t ReadNonNegativeInt(std::string_view text, std::int64_t fallback);
// An unsigned decimal 64-bit integer, no sign.
std::uint64_t ReadNonNegativeUint64(std::string_view text, std::uint64_t fallback);
// Lower case; one or more digits, not all 0, then at most one of k, m, g.
bool IsValidHPatchzStreamCacheSize(std::string_view text);
std::string ReadHPatchzStreamCacheSize(std::string_view text, std::string_view fallback);

// The default of a numeric reading as the fallback text of a lookup.
std::string FormatDefault(double value);

}  // namespace lumora::remote_config::internal
