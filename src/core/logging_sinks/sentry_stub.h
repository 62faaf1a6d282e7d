// A stand-in error-report server for tests: plain HTTP/1.1 on 127.0.0.1 at a
// port of its own, recording every request.
//
// kAnswer replies 200 with {"id":"<event id>"}; kTooMany replies 429 with
// "Retry-After: 60"; kNeverAnswer reads requests and never replies (the
// connection stays open until the stub stops). Connections may carry several
// requests. The destructor closes every connection and joins its threads.
// Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace lumora::core::logging_sinks::testing {

class SentryStub {
 public:
  enum class Mode { kAnswer, kTooMany, kNeverAnswer };

  struct Request {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
  };

  explicit SentryStub(Mode mode = Mode::kAnswer);
  ~SentryStub();
  SentryStub(const SentryStub&) = delete;
  SentryStub& operator=(const SentryStub&) = delete;

  int port() const { return port_; }
  // "http://<key>@127.0.0.1:<port>/<project>".
  std::string Dsn(std::string_view key = "7f3a9e0b5d2c4e6f8a1b3c5d7e9f0a2b",
                  std::string_view project = "293") const;

  std::vector<Request> Requests() const;
  // True when at least `n` requests have arrived within `timeout`.
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const;

 private:
  void AcceptLoop();
  void Serve(int fd);

  Mode mode_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  int port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Request> requests_;     // guarded by mu_
  std::vector<int> conns_;            // guarded by mu_
  std::vector<std::thread> threads_;  // guarded by mu_
  std::thread acceptor_;
};

}  // namespace lumora::core::logging_sinks::testing
