#include "platform/sockowner/sockowner.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>

#include <fmt/format.h>

namespace lumora::platform::sockowner {
namespace {

// NLMSG_OK, whose expansion compares the unsigned length with the signed
// count left (clang's -Wsign-compare sees that in our code).
bool MessageFits(const nlmsghdr* h, int left) {
  return left >= static_cast<int>(sizeof(nlmsghdr)) && h->nlmsg_len >= sizeof(nlmsghdr) &&
         h->nlmsg_len <= static_cast<unsigned>(left);
}

std::atomic<std::uint64_t> g_scans{0};
thread_local std::uint64_t t_scans = 0;

// An IP end as the kernel's diagnostics name it: the family, the address
// bytes (network order) and the port.
struct End {
  int family = AF_INET;
  std::uint8_t addr[16] = {};
  std::uint16_t port = 0;
};

Result<End> ParseEnd(std::string_view text) {
  std::string host;
  std::string_view port;
  if (text.starts_with('[')) {
    const std::size_t close = text.find("]:");
    if (close == std::string_view::npos) return Fail(errors::Newf("bad peer address {}", text));
    host = std::string(text.substr(1, close - 1));
    port = text.substr(close + 2);
  } else {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return Fail(errors::Newf("bad peer address {}", text));
    host = std::string(text.substr(0, colon));
    port = text.substr(colon + 1);
  }
  unsigned p = 0;
  if (port.empty() || port.size() > 5) return Fail(errors::Newf("bad peer address {}", text));
  for (char c : port) {
    if (c < '0' || c > '9') return Fail(errors::Newf("bad peer address {}", text));
    p = p * 10 + static_cast<unsigned>(c - '0');
  }
  if (p > 65535) return Fail(errors::Newf("bad peer address {}", text));
  End e;
  e.port = static_cast<std::uint16_t>(p);
  if (::inet_pton(AF_INET, host.c_str(), e.addr) == 1) {
    e.family = AF_INET;
    return e;
  }
  if (::inet_pton(AF_INET6, host.c_str(), e.addr) == 1) {
    e.family = AF_INET6;
    return e;
  }
  return Fail(errors::Newf("bad peer address {}", text));
}

// The IPv4 end in the form a dual-stack IPv6 socket has it (::ffff:a.b.c.d).
End Mapped(const End& v4) {
  End m;
  m.family = AF_INET6;
  m.port = v4.port;
  m.addr[10] = 0xff;
  m.addr[11] = 0xff;
  std::memcpy(m.addr + 12, v4.addr, 4);
  return m;
}

bool SameAddr(const End& e, const inet_diag_sockid& id, bool src) {
  const void* got = src ? static_cast<const void*>(id.idiag_src) : id.idiag_dst;
  const std::uint16_t port = ntohs(src ? id.idiag_sport : id.idiag_dport);
  return port == e.port && std::memcmp(got, e.addr, e.family == AF_INET ? 4 : 16) == 0;
}

// TCP states whose socket is a connection's end: every state but LISTEN,
// TIME_WAIT (listed as root's whoever owned it, and its port may already
// serve another connection), CLOSE and the request sockets of a handshake.
constexpr std::uint32_t kConnectionStates =
    ((1u << 12) - 1) & ~(1u << 0) & ~(1u << 6) & ~(1u << 7) & ~(1u << 10);

bool ConnectionState(std::uint8_t state) {
  return state < 32 && (kConnectionStates & (1u << state)) != 0;
}

class Netlink {
 public:
  Netlink() : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {
    if (fd_ >= 0) {
      // The kernel answers at once; the bound only guards against a kernel
      // that never does.
      timeval tv{2, 0};
      (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
  }
  ~Netlink() {
    if (fd_ >= 0) ::close(fd_);
  }
  Netlink(const Netlink&) = delete;
  Netlink& operator=(const Netlink&) = delete;

  // The first connection socket of `family` whose local end is `local` (and
  // whose remote end is `remote`, when given: one exact look-up; else a dump
  // of the family's table).
  Result<std::optional<PeerSocket>> Find(int family, const End& local, const End* remote) {
    if (fd_ < 0) return Fail(errors::Wrap(errors::FromErrno(errno), "sock_diag socket"));
    struct {
      nlmsghdr nlh;
      inet_diag_req_v2 req;
    } msg{};
    const std::uint32_t seq = ++seq_;
    msg.nlh.nlmsg_len = sizeof msg;
    msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.nlh.nlmsg_flags = NLM_F_REQUEST | (remote ? 0 : NLM_F_DUMP);
    msg.nlh.nlmsg_seq = seq;
    msg.req.sdiag_family = static_cast<std::uint8_t>(family);
    msg.req.sdiag_protocol = IPPROTO_TCP;
    msg.req.idiag_states = kConnectionStates;
    msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    if (remote) {
      msg.req.id.idiag_sport = htons(local.port);
      msg.req.id.idiag_dport = htons(remote->port);
      std::memcpy(msg.req.id.idiag_src, local.addr, family == AF_INET ? 4 : 16);
      std::memcpy(msg.req.id.idiag_dst, remote->addr, family == AF_INET ? 4 : 16);
    }
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    for (;;) {
      const ssize_t n =
          ::sendto(fd_, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
      if (n == static_cast<ssize_t>(sizeof msg)) break;
      if (n < 0 && errno == EINTR) continue;
      return Fail(errors::Wrap(errors::FromErrno(n < 0 ? errno : EIO), "sock_diag request"));
    }
    std::optional<PeerSocket> found;
    alignas(nlmsghdr) char buf[32 * 1024];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(errors::Wrap(errors::FromErrno(errno), "sock_diag answer"));
      }
      if (n == 0) return Fail(errors::New("sock_diag answer: end of file"));
      int left = static_cast<int>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf); MessageFits(h, left);
           h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_seq != seq) continue;
        if (h->nlmsg_type == NLMSG_DONE) return found;
        if (h->nlmsg_type == NLMSG_ERROR) {
          const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
          if (err->error == 0) return found;
          if (err->error == -ENOENT) return std::optional<PeerSocket>();
          return Fail(errors::Wrap(errors::FromErrno(-err->error), "sock_diag answer"));
        }
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
            h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
          continue;
        }
        const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        if (found || !ConnectionState(m->idiag_state) || !SameAddr(local, m->id, true)) continue;
        if (remote && !SameAddr(*remote, m->id, false)) continue;
        found = PeerSocket{static_cast<uid_t>(m->idiag_uid), m->idiag_inode};
      }
      // An exact look-up is one message; a dump ends with NLMSG_DONE.
      if (remote) return found;
    }
  }

 private:
  int fd_;
  std::uint32_t seq_ = 0;
};

