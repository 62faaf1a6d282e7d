/*
 * Turns answer bodies and forms into short text for the log, with secrets masked. ContentFields
 * does the main work for both FailureContentFields and RedactBodyForLog: it settles the content
 * type, repairs the UTF-8 and picks one of three ways. JSON that parses is masked member by
 * member, HTML is reduced to its text first, and that text or any other goes through the patterns
 * of RedactFailureText. What looks like JSON but does not parse is left out or masked whole. The
 * only shared state is constant tables built on first use.
 */
#include "server_api/server_api/failure_content.h"
#include "core/textx/textx.h"

#include <re2/re2.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <map>

#include "core/logging_sinks/secrets.h"
#include "server_api/http/http.h"
#include "server_api/server_api/internal/json_value.h"

namespace lumora::server_api {
namespace {

using internal::JSONValue;

// The key pattern is searched for anywhere in a member name, so "refreshToken" counts as well as
// "token". The others are applied to free text by RedactFailureText.
struct Patterns {
  RE2 key{
      "(?i)authorization|cookie|token|secret|password|credential|session|api[-_]?key|"
      "user[-_]?(?:id|name)|account[-_]?id|device[-_]?id|email|phone"};
  // Group 1 keeps the name and the separator, and the rest is the value: quoted, or a bare run up
  // to a blank or one of the listed marks. "password=abc;x=1" becomes "password=[redacted];x=1". A
  // quoted value may also stop at the end of the text, so one that was cut off is still masked.
  RE2 assignment{
      "(?i)([\"']?\\b(?:[a-z0-9_-]*(?:authorization|cookie|token|secret|password|credential|"
      "session|api[-_]?key|user[_-]?(?:id|name)|account[_-]?id|device[_-]?id|email|phone)"
      "[a-z0-9_-]*|UID|VID)[\"']?\\s*[:=]\\s*)(?:\"(?:\\\\.|[^\"\\\\])*(?:\"|$)|'(?:\\\\.|[^'\\\\])"
      "*"
      "(?:'|$)|[^\\s<>,;}]+)"};
  RE2 url{"(?i)\\b(?:https?://|www\\.)[^\\s<>\"']+"};
  RE2 credential{"(?i)\\b(?:bearer|basic)\\s+[a-z0-9._~+/=-]+"};
  RE2 jwt{"\\beyJ[a-zA-Z0-9_-]+\\.[a-zA-Z0-9_-]+\\.[a-zA-Z0-9_-]+\\b"};
  RE2 email{"(?i)\\b[a-z0-9._%+-]+@[a-z0-9.-]+\\.[a-z]{2,}\\b"};
  // The word boundaries demand exactly eleven digits, so a longer number is not masked in part.
  RE2 phone{"\\b1[3-9][0-9]{9}\\b"};
};

const Patterns& P() {
  // Compiled once, as building the expressions is costly, and never destroyed, so code that logs
  // during exit can still use them.
  static const Patterns* p = new Patterns();
  return *p;
}

// Changes ASCII letters only and ignores the locale; bytes of multi-byte characters pass through
// unchanged.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Decodes one UTF-8 sequence at s[i]; returns its length, 0 when invalid.
std::size_t DecodeRune(std::string_view s, std::size_t i, std::uint32_t& cp) {
  // The first byte is read without a check, so i must be below s.size().
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  // The lead byte gives the length. A stray continuation byte (0x80 to 0xBF) gives 0, and lead
  // bytes above 0xF4 could only encode values beyond U+10FFFF.
  std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (n == 0 || c > 0xF4 || i + n > s.size()) return 0;
  // The shift leaves the payload bits of the lead byte: for three bytes the mask is 0x0F. E2 82 AC
  // gives 2, then 0x82, then 0x20AC.
  cp = c & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  // Smallest value allowed for each length. It refuses overlong forms such as C0 AF, which would
  // decode to 0x2F in two bytes; surrogates are refused as well.
  static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) return 0;
  return n;
}

// Without a semicolon find gives npos and the whole text is used. "Text/HTML; charset=utf-8"
// becomes "text/html".
std::string MediaTypeOf(std::string_view content_type) {
  return Lower(core::textx::TrimAny(content_type.substr(0, content_type.find(';')),
                                    core::textx::kHeaderBlanks));
}

// ---------------------------------------------------------------- HTML

const std::map<std::string, std::string, std::less<>>& NamedReferences() {
  static const auto* table =
      new std::map<std::string, std::string, std::less<>>{{"amp", "&"},
                                                          {"lt", "<"},
                                                          {"gt", ">"},
                                                          {"quot", "\""},
                                                          {"apos", "'"},
                                                          {"nbsp", "\xC2\xA0"},
                                                          {"copy", "\xC2\xA9"},
                                                          {"reg", "\xC2\xAE"},
                                                          {"trade", "\xE2\x84\xA2"},
                                                          {"hellip", "\xE2\x80\xA6"},
                                                          {"mdash", "\xE2\x80\x94"},
                                                          {"ndash", "\xE2\x80\x93"},
                                                          {"lsquo", "\xE2\x80\x98"},
                                                          {"rsquo", "\xE2\x80\x99"},
                                                          {"ldquo", "\xE2\x80\x9C"},
                                                          {"rdquo", "\xE2\x80\x9D"},
                                                          {"middot", "\xC2\xB7"},
                                                          {"bull", "\xE2\x80\xA2"},
                                                          {"times", "\xC3\x97"},
                                                          {"euro", "\xE2\x82\xAC"},
                                                          {"yen", "\xC2\xA5"}};
  return *table;
}

void AppendRune(std::string& out, std::uint32_t cp) {
  // Zero, surrogates and values out of range become the replacement character, so a numeric
  // reference cannot put invalid UTF-8 into the output.
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) cp = 0xFFFD;
  internal::AppendUTF8(out, cp);
}

