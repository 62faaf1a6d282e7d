// A minimal HTTP/1.1 client over a Unix-domain socket for tests that talk to
// the back end's local servers from inside the test process: one request per
// connection ("Connection: close"), the whole answer read until the server
// closes. The request carries the given headers, plus "Host: localhost" when
// they name no Host. Header names of the answer are lower-cased; a chunked
// body is joined into one (`raw` keeps the answer as it came). A connection
// or protocol failure gives status 0.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace lumora::uds_http {

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
  std::string raw;  // status line, headers, framing and trailers, as read
};

// Called after every read with everything read so far (to act mid-answer).
using OnData = std::function<void(const std::string& raw)>;

Reply Call(const std::string& socket_path, const std::string& method, const std::string& target,
           const std::string& body = "",
           const std::vector<std::pair<std::string, std::string>>& headers = {},
           const OnData& on_data = nullptr);

}  // namespace lumora::uds_http
