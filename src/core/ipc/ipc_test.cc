#include "core/ipc/ipc.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "core/ipc/accept_retry.h"
#include "core/ipc/conn_info.h"
#include "core/ipc/ipc_name.h"
#include "testing/subprocess/subprocess.h"

namespace lumora::core::ipc {
namespace {

using namespace std::chrono_literals;

// A fresh directory under /tmp (short, so socket paths stay below the limit)
// that becomes the socket directory for the test.
class IpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/lumipc-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    saved_dir_ = SocketDir();
    SetSocketDir(base_ + "/run/ipc");
  }
  void TearDown() override {
    SetSocketDir(saved_dir_);
    std::error_code ec;
    std::filesystem::remove_all(base_, ec);
  }

  std::string base_;
  std::string saved_dir_;
};

std::string ReadAll(Conn& conn) {
  std::string out;
  char buf[256];
  for (;;) {
    Result<std::size_t> n = conn.Read(buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

// A socket file that nobody listens on any more, as a crashed run leaves it.
void MakeStaleSocket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(fd, 1), 0);
  ::close(fd);
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST_F(IpcTest, ListenReplacesWhatALostRunLeftBehind) {
  ASSERT_EQ(SocketPath(kLumPC_HTTP), base_ + "/run/ipc/lumpc_cn_http.sock");
  for (bool stale_socket : {true, false}) {
    SCOPED_TRACE(stale_socket ? "stale socket" : "plain file");
    const std::string path = SocketPath(kLumPC_HTTP);
    std::filesystem::create_directories(SocketDir());
    if (stale_socket) {
      MakeStaleSocket(path);
      ASSERT_FALSE(Dial(kLumPC_HTTP).has_value());  // refused: nobody listens
    } else {
      std::FILE* f = std::fopen(path.c_str(), "w");
      ASSERT_NE(f, nullptr);
      std::fclose(f);
    }

    Result<Listener> listener = Listen(kLumPC_HTTP);
    ASSERT_TRUE(listener.has_value()) << listener.error().message();
    EXPECT_EQ(listener->Addr().Network(), "unix");
    EXPECT_EQ(listener->Addr().String(), path);

    Result<Conn> client = Dial(kLumPC_HTTP);
    ASSERT_TRUE(client.has_value()) << client.error().message();
    Result<Conn> server = listener->Accept();
    ASSERT_TRUE(server.has_value()) << server.error().message();
    ASSERT_TRUE(client->Write("hello").has_value());
    ASSERT_TRUE(client->Close().ok());
    EXPECT_EQ(ReadAll(*server), "hello");

    ASSERT_TRUE(listener->Close().ok());
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_TRUE(errors::Is(listener->Close(), ErrClosed));
  }
}

TEST_F(IpcTest, ClosingAReplacedListenerKeepsTheNewSocket) {
  Result<Listener> old_listener = Listen(kLumPC_WS);
  ASSERT_TRUE(old_listener.has_value());
  Result<Listener> new_listener = Listen(kLumPC_WS);
  ASSERT_TRUE(new_listener.has_value());
  ASSERT_TRUE(old_listener->Close().ok());

  Result<Conn> client = Dial(kLumPC_WS);
  ASSERT_TRUE(client.has_value()) << client.error().message();
  EXPECT_TRUE(new_listener->Accept().has_value());
}

TEST_F(IpcTest, SocketDirectoriesAreCreatedWithMode0755) {
  // Parents that already exist keep their mode; the missing ones are 0755.
  ASSERT_EQ(::chmod(base_.c_str(), 0700), 0);
  const mode_t old_mask = ::umask(0);
  Result<Listener> listener = Listen(kLumSDK_gRPC);
  ::umask(old_mask);
  ASSERT_TRUE(listener.has_value()) << listener.error().message();
  EXPECT_EQ(ModeOf(base_), 0700u);
  EXPECT_EQ(ModeOf(base_ + "/run"), 0755u);
  EXPECT_EQ(ModeOf(base_ + "/run/ipc"), 0755u);

  // A file where the directory should be is an error, not a crash.
  SetSocketDir(listener->path());
  Result<Listener> bad = Listen("x");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(errors::ErrnoOf(bad.error()), ENOTDIR) << bad.error().message();
}

TEST_F(IpcTest, SocketPathLimit) {
  // Socket paths of exactly the limit work; one byte more fails clearly, for
  // listening and dialling alike.
  const std::size_t limit = MaxSocketPathLength();
  ASSERT_EQ(limit, 107u);
  const std::string dir = base_ + "/d";
  SetSocketDir(dir);
  const std::size_t fixed = dir.size() + 1 + std::string(".sock").size();
  ASSERT_LT(fixed, limit);
  const std::string fits(limit - fixed, 'n');
  const std::string too_long(limit - fixed + 1, 'n');

  Result<Listener> ok = Listen(fits);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->path().size(), limit);
  EXPECT_TRUE(Dial(fits).has_value());

  const std::string long_path = SocketPath(too_long);
  for (bool listen : {true, false}) {
    Error err = listen ? Listen(too_long).error() : Dial(too_long).error();
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find(long_path), std::string::npos) << err.message();
    EXPECT_NE(err.message().find("longer than the system limit of 107"), std::string::npos)
        << err.message();
    EXPECT_EQ(errors::ErrnoOf(err), ENAMETOOLONG);
  }
  EXPECT_FALSE(std::filesystem::exists(long_path));
}

