// A minimal HTTP/1.1 client over a Unix-domain socket for tests that talk to
// the back end's local servers from inside the test process: one request per
// connection ("Connection: close"), the whole answer read until the server
// closes. Header names of the answer are lower-cased. A connection or
// protocol failure gives status 0.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace lumora::testing::uds_http {

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
};

Reply Call(const std::string& socket_path, const std::string& method, const std::string& target,
           const std::string& body = "",
           const std::vector<std::pair<std::string, std::string>>& headers = {});

}  // namespace lumora::testing::uds_http
