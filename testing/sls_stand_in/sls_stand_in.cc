/*
 * Runs a local HTTPS server that plays a log ingestion service: a fallback handler checks a
 * request, decodes its logs into a Batch, picks the answer and records both. The path tells the
 * two body formats apart, signed protobuf and unsigned JSON. Start installs the handler, which
 * shares a State with the object, so connection threads append under its mutex while test threads
 * take copies or wait on its condition variable. A request that fails a check gets a 401 and does
 * not reach the responder.
 */
#include "testing/sls_stand_in/sls_stand_in.h"
#include "core/textx/textx.h"

#include <lz4.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/md5.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>

#include "sls/log.pb.h"

namespace lumora::sls_stand_in {
namespace {

using server_stand_in::Answer;
using server_stand_in::RecordedRequest;

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The high four bits of a byte come first, so 0x3F becomes "3F" and the 16 digest bytes give 32
// characters.
std::string Md5UpperHex(const std::string& data) {
  unsigned char d[MD5_DIGEST_LENGTH];
  EVP_Digest(data.data(), data.size(), d, nullptr, EVP_md5(), nullptr);
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : d) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// Three bytes become four characters, rounded up: the 20 bytes of an HMAC-SHA1 give 4 * (22 / 3) =
// 28. EVP_EncodeBlock also writes a zero after them, which lands on the string's own terminator.
std::string Base64(const unsigned char* data, std::size_t n) {
  std::string out(4 * ((n + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  return out;
}

// An HTTP date the service accepts: "Tue, 05 Jan 2026 09:07:03 GMT".
bool ValidDate(const std::string& s) {
  std::tm tm{};
  const char* end = ::strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // strptime alone also takes a one-digit day or hour; the fixed length of 29 rejects those, and
  // the test of *end rejects trailing text.
  return end != nullptr && *end == '\0' && s.size() == 29;
}

}  // namespace

// With duplicate keys the first one sent wins. A missing key and an empty value give the same
// result.
std::string Log::Get(const std::string& key) const {
  for (const auto& [k, v] : contents) {
    if (k == key) return v;
  }
  return "";
}

struct LogServiceStandIn::State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<Batch> requests;        // guarded by mu
  std::vector<std::string> problems;  // guarded by mu
  Responder responder;                // guarded by mu
  int passed = 0;                     // guarded by mu
};

std::unique_ptr<LogServiceStandIn> LogServiceStandIn::Start(Options options) {
  server_stand_in::ServerStandIn::Options so;
  so.tls = true;
  // Uses options.project before options is moved into the object below.
  so.dns_names = {"localhost", options.project + ".localhost"};
  auto server = server_stand_in::ServerStandIn::Start(so);
  if (!server) return nullptr;
  std::unique_ptr<LogServiceStandIn> s(new LogServiceStandIn());
  s->options_ = std::move(options);
  s->server_ = std::move(server);
  s->state_ = std::make_shared<State>();
  LogServiceStandIn* self = s.get();
  std::shared_ptr<State> state = s->state_;
  // Runs for a request on a connection's thread. It reads options_ through the plain pointer self,
  // so the object must outlive the serving; the mutable data goes through state.
  s->server_->SetFallback([self, state](const RecordedRequest& r) -> Answer {
    Batch b;
    b.request = r;
    std::vector<std::string> problems;
    // A failed check adds a reason and lets the handler go on, so one request can leave several
    // problems and is still decoded as far as possible.
    const auto check = [&](bool ok, std::string what) {
      if (!ok) problems.push_back(r.path + ": " + what);
    };
    const std::string host = r.Header("Host");
    // The port is left out of the comparison; the prefix ends at the colon.
    check(host.rfind(self->options_.project + ".localhost:", 0) == 0, "host " + host);
    check(r.method == "POST", "method " + r.method);
    check(r.Header("x-log-apiversion") == "0.6.0", "x-log-apiversion");
    check(r.Header("x-log-bodyrawsize") != "", "x-log-bodyrawsize missing");
    const std::string prefix = "/logstores/";
    std::string rest = r.path.rfind(prefix, 0) == 0 ? r.path.substr(prefix.size()) : "";
    // "/logstores/app/track" leaves "app/track", which gives the logstore "app". A bare "/track"
    // has just 6 characters, so it takes the other branch and fails the path check there because
    // of its slash.
    if (rest.size() > 6 && rest.substr(rest.size() - 6) == "/track") {
      b.web_tracking = true;
      b.logstore = rest.substr(0, rest.size() - 6);
      check(r.Header("Content-Type") == "application/json", "content type");
      check(r.Header("Authorization").empty(), "web tracking carries an Authorization");
      check(r.Header("x-log-bodyrawsize") == std::to_string(r.body.size()), "raw size");
      // With exceptions turned off, malformed JSON gives a discarded value that is not an object,
      // so the body check fails and the decoding below is skipped.
      nlohmann::json j = nlohmann::json::parse(r.body, nullptr, false);
      check(j.is_object() && j.contains("__logs__") && j["__logs__"].is_array(), "body");
      if (j.is_object()) {
        b.source = j.value("__source__", "");
        for (const auto& o : j.value("__logs__", nlohmann::json::array())) {
          Log l;
          for (auto it = o.begin(); it != o.end(); ++it) {
            // Strings are stored without their quotes; other values keep their JSON text, so the
            // number 5 becomes "5".
            l.contents.emplace_back(it.key(),
                                    it->is_string() ? it->get<std::string>() : it->dump());
          }
          b.logs.push_back(std::move(l));
        }
      }
    } else {
      b.logstore = rest;
      check(!rest.empty() && rest.find('/') == std::string::npos, "path");
      check(r.Header("Content-Type") == "application/x-protobuf", "content type");
      check(r.Header("x-log-signaturemethod") == "hmac-sha1", "x-log-signaturemethod");
      check(r.Header("Content-MD5") == Md5UpperHex(r.body), "Content-MD5");
      check(ValidDate(r.Header("Date")), "Date " + r.Header("Date"));
      const std::string auth = r.Header("Authorization");
      check(auth == self->ExpectedAuthorization(r), "Authorization " + auth);
      std::size_t raw = 0;
      try {
        raw = std::stoul(r.Header("x-log-bodyrawsize"));
      } catch (...) {
        // raw stays 0 here, so a compressed body or a non-empty plain one also fails its size
        // check below.
        check(false, "x-log-bodyrawsize not a number");
      }
      std::string plain = r.body;
      const std::string ct = r.Header("x-log-compresstype");
      if (!ct.empty()) {
        b.compressed = true;
        check(ct == "lz4", "x-log-compresstype " + ct);
        check(r.body.size() < raw, "compressed body not smaller");
        plain.assign(raw, '\0');
        // The output buffer has exactly the announced size. LZ4 does not write past it and returns
        // a negative number for malformed input, so equality with raw proves both a valid block
        // and a true header.
        const int got = LZ4_decompress_safe(r.body.data(), plain.data(),
                                            static_cast<int>(r.body.size()), static_cast<int>(raw));
        check(got == static_cast<int>(raw), "lz4 body does not decompress to the raw size");
      } else {
        check(r.body.size() == raw, "raw size of an uncompressed body");
        // Uncompressed only when LZ4 would not make it smaller.
        std::string dst(raw + raw / 255 + 16, '\0');
        // dst has LZ4's worst-case size, for example 1000 + 3 + 16 = 1019 for 1000 bytes, so the
        // compression does not fail for want of room.
        const int c = LZ4_compress_default(r.body.data(), dst.data(), static_cast<int>(raw),
                                           static_cast<int>(dst.size()));
        // Equal size does not count as smaller: 100 bytes that compress to 100 may go plain, but
        // 99 is a problem.
        check(raw == 0 || c <= 0 || static_cast<std::size_t>(c) >= raw,
              "body sent uncompressed although LZ4 makes it smaller");
      }
      ::sls::LogGroup group;
      check(group.ParseFromString(plain), "log group does not decode");
      check(group.has_source(), "log group without Source");
      check(!group.has_topic() && group.logtags_size() == 0, "topic or tags set");
      b.source = group.source();
      for (const ::sls::Log& pl : group.logs()) {
        Log l;
        l.time = pl.time();
        for (const auto& c : pl.contents()) l.contents.emplace_back(c.key(), c.value());
        // Equal neighbouring keys pass, since the comparison is strict.
        check(std::is_sorted(l.contents.begin(), l.contents.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; }),
              "contents not ordered by key");
        b.logs.push_back(std::move(l));
      }
    }
    // Must follow the last check, because the choice of answer below depends on it.
    b.signed_ok = problems.empty();
    Answer a;
    Responder responder;
    int n = 0;
    {
      std::lock_guard lock(state->mu);
      if (b.signed_ok) {
        // Counting under the lock gives concurrent requests distinct numbers. A failed request
        // uses none up: pass, fail, pass are numbered 1, 0, 2.
        n = ++state->passed;
        responder = state->responder;
      }
    }
    if (!b.signed_ok) {
      a = Answer(401, R"({"errorCode":"SignatureNotMatch","errorMessage":"checks failed"})");
    } else if (responder) {
      // Called on a copy and without the lock, so a responder may itself call SetResponder or
      // Requests. The batch it is answering is not in Requests yet.
      a = responder(b, n);
    } else {
      a = Answer(200, "");
    }
    // A responder's own request id is kept, whatever the case of its header name. Otherwise one is
    // made from the number, "req-0" for a failed request.
    if (std::none_of(a.headers.begin(), a.headers.end(),
                     [](const auto& h) { return Lower(h.first) == "x-log-requestid"; })) {
      a.headers.emplace_back("x-log-requestid", "req-" + std::to_string(n));
    }
    b.status = a.status;
    {
      // Recorded before the answer is returned, so a client that has its answer finds the batch in
      // Requests. Batch and problems go in under one lock and appear together.
      std::lock_guard lock(state->mu);
      state->requests.push_back(std::move(b));
      for (std::string& p : problems) state->problems.push_back(std::move(p));
    }
    state->cv.notify_all();
    return a;
  });
  return s;
}

LogServiceStandIn::~LogServiceStandIn() {
  // Stops the server before the members go, since the handler still uses options_ through a plain
  // pointer.
  if (server_) server_->Stop();
}

std::string LogServiceStandIn::Endpoint() const {
  return "localhost:" + std::to_string(server_->Port());
}

void LogServiceStandIn::SetResponder(Responder responder) {
  std::lock_guard lock(state_->mu);
  state_->responder = std::move(responder);
}

std::vector<Batch> LogServiceStandIn::Requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

std::vector<Batch> LogServiceStandIn::Accepted() const {
  std::vector<Batch> out;
  // Requests returns a copy, so moving batches out of it leaves the recorded ones whole.
  for (Batch& b : Requests()) {
    if (b.status >= 200 && b.status < 300) out.push_back(std::move(b));
  }
  return out;
}

std::vector<std::string> LogServiceStandIn::Problems() const {
  std::lock_guard lock(state_->mu);
  return state_->problems;
}

bool LogServiceStandIn::WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  // Counts from the start of the server and includes failed requests: after 3 requests, waiting
  // for one more means n = 4.
  return state_->cv.wait_for(lock, timeout, [&] { return state_->requests.size() >= n; });
}

bool LogServiceStandIn::WaitForAccepted(std::size_t logs, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] {
    // Adds up log entries, not batches: accepted batches of 3 and 2 logs satisfy a wait for 5.
    std::size_t n = 0;
    for (const Batch& b : state_->requests) {
      if (b.status >= 200 && b.status < 300) n += b.logs.size();
    }
    return n >= logs;
  });
}

