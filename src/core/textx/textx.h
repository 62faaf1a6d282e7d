// Small text helpers, the one copy every module uses: white-space trimming
// (of any end, of a chosen set of bytes, as a view or an owned copy), ASCII lower case (host
// names, header values, file extensions) and the lower-case hex form of bytes
// (digests, identifiers) and the value of a hex digit, all ASCII only; the UTF-8 form of a code point; the
// percent escapes of URL paths, path segments and query or form values.
#pragma once

#include <cstdint>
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

// `s` without any byte of `chars` at either end.
constexpr std::string_view TrimAny(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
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
inline std::string TrimmedBlanks(std::string_view s) { return std::string(TrimAny(s, kLineBlanks)); }

// `s` with A-Z turned into a-z; every other byte unchanged.
inline std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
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

}  // namespace lumora::core::textx
