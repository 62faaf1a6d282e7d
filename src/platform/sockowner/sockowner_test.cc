/*
 * Checks the look-ups on real loopback TCP connections and compares their answers with what the
 * system reports, such as geteuid, getpid, fstat or a started child's pid. Connect keeps both ends
 * in this process, while ChildConnects puts the client end in a curl process; both fill a Pair,
 * whose destructor closes what is still open. A fatal assertion in a helper leaves only that
 * helper, so the tests check HasFatalFailure before they use its results. The count of /proc
 * passes is shared by the whole process, so it is compared with a value taken earlier in the same
 * test.
 */
#include "platform/sockowner/sockowner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "testing/other_user/other_user.h"
#include "testing/subprocess/subprocess.h"

namespace lumora::platform::sockowner {
namespace {

// A connected pair on `host` (an IPv4 or IPv6 loopback literal): the
// client's local end as "addr:port" / "[addr]:port".
struct Pair {
  // -1 marks a descriptor that is not open. A test that closes one early sets it back to -1, since
  // the destructor would otherwise close a number that may by then belong to another file. Pass a
  // Pair by reference: a copy would close the same descriptors a second time.
  int listener = -1, client = -1, accepted = -1;
  std::string client_end;
  ~Pair() {
    for (int fd : {listener, client, accepted}) {
      if (fd >= 0) ::close(fd);
    }
  }
};

// The results go into `p` because gtest's ASSERT macros need a function that returns void.
void Connect(Pair& p, bool v6) {
  const int family = v6 ? AF_INET6 : AF_INET;
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  }
  // Close-on-exec keeps a child started later from inheriting these sockets. An inherited
  // descriptor would give the socket two holders, and the look-up reports just the first one
  // found.
  p.listener = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(p.listener, 0);
  ASSERT_EQ(::bind(p.listener, reinterpret_cast<sockaddr*>(&ss), len), 0);
  ASSERT_EQ(::listen(p.listener, 4), 0);
  // The bind asked for port 0, so the kernel chose a port. getsockname writes it into `ss`, which
  // the connect below uses as its destination.
  ASSERT_EQ(::getsockname(p.listener, reinterpret_cast<sockaddr*>(&ss), &len), 0);
  p.client = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The listen backlog lets the kernel complete the handshake before accept is called, so a single
  // thread can connect first and accept afterwards.
  ASSERT_EQ(::connect(p.client, reinterpret_cast<sockaddr*>(&ss), len), 0);
  p.accepted = ::accept(p.listener, nullptr, nullptr);
  ASSERT_GE(p.accepted, 0);
  sockaddr_storage local{};
  socklen_t llen = sizeof local;
  ASSERT_EQ(::getsockname(p.client, reinterpret_cast<sockaddr*>(&local), &llen), 0);
  char text[INET6_ADDRSTRLEN];
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&local);
    ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    // The brackets set the address's own colons apart from the one before the port: ::1 with port
    // 52814 becomes "[::1]:52814".
    p.client_end = "[" + std::string(text) + "]:" + std::to_string(ntohs(a->sin6_port));
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&local);
    ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    p.client_end = std::string(text) + ":" + std::to_string(ntohs(a->sin_port));
  }
}

// Starts `argv` followed by a curl of an IPv4 loopback listener in `p` and
// accepts its connection: `end` is the child's end as the server sees it.
void ChildConnects(Pair& p, std::vector<std::string> argv, std::optional<subprocess::Child>& c,
                   std::string& end) {
  p.listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(p.listener, reinterpret_cast<sockaddr*>(&a), len), 0);
  ASSERT_EQ(::listen(p.listener, 4), 0);
  ASSERT_EQ(::getsockname(p.listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
  // The curl command is appended to what the caller put in `argv`, so a prefix can start it as
  // another user. With -m 60 curl gives up by itself after 60 seconds.
  for (std::string arg : {"/usr/bin/curl", "-s", "-m", "60"}) argv.push_back(arg);
  argv.push_back("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/");
  c.emplace(subprocess::Child::Start(argv, {}, "/", "curl"));
  ASSERT_TRUE(c->Started());
  sockaddr_in peer{};
  socklen_t plen = sizeof peer;
  // No reply is ever written to this connection, so curl keeps its end open for the look-ups until
  // the test closes `accepted`.
  p.accepted = ::accept(p.listener, reinterpret_cast<sockaddr*>(&peer), &plen);
  ASSERT_GE(p.accepted, 0);
  char text[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
  end = std::string(text) + ":" + std::to_string(ntohs(peer.sin_port));
}

TEST(SockOwner, TheOwnerOfAConnectionsOtherEndOnIPv4AndIPv6) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    Pair p;
    Connect(p, v6);
    if (::testing::Test::HasFatalFailure()) return;
    Result<uid_t> uid = LoopbackPeerUID(p.client_end);
    ASSERT_TRUE(uid) << p.client_end << ": " << uid.error().message();
    EXPECT_EQ(*uid, ::geteuid());
    EXPECT_TRUE(PeerIsThisUser(p.client_end));
    ::close(p.client);
    p.client = -1;
  }
}