// Works in one pass and does not look at its own output again: "&amp;lt;" becomes "&lt;", not "<".
std::string DecodeReferences(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    std::size_t j = i + 1;
    if (j < s.size() && s[j] == '#') {
      ++j;
      bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
      if (hex) ++j;
      std::uint32_t cp = 0;
      std::size_t start = j;
      for (; j < s.size(); ++j) {
        char c = s[j];
        int d = (c >= '0' && c <= '9')   ? c - '0'
                : !hex                   ? -1
                : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                         : -1;
        if (d < 0) break;
        // Growth stops once the value is out of range. The largest step, 0x10FFFF * 16 + 15, fits
        // into 32 bits, so a long run of digits cannot wrap round to a valid character.
        if (cp < 0x110000) cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
      }
      // "&#" without digits is no reference: the "&" is copied and scanning goes on with the
      // character after it.
      if (j == start) {
        out += s[i];
        continue;
      }
      if (j < s.size() && s[j] == ';') ++j;
      AppendRune(out, cp);
      // The loop's own ++i then moves to j, the first character after the reference.
      i = j - 1;
      continue;
    }
    std::size_t start = j;
    while (j < s.size() && std::isalnum(static_cast<unsigned char>(s[j]))) ++j;
    auto it = NamedReferences().find(s.substr(start, j - start));
    if (it == NamedReferences().end() || j == start) {
      out += s[i];
      continue;
    }
    out += it->second;
    if (j < s.size() && s[j] == ';') ++j;
    i = j - 1;
  }
  return out;
}

// Elements whose content is read as plain text, so a "<b>" inside one opens no element.
bool IsRawTextTag(std::string_view name) {
  static constexpr std::array<std::string_view, 10> kRaw = {
      "script",  "style",    "textarea", "title",     "iframe",
      "noembed", "noframes", "noscript", "plaintext", "xmp"};
  for (std::string_view r : kRaw) {
    if (name == r) return true;
  }
  return false;
}

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// ---------------------------------------------------------------- JSON redaction

// `debug_names`: the names that the log sinks mask count too (the debug log
// of whole bodies also hides "mac_key", "key" and the like).
bool IsSecretMemberName(const std::string& name, bool debug_names) {
  std::string lower = Lower(name);
  // "uid" and "vid" must be the whole name; a partial match would also mask "fluid" and "video".
  if (lower == "uid" || lower == "vid" || RE2::PartialMatch(name, P().key)) return true;
  return debug_names && core::logging_sinks::IsSecretKey(name);
}

