// Test-only: a TCP listener on 127.0.0.1 (a port the system chooses) that
// never accepts, so that a client's connection is made and then nothing ever
// answers it. For tests of time limits and of stops while a request hangs.
//
//   black_hole::BlackHole hole;
//   client.SetEndpoint(hole.URL());
//   ASSERT_TRUE(hole.WaitForConnection());   // the request is on its way
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace lumora::black_hole {

class BlackHole {
 public:
  BlackHole() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 64), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~BlackHole() { ::close(fd_); }
  BlackHole(const BlackHole&) = delete;
  BlackHole& operator=(const BlackHole&) = delete;

  int port() const { return port_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Waits up to `ms` until a connection is waiting to be accepted.
  bool WaitForConnection(int ms = 60000) const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace lumora::black_hole
