/*
 * Sends one HTTP request over a Unix-domain stream socket and turns the answer into a Reply. Call
 * works in two phases: it first gathers bytes in reply.raw until the peer closes or a read fails,
 * then cuts status, headers and body out of that text. Every early return hands back a Reply whose
 * status is still 0.
 */
#include "testing/uds_http/uds_http.h"

#include <strings.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace lumora::uds_http {

Reply Call(const std::string& socket_path, const std::string& method, const std::string& target,
           const std::string& body, const std::vector<std::pair<std::string, std::string>>& headers,
           const OnData& on_data) {
  Reply reply;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return reply;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", socket_path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return reply;
  }
  std::string request = method + " " + target + " HTTP/1.1\r\nConnection: close\r\n";
  bool host = false;
  for (const auto& [name, value] : headers) {
    host = host || (name.size() == 4 && ::strncasecmp(name.c_str(), "host", 4) == 0);
    request += name + ": " + value + "\r\n";
  }
  if (!host) request += "Host: localhost\r\n";
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  for (std::size_t off = 0; off < request.size();) {
    // With MSG_NOSIGNAL a closed peer makes this fail instead of raising SIGPIPE; whatever answer
    // it sent is still read below.
    const ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  std::string& raw = reply.raw;
  char buf[16384];
  for (ssize_t n; (n = ::read(fd, buf, sizeof(buf))) > 0;) {
    raw.append(buf, static_cast<size_t>(n));
    if (on_data) on_data(raw);
  }
  ::close(fd);

  const std::size_t end = raw.find("\r\n\r\n");
  // "HTTP/1.1 " is 9 characters, so the three status digits end at 12.
  if (end == std::string::npos || raw.size() < 12) return reply;
  reply.status = std::atoi(raw.substr(9, 3).c_str());
  // With no header lines pos starts at end + 2 and the loop is skipped.
  for (std::size_t pos = raw.find("\r\n") + 2; pos < end;) {
    const std::size_t eol = raw.find("\r\n", pos);
    const std::string line = raw.substr(pos, eol - pos);
    pos = eol + 2;
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t v = colon + 1;
    while (v < line.size() && line[v] == ' ') ++v;
    // A repeated header keeps only its last value.
    reply.headers[name] = line.substr(v);
  }
  reply.body = raw.substr(end + 4);
  // A chunked body is joined into one.
  auto te = reply.headers.find("transfer-encoding");
  if (te != reply.headers.end() && te->second.find("chunked") != std::string::npos) {
    std::string joined;
    std::size_t pos = 0;
    while (pos < reply.body.size()) {
      const std::size_t eol = reply.body.find("\r\n", pos);
      if (eol == std::string::npos) break;
      // Parsing stops at the first non-hex character, so a chunk extension after ';' is ignored.
      const std::size_t size = std::strtoul(reply.body.substr(pos, eol - pos).c_str(), nullptr, 16);
      if (size == 0) break;
      joined += reply.body.substr(eol + 2, size);
      // For "5", CRLF, "hello", CRLF: eol is 1 and size 5, so pos becomes 10, the next size line.
      pos = eol + 2 + size + 2;
    }
    reply.body = std::move(joined);
  }
  return reply;
}

}  // namespace lumora::uds_http
