// The one set of loopback checks: which hosts, Host headers, origins and peer
// addresses name this machine. The debug consoles, the listen-address choice,
// the server API client's proxy bypass and the DevTools transport all ask
// here, so they agree on the forms they accept.
#pragma once

#include <string_view>

namespace lumora::core::netx {

// An IP address literal of the loopback network: IPv4 127.0.0.0/8 or IPv6
// ::1; one pair of brackets around an IPv6 literal is allowed. Host names,
// "localhost" among them, are not literals, and neither is an IPv4-mapped
// address (a listen address or a peer given so is refused).
bool IsLoopbackIP(std::string_view host);

// A host of a URL that names this machine: "localhost" in any letter case, a
// loopback literal (IsLoopbackIP) or an IPv4-mapped 127.x address. No name
// look-up.
bool IsLoopbackHost(std::string_view host);

// A Host header that names "localhost" or a loopback literal: "host",
// "host:port", "[v6]" or "[v6]:port", the port all digits when present.
bool IsLoopbackHostHeader(std::string_view host);

// An Origin header of a page served over plain HTTP from a loopback host:
// "http://" and a loopback Host form, nothing after it (no path, query,
// fragment or user part).
bool IsLoopbackOrigin(std::string_view origin);

// A peer address as a server sees it ("ip:port" or "[v6]:port") on a
// loopback IP literal.
bool IsLoopbackRemote(std::string_view addr);

}  // namespace lumora::core::netx
