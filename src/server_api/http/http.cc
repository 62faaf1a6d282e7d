/*
 * Turns URL texts, query strings, header names and Content-Type values into checked pieces and
 * back, and reads bodies in chunks. NewRequest checks the method with IsTokenChar, then lets
 * URL::Parse split the address; the URL accessors later work on the stored, still escaped text.
 * Query decoding and URL::Path share Unescape and differ in how they treat '+'. Header lookups
 * fold ASCII case through EqualFold, while Add stores names in the form CanonicalHeaderKey gives.
 * StringBody hands out a MemoryBody, which ReadAll drains through the Body interface.
 */
#include "server_api/http/http.h"
#include "core/textx/textx.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cstring>

#include "core/jsonquote/jsonquote.h"
#include "settings/settings/settings.h"

namespace lumora::server_api::http {
namespace {

// Plain range checks keep the folding independent of the process locale; bytes outside A-Z, UTF-8
// bytes included, pass through unchanged.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 maps 'A' (0x41) to 'a' (0x61), so one range test covers both cases.
  // Neighbours stay out: '[' (0x5B) becomes 0x7B, just past 'z'.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  // strchr also matches the terminating zero of its string, so without the last test a NUL byte
  // would count as a token character.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

// Percent escapes decoded, '+' as a space when `plus_is_space`; a malformed
// escape fails with the text from its '%'.
Result<std::string> Unescape(std::string_view text, bool plus_is_space) {
  namespace textx = core::textx;
  std::size_t at = 0;
  std::optional<std::string> out = textx::PercentDecode(
      text, plus_is_space ? textx::Plus::kSpace : textx::Plus::kKept, textx::BadEscape::kFail, &at);
  if (out) return std::move(*out);
  // At most three characters are quoted: for "a%zzb" the message shows "%zz", for a text ending in
  // "%4" just "%4".
  return Fail(errors::Newf("invalid URL escape {}", Quote(text.substr(at, 3))));
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  // Equal lengths let the loop index both views with the same `i`.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::string CanonicalHeaderKey(std::string_view name) {
  // One byte outside the token set leaves the whole name as given, so a name is never capitalised
  // halfway.
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? Upper(c) : Lower(c);
    // The flag is for the next byte: in "x-lum-ts" the 'x' becomes 'X', the '-' raises the flag
    // and the 'l' becomes 'L'.
    upper = c == '-';
  }
  return out;
}

std::string Headers::Get(std::string_view name) const {
  for (const Entry& e : entries_) {
    if (EqualFold(e.first, name)) return e.second;
  }
  // An absent header and one with an empty value both give ""; Has tells them apart.
  return {};
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const Entry& e : entries_) {
    if (EqualFold(e.first, name)) out.push_back(e.second);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const Entry& e) { return EqualFold(e.first, name); });
}

void Headers::Set(std::string_view name, std::string value) {
  // Deleting first leaves a single entry, and a replaced header moves to the end of entries(). Add
  // reads `name` again, so it must not point into an entry that Del erases.
  Del(name);
  Add(name, std::move(value));
}

void Headers::Add(std::string_view name, std::string value) {
  entries_.emplace_back(CanonicalHeaderKey(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& e) { return EqualFold(e.first, name); });
}

Result<std::string> QueryUnescape(std::string_view text) { return Unescape(text, true); }

// Cuts one pair off the front per turn. A bad pair does not stop the loop: the first error is kept
// and later pairs are still collected, so "a=%zz&b=2" fails on "%zz" but leaves b=2 in `partial`.
// `partial` is overwritten, not merged into.
Result<Values> ParseQuery(std::string_view text, Values* partial) {
  Values values;
  Error first;
  while (!text.empty()) {
    std::string_view pair = text;
    std::size_t amp = text.find('&');
    if (amp == std::string_view::npos) {
      text = {};
    } else {
      pair = text.substr(0, amp);
      // The separator goes too, so the text shrinks on each turn and the loop ends.
      text.remove_prefix(amp + 1);
    }
    // This looks at the text before decoding, so an escaped "%3B" may still carry a semicolon in a
    // value.
    if (pair.find(';') != std::string_view::npos) {
      if (!first) first = errors::New("invalid semicolon separator in query");
      continue;
    }
    if (pair.empty()) continue;
    std::string_view name = pair, value;
    // Only the first '=' splits: "a=b=c" gives the value "b=c", and a bare "c" gives an empty
    // value.
    if (std::size_t eq = pair.find('='); eq != std::string_view::npos) {
      name = pair.substr(0, eq);
      value = pair.substr(eq + 1);
    }
    // Decoding comes after splitting, so "%26" and "%3D" can carry '&' and '=' as data.
    Result<std::string> n = Unescape(name, true);
    if (!n) {
      if (!first) first = n.error();
      continue;
    }
    Result<std::string> v = Unescape(value, true);
    if (!v) {
      if (!first) first = v.error();
      continue;
    }
    values[*n].push_back(std::move(*v));
  }
  if (first) {
    if (partial) *partial = std::move(values);
    return Fail(first);
  }
  // A copy, because `values` is still needed for the return; the failure path above can move it.
  if (partial) *partial = values;
  return values;
}

std::string EncodeQuery(const Values& values) {
  std::string out;
  for (const auto& [name, list] : values) {
    std::string key = core::textx::QueryEscape(name);
    for (const std::string& v : list) {
      // A pair adds at least its '=', so `out` is empty only before the first pair. A name with an
      // empty list adds nothing.
      if (!out.empty()) out += '&';
      out += key;
      out += '=';
      out += core::textx::QueryEscape(v);
    }
  }
  return out;
}