// Moves each of `wanted` that a descriptor of process `pid` is into `out`.
void ScanProcess(const char* pid, std::set<std::uint64_t>& wanted,
                 std::map<std::uint64_t, pid_t>& out) {
  const std::string dir = std::string("/proc/") + pid + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;  // gone, or another user's
  char buf[64];
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string path = dir + "/" + e->d_name;
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
    if (n <= 9 || std::memcmp(buf, "socket:[", 8) != 0) continue;
    buf[n] = '\0';
    const std::uint64_t inode = std::strtoull(buf + 8, nullptr, 10);
    if (wanted.erase(inode) > 0) {
      out[inode] = static_cast<pid_t>(std::atol(pid));
      if (wanted.empty()) break;
    }
  }
  ::closedir(d);
}

}  // namespace

Result<PeerSocket> LoopbackPeerSocket(std::string_view peer, std::string_view server_end) {
  ASSIGN_OR_RETURN(const End local, ParseEnd(peer));
  std::optional<End> remote;
  if (!server_end.empty()) {
    ASSIGN_OR_RETURN(End r, ParseEnd(server_end));
    if (r.family != local.family) return Fail(ErrPeerNotFound);
    remote = r;
  }
  Netlink nl;
  ASSIGN_OR_RETURN(std::optional<PeerSocket> found,
                   nl.Find(local.family, local, remote ? &*remote : nullptr));
  if (found) return *found;
  if (local.family == AF_INET6) return Fail(ErrPeerNotFound);
  // An IPv4 peer may be a dual-stack IPv6 socket, whose ends the IPv6 table
  // lists in their mapped form (::ffff:127.0.0.1).
  const End mapped_local = Mapped(local);
  std::optional<End> mapped_remote;
  if (remote) mapped_remote = Mapped(*remote);
  ASSIGN_OR_RETURN(found,
                   nl.Find(AF_INET6, mapped_local, mapped_remote ? &*mapped_remote : nullptr));
  if (!found) return Fail(ErrPeerNotFound);
  return *found;
}

Result<uid_t> LoopbackPeerUID(std::string_view peer, std::string_view server_end) {
  ASSIGN_OR_RETURN(const PeerSocket s, LoopbackPeerSocket(peer, server_end));
  return s.uid;
}

Result<std::map<std::uint64_t, pid_t>> SocketHolders(const std::vector<std::uint64_t>& inodes) {
  std::map<std::uint64_t, pid_t> out;
  std::set<std::uint64_t> wanted(inodes.begin(), inodes.end());
  wanted.erase(0);
  if (wanted.empty()) return out;
  g_scans.fetch_add(1, std::memory_order_relaxed);
  ++t_scans;
  // This process first: a caller of our own process is the common case, and
  // the pass below would find it last or not at all.
  const std::string self = std::to_string(::getpid());
  ScanProcess(self.c_str(), wanted, out);
  if (wanted.empty()) return out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return Fail(errors::PathErrorFromErrno("open", "/proc", errno == 0 ? EIO : errno));
  while (!wanted.empty()) {
    dirent* e = ::readdir(proc);
    if (!e) break;
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    bool digits = true;
    for (const char* c = e->d_name; *c; ++c) digits = digits && *c >= '0' && *c <= '9';
    if (!digits || self == e->d_name) continue;
    ScanProcess(e->d_name, wanted, out);
  }
  ::closedir(proc);
  return out;
}

Result<pid_t> LoopbackPeerPID(std::string_view peer, std::string_view server_end) {
  ASSIGN_OR_RETURN(const PeerSocket s, LoopbackPeerSocket(peer, server_end));
  if (s.inode == 0) return Fail(ErrPeerNotFound);
  ASSIGN_OR_RETURN(const auto holders, SocketHolders({s.inode}));
  auto it = holders.find(s.inode);
  if (it == holders.end()) return Fail(ErrPeerNotFound);
  return it->second;
}

bool PeerIsThisUser(std::string_view peer, std::string_view server_end) {
  Result<uid_t> uid = LoopbackPeerUID(peer, server_end);
  return uid && *uid == ::geteuid();
}

namespace testing {
std::uint64_t ProcScans() { return g_scans.load(std::memory_order_relaxed); }
std::uint64_t ProcScansOnThisThread() { return t_scans; }
}  // namespace testing

}  // namespace lumora::platform::sockowner