void RedactJSON(JSONValue& v, int depth, bool& truncated, bool debug_names) {
  // The root has depth 0, so whatever sits eight levels down is replaced by a marker. This bounds
  // the recursion, also for JSON nested inside strings. The flag is only ever set here, not
  // cleared, so a caller's true value survives.
  if (depth >= 8) {
    v = JSONValue{};
    v.kind = JSONValue::Kind::kString;
    v.text = "[truncated]";
    truncated = true;
    return;
  }
  switch (v.kind) {
    case JSONValue::Kind::kObject:
      for (auto& [name, member] : v.members) {
        if (IsSecretMemberName(name, debug_names)) {
          // The value is reset first, whatever its kind, so an object or array under a secret name
          // disappears with everything in it.
          member = JSONValue{};
          member.kind = JSONValue::Kind::kString;
          member.text = std::string(core::logging_sinks::kMaskedValue);
        } else {
          RedactJSON(member, depth + 1, truncated, debug_names);
        }
      }
      break;
    case JSONValue::Kind::kArray:
      for (JSONValue& e : v.elements) RedactJSON(e, depth + 1, truncated, debug_names);
      break;
    case JSONValue::Kind::kString:
      // A string may itself hold a JSON document. It is parsed, masked by the same rules one level
      // deeper and written back. If it only looks like JSON it is masked whole: "[info] done" is
      // lost for its opening bracket.
      if (LooksLikeFailureJSON(v.text)) {
        Result<JSONValue> inner = internal::ParseJSON(v.text);
        if (inner) {
          RedactJSON(*inner, depth + 1, truncated, debug_names);
          v.text = internal::WriteJSON(*inner);
        } else {
          v.text = std::string(core::logging_sinks::kMaskedValue);
        }
      } else {
        v.text = RedactFailureText(v.text);
      }
      break;
    default: break;
  }
}

// Steps back from the limit to the start of a character. With a limit of 2, "a" followed by the
// three bytes of a euro sign is cut to "a". The input must be valid UTF-8.
std::string CutUTF8(std::string_view s, std::size_t max) {
  if (s.size() <= max) return std::string(s);
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return std::string(s.substr(0, end));
}

}  // namespace

// A run of undecodable bytes becomes a single replacement character: "a", FF, FE, "b" gives one
// mark between the letters.
std::string ToValidUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_bad = false;
  for (std::size_t i = 0; i < text.size();) {
    std::uint32_t cp = 0;
    std::size_t n = DecodeRune(text, i, cp);
    if (n == 0) {
      if (!in_bad) out += "\xEF\xBF\xBD";
      in_bad = true;
      // Only one byte is skipped, so a valid character right after a broken lead byte is kept.
      ++i;
      continue;
    }
    in_bad = false;
    out.append(text.substr(i, n));
    i += n;
  }
  return out;
}

bool IsTextFailureContent(std::string_view content_type) {
  std::string media = MediaTypeOf(content_type);
  // A missing type counts as text. The suffix test below also admits types such as
  // "application/problem+json".
  if (media.empty() || media.rfind("text/", 0) == 0 || media == "application/json" ||
      media == "application/xhtml+xml") {
    return true;
  }
  return media.size() >= 5 && media.compare(media.size() - 5, 5, "+json") == 0;
}

// Looks at the first character that is not a blank and nothing more. Bare numbers, true, false and
// null are not recognised.
bool LooksLikeFailureJSON(std::string_view text) {
  std::string_view t = core::textx::TrimUnicodeSpace(text);
  return !t.empty() && (t.front() == '{' || t.front() == '[' || t.front() == '"');
}

std::string RedactFailureText(std::string_view text) {
  const Patterns& p = P();
  std::string s(text);
  // The order matters. Links go first, together with whatever their query holds. Credentials go
  // before assignments: "Authorization: Bearer abc" becomes "Authorization: [credential]" and then
  // "Authorization: [redacted]". The other way round, the assignment pattern would take "Bearer"
  // for the value and leave "abc" in the text.
  RE2::GlobalReplace(&s, p.url, "[url]");
  RE2::GlobalReplace(&s, p.credential, "[credential]");
  RE2::GlobalReplace(&s, p.jwt, "[credential]");
  RE2::GlobalReplace(&s, p.assignment, "\\1[redacted]");
  RE2::GlobalReplace(&s, p.email, "[email]");
  RE2::GlobalReplace(&s, p.phone, "[phone]");
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::uint32_t cp = 0;
    std::size_t n = DecodeRune(s, i, cp);
    if (n == 0) {
      out += s[i++];
      continue;
    }
    // Line breaks and other control characters turn into blanks, so the text stays on one line in
    // the log: "a", a newline and "b" give "a b".
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
      out += ' ';
    } else {
      out.append(s, i, n);
    }
    i += n;
  }
  return std::string(core::textx::TrimUnicodeSpace(out));
}

