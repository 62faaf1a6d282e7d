/*
 * Decides from the text alone whether a host is loopback, trying the fixed name, then IPv4, then
 * IPv6.
 */
#include "core/netx/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

namespace lumora::core::netx {

bool IsLoopbackHost(std::string_view host) {
  std::string h(host);
  if (!h.empty() && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace lumora::core::netx
