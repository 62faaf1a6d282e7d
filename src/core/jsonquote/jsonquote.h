// Text written as a double-quoted string, in the few forms the back end uses.
// One implementation for every writer of JSON texts and of quoted names in
// log lines and error messages; each form keeps the exact output its callers
// have always produced, so choose by what the reader of the text needs:
//
//   kPlain     JSON for the record codec: \" \\ \n \r \t \b \f, other controls
//              as \u00XX, U+2028/U+2029 as \u2028/\u2029 (they end lines in
//              JavaScript source); bytes that are not valid UTF-8 become U+FFFD,
//              so the output is always valid JSON.
//   kMinimal   JSON with only the escapes JSON requires, byte by byte:
//              \" \\ \n \r \t, other controls as \u00XX; every other byte as it is
//              (no UTF-8 check). The server API's free-form JSON values.
//   kLogSafe   quoted names in log lines and error texts, byte by byte:
//              \" \\ \n \r \t, other controls and DEL as \xHH; every other byte as it
//              is. Not JSON (\x is no JSON escape); safe in one log line.
//   kHtmlSafe  JSON that may sit inside an HTML page or script: \" \\ \n \r \t;
//              other controls, "<", ">", "&", U+2028 and U+2029 as \uXXXX;
//              invalid UTF-8 as the escape \ufffd (one per byte).
//   kDebug     the debugging form of the add-on's messages (not JSON): \" \\ \t
//              \r \n; characters that do not print (controls, format
//              characters, separators other than the blank, private use,
//              noncharacters) as \u{hex}; bytes of invalid UTF-8 as \xHH.
//
// Pure functions; any thread. Hex digits are lower case in every form.
#pragma once

#include <string>
#include <string_view>

namespace lumora::core::jsonquote {

enum class Style { kPlain, kMinimal, kLogSafe, kHtmlSafe, kDebug };

// Appends `text` in double quotes, escaped as `style` says.
void Append(std::string& out, std::string_view text, Style style = Style::kPlain);

// `text` in double quotes, escaped as `style` says.
std::string Quote(std::string_view text, Style style = Style::kPlain);

// A JSON text that is already encoded, with every "<", ">" and "&" written as
// \u003c, \u003e and \u0026 so that it may sit inside an HTML page or
// script. Outside strings JSON has none of these bytes, so the result is the
// same value; every other byte is kept as it is.
std::string HtmlSafeJson(std::string_view json);

}  // namespace lumora::core::jsonquote
