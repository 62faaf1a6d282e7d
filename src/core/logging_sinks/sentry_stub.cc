/*
 * A small HTTP server on the loopback interface that records the requests it receives and answers
 * them as its mode says, or not at all. One thread accepts connections and starts another for
 * each, which parses requests into a list guarded by a mutex and wakes waiting callers. A pipe
 * tells the accepting thread to stop, and the destructor then shuts the connections to end the
 * others.
 */
#include "core/logging_sinks/sentry_stub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace lumora::core::logging_sinks::testing {
namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// send may take only part of the text, hence the loop. MSG_NOSIGNAL turns a peer that has hung up
// into an error return instead of a SIGPIPE that could end the process.
void SendAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

SentryStub::SentryStub(Mode mode) : mode_(mode) {
  if (::pipe(stop_pipe_) != 0) throw std::runtime_error("pipe");
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname reads back below.
  addr.sin_port = 0;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    throw std::runtime_error("listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

// The accepting thread is joined first, so no connection can be added afterwards. shutdown wakes
// threads blocked in recv; the descriptors are closed only after the joins, so that no number is
// reused while a thread still holds it.
SentryStub::~SentryStub() {
  (void)!::write(stop_pipe_[1], "x", 1);
  acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
    // Joined outside the lock, because a connection thread may need it to record a request before
    // it can end.
    threads.swap(threads_);
  }
  for (std::thread& t : threads) t.join();
  for (int fd : conns_) ::close(fd);
  ::close(listen_fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

std::string SentryStub::Dsn(std::string_view key, std::string_view project) const {
  return "http://" + std::string(key) + "@127.0.0.1:" + std::to_string(port_) + "/" +
         std::string(project);
}

std::vector<SentryStub::Request> SentryStub::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

bool SentryStub::WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

void SentryStub::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    conns_.push_back(fd);
    threads_.emplace_back([this, fd] { Serve(fd); });
  }
}

void SentryStub::Serve(int fd) {
  std::string buf;
  char chunk[8192];
  auto fill = [&]() -> bool {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
    return true;
  };
  // buf carries over bytes read past the end of one request, and the next request on the
  // connection starts from them.
  for (;;) {
    std::size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return;
    }
    Request req;
    const std::string head = buf.substr(0, end);
    buf.erase(0, end + 4);
    std::size_t line_end = head.find("\r\n");
    const std::string first = head.substr(0, line_end);
    const std::size_t sp1 = first.find(' ');
    const std::size_t sp2 = first.find(' ', sp1 + 1);
    req.method = first.substr(0, sp1);
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    while (line_end != std::string::npos) {
      const std::size_t next = head.find("\r\n", line_end + 2);
      // line_end is the CRLF before the line: with CRLFs at 10 and 25 the line is the 13
      // characters from 12 to 24.
      const std::string line = head.substr(
          line_end + 2, next == std::string::npos ? std::string::npos : next - line_end - 2);
      const std::size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::size_t v = colon + 1;
        while (v < line.size() && line[v] == ' ') ++v;
        // Lower-cased names let the content-length lookup match any spelling; a repeated header
        // keeps its last value.
        req.headers[Lower(line.substr(0, colon))] = line.substr(v);
      }
      line_end = next;
    }
    std::size_t length = 0;
    if (auto it = req.headers.find("content-length"); it != req.headers.end()) {
      length = std::strtoul(it->second.c_str(), nullptr, 10);
    }
    while (buf.size() < length) {
      if (!fill()) return;
    }
    req.body = buf.substr(0, length);
    buf.erase(0, length);
    {
      // Recorded before the answer goes out, so a client that has its answer can already find the
      // request in the list.
      std::lock_guard lock(mu_);
      requests_.push_back(std::move(req));
    }
    cv_.notify_all();

    switch (mode_) {
      case Mode::kAnswer: {
        const std::string body = R"({"id":"stub"})";
        SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body);
        break;
      }
      case Mode::kTooMany:
        SendAll(fd,
                "HTTP/1.1 429 Too Many Requests\r\nRetry-After: 60\r\nContent-Length: 0\r\n\r\n");
        break;
      case Mode::kNeverAnswer:
        // Reads on until the peer closes or the destructor shuts the socket, which keeps the
        // connection open without an answer.
        while (fill()) {
        }
        return;
    }
  }
}

}  // namespace lumora::core::logging_sinks::testing