// Scans from left to right without building a tree. Text between tags is collected unless a form,
// style, script or template is open, and a blank after each run keeps neighbours apart:
// "<p>Not<b>found</b></p>" gives "Not found ".
std::string FailureHTMLText(std::string_view body) {
  // Open elements counted by lower-case name. Tags such as <br> only ever count up, which does no
  // harm because hidden() asks for four names only. A form that is never closed hides the rest of
  // the page.
  std::map<std::string, int> open;
  auto hidden = [&] {
    for (const char* tag : {"form", "style", "script", "template"}) {
      auto it = open.find(tag);
      if (it != open.end() && it->second > 0) return true;
    }
    return false;
  };
  std::string out;
  auto text = [&](std::string_view run, bool decode) {
    if (run.empty() || hidden()) return;
    out += decode ? DecodeReferences(run) : std::string(run);
    out += ' ';
  };
  std::size_t i = 0;
  const std::size_t n = body.size();
  std::size_t text_start = 0;
  while (i < n) {
    if (body[i] != '<' || i + 1 >= n) {
      ++i;
      continue;
    }
    char next = body[i + 1];
    bool end_tag = next == '/';
    bool markup = next == '!' || next == '?';
    // A "<" before anything else, as in "a < b", is ordinary text; text_start stays put, so it is
    // collected with its run.
    if (!IsAlpha(next) && !end_tag && !markup) {
      ++i;
      continue;
    }
    text(body.substr(text_start, i - text_start), true);
    if (markup) {
      std::size_t close;
      if (body.substr(i, 4) == "<!--") {
        close = body.find("-->", i + 4);
        // A comment that is never closed swallows the rest of the body.
        i = close == std::string_view::npos ? n : close + 3;
      } else {
        close = body.find('>', i + 2);
        i = close == std::string_view::npos ? n : close + 1;
      }
      text_start = i;
      continue;
    }
    std::size_t name_start = i + (end_tag ? 2 : 1);
    if (end_tag && (name_start >= n || !IsAlpha(body[name_start]))) {
      std::size_t close = body.find('>', name_start);
      i = close == std::string_view::npos ? n : close + 1;  // "</>" or a bogus comment
      text_start = i;
      continue;
    }
    std::size_t j = name_start;
    while (j < n && !std::isspace(static_cast<unsigned char>(body[j])) && body[j] != '/' &&
           body[j] != '>') {
      ++j;
    }
    std::string name = Lower(body.substr(name_start, j - name_start));
    char quote = 0;
    // A ">" inside a quoted attribute value, as in <a title="a>b">, does not end the tag.
    while (j < n && (quote || body[j] != '>')) {
      if (quote) {
        if (body[j] == quote) quote = 0;
      } else if (body[j] == '"' || body[j] == '\'') {
        quote = body[j];
      }
      ++j;
    }
    bool self_closing = j > 0 && j < n && body[j - 1] == '/';
    i = j < n ? j + 1 : n;
    text_start = i;
    if (end_tag) {
      auto it = open.find(name);
      // The count stops at zero; otherwise a stray "</form>" would cancel out a later "<form>" and
      // reveal its text.
      if (it != open.end() && it->second > 0) --it->second;
      continue;
    }
    if (!self_closing) ++open[name];
    if (IsRawTextTag(name) && !self_closing) {
      // Raw text up to the matching end tag.
      std::size_t k = i;
      // Without a matching end tag the element reaches to the end of the body.
      std::size_t end = n;
      while (k < n) {
        std::size_t lt = body.find("</", k);
        if (lt == std::string_view::npos) break;
        if (Lower(body.substr(lt + 2, name.size())) == name) {
          // The name must end here too, so "</scripts>" does not close a script.
          std::size_t after = lt + 2 + name.size();
          if (after >= n || std::isspace(static_cast<unsigned char>(body[after])) ||
              body[after] == '>' || body[after] == '/') {
            end = lt;
            break;
          }
        }
        k = lt + 2;
      }
      // In these two elements character references are decoded; in the other raw-text elements
      // they stay as written.
      bool rcdata = name == "textarea" || name == "title";
      text(body.substr(i, end - i), rcdata);
      // The scan resumes at the end tag itself, so the main loop handles it and lowers the count
      // of open elements.
      i = end;
      text_start = i;
    }
  }
  text(body.substr(text_start, n - text_start), true);
  return out;
}

