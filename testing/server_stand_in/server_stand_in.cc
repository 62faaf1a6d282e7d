/*
 * Runs a small HTTP/1.1 server on a loopback port, with or without TLS, that answers from routes
 * set by the test and logs each request. An acceptor thread gives every connection a thread of its
 * own, which parses a request, logs it, picks an answer, waits out its delay and writes it, until
 * either side ends the connection. Routes, log and the set of open descriptors share one mutex,
 * and a condition variable serves both the test's waits and the answers' pauses. Stopping wakes
 * the acceptor through a pipe, shuts the open connections down and joins all threads before the
 * state goes away.
 */
#include "testing/server_stand_in/server_stand_in.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <csignal>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "testing/server_stand_in/test_pki.h"

namespace lumora::server_stand_in {
namespace {

namespace http = boost::beast::http;

// Compares without regard to ASCII case, as HTTP header names require. The casts matter because
// std::tolower is undefined for negative char values.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Returns 0 to 15, or -1 for a character that is no hex digit, which Decode uses to detect a
// broken escape.
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes form encoding: "%41+b" becomes "A b", since 4 * 16 + 1 = 65 is 'A'. An incomplete or
// invalid escape such as "%4" or "%zz" is kept as it stands.
std::string Decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && Hex(s[i + 1]) >= 0 && Hex(s[i + 2]) >= 0) {
      out += static_cast<char>(Hex(s[i + 1]) * 16 + Hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Blocking reads and writes on a connection, plain or TLS, in the shape that
// Beast's synchronous reader wants.
class ConnStream {
 public:
  // Borrows both handles; a null `ssl` selects the plain socket calls. Serve frees them after its
  // last use of the stream.
  ConnStream(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}

  // Fills only the first non-empty buffer with one read and may return less than asked, which is
  // all that a `read_some` promises; Beast calls again for more. Errors and an orderly close both
  // come back as eof, since the caller ends the connection either way.
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
    ec = {};
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      // SSL_read takes an int length, hence the cap at 1 GiB.
      long n = ssl_ ? SSL_read(ssl_, b.data(),
                               static_cast<int>(std::min<std::size_t>(b.size(), 1 << 30)))
                    : ::recv(fd_, b.data(), b.size(), 0);
      if (n <= 0) {
        ec = boost::asio::error::eof;
        return 0;
      }
      return static_cast<std::size_t>(n);
    }
    return 0;
  }
  // Beast's stream requirements ask for this throwing form too, although Serve uses the error code
  // one.
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    boost::system::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Loops because a send may take only part of the data.
  bool WriteAll(std::string_view data) {
    while (!data.empty()) {
      // MSG_NOSIGNAL has no counterpart in SSL_write, so the TLS path relies on Start ignoring
      // SIGPIPE.
      long n = ssl_ ? SSL_write(ssl_, data.data(),
                                static_cast<int>(std::min<std::size_t>(data.size(), 1 << 30)))
                    : ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // `length` bytes of the open file `file` from `offset`: sendfile on a plain
  // connection, reads of 1 MiB through TLS. False when the file ends early or
  // the connection fails.
  bool SendFile(int file, std::uint64_t offset, std::uint64_t length) {
    if (!ssl_) {
      off_t off = static_cast<off_t>(offset);
      while (length > 0) {
        // sendfile advances `off` itself, so only `length` needs counting down.
        ssize_t n = ::sendfile(fd_, file, &off, std::min<std::uint64_t>(length, 1u << 30));
        if (n <= 0) return false;
        length -= static_cast<std::uint64_t>(n);
      }
      return true;
    }
    // The buffer is never larger than the range: 2.5 MiB goes out as reads of up to 1 MiB, 1 MiB
    // and 0.5 MiB.
    std::string buf(std::min<std::uint64_t>(length, 1u << 20), '\0');
    while (length > 0) {
      ssize_t n = ::pread(file, buf.data(), std::min<std::uint64_t>(length, buf.size()),
                          static_cast<off_t>(offset));
      if (n <= 0 || !WriteAll(std::string_view(buf.data(), static_cast<std::size_t>(n)))) {
        return false;
      }
      offset += static_cast<std::uint64_t>(n);
      length -= static_cast<std::uint64_t>(n);
    }
    return true;
  }

 private:
  int fd_;
  SSL* ssl_;
};

// Holds either a script or a sequence; Pick looks at the sequence only when the script is null.
// `next` counts the answers given so far and may run past the end.
struct Route {
  Script script;
  std::vector<Answer> sequence;
  std::size_t next = 0;
};

Answer NotFound(const RecordedRequest&) {
  Answer a;
  a.status = 404;
  a.body = ErrorEnvelope("not_found", "no route in the stand-in");
  return a;
}

}  // namespace

struct ServerStandIn::Impl {
  bool tls = true;
  SSL_CTX* ssl_ctx = nullptr;
  int listen_fd = -1;
  // A pipe whose read end is polled beside the listener; one byte from Stop ends the accept loop.
  int wake[2] = {-1, -1};
  std::thread acceptor;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool stopping = false;
  std::map<std::pair<std::string, std::string>, Route> routes;
  Script fallback = NotFound;
  std::vector<RecordedRequest> requests;
  // Counts accepted connections, including those whose TLS handshake fails later. The count after
  // each accept is also that connection's number, so the first is 1.
  int connections = 0;
  // Descriptors that connection threads still use, kept so that Stop can interrupt their blocking
  // reads and writes.
  std::set<int> open_fds;
  // Finished threads stay here too, until Stop joins them all.
  std::vector<std::thread> threads;

  ~Impl() {
    if (ssl_ctx) SSL_CTX_free(ssl_ctx);
  }

  void AcceptLoop() {
    for (;;) {
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      int fd = ::accept(listen_fd, nullptr, nullptr);
      if (fd < 0) continue;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      // Checking `stopping` and registering the connection under one lock means that Stop either
      // sees the new descriptor or the connection is dropped here.
      std::lock_guard lock(mu);
      if (stopping) {
        ::close(fd);
        return;
      }
      int number = ++connections;
      open_fds.insert(fd);
      threads.emplace_back([this, fd, number] { Serve(fd, number); });
    }
  }

  // Prefers a route for the exact method over one for "*", and falls back when neither exists. The
  // path is compared without its query.
  Answer Pick(const RecordedRequest& req) {
    Script script;
    {
      std::lock_guard lock(mu);
      auto it = routes.find({req.method, req.path});
      if (it == routes.end()) it = routes.find({"*", req.path});
      if (it == routes.end()) {
        script = fallback;
      } else if (it->second.script) {
        script = it->second.script;
      } else {
        Route& r = it->second;
        // The last answer repeats: with two answers, calls one to four get indexes 0, 1, 1, 1.
        // ReplySequence keeps the list non-empty, which `size() - 1` depends on.
        Answer a = r.sequence[std::min(r.next, r.sequence.size() - 1)];
        ++r.next;
        return a;
      }
    }
    // Runs on a copy and without the lock, so a script may itself change routes or read the log,
    // and may block without holding up other connections.
    return script(req);
  }

  // Waits `d` or until the server stops; false when it stops.
  bool Pause(std::chrono::milliseconds d) {
    if (d.count() <= 0) return true;
    std::unique_lock lock(mu);
    // Each logged request notifies the same condition variable; the predicate keeps such a wakeup
    // from cutting the pause short.
    return !cv.wait_for(lock, d, [&] { return stopping; });
  }

  // Sends the answer in one of three forms: chunks if there are any, otherwise a file range,
  // otherwise the body string. False means that the connection can no longer be used.
  bool Write(ConnStream& io, const std::string& method, const Answer& a) {
    std::string head =
        "HTTP/1.1 " + std::to_string(a.status) + " " +
        std::string(http::obsolete_reason(http::int_to_status(static_cast<unsigned>(a.status)))) +
        "\r\n";
    if (!a.content_type.empty()) head += "Content-Type: " + a.content_type + "\r\n";
    for (const auto& [k, v] : a.headers) head += k + ": " + v + "\r\n";
    if (a.close) head += "Connection: close\r\n";
    // These answers carry no body by the rules of HTTP. HEAD differs from the rest in that it
    // still announces the length its body would have, which is why the conditions below leave it
    // out.
    bool no_body = method == "HEAD" || a.status == 204 || a.status == 304 || a.status < 200;
    if (a.chunks.empty() && !a.body_file.empty()) {
      if (!(a.status == 204 || a.status == 304 || a.status < 200)) {
        head += "Content-Length: " + std::to_string(a.body_length) + "\r\n";
      }
      head += "\r\n";
      if (no_body || a.body_length == 0) return io.WriteAll(head);
      // Opened before the head is sent, so a missing file closes the connection without a single
      // byte of answer instead of promising a body that cannot follow.
      int file = ::open(a.body_file.c_str(), O_RDONLY | O_CLOEXEC);
      if (file < 0) return false;
      bool ok = io.WriteAll(head) && io.SendFile(file, a.body_offset, a.body_length);
      ::close(file);
      return ok;
    }
    if (a.chunks.empty()) {
      if (!(a.status == 204 || a.status == 304 || a.status < 200)) {
        head += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
      }
      head += "\r\n";
      if (!no_body) head += a.body;
      return io.WriteAll(head);
    }
    head += "Transfer-Encoding: chunked\r\n\r\n";
    if (!io.WriteAll(head)) return false;
    auto chunk = [&](std::string_view data) {
      // A zero-length chunk marks the end of a chunked body, so empty pieces must be skipped or
      // the client would stop reading too early.
      if (data.empty()) return true;
      char size[32];
      // The size line is hexadecimal: 26 bytes are announced as "1a".
      std::snprintf(size, sizeof(size), "%zx\r\n", data.size());
      return io.WriteAll(std::string(size) + std::string(data) + "\r\n");
    };
    if (!chunk(a.body)) return false;
    for (std::size_t i = 0; i < a.chunks.size(); ++i) {
      // Pauses only between chunks: three chunks take two intervals, and `body`, if set, goes out
      // immediately before the first.
      if (i > 0 && !Pause(a.chunk_interval)) return false;
      if (!chunk(a.chunks[i])) return false;
    }
    // The final empty chunk completes the body. It is not sent when Stop interrupts a pause, so
    // the client sees a truncated answer rather than a complete one.
    return io.WriteAll("0\r\n\r\n");
  }

  // Owns the connection from the handshake to the close. A failed handshake skips the loop and
  // goes straight to the cleanup.
  void Serve(int fd, int number) {
    SSL* ssl = nullptr;
    bool ok = true;
    if (tls) {
      ssl = SSL_new(ssl_ctx);
      SSL_set_fd(ssl, fd);
      ok = SSL_accept(ssl) == 1;
    }
    ConnStream io(fd, ssl);
    // Outlives the single request, because a read may already have fetched the start of the next
    // one on the same connection.
    boost::beast::flat_buffer buffer;
    while (ok) {
      http::request_parser<http::string_body> parser;
      // Allows bodies up to 256 MiB and headers up to 1 MiB; anything larger fails the read and
      // ends the connection without an answer.
      parser.body_limit(256u << 20);
      parser.header_limit(1u << 20);
      boost::system::error_code ec;
      http::read(io, buffer, parser, ec);
      if (ec) break;
      const auto& msg = parser.get();
      RecordedRequest rec;
      rec.method = std::string(msg.method_string());
      rec.target = std::string(msg.target());
      std::size_t q = rec.target.find('?');
      // Without a '?', `q` is npos and the path is the whole target. "/a?x=1" gives the path "/a"
      // and the raw query "x=1".
      rec.path = rec.target.substr(0, q);
      if (q != std::string::npos) rec.raw_query = rec.target.substr(q + 1);
      for (const auto& field : msg) {
        // A list of pairs rather than a map keeps repeated headers and their order, which
        // HeaderValues relies on.
        rec.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      rec.body = msg.body();
      rec.connection = number;
      rec.received = std::chrono::system_clock::now();
      {
        std::lock_guard lock(mu);
        // Logged before the answer is chosen, so a script already finds its own request in the
        // log, and so does a client once it has been answered.
        requests.push_back(rec);
      }
      cv.notify_all();
      Answer a = Pick(rec);
      if (!Pause(a.delay)) break;
      if (!Write(io, rec.method, a) || a.close || !msg.keep_alive()) break;
    }
    // SSL_set_fd does not hand over ownership of the socket, so it still has to be closed
    // separately.
    if (ssl) SSL_free(ssl);
    // Erasing and closing under one lock keeps Stop from shutting down a descriptor number that
    // the system has already given to something else.
    std::lock_guard lock(mu);
    open_fds.erase(fd);
    ::close(fd);
  }
};

// Gives the first match; an absent header and an empty one both yield an empty string.
std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

std::vector<std::string> RecordedRequest::HeaderValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

// Keeps every value of a repeated name in order: "a=1&&b&a=2" gives a = ["1", "2"] and b = [""],
// with the empty piece skipped. Splitting comes before decoding, so an encoded "%26" stays inside
// its value.
ValueMap ParseForm(std::string_view text) {
  ValueMap out;
  while (!text.empty()) {
    std::size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    std::string name = Decode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? "" : Decode(pair.substr(eq + 1));
    out[name].push_back(value);
  }
  return out;
}

ValueMap RecordedRequest::Query() const { return ParseForm(raw_query); }
ValueMap RecordedRequest::Form() const { return ParseForm(body); }

// `data_json` must be valid JSON, as parse throws otherwise. With {"a":1} and 5 the result is
// {"success":true,"now":5,"data":{"a":1}}; a `now` of 0 leaves that field out.
std::string Envelope(std::string_view data_json, std::int64_t now) {
  nlohmann::ordered_json env;
  env["success"] = true;
  if (now != 0) env["now"] = now;
  env["data"] = nlohmann::ordered_json::parse(data_json);
  return env.dump();
}

// Puts the error details under "data", and leaves out "now" when it is 0 and "error_metadata" when
// it is empty.
std::string ErrorEnvelope(std::string_view kind, std::string_view msg, std::int32_t code,
                          std::int64_t now, const std::map<std::string, std::string>& metadata) {
  nlohmann::ordered_json data;
  data["code"] = code;
  data["msg"] = msg;
  data["error"] = kind;
  if (!metadata.empty()) data["error_metadata"] = metadata;
  nlohmann::ordered_json env;
  env["success"] = false;
  if (now != 0) env["now"] = now;
  env["data"] = data;
  return env.dump();
}

// Returns null when the certificates, the TLS setup or the listener fail. The acceptor starts
// last, once everything it reads is in place.
std::unique_ptr<ServerStandIn> ServerStandIn::Start(Options options) {
  // A client that goes away mid-answer must not end the test process.
  std::signal(SIGPIPE, SIG_IGN);
  auto impl = std::make_shared<Impl>();
  impl->tls = options.tls;
  std::string ca_pem;
  if (options.tls) {
    TestPKI pki = MakeTestPKI(options.dns_names);
    if (pki.ca_cert_pem.empty()) return nullptr;
    ca_pem = pki.ca_cert_pem;
    impl->ssl_ctx = SSL_CTX_new(TLS_server_method());
    BIO* cert_bio =
        BIO_new_mem_buf(pki.server_cert_pem.data(), static_cast<int>(pki.server_cert_pem.size()));
    BIO* key_bio =
        BIO_new_mem_buf(pki.server_key_pem.data(), static_cast<int>(pki.server_key_pem.size()));
    X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
    bool ok = cert && key && SSL_CTX_use_certificate(impl->ssl_ctx, cert) == 1 &&
              SSL_CTX_use_PrivateKey(impl->ssl_ctx, key) == 1;
    // The context holds its own references to the certificate and key, so these can be released on
    // success and failure alike.
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(cert_bio);
    BIO_free(key_bio);
    if (!ok) {
      ERR_print_errors_fp(stderr);
      return nullptr;
    }
  }
  impl->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port is left at 0, so the system picks a free one and parallel tests do not collide;
  // getsockname then reads it back.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (impl->listen_fd < 0 ||
      ::bind(impl->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(impl->listen_fd, 128) != 0 ||
      ::getsockname(impl->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(impl->wake, O_CLOEXEC) != 0) {
    std::perror("server stand-in: listen");
    if (impl->listen_fd >= 0) ::close(impl->listen_fd);
    return nullptr;
  }
  int port = ntohs(addr.sin_port);
  Impl* raw = impl.get();
  impl->acceptor = std::thread([raw] { raw->AcceptLoop(); });
  return std::unique_ptr<ServerStandIn>(new ServerStandIn(impl, port, ca_pem, options.tls));
}

ServerStandIn::~ServerStandIn() { Stop(); }

// The order matters: set `stopping`, interrupt connections and pauses, end the acceptor so that no
// thread can be added, then join the connection threads. Later calls return at the `stopping`
// check.
void ServerStandIn::Stop() {
  Impl& m = *impl_;
  {
    std::lock_guard lock(m.mu);
    if (m.stopping) return;
    m.stopping = true;
    // Shuts down without closing, because the connection threads still use these descriptors and
    // close them on their way out.
    for (int fd : m.open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  m.cv.notify_all();
  char b = 1;
  if (::write(m.wake[1], &b, 1) < 0) std::perror("server stand-in: wake");
  if (m.acceptor.joinable()) m.acceptor.join();
  std::vector<std::thread> threads;
  {
    // The threads are moved out so that the joins run without the lock, which each connection
    // thread needs for its own cleanup.
    std::lock_guard lock(m.mu);
    threads.swap(m.threads);
    for (int fd : m.open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  for (std::thread& t : threads) t.join();
  ::close(m.listen_fd);
  ::close(m.wake[0]);
  ::close(m.wake[1]);
}

std::string ServerStandIn::BaseURL() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void ServerStandIn::Handle(std::string method, std::string path, Script script) {
  std::lock_guard lock(impl_->mu);
  // Replaces any route for the same method and path, and so restarts a sequence at its first
  // answer.
  impl_->routes[{std::move(method), std::move(path)}] = Route{std::move(script), {}, 0};
}

void ServerStandIn::Reply(std::string method, std::string path, Answer answer) {
  ReplySequence(std::move(method), std::move(path), {std::move(answer)});
}

void ServerStandIn::ReplySequence(std::string method, std::string path,
                                  std::vector<Answer> answers) {
  // An empty list becomes one default answer, since Pick needs at least one.
  if (answers.empty()) answers.push_back(Answer{});
  std::lock_guard lock(impl_->mu);
  impl_->routes[{std::move(method), std::move(path)}] = Route{nullptr, std::move(answers), 0};
}

void ServerStandIn::Remove(const std::string& method, const std::string& path) {
  std::lock_guard lock(impl_->mu);
  impl_->routes.erase({method, path});
}

void ServerStandIn::SetFallback(Script script) {
  std::lock_guard lock(impl_->mu);
  // A null script restores the built-in 404 answer.
  impl_->fallback = script ? std::move(script) : Script(NotFound);
}

std::vector<RecordedRequest> ServerStandIn::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::vector<RecordedRequest> ServerStandIn::RequestsTo(std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<RecordedRequest> out;
  for (const RecordedRequest& r : impl_->requests) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

std::size_t ServerStandIn::RequestCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests.size();
}

// Counts what is in the log now, so ClearRequests starts the count over.
bool ServerStandIn::WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->requests.size() >= n; });
}

void ServerStandIn::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
}

int ServerStandIn::Connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections;
}

}  // namespace lumora::server_stand_in
