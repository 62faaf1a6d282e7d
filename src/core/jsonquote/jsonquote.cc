#include "core/jsonquote/jsonquote.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>

namespace lumora::core::jsonquote {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// How a control character (or another character the form escapes) is written.
enum class Escape { kU4, kHex2, kBraced };
// What becomes of a byte that does not start a valid UTF-8 sequence.
enum class Invalid { kKeep, kReplacement, kEscapedReplacement, kHexByte };

struct Rules {
  bool utf8;          // read code points (else bytes, with no UTF-8 check)
  Invalid invalid;    // when utf8
  bool short_bf;      // \b and \f instead of the general escape
  Escape escape;      // the general escape
  bool escape_del;    // DEL (0x7F) escaped
  bool escape_html;   // "<", ">" and "&" escaped
  bool escape_lines;  // U+2028 and U+2029 escaped
  bool printable;     // every character that does not print escaped (kDebug)
};

constexpr Rules RulesOf(Style style) {
  switch (style) {
    case Style::kPlain:
      return {true, Invalid::kReplacement, true, Escape::kU4, false, false, true, false};
    case Style::kMinimal:
      return {false, Invalid::kKeep, false, Escape::kU4, false, false, false, false};
    case Style::kLogSafe:
      return {false, Invalid::kKeep, false, Escape::kHex2, true, false, false, false};
    case Style::kHtmlSafe:
      return {true, Invalid::kEscapedReplacement, false, Escape::kU4, false, true, true, false};
    case Style::kDebug:
      return {true, Invalid::kHexByte, false, Escape::kBraced, true, false, true, true};
  }
  return {};
}

struct Range {
  char32_t first;
  char32_t last;
};

// Characters that do not print: controls, format characters, separators other
// than the blank, private-use characters and noncharacters. Sorted.
constexpr Range kNotPrintable[] = {
    {0x0000, 0x001F},   {0x007F, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},
    {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},
    {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},
    {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},
    {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},
    {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
};

bool IsPrintable(char32_t cp) {
  if ((cp & 0xFFFE) == 0xFFFE) return false;  // U+xFFFE and U+xFFFF of every plane
  const Range* it = std::upper_bound(std::begin(kNotPrintable), std::end(kNotPrintable), cp,
                                     [](char32_t v, const Range& r) { return v < r.first; });
  if (it == std::begin(kNotPrintable)) return true;
  return cp > std::prev(it)->last;
}

// Length of the valid UTF-8 sequence at the start of `s` (not empty) and its
// code point, or 0: no overlong forms, no surrogates, nothing above U+10FFFF.
std::size_t Decode(std::string_view s, char32_t& cp) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  const unsigned char b0 = b(0);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1)) return 0;
    cp = (char32_t{b0} & 0x1F) << 6 | (b(1) & 0x3F);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (b0 == 0xE0 && b(1) < 0xA0) return 0;  // overlong
    if (b0 == 0xED && b(1) > 0x9F) return 0;  // surrogate
    cp = (char32_t{b0} & 0x0F) << 12 | char32_t{b(1) & 0x3Fu} << 6 | (b(2) & 0x3F);
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (b0 == 0xF0 && b(1) < 0x90) return 0;  // overlong
    if (b0 == 0xF4 && b(1) > 0x8F) return 0;  // above U+10FFFF
    cp = (char32_t{b0} & 0x07) << 18 | char32_t{b(1) & 0x3Fu} << 12 | char32_t{b(2) & 0x3Fu} << 6 |
         (b(3) & 0x3F);
    return 4;
  }
  return 0;
}

void AppendEscape(std::string& out, char32_t cp, Escape escape) {
  switch (escape) {
    case Escape::kU4:
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
      return;
    case Escape::kHex2:
      out += "\\x";
      out += kHex[(cp >> 4) & 0xF];
      out += kHex[cp & 0xF];
      return;
    case Escape::kBraced: {
      out += "\\u{";
      int shift = 28;
      while (shift > 0 && ((cp >> shift) & 0xF) == 0) shift -= 4;
      for (; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
      out += '}';
      return;
    }
  }
}

// A byte that the form copies as it is when it stands alone (printable ASCII
// that needs no escape).
constexpr bool IsPlainAscii(unsigned char c, const Rules& r) {
  if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') return false;
  if (r.escape_html && (c == '<' || c == '>' || c == '&')) return false;
  return true;
}

// Appends the character `cp` (a byte when the form reads bytes), whose text in
// the input is `raw`.
void AppendChar(std::string& out, char32_t cp, std::string_view raw, const Rules& r) {
  switch (cp) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\b':
      if (r.short_bf) {
        out += "\\b";
        return;
      }
      break;
    case '\f':
      if (r.short_bf) {
        out += "\\f";
        return;
      }
      break;
    case '<':
    case '>':
    case '&':
      if (r.escape_html) {
        AppendEscape(out, cp, r.escape);
        return;
      }
      break;
    case 0x7F:
      if (r.escape_del) {
        AppendEscape(out, cp, r.escape);
        return;
      }
      break;
    case 0x2028:
    case 0x2029:
      if (r.escape_lines) {
        AppendEscape(out, cp, r.escape);
        return;
      }
      break;
    default: break;
  }
  if (cp < 0x20 || (r.printable && !IsPrintable(cp))) {
    AppendEscape(out, cp, r.escape);
    return;
  }
  out.append(raw);
}

}  // namespace

void Append(std::string& out, std::string_view text, Style style) {
  const Rules r = RulesOf(style);
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (IsPlainAscii(c, r)) {
      // Copy a run of plain ASCII at once.
      std::size_t j = i + 1;
      while (j < text.size() && IsPlainAscii(static_cast<unsigned char>(text[j]), r)) ++j;
      out.append(text.data() + i, j - i);
      i = j;
      continue;
    }
    if (!r.utf8 || c < 0x80) {
      AppendChar(out, c, text.substr(i, 1), r);
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t n = Decode(text.substr(i), cp);
    if (n == 0) {
      switch (r.invalid) {
        case Invalid::kKeep: out += text[i]; break;
        case Invalid::kReplacement:
          out += "\xEF\xBF\xBD";  // U+FFFD
          break;
        case Invalid::kEscapedReplacement: out += "\\ufffd"; break;
        case Invalid::kHexByte: AppendEscape(out, c, Escape::kHex2); break;
      }
      ++i;
      continue;
    }
    AppendChar(out, cp, text.substr(i, n), r);
    i += n;
  }
  out += '"';
}

std::string Quote(std::string_view text, Style style) {
  std::string out;
  Append(out, text, style);
  return out;
}

std::string HtmlSafeJson(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (char c : json) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace lumora::core::jsonquote
