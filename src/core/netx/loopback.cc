#include "core/netx/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <optional>
#include <string>

#include "core/textx/textx.h"

namespace lumora::core::netx {
namespace {

// "host" or "host:port" or "[v6]" or "[v6]:port" -> host (brackets kept for
// IPv6); none when the port part is not a number.
std::optional<std::string_view> HostOf(std::string_view hostport) {
  const auto digits = [](std::string_view s) {
    for (char c : s) {
      if (c < '0' || c > '9') return false;
    }
    return true;
  };
  if (hostport.starts_with('[')) {
    const std::size_t close = hostport.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = hostport.substr(close + 1);
    if (!rest.empty() && (rest[0] != ':' || rest.size() == 1)) return std::nullopt;
    if (!digits(rest.substr(rest.empty() ? 0 : 1))) return std::nullopt;
    return hostport.substr(0, close + 1);
  }
  const std::size_t colon = hostport.find(':');
  if (colon == std::string_view::npos) return hostport;
  const std::string_view port = hostport.substr(colon + 1);
  if (port.empty() || !digits(port)) return std::nullopt;
  return hostport.substr(0, colon);
}

// "localhost" in any letter case, or a loopback literal (IsLoopbackIP).
bool IsLoopbackName(std::string_view host) {
  return textx::AsciiLower(host) == "localhost" || IsLoopbackIP(host);
}

}  // namespace

bool IsLoopbackIP(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const std::string h(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) != 1) return false;
  return IN6_IS_ADDR_LOOPBACK(&v6);
}

bool IsLoopbackHost(std::string_view host) {
  if (IsLoopbackName(host)) return true;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const std::string h(host);
  in6_addr v6{};
  return ::inet_pton(AF_INET6, h.c_str(), &v6) == 1 && IN6_IS_ADDR_V4MAPPED(&v6) &&
         v6.s6_addr[12] == 127;
}

bool IsLoopbackHostHeader(std::string_view host) {
  const std::optional<std::string_view> h = HostOf(host);
  return h && !h->empty() && IsLoopbackName(*h);
}

bool IsLoopbackOrigin(std::string_view origin) {
  constexpr std::string_view kScheme = "http://";
  if (origin.size() <= kScheme.size()) return false;
  if (textx::AsciiLower(origin.substr(0, kScheme.size())) != kScheme) return false;
  const std::string_view rest = origin.substr(kScheme.size());
  // An origin is scheme, host and port only.
  if (rest.find_first_of("/?#@") != std::string_view::npos) return false;
  return IsLoopbackHostHeader(rest);
}

bool IsLoopbackRemote(std::string_view addr) {
  std::string_view host = addr;
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    host = host.substr(1, close - 1);
  } else if (const std::size_t colon = host.rfind(':');
             colon != std::string_view::npos && host.find(':') == colon) {
    host = host.substr(0, colon);
  }
  return IsLoopbackIP(host);
}

}  // namespace lumora::core::netx