Result<URL> URL::Parse(std::string_view text, bool any_scheme) {
  // The absolute-URI grammar needs a scheme and has no fragment, so "/relative" and a text ending
  // in "#x" both fail here.
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) {
    return Fail(errors::Newf("parse {}: {}", Quote(text), parsed.error().message()));
  }
  const boost::urls::url_view& u = *parsed;
  URL out;
  // The parsed view refers to the characters of `text`; copying the parts lets the URL outlive it.
  out.scheme = std::string(u.scheme());
  std::transform(out.scheme.begin(), out.scheme.end(), out.scheme.begin(), Lower);
  if (!any_scheme && out.scheme != "http" && out.scheme != "https") {
    return Fail(errors::Newf("unsupported protocol scheme {}", Quote(out.scheme)));
  }
  out.host = std::string(u.encoded_host_and_port());
  if (u.encoded_host().empty()) return Fail(errors::Newf("parse {}: no host in URL", Quote(text)));
  out.escaped_path = std::string(u.encoded_path());
  if (u.has_query()) out.raw_query = std::string(u.encoded_query());
  return out;
}

std::string URL::String() const {
  // The parts are joined as stored, so whoever sets escaped_path must have escaped it already.
  std::string out = scheme + "://" + host + escaped_path;
  if (!raw_query.empty()) out += "?" + raw_query;
  return out;
}

std::string URL::Path() const {
  Result<std::string> p = Unescape(escaped_path, false);
  // A malformed escape gives the escaped text back, as there is no error to return. A '+' stays a
  // plus sign in a path.
  return p ? *p : escaped_path;
}

std::string URL::RequestURI() const {
  std::string out = escaped_path.empty() ? "/" : escaped_path;
  if (!raw_query.empty()) out += "?" + raw_query;
  return out;
}

std::string URL::Hostname() const {
  std::string_view h = host;
  // Brackets are handled first because an IPv6 address holds colons of its own. In "[::1]:80" the
  // ']' is at 4, so the three characters from 1 give "::1".
  if (!h.empty() && h.front() == '[') {
    std::size_t end = h.find(']');
    return std::string(h.substr(1, end == std::string_view::npos ? h.npos : end - 1));
  }
  std::size_t colon = h.rfind(':');
  return std::string(colon == std::string_view::npos ? h : h.substr(0, colon));
}

std::string URL::Port() const {
  std::string_view h = host;
  std::size_t close = h.rfind(']');
  std::size_t colon = h.rfind(':');
  if (colon == std::string_view::npos || (close != std::string_view::npos && colon < close)) {
    return {};
  }
  return std::string(h.substr(colon + 1));
}

namespace {

class MemoryBody final : public Body {
 public:
  explicit MemoryBody(std::string data) : data_(std::move(data)) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (closed_) return Fail(ErrBodyClosed);
    // pos_ never passes data_.size(), so the subtraction cannot wrap. At the end k is 0, the end
    // mark; an `n` of 0 gives the same answer, so callers must offer room.
    std::size_t k = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  Error Close() override {
    closed_ = true;
    return nullptr;
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
  bool closed_ = false;
};

}  // namespace

std::unique_ptr<Body> StringBody(std::string data) {
  return std::make_unique<MemoryBody>(std::move(data));
}

Result<Request> NewRequest(Context ctx, std::string method, std::string_view url) {
  if (method.empty()) method = "GET";
  for (unsigned char c : method) {
    // A space or line break in the method would break up the request line. The letter case is
    // kept, so "get" stays "get".
    if (!IsTokenChar(c)) return Fail(errors::Newf("net/http: invalid method {}", Quote(method)));
  }
  Result<URL> u = URL::Parse(url);
  if (!u) return Fail(u.error());
  // The host override, headers and body keep their defaults for the caller to fill in.
  Request req;
  req.ctx = std::move(ctx);
  req.method = std::move(method);
  req.url = std::move(*u);
  return req;
}

Result<std::string> ReadAll(Body* body, std::size_t limit) {
  std::string out;
  if (!body) return out;
  char buf[16384];
  for (;;) {
    Result<std::size_t> n = body->Read(buf, sizeof(buf));
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    // Checked before appending, so `out` never exceeds `limit`: with a limit of 10 and 8 bytes
    // held, a chunk of 3 fails, while a body of exactly 10 passes. On failure the bytes read so
    // far are dropped.
    if (out.size() + *n > limit) return Fail(errors::New("http: response body too large"));
    out.append(buf, *n);
  }
}

// The views point at string literals, so they stay valid for the whole run.
std::string_view StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

std::string Quote(std::string_view text) {
  return core::jsonquote::Quote(text, core::jsonquote::Style::kLogSafe);
}

Result<std::string> ParseMediaType(std::string_view content_type) {
  // Without a ';' find gives npos, and substr then keeps the whole value.
  std::string_view v = content_type.substr(0, content_type.find(';'));
  v = core::textx::TrimAny(v, core::textx::kHeaderBlanks);
  if (v.empty()) {
    // Separates a blank value, which is allowed, from one like "; charset=utf-8", which has
    // parameters but no type.
    if (core::textx::TrimAny(content_type, core::textx::kHeaderBlanks).empty())
      return std::string();
    return Fail(errors::New("mime: no media type"));
  }
  std::size_t slash = v.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == v.size()) {
    return Fail(errors::New("mime: expected slash after first token"));
  }
  std::string out;
  for (char c : v) {
    // Slashes pass here however many there are; the count after the loop is what rejects "a/b/c".
    if (c != '/' && !IsTokenChar(static_cast<unsigned char>(c))) {
      return Fail(errors::New("mime: expected token after slash"));
    }
    out += Lower(c);
  }
  if (std::count(out.begin(), out.end(), '/') != 1) {
    return Fail(errors::New("mime: unexpected content after media subtype"));
  }
  return out;
}

}  // namespace lumora::server_api::http
