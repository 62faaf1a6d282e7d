// A local stand-in of the cloud object storage for tests: an HTTPS server on
// 127.0.0.1 (certificate from a CA made at start, see server_stand_in) that
//   - takes PUT Object requests, checks their signature for temporary
//     credentials (q-sign-algorithm=sha1 over method, path, the signed
//     headers and the key time; HMAC-SHA1 with the secret key) and the
//     session token against the credentials it was told to accept, and
//     stores the body under the key (the path without its leading "/");
//   - answers a PUT signed with credentials marked expired with 403 and the
//     error document Code "AccessDenied", Message "Request has expired";
//   - serves GETs of presigned links it made itself (`PresignedURL`);
//   - gives out scripted failures: the next N PUTs or GETs (or all, N < 0)
//     answered with a status and an XML error document;
//   - counts requests and the most requests it ever held at once (each
//     request is held `hold` long before it is answered, so overlaps show).
//
// Threads: every member may be called from any thread while it runs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testing/server_stand_in/server_stand_in.h"

namespace lumora::cos_stand_in {

struct Credentials {
  std::string ak, sk, token;
};

struct ScriptedFailure {
  int remaining = 0;  // < 0: every request
  int status = 503;
  std::string code = "ServiceUnavailable";
  std::string message = "try again";
};

class CosStandIn {
 public:
  static std::unique_ptr<CosStandIn> Start();
  ~CosStandIn();

  // "https://127.0.0.1:<port>": an endpoint used as it is.
  std::string Endpoint() const { return server_->BaseURL(); }
  const std::string& CACertPEM() const { return server_->CACertPEM(); }

  void Accept(Credentials creds);
  void Expire(const std::string& ak);
  void FailPuts(ScriptedFailure f);
  void FailGets(ScriptedFailure f);
  void SetHold(std::chrono::milliseconds hold) { hold_ms_ = hold.count(); }

  void PutObject(const std::string& key, std::string bytes);
  std::optional<std::string> Object(const std::string& key) const;
  std::vector<std::string> Keys() const;
  // A presigned GET link of `key` (https, signed by the stand-in).
  std::string PresignedURL(const std::string& key) const;

  int Puts() const { return puts_; }
  int Gets() const { return gets_; }
  int MaxInFlight() const { return max_in_flight_; }
  // When each PUT arrived, in order.
  std::vector<std::chrono::steady_clock::time_point> PutTimes() const;
  // PUTs refused for their signature or token.
  int BadSignatures() const { return bad_signatures_; }

 private:
  CosStandIn() = default;
  server_stand_in::Answer Handle(const server_stand_in::RecordedRequest& req);
  server_stand_in::Answer HandlePut(const server_stand_in::RecordedRequest& req);
  server_stand_in::Answer HandleGet(const server_stand_in::RecordedRequest& req);

  std::unique_ptr<server_stand_in::ServerStandIn> server_;
  std::string link_secret_ = "stand-in-link-secret";

  mutable std::mutex mu_;
  std::map<std::string, Credentials> accepted_;  // by ak
  std::map<std::string, bool> expired_;          // by ak
  std::map<std::string, std::string> objects_;
  ScriptedFailure put_failure_, get_failure_;
  std::vector<std::chrono::steady_clock::time_point> put_times_;

  std::atomic<long> hold_ms_{0};
  std::atomic<int> puts_{0}, gets_{0}, in_flight_{0}, max_in_flight_{0}, bad_signatures_{0};
};

// HMAC-SHA1 in lower-case hex; SHA-1 in lower-case hex.
std::string HmacSha1Hex(const std::string& key, const std::string& data);
std::string Sha1Hex(const std::string& data);

}  // namespace lumora::cos_stand_in
