#include "core/ipc/conn_info.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <charconv>

#include "core/safemap/safemap.h"

namespace lumora::core::ipc {
namespace {

const context::Key<ConnInfo> kConnInfoKey("ipc.ConnInfo");

// A remembered connection: its record and the socket the descriptor was
// then, so that a sweep can tell a closed (or reused) number.
struct PeerFd {
  ConnInfo info;
  ino_t inode = 0;
};

// The sweep asks this of numbers it does not own: one may be closed or taken
// by another thread's new descriptor meanwhile, which the inode tells. It is
// the bare system call where there is one, so that ThreadSanitizer does not
// count the question as a use of that other thread's descriptor.
ino_t InodeOf(int fd) {
  struct stat st {};
#if defined(__linux__) && defined(SYS_fstat)
  return ::syscall(SYS_fstat, fd, &st) == 0 ? st.st_ino : 0;
#else
  return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
#endif
}

class PeerFdTable : public safemap::SafeMap<int, PeerFd> {
 public:
  // Drops the records whose descriptor is closed or is another socket now,
  // under the table's lock, so that a record remembered meanwhile for a
  // reused number is kept.
  std::size_t Sweep() {
    return WithExclusive([](auto& table) {
      std::size_t removed = 0;
      for (auto it = table.begin(); it != table.end();) {
        const ino_t now = InodeOf(it->first);
        if (now == 0 || now != it->second.inode) {
          it = table.erase(it);
          ++removed;
        } else {
          ++it;
        }
      }
      return removed;
    });
  }
};

PeerFdTable& PeerFds() {
  static auto* table = new PeerFdTable;  // used until the process ends
  return *table;
}

bool IsDecimal(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

Context WithConnInfo(const Context& ctx, const std::optional<ConnInfo>& info) {
  if (!info) return ctx;
  return context::WithValue(ctx, kConnInfoKey, *info);
}

std::optional<ConnInfo> ConnInfoFromContext(const Context& ctx) {
  const ConnInfo* info = ctx.Value(kConnInfoKey);
  if (info == nullptr) return std::nullopt;
  return *info;
}

const ConnInfo* ConnInfoIn(const Context& ctx) { return ctx.Value(kConnInfoKey); }

Context ConnContextInjector(const Context& ctx, const Conn& conn) {
  return WithConnInfo(ctx, conn.Info());
}

std::optional<ConnInfo> AcceptedConnInfo(int fd) {
  sockaddr_storage sa;
  socklen_t len = sizeof(sa);
  if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0 ||
      sa.ss_family != AF_UNIX) {
    return std::nullopt;
  }
  return ConnInfo{PeerProcessID(fd), NewConnectionID()};
}

Context ConnContextInjector(const Context& ctx, int fd) {
  return WithConnInfo(ctx, AcceptedConnInfo(fd));
}

void RememberPeerFd(int fd, ConnInfo info) {
  PeerFds().Set(fd, PeerFd{std::move(info), InodeOf(fd)});
}

void ForgetPeerFd(int fd) { (void)PeerFds().Del(fd); }

std::size_t SweepPeerFds() { return PeerFds().Sweep(); }

std::size_t NumPeerFds() { return static_cast<std::size_t>(PeerFds().Len()); }

std::optional<ConnInfo> GetConnInfoFromPeer(std::string_view peer) {
  if (peer.starts_with("fd:")) {
    const std::string_view num = peer.substr(3);
    int fd = -1;
    if (!IsDecimal(num) ||
        std::from_chars(num.data(), num.data() + num.size(), fd).ec != std::errc{}) {
      return std::nullopt;
    }
    auto [entry, found] = PeerFds().Get(fd);
    if (!found) return std::nullopt;
    return std::move(entry.info);
  }
  if (peer.starts_with("ipv4:") || peer.starts_with("ipv6:")) {
    const std::string_view hostport = peer.substr(5);
    const std::size_t colon = hostport.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view port = hostport.substr(colon + 1);
    if (!IsDecimal(port)) return std::nullopt;
    return ConnInfo{0, std::string(port)};
  }
  return std::nullopt;
}

Context UnaryServerConnInfoInjector(const Context& ctx, std::string_view peer) {
  std::optional<ConnInfo> info = GetConnInfoFromPeer(peer);
  if (!info) return ctx;
  return context::WithValue(ctx, kConnInfoKey, std::move(*info));
}

std::optional<Context> StreamServerConnInfoInjector(const Context& ctx, std::string_view peer) {
  std::optional<ConnInfo> info = GetConnInfoFromPeer(peer);
  if (!info) return std::nullopt;
  return WithConnInfo(ctx, info);
}

}  // namespace lumora::core::ipc
