// Text forms shared by the encoders: JSON strings, numbers and base64.
// Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/jsonquote/jsonquote.h"
#include "core/textx/textx.h"

namespace lumora::schema::internal {

// Appends `text` as a JSON string with quotes (the plain form of
// core/jsonquote). Bytes that are not valid UTF-8 are written as U+FFFD, so the
// output is always valid JSON.
inline void AppendJsonString(std::string& out, std::string_view text) {
  core::jsonquote::Append(out, text, core::jsonquote::Style::kPlain);
}
inline std::string JsonQuote(std::string_view text) {
  return core::jsonquote::Quote(text, core::jsonquote::Style::kPlain);
}

// Appends a finite number as ECMAScript prints it: the shortest digits that
// read back to the same value, plain from 1e-6 up to below 1e21 and in
// exponent form ("1e-7", "1.5e+21") outside; -0 is "0". False for NaN and
// infinities, with nothing appended.
bool AppendEcmaNumber(std::string& out, double value);
bool AppendEcmaNumber(std::string& out, float value);

// Plain decimal text without exponent, shortest digits ("0.0000001",
// "1000000000000000000000"); -0 is "0". False for NaN and infinities.
bool AppendPlainDecimal(std::string& out, double value);
bool AppendPlainDecimal(std::string& out, float value);

// Standard base64 with padding, strict when read (core/textx).
using core::textx::Base64Decode;
using core::textx::Base64Encode;

}  // namespace lumora::schema::internal