TEST_F(IpcTest, DialFailsWithoutAListener) {
  Result<Conn> conn = Dial(kLumMiniGame_gRPC);
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(errors::ErrnoOf(conn.error()), ENOENT);
  EXPECT_NE(conn.error().message().find(SocketPath(kLumMiniGame_gRPC)), std::string::npos);
}

TEST_F(IpcTest, AcceptedConnectionKnowsTheDiallingChild) {
  Result<Listener> listener = Listen(kLumPC_HTTP);
  ASSERT_TRUE(listener.has_value());

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child dials, says who it is, and stays until the server hangs up.
    Result<Conn> conn = Dial(kLumPC_HTTP);
    if (!conn) ::_exit(2);
    const std::string me = std::to_string(::getpid());
    if (!conn->Write(me)) ::_exit(3);
    ::shutdown(conn->native_handle(), SHUT_WR);
    char c;
    (void)conn->Read(std::span<char>(&c, 1));
    ::_exit(0);
  }

  Result<Conn> conn = listener->Accept();
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  EXPECT_EQ(ReadAll(*conn), std::to_string(child));
  EXPECT_EQ(conn->ProcessID(), static_cast<std::uint32_t>(child));
  const Addr remote = conn->RemoteAddr();
  EXPECT_EQ(remote.Network(), "unix");
  EXPECT_EQ(remote.ProcessID(), static_cast<std::uint32_t>(child));
  EXPECT_EQ(remote.ConnectionID(), conn->ConnectionID());
  EXPECT_EQ(remote.DebugString(), "unix(" + remote.String() + ") pid=" + std::to_string(child));
  EXPECT_EQ(conn->LocalAddr().String(), listener->path());

  // The HTTP servers' hook carries the identity into the connection's context.
  const Context ctx = ConnContextInjector(Context::Background(), *conn);
  std::optional<ConnInfo> info = ConnInfoFromContext(ctx);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(*info, (ConnInfo{static_cast<std::uint32_t>(child), conn->ConnectionID()}));

  // Once read, the id survives the connection's end.
  ASSERT_TRUE(conn->Close().ok());
  EXPECT_EQ(conn->ProcessID(), static_cast<std::uint32_t>(child));
  EXPECT_EQ(remote.ProcessID(), static_cast<std::uint32_t>(child));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(IpcTest, DialledConnectionKnowsTheServer) {
  Result<Listener> listener = Listen(kLumPC_HTTP);
  ASSERT_TRUE(listener.has_value());
  Result<Conn> client = Dial(kLumPC_HTTP);
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ(client->ProcessID(), static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(client->ServerProcessID(), 0u);
  EXPECT_EQ(client->ConnectionID(), "");
  EXPECT_EQ(client->RemoteAddr().String(), listener->path());

  // A connection whose id was never asked for before it closed reads 0.
  Result<Conn> server = listener->Accept();
  ASSERT_TRUE(server.has_value());
  ASSERT_TRUE(server->Close().ok());
  EXPECT_EQ(server->ProcessID(), 0u);
}

TEST_F(IpcTest, ServerOwnAcceptorGetsIdentityFromTheDescriptor) {
  Result<Listener> listener = Listen(kLumPC_WS);
  ASSERT_TRUE(listener.has_value());
  Result<Conn> client = Dial(kLumPC_WS);
  ASSERT_TRUE(client.has_value());
  const int fd = ::accept(listener->native_handle(), nullptr, nullptr);
  ASSERT_GE(fd, 0);
  std::optional<ConnInfo> info = ConnInfoFromContext(ConnContextInjector(Context(), fd));
  ::close(fd);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->process_id, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(info->connection_id.size(), 32u);
}

// Splits an id into its time and counter halves.
std::pair<std::uint64_t, std::uint64_t> IdParts(const std::string& id) {
  EXPECT_EQ(id.size(), 32u) << id;
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  return {std::stoull(id.substr(0, 16), nullptr, 16), std::stoull(id.substr(16), nullptr, 16)};
}

TEST_F(IpcTest, ConnectionIdsIncrease) {
  Result<Listener> listener = Listen(kLumPC_HTTP);
  ASSERT_TRUE(listener.has_value());
  std::uint64_t last_time = 0;
  std::uint64_t last_seq = 0;
  const auto before =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  for (int i = 0; i < 5; ++i) {
    Result<Conn> client = Dial(kLumPC_HTTP);
    ASSERT_TRUE(client.has_value());
    Result<Conn> server = listener->Accept();
    ASSERT_TRUE(server.has_value());
    auto [t, seq] = IdParts(server->ConnectionID());
    EXPECT_GE(t, before);
    if (i > 0) {
      EXPECT_EQ(seq, last_seq + 1);
      EXPECT_GE(t, last_time);
    }
    last_time = t;
    last_seq = seq;
  }
}

TEST_F(IpcTest, CloseWakesAWaitingAccept) {
  Result<Listener> listener = Listen(kLumPC_HTTP);
  ASSERT_TRUE(listener.has_value());
  Error accept_err;
  std::thread waiter([&] { accept_err = listener->Accept().error(); });
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(listener->Close().ok());
  waiter.join();
  EXPECT_TRUE(errors::Is(accept_err, ErrClosed)) << accept_err.message();
  EXPECT_FALSE(Dial(kLumPC_HTTP).has_value());
}

TEST_F(IpcTest, DeadlinesAndClosedConnections) {
  Result<Listener> listener = Listen(kLumPC_HTTP);
  ASSERT_TRUE(listener.has_value());
  Result<Conn> client = Dial(kLumPC_HTTP);
  ASSERT_TRUE(client.has_value());
  Result<Conn> server = listener->Accept();
  ASSERT_TRUE(server.has_value());

  // Nothing to read: the deadline ends the wait.
  char buf[8];
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(client->SetReadDeadline(start + 100ms).ok());
  Result<std::size_t> n = client->Read(buf);
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(errors::Is(n.error(), ErrDeadlineExceeded));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);

  // Data that arrives in time is read; clearing the deadline waits again.
  ASSERT_TRUE(client->SetReadDeadline(std::chrono::steady_clock::now() + 10s).ok());
  ASSERT_TRUE(server->Write("ab").has_value());
  n = client->Read(buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(buf, *n), "ab");

  // Writing to a peer that has gone fails instead of raising SIGPIPE.
  ASSERT_TRUE(server->Close().ok());
  ASSERT_TRUE(client->SetDeadline({}).ok());
  Result<std::size_t> w;
  for (int i = 0; i < 100 && (w = client->Write("x")).has_value(); ++i) {
  }
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(errors::ErrnoOf(w.error()), EPIPE) << w.error().message();

  ASSERT_TRUE(client->Close().ok());
  EXPECT_TRUE(errors::Is(client->Read(buf).error(), ErrClosed));
  EXPECT_TRUE(errors::Is(client->Write("x").error(), ErrClosed));
  EXPECT_TRUE(errors::Is(client->Close(), ErrClosed));
}