// The server's end narrows the look-up to that connection; an end left in
// TIME_WAIT (the table lists it as root's) belongs to nobody.
TEST(SockOwner, TheServersEndNarrowsItAndATimeWaitEndIsNobodys) {
  Pair p;
  Connect(p, false);
  if (::testing::Test::HasFatalFailure()) return;
  sockaddr_in server{};
  socklen_t len = sizeof server;
  ASSERT_EQ(::getsockname(p.accepted, reinterpret_cast<sockaddr*>(&server), &len), 0);
  const std::string server_end = "127.0.0.1:" + std::to_string(ntohs(server.sin_port));
  Result<uid_t> uid = LoopbackPeerUID(p.client_end, server_end);
  ASSERT_TRUE(uid) << uid.error().message();
  EXPECT_EQ(*uid, ::geteuid());
  EXPECT_TRUE(PeerIsThisUser(p.client_end, server_end));
  // The client's end exists but is not connected to port 1. The look-up must then find nothing,
  // not fall back to the client's end alone.
  Result<uid_t> other = LoopbackPeerUID(p.client_end, "127.0.0.1:1");
  ASSERT_FALSE(other);
  EXPECT_TRUE(errors::Is(other.error(), ErrPeerNotFound));

  // The client closes first: its end waits in TIME_WAIT.
  ::close(p.client);
  p.client = -1;
  char buf[8];
  // A read of 0 shows that the client's FIN has arrived. The side that closes first is the one
  // that ends in TIME_WAIT, so `accepted` must stay open until here.
  EXPECT_EQ(::read(p.accepted, buf, sizeof buf), 0);
  ::close(p.accepted);
  p.accepted = -1;
  // The client's end passes through other closing states before TIME_WAIT, so the look-up is
  // repeated for up to 30 seconds. Only ErrPeerNotFound ends the wait; a different error does not
  // count.
  ASSERT_TRUE(subprocess::WaitUntil(
      [&] {
        Result<uid_t> r = LoopbackPeerUID(p.client_end);
        return !r && errors::Is(r.error(), ErrPeerNotFound);
      },
      std::chrono::seconds(30)));
  EXPECT_FALSE(PeerIsThisUser(p.client_end));
}

TEST(SockOwner, ASocketOfAnotherUserIsTheirs) {
  LUMORA_NEED_OTHER_USER("/usr/bin/curl");
  Pair p;
  // The child of user 65534 connects and waits; its end is looked up here.
  std::optional<subprocess::Child> c;
  std::string end;
  ChildConnects(p, other_user::As({}), c, end);
  if (::testing::Test::HasFatalFailure()) return;
  sockaddr_in server{};
  socklen_t len = sizeof server;
  ASSERT_EQ(::getsockname(p.accepted, reinterpret_cast<sockaddr*>(&server), &len), 0);
  const std::string server_end = "127.0.0.1:" + std::to_string(ntohs(server.sin_port));
  // Runs both forms of the look-up, by the peer's end alone and by the exact address pair; each
  // must name the other user.
  for (const std::string& narrowed : {std::string(), server_end}) {
    Result<uid_t> uid = LoopbackPeerUID(end, narrowed);
    ASSERT_TRUE(uid) << end << ": " << uid.error().message();
    EXPECT_EQ(*uid, other_user::kUID);
    EXPECT_FALSE(PeerIsThisUser(end, narrowed));
  }
  ::close(p.accepted);
  // Closing the server's end stops curl's wait for a reply, so the Wait below need not last until
  // curl's own time limit.
  p.accepted = -1;
  (void)c->Wait(std::chrono::seconds(60));
}

