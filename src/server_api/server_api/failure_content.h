// What the transport logs of a failed answer's body: a short excerpt with
// secrets, addresses, credentials and personal data masked.
//
// `FailureContentFields` (body, content type, redact, truncated) gives the log
// fields:
//   - redact (a sensitive request): only response_content = "<redacted>";
//   - a content type that is not text (after sniffing an empty one):
//     response_content_omitted = "non-text response";
//   - a complete JSON document (and not truncated): the document with every
//     member whose name matches the secret-name pattern (or is UID or VID, any
//     case) set to "[redacted]", strings redacted as text, JSON inside strings
//     redacted in turn, nesting from depth 8 on replaced by "[truncated]",
//     written back compactly with members in name order;
//   - text that looks like JSON but is not complete, or a JSON content type:
//     response_content_omitted = "invalid or incomplete JSON response";
//   - HTML: its visible text (script, style, form and template contents
//     left out), then redacted as text;
//   - other text: URLs become "[url]", bearer/basic credentials and JWTs
//     "[credential]", secret assignments keep their name and get
//     "[redacted]", e-mail addresses "[email]", mobile numbers "[phone]",
//     control characters spaces.
// The excerpt is cut to at most 2048 bytes of valid UTF-8 and
// response_content_truncated tells whether anything was cut.
//
// The patterns are compiled once; every function is pure and may run on any
// thread.
#pragma once

#include <string>
#include <string_view>

#include "core/logging/logging.h"

namespace lumora::server_api {

inline constexpr std::size_t kFailureCaptureBytes = 8192;
inline constexpr std::size_t kFailureExcerptBytes = 2048;

logging::Fields FailureContentFields(std::string_view body, std::string_view content_type,
                                     bool redact, bool truncated);

// Debug-log forms of request and answer bodies, redacted by the same rules
// and, beyond them, hiding every name that the log sinks treat as a secret
// (logging_sinks::IsSecretKey: "mac_key", "key", ...): a form text keeps its
// names and gets each value masked ("[redacted]" under a secret name, else
// redacted as text or JSON); any other body gets the excerpt (or the omission
// text) that FailureContentFields would give.
std::string RedactFormForLog(std::string_view form);
std::string RedactBodyForLog(std::string_view body, std::string_view content_type);

// The helpers, exposed for their own tests.
bool IsTextFailureContent(std::string_view content_type);
bool LooksLikeFailureJSON(std::string_view text);
std::string RedactFailureText(std::string_view text);
std::string FailureHTMLText(std::string_view body);
// The WHATWG sniffing result of the first 512 bytes ("text/html;
// charset=utf-8", "text/plain; charset=utf-8", "image/png", ...).
std::string DetectContentType(std::string_view data);
// `text` with every run of invalid UTF-8 replaced by U+FFFD.
std::string ToValidUTF8(std::string_view text);

}  // namespace lumora::server_api