// Guesses the type from the first 512 bytes; the first signature that fits wins. Without one, the
// data is text unless it holds a binary control byte, so empty data is text as well.
std::string DetectContentType(std::string_view data) {
  data = data.substr(0, 512);
  auto starts = [&](std::string_view sig) { return data.substr(0, sig.size()) == sig; };
  // Leading white space does not count for the markup signatures.
  std::size_t ws = 0;
  while (ws < data.size() && (data[ws] == '\t' || data[ws] == '\n' || data[ws] == '\x0c' ||
                              data[ws] == '\r' || data[ws] == ' ')) {
    ++ws;
  }
  std::string_view markup = data.substr(ws);
  static constexpr std::array<std::string_view, 17> kHTML = {"<!DOCTYPE HTML",
                                                             "<HTML",
                                                             "<HEAD",
                                                             "<SCRIPT",
                                                             "<IFRAME",
                                                             "<H1",
                                                             "<DIV",
                                                             "<FONT",
                                                             "<TABLE",
                                                             "<A",
                                                             "<STYLE",
                                                             "<TITLE",
                                                             "<B",
                                                             "<BODY",
                                                             "<BR",
                                                             "<P",
                                                             "<!--"};
  for (std::string_view sig : kHTML) {
    // A byte must follow the signature, and it has to be a blank or ">". That way "<B" fits "<b>"
    // but not "<base>".
    if (markup.size() <= sig.size()) continue;
    bool match = true;
    for (std::size_t k = 0; k < sig.size() && match; ++k) {
      char c = markup[k];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      match = c == sig[k];
    }
    char term = markup[sig.size()];
    if (match && (term == ' ' || term == '>')) return "text/html; charset=utf-8";
  }
  if (markup.substr(0, 5) == "<?xml") return "text/xml; charset=utf-8";
  if (starts("%PDF-")) return "application/pdf";
  if (starts("%!PS-Adobe-")) return "application/postscript";
  if (starts("\xFE\xFF")) return "text/plain; charset=utf-16be";
  if (starts("\xFF\xFE")) return "text/plain; charset=utf-16le";
  if (starts("\xEF\xBB\xBF")) return "text/plain; charset=utf-8";
  // The length is given because the literal begins with a zero byte. Built from the bare pointer
  // the signature would be empty and would match any data.
  if (starts(std::string_view("\x00\x00\x01\x00", 4)) ||
      starts(std::string_view("\x00\x00\x02\x00", 4))) {
    return "image/x-icon";
  }
  if (starts("BM")) return "image/bmp";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  if (starts("\x89PNG\x0D\x0A\x1A\x0A")) return "image/png";
  if (starts("\xFF\xD8\xFF")) return "image/jpeg";
  if (starts("RIFF") && data.size() >= 14 && data.substr(8, 6) == "WEBPVP") return "image/webp";
  if (starts("\x1F\x8B\x08")) return "application/x-gzip";
  if (starts("PK\x03\x04")) return "application/zip";
  if (starts("Rar!\x1A\x07")) return "application/x-rar-compressed";
  if (starts(std::string_view("\x00\x61\x73\x6D", 4))) return "application/wasm";
  for (unsigned char c : data) {
    // Tab, line feed, form feed, carriage return and escape are left out of these ranges, since
    // text may contain them.
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

namespace {

logging::Fields ContentFields(std::string_view body, std::string_view content_type, bool redact,
                              bool truncated, bool debug_names) {
  logging::Fields fields;
  // The caller wants nothing of the body shown, so it is not even examined.
  if (redact) {
    fields["response_content"] = std::string("<redacted>");
    return fields;
  }
  std::string type(content_type);
  // The bytes are consulted only when no type was named; a declared type is taken at its word
  // here.
  if (type.empty() && !body.empty()) type = DetectContentType(body);
  if (!IsTextFailureContent(type)) {
    fields["response_content_omitted"] = std::string("non-text response");
    return fields;
  }
  // Must outlive text, which is only a view into it. CutUTF8 below also relies on the repaired
  // encoding.
  std::string valid = ToValidUTF8(body);
  std::string_view text = core::textx::TrimUnicodeSpace(valid);
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);

  auto omitted = [&] {
    fields["response_content_omitted"] = std::string("invalid or incomplete JSON response");
    fields["response_content_truncated"] = truncated;
    return fields;
  };
  std::string excerpt;
  // A body known to be cut is not parsed, since a prefix can be valid JSON with a wrong value,
  // such as "12" out of "1234". It takes the error branch below.
  Result<JSONValue> doc =
      truncated ? Result<JSONValue>(Fail(errors::New("truncated"))) : internal::ParseJSON(text);
  if (doc) {
    RedactJSON(*doc, 0, truncated, debug_names);
    excerpt = internal::WriteJSON(*doc);
  } else {
    std::string media = MediaTypeOf(type);
    // The bytes can also decide: an HTML error page labelled as JSON is still reduced to its text.
    bool html = media == "text/html" || media == "application/xhtml+xml" ||
                DetectContentType(text).rfind("text/html", 0) == 0;
    bool json_type = media == "application/json" ||
                     (media.size() >= 5 && media.compare(media.size() - 5, 5, "+json") == 0);
    // Broken JSON is omitted even when it is labelled as plain text, because member names and
    // values can no longer be told apart reliably.
    if (LooksLikeFailureJSON(text)) return omitted();
    std::string plain;
    if (html) {
      plain = FailureHTMLText(text);
    } else if (json_type) {
      // Declared as JSON but neither JSON nor HTML by its look, for example a bare word.
      return omitted();
    } else {
      plain = std::string(text);
    }
    excerpt = RedactFailureText(plain);
  }
  // Cutting comes after masking, so the cut cannot split a secret into a piece that the patterns
  // would miss. A JSON excerpt may therefore end in the middle of a value.
  if (excerpt.size() > kFailureExcerptBytes) {
    truncated = true;
    excerpt = CutUTF8(excerpt, kFailureExcerptBytes);
  }
  fields["response_content"] = std::move(excerpt);
  fields["response_content_truncated"] = truncated;
  return fields;
}

}  // namespace

logging::Fields FailureContentFields(std::string_view body, std::string_view content_type,
                                     bool redact, bool truncated) {
  return ContentFields(body, content_type, redact, truncated, false);
}

std::string RedactFormForLog(std::string_view form) {
  http::Values values;
  (void)http::ParseQuery(form, &values);
  for (auto& [name, list] : values) {
    for (std::string& v : list) {
      // The name is checked before the value, so a secret field is masked whole even when its
      // value is well-formed JSON.
      if (IsSecretMemberName(name, true)) {
        v = std::string(core::logging_sinks::kMaskedValue);
      } else if (LooksLikeFailureJSON(v)) {
        // Needed for the call only. Parts nested too deeply still show their "[truncated]" marker
        // in the value.
        bool truncated = false;
        Result<JSONValue> doc = internal::ParseJSON(v);
        if (doc) {
          RedactJSON(*doc, 0, truncated, true);
          v = internal::WriteJSON(*doc);
        } else {
          v = std::string(core::logging_sinks::kMaskedValue);
        }
      } else {
        v = RedactFailureText(v);
      }
    }
  }
  return http::EncodeQuery(values);
}

std::string RedactBodyForLog(std::string_view body, std::string_view content_type) {
  if (body.empty()) return {};
  std::string media = MediaTypeOf(content_type);
  // Forms need their own way: ContentFields does not count this type as text and would report the
  // body as omitted.
  if (media == "application/x-www-form-urlencoded") return RedactFormForLog(body);
  logging::Fields fields = ContentFields(body, content_type, false, false, true);
  // At most one of the two keys is present, so the result is either the excerpt or the reason for
  // leaving it out. The truncation flag is dropped, although the length limit applies here too.
  for (const char* key : {"response_content", "response_content_omitted"}) {
    auto it = fields.find(key);
    if (it != fields.end()) {
      if (const auto* text = std::get_if<std::string>(&it->second)) return *text;
    }
  }
  return {};
}

}  // namespace lumora::server_api
