/*
 * Lowercases UTF-8 text by code point for comparisons that ignore case, with a shortcut for plain
 * ASCII.
 */
#include "gamemgr/gamemgr/internal/lower_text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

#include "core/textx/textx.h"

namespace lumora::gamemgr::internal {

std::string LowerText(std::string_view text) {
  bool ascii = true;
  for (unsigned char c : text) ascii = ascii && c < 0x80;
  if (ascii) return core::textx::AsciiLower(text);
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  std::string out;
  out.reserve(text.size());
  std::int32_t i = 0;
  while (i < n) {
    UChar32 c;
    U8_NEXT(s, i, n, c);
    // U8_NEXT yields a negative value for malformed UTF-8. The partial result is then dropped and
    // the whole text gets ASCII lowering, so non-ASCII letters before the bad byte stay unchanged
    // too.
    if (c < 0) return core::textx::AsciiLower(text);
    std::uint8_t buf[U8_MAX_LENGTH];
    std::int32_t len = 0;
    // Maps one code point to one, though its byte length may change: U+0130 takes two bytes and
    // becomes a one-byte "i".
    U8_APPEND_UNSAFE(buf, len, u_tolower(c));
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
  }
  return out;
}

bool EqualFoldText(std::string_view a, std::string_view b) { return LowerText(a) == LowerText(b); }

}  // namespace lumora::gamemgr::internal