TEST(SockOwner, TheProcessOfAConnectionsOtherEnd) {
  // This process's own client end, on IPv4 and IPv6.
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    Pair p;
    Connect(p, v6);
    if (::testing::Test::HasFatalFailure()) return;
    Result<pid_t> pid = LoopbackPeerPID(p.client_end);
    ASSERT_TRUE(pid) << pid.error().message();
    EXPECT_EQ(*pid, ::getpid());
  }

  // A dual-stack IPv6 client of an IPv4 server (as gRPC's clients are): the
  // server sees 127.0.0.1, the IPv6 table holds the end as ::ffff:127.0.0.1.
  {
    Pair d;
    d.listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t v4len = sizeof v4;
    ASSERT_EQ(::bind(d.listener, reinterpret_cast<sockaddr*>(&v4), v4len), 0);
    ASSERT_EQ(::listen(d.listener, 4), 0);
    ASSERT_EQ(::getsockname(d.listener, reinterpret_cast<sockaddr*>(&v4), &v4len), 0);
    d.client = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int off = 0;
    // The default of IPV6_V6ONLY is a system setting, so it is cleared explicitly; with it on, the
    // socket could not connect to an IPv4-mapped address.
    ASSERT_EQ(::setsockopt(d.client, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off), 0);
    sockaddr_in6 mapped{};
    mapped.sin6_family = AF_INET6;
    // Both fields are in network byte order, so the port is copied without conversion.
    mapped.sin6_port = v4.sin_port;
    ASSERT_EQ(::inet_pton(AF_INET6, "::ffff:127.0.0.1", &mapped.sin6_addr), 1);
    ASSERT_EQ(::connect(d.client, reinterpret_cast<sockaddr*>(&mapped), sizeof mapped), 0);
    sockaddr_in peer{};
    socklen_t plen = sizeof peer;
    d.accepted = ::accept(d.listener, reinterpret_cast<sockaddr*>(&peer), &plen);
    ASSERT_GE(d.accepted, 0);
    const std::string end = "127.0.0.1:" + std::to_string(ntohs(peer.sin_port));
    const std::string server_end = "127.0.0.1:" + std::to_string(ntohs(v4.sin_port));
    Result<pid_t> pid = LoopbackPeerPID(end, server_end);
    ASSERT_TRUE(pid) << end << ": " << pid.error().message();
    EXPECT_EQ(*pid, ::getpid());
    EXPECT_TRUE(PeerIsThisUser(end, server_end));
  }

  // A child's end is the child's.
  Pair p;
  std::optional<subprocess::Child> c;
  std::string end;
  ChildConnects(p, {}, c, end);
  if (::testing::Test::HasFatalFailure()) return;
  Result<pid_t> pid = LoopbackPeerPID(end);
  ASSERT_TRUE(pid) << end << ": " << pid.error().message();
  // With an empty prefix the started command is curl itself, so the child's pid is the expected
  // holder of the socket.
  EXPECT_EQ(*pid, c->pid());
  ::close(p.accepted);
  p.accepted = -1;
  (void)c->Wait(std::chrono::seconds(60));

  // Gone, and not an address.
  Result<pid_t> gone = LoopbackPeerPID("127.0.0.1:1");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(errors::Is(gone.error(), ErrPeerNotFound));
  // A Unix socket path is not an IP literal with a port, so this is an error of the address and
  // not a missing peer.
  EXPECT_FALSE(LoopbackPeerPID("/tmp/ui.sock"));
  // A server end of the other family names no connection.
  Result<uid_t> mixed = LoopbackPeerUID("127.0.0.1:1", "[::1]:2");
  ASSERT_FALSE(mixed);
  EXPECT_TRUE(errors::Is(mixed.error(), ErrPeerNotFound));
}

