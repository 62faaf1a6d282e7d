#include "platform/sockowner/sockowner.h"

#include <arpa/inet.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>

#include <fmt/format.h>

namespace lumora::platform::sockowner {
namespace {

// The peer as the table prints a local address: "0100007F:CE4E" for
// 127.0.0.1:52814 (the address's words in this machine's byte order, hex),
// with which table holds it.
struct Wanted {
  std::string text;
  bool v6 = false;
};

Result<Wanted> TableForm(std::string_view peer) {
  std::string host;
  std::string_view port;
  if (peer.starts_with('[')) {
    const std::size_t close = peer.find("]:");
    if (close == std::string_view::npos) return Fail(errors::Newf("bad peer address {}", peer));
    host = std::string(peer.substr(1, close - 1));
    port = peer.substr(close + 2);
  } else {
    const std::size_t colon = peer.rfind(':');
    if (colon == std::string_view::npos) return Fail(errors::Newf("bad peer address {}", peer));
    host = std::string(peer.substr(0, colon));
    port = peer.substr(colon + 1);
  }
  unsigned p = 0;
  if (port.empty() || port.size() > 5) return Fail(errors::Newf("bad peer address {}", peer));
  for (char c : port) {
    if (c < '0' || c > '9') return Fail(errors::Newf("bad peer address {}", peer));
    p = p * 10 + static_cast<unsigned>(c - '0');
  }
  if (p > 65535) return Fail(errors::Newf("bad peer address {}", peer));
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    std::uint32_t word;
    std::memcpy(&word, &v4, sizeof word);
    return Wanted{fmt::format("{:08X}:{:04X}", word, p), false};
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    std::string text;
    for (int i = 0; i < 4; ++i) {
      std::uint32_t word;
      std::memcpy(&word, reinterpret_cast<const unsigned char*>(&v6) + 4 * i, sizeof word);
      text += fmt::format("{:08X}", word);
    }
    return Wanted{text + fmt::format(":{:04X}", p), true};
  }
  return Fail(errors::Newf("bad peer address {}", peer));
}

// The uid of the line of `table` whose local address is `local` (and whose
// remote one is `remote` when given); none when there is no such line.
Result<std::optional<uid_t>> FindIn(const std::string& table, const std::string& local,
                                    const std::string& remote) {
  std::ifstream in(table);
  if (!in) return Fail(errors::PathErrorFromErrno("open", table, errno == 0 ? EIO : errno));
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    // "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid ..."
    char sl[16], loc[64], rem[64], st[8], queues[40], timer[40], retr[16];
    unsigned long uid = 0;
    if (std::sscanf(line.c_str(), "%15s %63s %63s %7s %39s %39s %15s %lu", sl, loc, rem, st, queues,
                    timer, retr, &uid) != 8) {
      continue;
    }
    // Listening sockets (0A) are no connection's end; an end in TIME_WAIT
    // (06) is listed with uid 0 whoever owned it, and its port may already
    // serve another connection.
    if (std::strcmp(st, "0A") == 0 || std::strcmp(st, "06") == 0) continue;
    if (strcasecmp(loc, local.c_str()) != 0) continue;
    if (!remote.empty() && strcasecmp(rem, remote.c_str()) != 0) continue;
    return std::optional<uid_t>(static_cast<uid_t>(uid));
  }
  return std::optional<uid_t>();
}

}  // namespace

Result<uid_t> LoopbackPeerUID(std::string_view peer, std::string_view server_end) {
  ASSIGN_OR_RETURN(const Wanted want, TableForm(peer));
  std::string remote;
  if (!server_end.empty()) {
    ASSIGN_OR_RETURN(const Wanted server, TableForm(server_end));
    if (server.v6 != want.v6) return Fail(ErrPeerNotFound);
    remote = server.text;
  }
  ASSIGN_OR_RETURN(const std::optional<uid_t> uid,
                   FindIn(want.v6 ? "/proc/net/tcp6" : "/proc/net/tcp", want.text, remote));
  if (!uid) return Fail(ErrPeerNotFound);
  return *uid;
}

bool PeerIsThisUser(std::string_view peer, std::string_view server_end) {
  Result<uid_t> uid = LoopbackPeerUID(peer, server_end);
  return uid && *uid == ::geteuid();
}

}  // namespace lumora::platform::sockowner
