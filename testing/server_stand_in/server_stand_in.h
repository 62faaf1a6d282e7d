// A local stand-in of the platform's HTTP APIs for tests: an HTTPS (or plain
// HTTP) server on 127.0.0.1 that records every request and answers from
// scripts.
//
//   auto server = server_stand_in::ServerStandIn::Start();
//   server->Reply("POST", "/pc-game/v1/epic-app-ids", {200, server_stand_in::Envelope("{}")});
//   ... point the client at server->BaseURL(), trust server->CACertPEM() ...
//   std::vector<RecordedRequest> got = server->Requests();
//
// Routes: an exact path and a method ("*" for any), tried method first, then
// "*"; a route holds either a script (a function from the recorded request to
// an answer) or a list of answers given out in order, the last one repeating.
// A request that matches no route gets the fallback, by default 404 with an
// error envelope of kind "not_found". Answers may wait before they are sent,
// close the connection afterwards, or stream their body in chunks with a pause
// between them (chunked transfer coding).
//
// TLS: the server's certificate is signed by a CA made when the server starts
// (test_pki.h); it names 127.0.0.1, ::1 and the configured DNS names.
// Connections are kept alive; each gets a number (from 1) that its recorded
// requests carry, so a test can tell connection reuse.
//
// Starting a server makes the process ignore SIGPIPE (a client that goes away
// mid-answer must not end the test).
//
// Threads: one accepting thread and one thread per connection, all joined by
// Stop (and the destructor). Every member may be called from any thread while
// the server runs; scripts run on the connection's thread and must not call
// Stop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumora::server_stand_in {

using HeaderList = std::vector<std::pair<std::string, std::string>>;
using ValueMap = std::map<std::string, std::vector<std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target;  // "/a/b?x=1", as sent
  std::string path;    // "/a/b"
  std::string raw_query;
  HeaderList headers;  // in arrival order
  std::string body;
  int connection = 0;  // the connection's number, from 1
  std::chrono::system_clock::time_point received;

  // The first value of a header (names ignore case), or "".
  std::string Header(std::string_view name) const;
  std::vector<std::string> HeaderValues(std::string_view name) const;
  // The decoded query parameters and form body fields.
  ValueMap Query() const;
  ValueMap Form() const;
};

struct Answer {
  Answer() = default;
  Answer(int status, std::string body, std::string content_type = "application/json")
      : status(status), body(std::move(body)), content_type(std::move(content_type)) {}

  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  HeaderList headers;
  std::chrono::milliseconds delay{0};
  bool close = false;  // close the connection after this answer
  // When not empty: the body is sent as these chunks (after `body`, if any),
  // with `chunk_interval` between them.
  std::vector<std::string> chunks;
  std::chrono::milliseconds chunk_interval{0};
  // When not empty (and `chunks` is empty): the body is `body_length` bytes
  // of this file from `body_offset`, read when the answer is sent (sendfile
  // on a plain connection), instead of `body`. A file that has become shorter
  // by then closes the connection after what it still holds.
  std::string body_file;
  std::uint64_t body_offset = 0;
  std::uint64_t body_length = 0;
};

using Script = std::function<Answer(const RecordedRequest&)>;

// {"success":true,"now":<now>,"data":<data_json>}; "now" is left out when 0.
std::string Envelope(std::string_view data_json = "{}", std::int64_t now = 0);
// {"success":false,"now":..,"data":{"code":..,"msg":..,"error":<kind>,...}}.
std::string ErrorEnvelope(std::string_view kind, std::string_view msg, std::int32_t code = 0,
                          std::int64_t now = 0,
                          const std::map<std::string, std::string>& metadata = {});
// Percent-decoding of form text ("+" as space); malformed escapes are kept.
ValueMap ParseForm(std::string_view text);

class ServerStandIn {
 public:
  struct Options {
    bool tls = true;
    std::vector<std::string> dns_names = {"localhost"};
  };

  // Null when the server cannot start (the reason is printed to stderr).
  static std::unique_ptr<ServerStandIn> Start(Options options);
  static std::unique_ptr<ServerStandIn> Start() { return Start(Options{}); }
  ~ServerStandIn();
  ServerStandIn(const ServerStandIn&) = delete;
  ServerStandIn& operator=(const ServerStandIn&) = delete;

  // "https://127.0.0.1:<port>" (http for a plain server).
  std::string BaseURL() const;
  int Port() const { return port_; }
  // The PEM of the CA that signed the server's certificate ("" without TLS).
  const std::string& CACertPEM() const { return ca_pem_; }

  void Handle(std::string method, std::string path, Script script);
  void Reply(std::string method, std::string path, Answer answer);
  void ReplySequence(std::string method, std::string path, std::vector<Answer> answers);
  void Remove(const std::string& method, const std::string& path);
  void SetFallback(Script script);

  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> RequestsTo(std::string_view path) const;
  std::size_t RequestCount() const;
  // Waits until at least `n` requests have been recorded; false on time-out.
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const;
  void ClearRequests();
  // Connections accepted so far.
  int Connections() const;

  // Stops accepting, closes every connection and joins the threads.
  void Stop();

  struct Impl;

 private:
  explicit ServerStandIn(std::shared_ptr<Impl> impl, int port, std::string ca_pem, bool tls)
      : impl_(std::move(impl)), port_(port), ca_pem_(std::move(ca_pem)), tls_(tls) {}

  std::shared_ptr<Impl> impl_;
  int port_;
  std::string ca_pem_;
  bool tls_;
};

}  // namespace lumora::server_stand_in
