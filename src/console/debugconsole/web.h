// Small web helpers of the debug consoles: query texts, JSON text safe to
// put into a page, and a one-shot HTTP client for loopback addresses and Unix
// sockets.
//
// Fetch makes one request with a fresh libcurl handle: redirects are never
// followed, no proxy is used, the whole request is bounded by `timeout` and
// by `ctx`, and at most `max_body` bytes of the answer are kept (the rest is
// not read). A transport failure is an error; any HTTP status is a response.
// Pure functions otherwise; any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context/context.h"
#include "core/errors/error.h"

namespace lumora::console::debugconsole {

using QueryItems = std::vector<std::pair<std::string, std::string>>;

// The items of a query text ("a=1&b=%20x+y"), in order; "+" is a blank.
QueryItems ParseQuery(std::string_view query);
// The first value of `key`, or "".
std::string QueryValue(const QueryItems& items, std::string_view key);
// Form encoding of the items with the keys in byte order.
std::string EncodeQuery(const std::map<std::string, std::string>& items);

// A dumped JSON text with <, > and & written as \u003c, \u003e, \u0026.
std::string HTMLSafeJSON(std::string json);

struct FetchRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  std::chrono::milliseconds timeout{1000};
  std::string unix_socket;  // dial this socket instead of the URL's host
  std::size_t max_body = 16384;
};

struct FetchResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

Result<FetchResponse> Fetch(const Context& ctx, const FetchRequest& req);

// A fetch whose answer body is taken piece by piece, as it arrives (the
// request's `max_body` is not used). `Open` sends the request and returns
// once the answer's status and headers are in, with the body bytes that came
// along; `Next` waits for the next piece. The transfer runs on the calling
// thread, bounded by `timeout` (0: none) and `ctx`. One thread at a time.
class FetchStream {
 public:
  static Result<std::unique_ptr<FetchStream>> Open(const Context& ctx, const FetchRequest& req);
  ~FetchStream();
  FetchStream(const FetchStream&) = delete;
  FetchStream& operator=(const FetchStream&) = delete;

  int status() const;
  const std::vector<std::pair<std::string, std::string>>& headers() const;
  // True once the whole answer has been received (what is left is taken by
  // Take).
  bool finished() const;
  // The body bytes received and not yet taken.
  std::string Take();
  // The next piece of the body into `*out`: true with a piece, false at the
  // end of the answer, an error when the transfer failed.
  Result<bool> Next(std::string* out);

 private:
  struct Impl;
  explicit FetchStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumora::console::debugconsole