TEST_F(IpcTest, GrpcPeersCarryTheirIdentity) {
  // A Unix connection handed to gRPC: remembered under its descriptor, whose
  // gRPC peer text is "fd:<N>".
  Result<Listener> listener = Listen(kLumSDK_gRPC);
  ASSERT_TRUE(listener.has_value());
  Result<Conn> client = Dial(kLumSDK_gRPC);
  ASSERT_TRUE(client.has_value());
  Result<Conn> accepted = listener->Accept();
  ASSERT_TRUE(accepted.has_value());
  const ConnInfo unix_info = accepted->Info();
  const int fd = accepted->native_handle();
  RememberPeerFd(fd, unix_info);
  const int owned = accepted->Release();
  ASSERT_EQ(owned, fd);
  EXPECT_EQ(accepted->Info(), unix_info);  // still known after the hand-over
  const std::string fd_peer = "fd:" + std::to_string(fd);

  // A loopback TCP peer: process id 0 and its port.
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(sa);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  ASSERT_EQ(::listen(lfd, 1), 0);
  ASSERT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  int cfd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(cfd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  sockaddr_in peer{};
  len = sizeof(peer);
  int afd = ::accept(lfd, reinterpret_cast<sockaddr*>(&peer), &len);
  ASSERT_GE(afd, 0);
  const std::string port = std::to_string(ntohs(peer.sin_port));
  const std::string tcp_peer = "ipv4:127.0.0.1:" + port;

  // The HTTP hook leaves a TCP connection's context without a record.
  EXPECT_FALSE(ConnInfoFromContext(ConnContextInjector(Context(), afd)).has_value());
  EXPECT_FALSE(AcceptedConnInfo(afd).has_value());
  ::close(afd);
  ::close(cfd);
  ::close(lfd);

  struct Case {
    std::string peer;
    std::optional<ConnInfo> want;
  };
  const Case cases[] = {
      {fd_peer, unix_info},
      {tcp_peer, ConnInfo{0, port}},
      {"ipv4:127.0.0.1:52814", ConnInfo{0, "52814"}},
      {"ipv6:[::1]:52814", ConnInfo{0, "52814"}},
      {"ipv6:[::1]", std::nullopt},
      {"ipv4:127.0.0.1:", std::nullopt},
      {"ipv4:127.0.0.1:80x", std::nullopt},
      {"unix:/tmp/x.sock", std::nullopt},
      {"fd:99999", std::nullopt},
      {"fd:x", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peer);
    EXPECT_EQ(GetConnInfoFromPeer(c.peer), c.want);
    const Context base = WithConnInfo(Context(), ConnInfo{7, "outer"});
    const ConnInfo outer{7, "outer"};
    EXPECT_EQ(ConnInfoFromContext(UnaryServerConnInfoInjector(base, c.peer)),
              c.want.value_or(outer));
    std::optional<Context> stream_ctx = StreamServerConnInfoInjector(base, c.peer);
    EXPECT_EQ(stream_ctx.has_value(), c.want.has_value());
    if (stream_ctx) {
      EXPECT_EQ(ConnInfoFromContext(*stream_ctx), c.want);
    }
  }

  ForgetPeerFd(fd);
  EXPECT_FALSE(GetConnInfoFromPeer(fd_peer).has_value());
  ::close(owned);
}

// A sweep forgets the records of closed descriptors and of numbers that
// another socket holds now, and keeps those still open and remembered anew.
TEST(PeerFdsTest, ASweepForgetsClosedAndReusedDescriptorsOnly) {
  (void)SweepPeerFds();
  const std::size_t before = NumPeerFds();
  int kept[2], gone[2], reused[2], other[2];
  for (int* p : {kept, gone, reused, other}) ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, p), 0);
  RememberPeerFd(kept[0], ConnInfo{1, "kept"});
  RememberPeerFd(gone[0], ConnInfo{2, "gone"});
  RememberPeerFd(reused[0], ConnInfo{3, "reused"});
  EXPECT_EQ(NumPeerFds(), before + 3);
  EXPECT_EQ(SweepPeerFds(), 0u);
  // One closed; the number of another now names a different socket.
  ::close(gone[0]);
  ASSERT_EQ(::dup2(other[0], reused[0]), reused[0]);
  EXPECT_EQ(SweepPeerFds(), 2u);
  EXPECT_EQ(NumPeerFds(), before + 1);
  EXPECT_FALSE(GetConnInfoFromPeer("fd:" + std::to_string(reused[0])).has_value());
  EXPECT_EQ(GetConnInfoFromPeer("fd:" + std::to_string(kept[0])), (ConnInfo{1, "kept"}));
  // Remembered again for the new socket: kept.
  RememberPeerFd(reused[0], ConnInfo{4, "again"});
  EXPECT_EQ(SweepPeerFds(), 0u);
  EXPECT_EQ(GetConnInfoFromPeer("fd:" + std::to_string(reused[0])), (ConnInfo{4, "again"}));
  for (int fd : {kept[0], kept[1], gone[1], reused[0], reused[1], other[0], other[1]}) ::close(fd);
  EXPECT_EQ(SweepPeerFds(), 2u);
  EXPECT_EQ(NumPeerFds(), before);
}

