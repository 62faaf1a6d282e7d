// The outbound HTTP message types of the server API client: requests the back
// end sends to the platform and the answers it gets.
//
// A `Request` is a plain value: the caller's context (cancellation, deadline
// and the bindings other packages put there), the verb, a parsed absolute URL,
// an optional Host override, headers and an in-memory body. Because the body
// is in memory it can always be read again (signing, mocks and resends read it
// as often as they need). A `Response` owns its answer body as a `Body`
// stream: buffered callers read it whole (`ReadAll`), streaming callers read
// it as it arrives and must `Close` it.
//
// Header names compare ignoring ASCII case; `Set` and `Add` store them in the
// canonical capitalisation ("x-lum-ts" travels as "X-Lum-Ts"). Query texts use
// the standard form encoding: names sorted byte-wise, values percent-escaped,
// space as "+".
//
// Everything here is a value type or a pure function: no shared state, any
// thread. A `Body` is used by one reader at a time unless its implementation
// says otherwise.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context/context.h"
#include "core/errors/error.h"

namespace lumora::server_api::http {

// Header fields in the order they were added.
class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;

  // The first value under `name`, or "".
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value under `name` by one value.
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<Entry> entries_;
};

// "content-type" -> "Content-Type"; a name holding a byte that is not a token
// character is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);
// ASCII case-insensitive equality.
bool EqualFold(std::string_view a, std::string_view b);

// Query and form values: name -> values in order.
using Values = std::map<std::string, std::vector<std::string>>;
// The reverse; fails on a malformed escape.
Result<std::string> QueryUnescape(std::string_view text);
// Parses "a=1&b=2&a=3"; empty pairs are skipped; a ';' or a bad escape fails
// the whole text (the values parsed so far are still returned in `partial`).
Result<Values> ParseQuery(std::string_view text, Values* partial = nullptr);
// "a=1&a=3&b=2": names sorted, each name's values in their order.
std::string EncodeQuery(const Values& values);

// An absolute http(s) URL.
struct URL {
  std::string scheme;        // "https"
  std::string host;          // "api.example.com:8443", brackets kept for IPv6
  std::string escaped_path;  // "/a%20b"; may be empty
  std::string raw_query;     // "x=1&y=2", without "?"

  // Only http and https unless `any_scheme` (a proxy's socks5://, say).
  static Result<URL> Parse(std::string_view text, bool any_scheme = false);
  std::string String() const;
  // The decoded path ("/a b").
  std::string Path() const;
  // The path ("/" when empty), and "?" with the query when there is one.
  std::string RequestURI() const;
  // The host without port and without IPv6 brackets.
  std::string Hostname() const;
  std::string Port() const;
};

// A stream of answer bytes.
class Body {
 public:
  virtual ~Body() = default;
  // Reads up to `n` bytes into `buf`; 0 means the end of the body. After an
  // error the body is unusable except for Close.
  virtual Result<std::size_t> Read(char* buf, std::size_t n) = 0;
  // Releases the body; reading afterwards fails. Safe to call more than once.
  virtual Error Close() = 0;
};

// A body over bytes held in memory.
std::unique_ptr<Body> StringBody(std::string data);

// What a body read after its end gives: the body was closed.
inline const Error& ErrBodyClosed = errors::Sentinel("http: read on closed response body");
// The cause of a body read that failed because the answer, sent with a gzip
// content coding, does not start with a valid gzip header (a server that
// labels plain bytes as gzip). The read's error keeps its own text and wraps
// this sentinel.
inline const Error& ErrInvalidGzipHeader = errors::Sentinel("gzip: invalid header");

struct Request {
  Context ctx;
  std::string method = "GET";
  URL url;
  // Sent as the Host header instead of the URL's host when not empty.
  std::string host;
  Headers header;
  std::string body;
};

// A request for a method and URL text, without body; fails on a URL that is
// not an absolute http or https URL, or on a method that is not an HTTP token.
Result<Request> NewRequest(Context ctx, std::string method, std::string_view url);

struct Response {
  int status = 0;
  Headers header;
  // The declared length; -1 when none was declared (or the body is decoded).
  std::int64_t content_length = -1;
  std::unique_ptr<Body> body;  // never null in a returned response
  // The request that this answer answers (after redirects: the last one).
  std::shared_ptr<const Request> request;
};

// Reads the whole body (at most `limit` bytes; more fails) and leaves the body
// open. Reading a null body gives "".
Result<std::string> ReadAll(Body* body, std::size_t limit = std::size_t(1) << 34);

// "OK", "Not Found", ...; "" for an unknown code.
std::string_view StatusText(int code);

// The text in double quotes with backslash escapes for quotes, backslashes and
// control bytes (\n, \t, \xNN), for error messages.
std::string Quote(std::string_view text);

// The media type of a Content-Type value: the part before ";", trimmed and
// lower-cased; "" for an empty value. Fails when that part is not
// "type/subtype" made of token characters.
Result<std::string> ParseMediaType(std::string_view content_type);

}  // namespace lumora::server_api::http
