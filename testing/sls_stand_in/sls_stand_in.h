// A local stand-in of the cloud log service for tests: an HTTPS server on
// 127.0.0.1 whose certificate (from a throw-away CA) names "localhost" and
// "<project>.localhost", so a client configured with the endpoint
// `Endpoint()` ("localhost:<port>") and the project reaches it at
// "<project>.localhost:<port>" exactly as it reaches the real service.
//
//   auto sls = sls_stand_in::LogServiceStandIn::Start({.project = "p", .access_key_id = "id",
//                                                       .access_key_secret = "secret"});
//   server_api::testing::ScopedTrustedRoots roots(sls->CACertPEM());
//   ... client.Init({.endpoint = sls->Endpoint(), .project = "p", ...}) ...
//   sls->WaitForRequests(3, 10s);
//   for (const sls_stand_in::Batch& b : sls->Requests()) ...
//
// Every request is checked from its recorded bytes alone (none of the
// client's code is used):
//   - PutLogs (POST /logstores/<logstore>): Host, "x-log-apiversion" 0.6.0,
//     "x-log-signaturemethod" hmac-sha1, Content-Type, Content-MD5 of the body,
//     a Date, "x-log-bodyrawsize", the Authorization "LOG <id>:<signature>"
//     recomputed with the stand-in's key secret, and "x-log-compresstype: lz4"
//     exactly when LZ4 makes the body smaller; the body is decompressed and
//     decoded as a log group.
//   - web tracking (POST /logstores/<logstore>/track): Content-Type JSON,
//     "x-log-apiversion", "x-log-bodyrawsize", no Authorization; the body is
//     parsed.
// A request that fails a check is answered 401 {"errorCode":"SignatureNotMatch"}
// and its reasons are kept (`Problems`). Otherwise the responder (default:
// 200 with an "x-log-requestid") gives the answer.
//
// Threads: any member from any thread while the server runs; the responder
// runs on a connection's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "testing/server_stand_in/server_stand_in.h"

namespace lumora::sls_stand_in {

struct Log {
  std::uint32_t time = 0;                                     // 0 for web tracking
  std::vector<std::pair<std::string, std::string>> contents;  // in the order sent
  // The value of `key`, or "".
  std::string Get(const std::string& key) const;
};

struct Batch {
  server_stand_in::RecordedRequest request;
  std::string logstore;
  bool web_tracking = false;
  bool compressed = false;
  bool signed_ok = false;  // every check passed
  std::string source;
  std::vector<Log> logs;
  int status = 0;  // the answer given
};

class LogServiceStandIn {
 public:
  struct Options {
    std::string project = "lumora-test";
    std::string access_key_id = "test-key-id";
    std::string access_key_secret = "test-key-secret";
  };
  // The answer to the nth request (from 1) that passed the checks.
  using Responder = std::function<server_stand_in::Answer(const Batch&, int n)>;

  static std::unique_ptr<LogServiceStandIn> Start(Options options);
  static std::unique_ptr<LogServiceStandIn> Start() { return Start(Options{}); }
  ~LogServiceStandIn();

  std::string Endpoint() const;  // "localhost:<port>"
  const std::string& project() const { return options_.project; }
  const std::string& CACertPEM() const { return server_->CACertPEM(); }

  void SetResponder(Responder responder);
  // Every request received, in order, with the answer given.
  std::vector<Batch> Requests() const;
  // The batches answered with a 2xx status.
  std::vector<Batch> Accepted() const;
  std::vector<std::string> Problems() const;
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const;
  bool WaitForAccepted(std::size_t logs, std::chrono::milliseconds timeout) const;
  void Stop() { server_->Stop(); }

  // The signature the service expects for a recorded request.
  std::string ExpectedAuthorization(const server_stand_in::RecordedRequest& r) const;

  struct State;

 private:
  LogServiceStandIn() = default;
  Options options_;
  std::unique_ptr<server_stand_in::ServerStandIn> server_;
  std::shared_ptr<State> state_;
};

// The answer of a clock error: 403 with "x-log-time" = `server_time` and
// {"errorCode":"RequestTimeTooSkewed"}.
server_stand_in::Answer ClockSkewAnswer(std::int64_t server_time);

}  // namespace lumora::sls_stand_in
