/*
 * Turns property-list bytes into an owned libplist tree. ParsePlist passes the bytes through
 * PlistAsUtf8, which picks a conversion by their first bytes, and gives libplist either the
 * converted copy or, when nothing needs changing, the caller's own bytes. The resulting node is
 * released through PlistFree.
 */
#include "platform/execx/plist_memory.h"

#include <plist/plist.h>

#include <cstdint>

#include "core/textx/textx.h"

namespace lumora::platform::execx {

void PlistFree::operator()(void* plist) const { plist_free(static_cast<plist_t>(plist)); }

namespace {

// UTF-16 text (without its mark) in UTF-8; empty when not well formed.
std::string Utf16ToUtf8(std::string_view s, bool big_endian) {
  if (s.size() % 2 != 0) return {};
  const auto unit = [&](std::size_t i) -> std::uint32_t {
    const auto a = static_cast<unsigned char>(s[i]);
    const auto b = static_cast<unsigned char>(s[i + 1]);
    return big_endian ? (a << 8) | b : (b << 8) | a;
  };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); i += 2) {
    std::uint32_t cp = unit(i);
    // A valid low surrogate is consumed together with its high one below, so one met here has no
    // partner.
    if (cp >= 0xDC00 && cp < 0xE000) return {};
    if (cp >= 0xD800 && cp < 0xDC00) {
      if (i + 4 > s.size()) return {};
      const std::uint32_t low = unit(i + 2);
      if (low < 0xDC00 || low >= 0xE000) return {};
      // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    }
    core::textx::AppendUTF8(out, cp);
  }
  return out;
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::optional<std::string> PlistAsUtf8(std::string_view data) {
  using namespace std::string_view_literals;
  if (StartsWith(data, "\xEF\xBB\xBF"sv)) return std::string(data.substr(3));
  if (StartsWith(data, "\xFF\xFE"sv)) return Utf16ToUtf8(data.substr(2), false);
  if (StartsWith(data, "\xFE\xFF"sv)) return Utf16ToUtf8(data.substr(2), true);
  // The sv suffix keeps the embedded zero bytes, at which a plain C string would end.
  if (StartsWith(data, "<\0?\0x\0m\0l\0"sv)) return Utf16ToUtf8(data, false);
  if (StartsWith(data, "\0<\0?\0x\0m\0l"sv)) return Utf16ToUtf8(data, true);
  return std::nullopt;
}

PlistPtr ParsePlist(std::string_view data) {
  const std::optional<std::string> converted = PlistAsUtf8(data);
  // The view now points into `converted`, which must outlive the parse below.
  if (converted) data = *converted;
  if (data.empty()) return nullptr;
  plist_t raw = nullptr;
  plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &raw);
  return PlistPtr(raw);
}

}  // namespace lumora::platform::execx