TEST(ConnInfoContextTest, CarriesACopyOrNothing) {
  EXPECT_FALSE(ConnInfoFromContext(Context()).has_value());
  EXPECT_FALSE(ConnInfoFromContext(WithConnInfo(Context(), std::nullopt)).has_value());

  ConnInfo info{42, "abc"};
  const Context ctx = WithConnInfo(Context(), info);
  info.connection_id = "changed";
  EXPECT_EQ(ConnInfoFromContext(ctx), (ConnInfo{42, "abc"}));
  // An absent record leaves an outer one in place; children see it.
  EXPECT_EQ(ConnInfoFromContext(WithConnInfo(ctx, std::nullopt)), (ConnInfo{42, "abc"}));
  auto [child, cancel] = context::WithCancel(ctx);
  EXPECT_EQ(ConnInfoFromContext(child), (ConnInfo{42, "abc"}));
  cancel();
}

// ---------------------------------------------------------------- faults
//
// Each runs in a child process of this binary (a lowered descriptor limit,
// SIGPIPE at its default disposition).

constexpr char kChildVar[] = "LUMORA_IPC_TEST_CHILD";

bool IsChild(const char* name) { return subprocess::IsChildCase(kChildVar, name); }

TEST_F(IpcTest, ChildAcceptThroughAShortageOfDescriptors) {
  if (!IsChild("AcceptThroughAShortageOfDescriptors")) GTEST_SKIP() << "runs as a child";
  ASSERT_NE(::signal(SIGPIPE, SIG_DFL), SIG_ERR);
  Result<Listener> l = Listen("short");
  ASSERT_TRUE(l.has_value());
  // What runs while no descriptor is free runs once before, with some to
  // spare (the undefined-behaviour sanitizer checks a type the first time it
  // meets it through a pipe, which cannot be made while none are free).
  auto accept = [&] { return l->Accept(); };
  {
    Result<Conn> c = Dial("short");
    ASSERT_TRUE(c.has_value());
    std::future<Result<Conn>> f = std::async(std::launch::async, accept);
    ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
    ASSERT_TRUE(f.get().has_value());
    (void)errors::PathErrorFromErrno("accept", l->path(), EMFILE).message();
    AcceptRetry warm("accept warm-up");
    auto [stopped, stop] = context::WithCancel(context::Context());
    stop();
    EXPECT_FALSE(warm.Pause(stopped, EMFILE));
    warm.Recovered();
  }
  std::vector<Conn> clients;
  for (int i = 0; i < 3; ++i) {
    Result<Conn> c = Dial("short");
    ASSERT_TRUE(c.has_value());
    clients.push_back(std::move(*c));
  }
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  const rlim_t saved = lim.rlim_cur;
  lim.rlim_cur = static_cast<rlim_t>(subprocess::OpenDescriptors() + 4);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
  // Every descriptor number below the limit taken. Nothing is checked with
  // gtest until the limit is back: a report needs descriptors too.
  std::vector<int> fillers;
  for (int fd; (fd = ::dup(0)) >= 0;) fillers.push_back(fd);
  const int dup_errno = errno;

  // No descriptor is free: Accept returns the system's EMFILE as it comes,
  // at once, and the listener stays open: the connections wait in its queue.
  std::future<Result<Conn>> first = std::async(std::launch::async, accept);
  const std::future_status first_done = first.wait_for(60s);
  Result<Conn> short_of_fds =
      first_done == std::future_status::ready ? first.get() : Fail(ErrClosed);
  // A serving loop tries again once a descriptor is free.
  ::close(fillers.back());
  fillers.pop_back();
  std::future<Result<Conn>> again = std::async(std::launch::async, accept);
  const std::future_status again_done = again.wait_for(60s);
  Result<Conn> got = again_done == std::future_status::ready ? again.get() : Fail(ErrClosed);

  // Short again, then closed: ErrClosed.
  std::future<Result<Conn>> second = std::async(std::launch::async, accept);
  const std::future_status second_done = second.wait_for(60s);
  Result<Conn> short_again =
      second_done == std::future_status::ready ? second.get() : Fail(ErrClosed);
  const Error close_err = l->Close();
  Result<Conn> closed = l->Accept();
  lim.rlim_cur = saved;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
  for (int fd : fillers) ::close(fd);

  EXPECT_EQ(dup_errno, EMFILE);
  ASSERT_EQ(first_done, std::future_status::ready);
  ASSERT_FALSE(short_of_fds.has_value());
  EXPECT_EQ(errors::ErrnoOf(short_of_fds.error()), EMFILE) << short_of_fds.error().message();
  EXPECT_FALSE(errors::Is(short_of_fds.error(), ErrClosed));
  ASSERT_EQ(again_done, std::future_status::ready);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(second_done, std::future_status::ready);
  ASSERT_FALSE(short_again.has_value());
  EXPECT_EQ(errors::ErrnoOf(short_again.error()), EMFILE) << short_again.error().message();
  EXPECT_TRUE(close_err.ok());
  ASSERT_FALSE(closed.has_value());
  EXPECT_TRUE(errors::Is(closed.error(), ErrClosed)) << closed.error().message();

  // What a serving loop makes of these errors: a shortage is tried again
  // after the pause, unless the stop has come; ErrClosed ends it.
  AcceptRetry retry("accept short");
  auto [live, end] = context::WithCancel(context::Context());
  EXPECT_TRUE(retry.Retry(live, short_of_fds.error()));
  EXPECT_TRUE(retry.Retry(live, errors::PathErrorFromErrno("accept", "x", ECONNABORTED)));
  EXPECT_TRUE(retry.Retry(live, errors::PathErrorFromErrno("accept", "x", ENFILE)));
  EXPECT_FALSE(retry.Retry(live, closed.error()));
  EXPECT_FALSE(retry.Retry(live, errors::PathErrorFromErrno("accept", "x", EBADF)));
  end();
  EXPECT_FALSE(retry.Retry(live, short_of_fds.error()));
  retry.Recovered();

  // A write to the accepted connection whose peer has gone fails; SIGPIPE
  // is at its default disposition here and would end the process.
  ASSERT_TRUE(clients.front().Close().ok());
  Result<std::size_t> w;
  for (int i = 0; i < 100 && (w = got->Write(std::string(64u << 10, 'x'))).has_value(); ++i) {
  }
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(errors::ErrnoOf(w.error()), EPIPE) << w.error().message();
  std::printf("child done\n");
  std::fflush(stdout);
}

// Accept returns a shortage as it comes and the listener outlives it (the
// HTTP server's serving loop retries: HTTPServerFault in its tests).
TEST(IpcFault, AcceptOutlivesAShortageOfDescriptorsAndWritesNeverRaiseSigpipe) {
  subprocess::TempDir dir;
  subprocess::Child c = subprocess::Child::SelfTest(
      "IpcTest.ChildAcceptThroughAShortageOfDescriptors",
      {std::string(kChildVar) + "=AcceptThroughAShortageOfDescriptors"}, dir.path());
  ASSERT_TRUE(c.Started());
  const std::optional<int> status = c.Wait(120s);
  EXPECT_EQ(c.TermSignal(), 0) << c.Out() << c.Err();
  EXPECT_EQ(status, 0) << c.Out() << c.Err();
  EXPECT_NE(c.Out().find("child done"), std::string::npos) << c.Out() << c.Err();
  EXPECT_NE(c.Out().find("[  PASSED  ] 1 test"), std::string::npos) << c.Out();
}

}  // namespace
}  // namespace lumora::core::ipc