// The socket's inode comes with its owner, without a pass over /proc; the
// holders of several inodes take one pass.
TEST(SockOwner, TheInodeComesWithTheOwnerAndOnePassFindsEveryHolder) {
  Pair a, b;
  Connect(a, false);
  Connect(b, true);
  if (::testing::Test::HasFatalFailure()) return;
  // Only the difference from this value matters, because earlier tests in the same process may
  // already have added passes.
  const std::uint64_t scans = testing::ProcScans();
  std::vector<std::uint64_t> inodes;
  for (Pair* p : {&a, &b}) {
    sockaddr_storage server{};
    socklen_t len = sizeof server;
    ASSERT_EQ(::getsockname(p->accepted, reinterpret_cast<sockaddr*>(&server), &len), 0);
    const bool v6 = server.ss_family == AF_INET6;
    const std::uint16_t port = v6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&server)->sin6_port)
                                  : ntohs(reinterpret_cast<sockaddr_in*>(&server)->sin_port);
    const std::string server_end =
        (v6 ? std::string("[::1]:") : std::string("127.0.0.1:")) + std::to_string(port);
    Result<PeerSocket> s = LoopbackPeerSocket(p->client_end, server_end);
    ASSERT_TRUE(s) << p->client_end << ": " << s.error().message();
    struct stat st {};
    ASSERT_EQ(::fstat(p->client, &st), 0);
    // fstat on a socket descriptor gives the same inode number that /proc shows in its
    // "socket:[...]" link, which makes it an independent check.
    EXPECT_EQ(s->inode, st.st_ino);
    EXPECT_EQ(s->uid, ::geteuid());
    inodes.push_back(s->inode);
  }
  EXPECT_EQ(testing::ProcScans(), scans);

  // A child's socket beside this process's, and one that nobody holds.
  Pair c;
  std::optional<subprocess::Child> child;
  std::string end;
  ChildConnects(c, {}, child, end);
  if (::testing::Test::HasFatalFailure()) return;
  Result<PeerSocket> cs = LoopbackPeerSocket(end);
  ASSERT_TRUE(cs) << cs.error().message();
  inodes.push_back(cs->inode);
  // Inode 1 stands for a socket without a holder: four inodes are asked for and three must come
  // back, with no entry for this one.
  inodes.push_back(1);
  Result<std::map<std::uint64_t, pid_t>> holders = SocketHolders(inodes);
  ASSERT_TRUE(holders) << holders.error().message();
  EXPECT_EQ(testing::ProcScans(), scans + 1);
  // SocketHolders scans on the calling thread, so this thread's own count has risen too.
  EXPECT_EQ(testing::ProcScansOnThisThread() > 0, true);
  ASSERT_EQ(holders->size(), 3u);
  EXPECT_EQ(holders->at(inodes[0]), ::getpid());
  EXPECT_EQ(holders->at(inodes[1]), ::getpid());
  EXPECT_EQ(holders->at(inodes[2]), child->pid());
  EXPECT_FALSE(holders->contains(1));
  // Nothing asked, nothing scanned.
  ASSERT_TRUE(SocketHolders({}));
  EXPECT_EQ(testing::ProcScans(), scans + 1);
  ::close(c.accepted);
  c.accepted = -1;
  (void)child->Wait(std::chrono::seconds(60));
}

TEST(SockOwner, NoSuchSocketAndBadAddresses) {
  // Nothing on this machine has port 1 as its local end.
  Result<uid_t> gone = LoopbackPeerUID("127.0.0.1:1");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(errors::Is(gone.error(), ErrPeerNotFound));
  // In order: empty, no port, a host name instead of a literal, no colon after the bracket, a port
  // above 65535, a port that is not a number, and a path. The owner check must turn each of these
  // errors into false.
  for (const char* bad : {"", "127.0.0.1", "localhost:80", "[::1]80", "127.0.0.1:99999",
                          "127.0.0.1:x", "/tmp/ui.sock"}) {
    Result<uid_t> r = LoopbackPeerUID(bad);
    EXPECT_FALSE(r) << bad;
    EXPECT_FALSE(PeerIsThisUser(bad)) << bad;
  }
}

}  // namespace
}  // namespace lumora::platform::sockowner
