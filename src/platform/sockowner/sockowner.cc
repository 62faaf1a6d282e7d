#include "platform/sockowner/sockowner.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

struct Entry {
  uid_t uid = 0;
  unsigned long inode = 0;
};

// The line of `table` whose local address is `local` (and whose remote one is
// `remote` when given); none when there is no such line.
Result<std::optional<Entry>> FindIn(const std::string& table, const std::string& local,
                                    const std::string& remote) {
  std::ifstream in(table);
  if (!in) return Fail(errors::PathErrorFromErrno("open", table, errno == 0 ? EIO : errno));
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    // "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid ..."
    char sl[16], loc[64], rem[64], st[8], queues[40], timer[40], retr[16];
    unsigned long uid = 0, timeout = 0, inode = 0;
    const int n = std::sscanf(line.c_str(), "%15s %63s %63s %7s %39s %39s %15s %lu %lu %lu", sl,
                              loc, rem, st, queues, timer, retr, &uid, &timeout, &inode);
    if (n < 8) continue;
    // Listening sockets (0A) are no connection's end; an end in TIME_WAIT
    // (06) is listed with uid 0 whoever owned it, and its port may already
    // serve another connection.
    if (std::strcmp(st, "0A") == 0 || std::strcmp(st, "06") == 0) continue;
    if (strcasecmp(loc, local.c_str()) != 0) continue;
    if (!remote.empty() && strcasecmp(rem, remote.c_str()) != 0) continue;
    return std::optional<Entry>(Entry{static_cast<uid_t>(uid), n == 10 ? inode : 0});
  }
  return std::optional<Entry>();
}

// "[::ffff:a.b.c.d]:port" for "a.b.c.d:port".
std::string MappedForm(std::string_view v4) {
  const std::size_t colon = v4.rfind(':');
  if (colon == std::string_view::npos) return std::string(v4);
  return "[::ffff:" + std::string(v4.substr(0, colon)) + "]" + std::string(v4.substr(colon));
}

Result<Entry> Lookup(std::string_view peer, std::string_view server_end) {
  ASSIGN_OR_RETURN(const Wanted want, TableForm(peer));
  std::string remote;
  if (!server_end.empty()) {
    ASSIGN_OR_RETURN(const Wanted server, TableForm(server_end));
    if (server.v6 != want.v6) return Fail(ErrPeerNotFound);
    remote = server.text;
  }
  ASSIGN_OR_RETURN(const std::optional<Entry> entry,
                   FindIn(want.v6 ? "/proc/net/tcp6" : "/proc/net/tcp", want.text, remote));
  if (entry) return *entry;
  if (want.v6) return Fail(ErrPeerNotFound);
  // An IPv4 peer may be a dual-stack IPv6 socket: the IPv6 table lists its
  // ends in their mapped form (::ffff:127.0.0.1).
  ASSIGN_OR_RETURN(const Wanted mapped, TableForm(MappedForm(peer)));
  std::string mapped_remote;
  if (!server_end.empty()) {
    ASSIGN_OR_RETURN(const Wanted server, TableForm(MappedForm(server_end)));
    mapped_remote = server.text;
  }
  ASSIGN_OR_RETURN(const std::optional<Entry> in6,
                   FindIn("/proc/net/tcp6", mapped.text, mapped_remote));
  if (!in6) return Fail(ErrPeerNotFound);
  return *in6;
}

// Whether a descriptor of process `pid` is the socket `link`.
bool HoldsSocket(const std::string& pid, const std::string& link) {
  const std::string dir = "/proc/" + pid + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;  // gone, or another user's
  bool found = false;
  char buf[64];
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string path = dir + "/" + e->d_name;
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    if (n > 0 && static_cast<std::size_t>(n) == link.size() &&
        std::memcmp(buf, link.data(), link.size()) == 0) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

}  // namespace

Result<uid_t> LoopbackPeerUID(std::string_view peer, std::string_view server_end) {
  ASSIGN_OR_RETURN(const Entry entry, Lookup(peer, server_end));
  return entry.uid;
}

Result<pid_t> LoopbackPeerPID(std::string_view peer, std::string_view server_end) {
  ASSIGN_OR_RETURN(const Entry entry, Lookup(peer, server_end));
  if (entry.inode == 0) return Fail(ErrPeerNotFound);
  const std::string link = fmt::format("socket:[{}]", entry.inode);
  DIR* proc = ::opendir("/proc");
  if (!proc) return Fail(errors::PathErrorFromErrno("open", "/proc", errno == 0 ? EIO : errno));
  std::optional<pid_t> owner;
  const pid_t self = ::getpid();
  // This process first: a caller of our own process is the common case in
  // tests, and the scan below would find it last or not at all.
  if (HoldsSocket(std::to_string(self), link)) owner = self;
  while (!owner) {
    dirent* e = ::readdir(proc);
    if (!e) break;
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    bool digits = true;
    for (const char* c = e->d_name; *c; ++c) digits = digits && *c >= '0' && *c <= '9';
    if (!digits) continue;
    if (HoldsSocket(e->d_name, link)) owner = static_cast<pid_t>(std::atol(e->d_name));
  }
  ::closedir(proc);
  if (!owner) return Fail(ErrPeerNotFound);
  return *owner;
}

bool PeerIsThisUser(std::string_view peer, std::string_view server_end) {
  Result<uid_t> uid = LoopbackPeerUID(peer, server_end);
  return uid && *uid == ::geteuid();
}

}  // namespace lumora::platform::sockowner
