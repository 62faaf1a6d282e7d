// Small text helpers, the one copy every module uses: white-space trimming
// (of any end, of a chosen set of bytes, as a view or an owned copy), ASCII lower case (host
// names, header values, file extensions) and the lower-case hex form of bytes
// (digests, identifiers) and the value of a hex digit, all ASCII only; trimming of Unicode
// white space; the UTF-8 form of a code point; the
// percent escapes of URL paths, path segments and query or form values; standard base64.
//
// Pure functions of their arguments; any thread. Reach for these before
// writing a private trim, lower-casing, escape or base64.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumora::core::textx {

// Space, tab, newline, carriage return, vertical tab and form feed.
constexpr bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The value of a hex digit (either case); -1 for any other byte.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `s` without the white space (IsSpace) at either end.
constexpr std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

namespace internal {
// The code point of the valid UTF-8 sequence at s[i] and its length; length 0
// for anything else.
constexpr std::size_t DecodeUTF8(std::string_view s, std::size_t i, std::uint32_t& cp) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  const std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (n == 0 || c > 0xF4 || i + n > s.size()) return 0;
  cp = c & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) return 0;
  return n;
}

constexpr bool IsUnicodeSpace(std::uint32_t cp) {
  switch (cp) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return cp >= 0x2000 && cp <= 0x200A;
  }
}
}  // namespace internal

// `s` without Unicode white space at either end: IsSpace's bytes and, as
// valid UTF-8, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029,
// U+202F, U+205F and U+3000. Bytes that are not valid UTF-8 stay.
constexpr std::string_view TrimUnicodeSpace(std::string_view s) {
  while (!s.empty()) {
    std::uint32_t cp = 0;
    const std::size_t n = internal::DecodeUTF8(s, 0, cp);
    if (n == 0 || !internal::IsUnicodeSpace(cp)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::uint32_t cp = 0;
    const std::size_t n = internal::DecodeUTF8(s, start, cp);
    if (n == 0 || start + n != s.size() || !internal::IsUnicodeSpace(cp)) break;
    s.remove_suffix(n);
  }
  return s;
}

// `s` without any byte of `chars` at either end.
constexpr std::string_view TrimAny(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

// `s` without any byte of `chars` at its start.
constexpr std::string_view TrimLeftAny(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  return s;
}

// `s` without any byte of `chars` at its end.
constexpr std::string_view TrimRightAny(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

// `s` without the white space (IsSpace) at its end.
constexpr std::string_view TrimRightSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The blanks around a line of a program's output or a command line: space,
// tab, carriage return and newline (not vertical tab or form feed).
inline constexpr std::string_view kLineBlanks = " \t\r\n";

// The optional white space around an HTTP header value or a field of a
// header-like line: space and tab.
inline constexpr std::string_view kHeaderBlanks = " \t";

// Owned copies of the trims above, for callers that keep the text.
inline std::string TrimmedSpace(std::string_view s) { return std::string(TrimSpace(s)); }
inline std::string TrimmedBlanks(std::string_view s) {
  return std::string(TrimAny(s, kLineBlanks));
}

// `s` with A-Z turned into a-z; every other byte unchanged.
inline std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// `s` with a-z turned into A-Z; every other byte unchanged.
inline std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The lower-case hexadecimal form of `bytes`, two digits per byte.
inline std::string HexLower(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    out += kHex[c >> 4];
    out += kHex[c & 0x0f];
  }
  return out;
}

// Appends the UTF-8 form of a code point (at most U+10FFFF; a surrogate is
// written as it is).
inline void AppendUTF8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

namespace internal {
// `s` with letters, digits, "-_.~" and the bytes of `keep` as they are, a
// space as '+' when `space_as_plus`, and every other byte as %XX (upper-case
// hex).
inline std::string Escape(std::string_view s, std::string_view keep, bool space_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~' || keep.find(ch) != std::string_view::npos) {
      out += ch;
    } else if (space_as_plus && c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}
}  // namespace internal

// `s` with every byte but the unreserved ones (letters, digits and "-_.~")
// and those of `keep` as %XX (upper-case hex).
inline std::string PercentEscape(std::string_view s, std::string_view keep = {}) {
  return internal::Escape(s, keep, false);
}

// What PercentEscape keeps besides the unreserved bytes in a URL path, and in
// one segment of a path (no "/", "," or ";").
inline constexpr std::string_view kPathKeep = "$&+,/:;=@";
inline constexpr std::string_view kPathSegmentKeep = "$&+:=@";

// `s` escaped for a URL query or a form body: letters, digits and "-_.~" stay,
// a space becomes '+', every other byte %XX (upper-case hex).
inline std::string QueryEscape(std::string_view s) { return internal::Escape(s, {}, true); }

// What PercentDecode makes of a '+': a plus (URL paths, file URLs) or a
// space (query and form values).
enum class Plus { kKept, kSpace };
// What PercentDecode makes of a '%' that two hex digits do not follow: the
// whole text fails, or the '%' stays as it is and the bytes after it are read
// as ever.
enum class BadEscape { kFail, kKept };

// `s` with every "%XX" (either case of hex) turned into its byte, "%00" into
// a NUL byte, and '+' as `plus` says. With BadEscape::kFail a malformed
// escape (also one cut short by the end) gives nullopt and, when
// `bad_escape_at` is set, the position of its '%' there; with
// BadEscape::kKept the result is never nullopt.
inline std::optional<std::string> PercentDecode(std::string_view s, Plus plus,
                                                BadEscape bad = BadEscape::kFail,
                                                std::size_t* bad_escape_at = nullptr) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      const int hi = i + 1 < s.size() ? HexDigitValue(s[i + 1]) : -1;
      const int lo = i + 2 < s.size() ? HexDigitValue(s[i + 2]) : -1;
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
      } else if (bad == BadEscape::kKept) {
        out += c;
      } else {
        if (bad_escape_at != nullptr) *bad_escape_at = i;
        return std::nullopt;
      }
    } else if (c == '+' && plus == Plus::kSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

namespace internal {
inline constexpr char kBase64[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace internal

// Standard base64 alphabet with padding.
inline std::string Base64Encode(std::string_view data) {
  using internal::kBase64;
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t v =
        (static_cast<std::uint32_t>(static_cast<unsigned char>(data[i])) << 16) |
        (static_cast<std::uint32_t>(static_cast<unsigned char>(data[i + 1])) << 8) |
        static_cast<unsigned char>(data[i + 2]);
    out += kBase64[(v >> 18) & 63];
    out += kBase64[(v >> 12) & 63];
    out += kBase64[(v >> 6) & 63];
    out += kBase64[v & 63];
  }
  const std::size_t rest = data.size() - i;
  if (rest > 0) {
    std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(data[i])) << 16;
    if (rest == 2) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(data[i + 1])) << 8;
    out += kBase64[(v >> 18) & 63];
    out += kBase64[(v >> 12) & 63];
    out += rest == 2 ? kBase64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Strict: the standard alphabet, padded to a multiple of four; nullopt for
// anything else. The empty text is the empty value.
inline std::optional<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    std::uint32_t v = 0;
    for (int j = 0; j < 4 - pad; ++j) {
      const int d = internal::Base64Value(text[i + static_cast<std::size_t>(j)]);
      if (d < 0) return std::nullopt;
      v |= static_cast<std::uint32_t>(d) << (18 - 6 * j);
    }
    out += static_cast<char>((v >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(v & 0xFF);
  }
  return out;
}

}  // namespace lumora::core::textx
