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

}  // namespace lumora::console::debugconsole
