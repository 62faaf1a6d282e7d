// Whether a host names this machine's loopback interface: "localhost", an
// IPv4 address in 127.0.0.0/8, "::1" or an IPv4-mapped 127.x address, with
// or without the brackets of a URL's IPv6 host. No name look-up.
#pragma once

#include <string_view>

namespace lumora::core::netx {

bool IsLoopbackHost(std::string_view host);

}  // namespace lumora::core::netx
