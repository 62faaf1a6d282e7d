/*
 * Decodes UTF-8 step by step and repairs text from the steps. ReplaceInvalid calls Decode on what
 * is left of its input and drops the bytes the step took; a step takes at least one byte, so the
 * loop ends. Valid sequences are copied as they are, and an invalid prefix goes out as U+FFFD
 * through Append.
 */
#include "addon/src/utf8.h"

namespace lumora::addon::utf8 {

Step Decode(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) return {true, lead, 1};
  std::size_t needed = 0;
  char32_t value = 0;
  unsigned char lower = 0x80;
  unsigned char upper = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    needed = 1;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    needed = 2;
    value = lead & 0x0F;
    if (lead == 0xE0) lower = 0xA0;  // no overlong forms
    if (lead == 0xED) upper = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    needed = 3;
    value = lead & 0x07;
    if (lead == 0xF0) lower = 0x90;
    if (lead == 0xF4) upper = 0x8F;  // nothing above U+10FFFF
  } else {
    // Continuation bytes 80 to BF cannot start a sequence, C0 and C1 could only start overlong
    // forms, and F5 to FF lie beyond U+10FFFF.
    return {false, 0, 1};
  }
  std::size_t i = 1;
  for (; i <= needed && i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < lower || b > upper) break;
    value = (value << 6) | (b & 0x3F);
    // The narrowed bounds hold for the second byte only. Without this reset E0 A0 80 would fail at
    // its last byte, 80 being below A0.
    lower = 0x80;
    upper = 0xBF;
  }
  if (i == needed + 1) return {true, value, i};
  // The lead and the continuation bytes that fitted count as one error; the
  // byte that broke the sequence starts the next step.
  return {false, 0, i};
}

void Append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // U+FFFD gives EF, BF, BD: the top 4 bits, then 6, then 6.
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string ReplaceInvalid(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const Step step = Decode(bytes);
    if (step.valid) {
      out.append(bytes.substr(0, step.length));
    } else {
      Append(out, U'\uFFFD');
    }
    bytes.remove_prefix(step.length);
  }
  return out;
}

}  // namespace lumora::addon::utf8