// Builds the text to sign from the recorded headers and path, then returns its HMAC-SHA1 under the
// key secret in Base64. The text is the method, Content-MD5, Content-Type, Date, the sorted
// "x-log-" and "x-acs-" headers as "name:value", one to a line, and last the path without a
// newline.
std::string LogServiceStandIn::ExpectedAuthorization(const RecordedRequest& r) const {
  std::vector<std::pair<std::string, std::string>> canon;
  for (const auto& [name, value] : r.headers) {
    std::string n = Lower(std::string(core::textx::TrimAny(name, core::textx::kHeaderBlanks)));
    if (n.rfind("x-log-", 0) == 0 || n.rfind("x-acs-", 0) == 0)
      canon.emplace_back(n, std::string(core::textx::TrimAny(value, core::textx::kHeaderBlanks)));
  }
  // The signature must not depend on the order in which the headers were sent.
  std::sort(canon.begin(), canon.end());
  std::string text = "POST\n" + r.Header("Content-MD5") + "\n" + r.Header("Content-Type") + "\n" +
                     r.Header("Date") + "\n";
  for (const auto& [n, v] : canon) text += n + ":" + v + "\n";
  text += r.path;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), options_.access_key_secret.data(),
       static_cast<int>(options_.access_key_secret.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &len);
  return "LOG " + options_.access_key_id + ":" + Base64(mac, len);
}

// Fits as a responder's return value: the handler adds the request id, and the batch keeps status
// 403, so Accepted leaves it out.
Answer ClockSkewAnswer(std::int64_t server_time) {
  Answer a(403, R"({"errorCode":"RequestTimeTooSkewed","errorMessage":"request time too skewed"})");
  a.headers.emplace_back("x-log-time", std::to_string(server_time));
  return a;
}

}  // namespace lumora::sls_stand_in
