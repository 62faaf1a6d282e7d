// UTF-8 reading for the add-on's texts: one code point at a time, and the
// replacement of invalid sequences.
//
// An invalid position is measured as the WHATWG decoder does: the longest
// prefix of a well-formed sequence found there, at least one byte, counts as
// one error. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lumora::addon::utf8 {

// One step of decoding at the start of `text` (which must not be empty).
struct Step {
  bool valid = false;       // a well-formed sequence
  char32_t code_point = 0;  // its code point when valid
  std::size_t length = 0;   // bytes taken: the sequence, or the invalid prefix
};
Step Decode(std::string_view text);

// `bytes` with every invalid sequence replaced by U+FFFD; valid text is
// returned unchanged.
std::string ReplaceInvalid(std::string_view bytes);

// Appends `code_point` encoded as UTF-8 (a valid scalar value).
void Append(std::string& out, char32_t code_point);

}  // namespace lumora::addon::utf8
