#include "testing/cos_stand_in/cos_stand_in.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cctype>
#include <chrono>
#include <thread>

namespace lumora::cos_stand_in {
namespace {

using server_stand_in::Answer;
using server_stand_in::RecordedRequest;

// High half of the byte first: 0xAF gives "af". The lower case matters, since this text is
// compared with signatures and also serves as key and input of further hashes.
std::string Hex(const unsigned char* d, unsigned n) {
  static const char* k = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out.push_back(k[d[i] >> 4]);
    out.push_back(k[d[i] & 15]);
  }
  return out;
}

// Bytes outside the listed set become % and two upper-case digits: "a/b" gives "a%2Fb". The signer
// must produce the same text byte for byte. The unsigned type keeps bytes above 127 valid for
// isalnum and for the table index.
std::string Escape(const std::string& text) {
  static const char* k = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(k[c >> 4]);
      out.push_back(k[c & 15]);
    }
  }
  return out;
}

// Splits at "&" and then at the first "=", so "a=1&b=x=y" gives a as "1" and b as "x=y". Parts
// without "=" are dropped, a repeated name keeps its last value, and an empty header gives an
// empty map.
std::map<std::string, std::string> AuthFields(const std::string& header) {
  std::map<std::string, std::string> out;
  std::size_t at = 0;
  while (at <= header.size()) {
    std::size_t end = header.find('&', at);
    if (end == std::string::npos) end = header.size();
    std::string part = header.substr(at, end - at);
    std::size_t eq = part.find('=');
    if (eq != std::string::npos) out[part.substr(0, eq)] = part.substr(eq + 1);
    at = end + 1;
  }
  return out;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

Answer XmlError(int status, const std::string& code, const std::string& message) {
  return Answer(status,
                "<?xml version='1.0' encoding='utf-8' ?>\n<Error><Code>" + code +
                    "</Code><Message>" + message + "</Message><RequestId>r-1</RequestId></Error>",
                "application/xml");
}

// Zero means no failure, a positive count runs down, and a negative one lasts until replaced: with
// 2, two requests fail and the third passes. The caller must hold the mutex, as the count changes
// in place.
bool Take(ScriptedFailure& f) {
  if (f.remaining == 0) return false;
  if (f.remaining > 0) --f.remaining;
  return true;
}

}  // namespace

std::string HmacSha1Hex(const std::string& key, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &n);
  return Hex(out, n);
}

std::string Sha1Hex(const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, EVP_sha1(), nullptr);
  return Hex(out, n);
}

std::unique_ptr<CosStandIn> CosStandIn::Start() {
  std::unique_ptr<CosStandIn> s(new CosStandIn());
  s->server_ = server_stand_in::ServerStandIn::Start({true, {"localhost"}});
  if (!s->server_) return nullptr;
  CosStandIn* self = s.get();
  s->server_->SetFallback([self](const RecordedRequest& req) { return self->Handle(req); });
  return s;
}

CosStandIn::~CosStandIn() {
  // server_ is null when Start could not bring the server up and drops the half-made object.
  // Otherwise it is stopped while the members its handler uses still exist.
  if (server_) server_->Stop();
}

void CosStandIn::Accept(Credentials creds) {
  std::lock_guard lock(mu_);
  // std::move is just a cast here; the index is read from creds.ak before the assignment moves the
  // contents out. Accepting a key again replaces its credentials but does not lift an expiry mark.
  accepted_[creds.ak] = std::move(creds);
}
void CosStandIn::Expire(const std::string& ak) {
  std::lock_guard lock(mu_);
  // The mark is kept apart from the credentials, so an expired key stays known and its signature
  // is still checked.
  expired_[ak] = true;
}
void CosStandIn::FailPuts(ScriptedFailure f) {
  std::lock_guard lock(mu_);
  put_failure_ = std::move(f);
}
void CosStandIn::FailGets(ScriptedFailure f) {
  std::lock_guard lock(mu_);
  get_failure_ = std::move(f);
}
void CosStandIn::PutObject(const std::string& key, std::string bytes) {
  std::lock_guard lock(mu_);
  objects_[key] = std::move(bytes);
}
std::optional<std::string> CosStandIn::Object(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = objects_.find(key);
  if (it == objects_.end()) return std::nullopt;
  return it->second;
}
std::vector<std::string> CosStandIn::Keys() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [k, v] : objects_) out.push_back(k);
  return out;
}
std::vector<std::chrono::steady_clock::time_point> CosStandIn::PutTimes() const {
  std::lock_guard lock(mu_);
  return put_times_;
}

// Signs the object key alone, and HandleGet recomputes the same HMAC from the request path. A link
// may be made before its object exists; a GET answers 404 until then.
std::string CosStandIn::PresignedURL(const std::string& key) const {
  return Endpoint() + "/" + key + "?sign=" + HmacSha1Hex(link_secret_, key);
}

Answer CosStandIn::Handle(const RecordedRequest& req) {
  int now = ++in_flight_;
  // Raises the maximum without a lock. A failed exchange reloads `seen`, and the test runs again:
  // if one thread has stored 5, another holding 4 sees 5 and stops.
  for (int seen = max_in_flight_; now > seen && !max_in_flight_.compare_exchange_weak(seen, now);) {
  }
  // The wait happens while the request counts as in flight and before the mutex is taken, so
  // parallel requests really overlap and show in the maximum.
  if (long hold = hold_ms_; hold > 0) std::this_thread::sleep_for(std::chrono::milliseconds(hold));
  Answer a = req.method == "PUT"   ? HandlePut(req)
             : req.method == "GET" ? HandleGet(req)
                                   : XmlError(405, "MethodNotAllowed", "method not allowed");
  --in_flight_;
  return a;
}

Answer CosStandIn::HandlePut(const RecordedRequest& req) {
  ++puts_;
  // Drops the leading slash: "/a/b" is stored as "a/b", the form PresignedURL puts after the
  // endpoint.
  const std::string key = req.path.substr(1);
  Credentials creds;
  bool expired = false;
  auto fields = AuthFields(req.Header("Authorization"));
  {
    std::lock_guard lock(mu_);
    // Noted before any check, so refused and failed PUTs have their times recorded too.
    put_times_.push_back(std::chrono::steady_clock::now());
    auto it = accepted_.find(fields["q-ak"]);
    if (it == accepted_.end()) {
      ++bad_signatures_;
      return XmlError(403, "InvalidAccessKeyId", "unknown access key");
    }
    // Copied out so that the signature work below runs without the lock.
    creds = it->second;
    expired = expired_.count(creds.ak) > 0;
  }
  // The signature, computed here on our own from what arrived.
  std::string header_text;
  std::string list = fields["q-header-list"];
  // Each pass steps past one separator, and `at` ends at size + 1 after the last name. The
  // empty-list test prevents a nameless "=" entry. Headers are joined in the order listed, so
  // "host;x-a" gives "host=...&x-a=...".
  for (std::size_t at = 0; at <= list.size() && !list.empty();) {
    std::size_t end = list.find(';', at);
    if (end == std::string::npos) end = list.size();
    std::string name = list.substr(at, end - at);
    if (!header_text.empty()) header_text += '&';
    header_text += Escape(Lower(name)) + "=" + Escape(req.Header(name));
    at = end + 1;
  }
  const std::string key_time = fields["q-key-time"];
  // Method, path, query parameters and headers, one per line; the query line is left empty, so a
  // signer must leave it empty as well.
  const std::string http_string = "put\n" + req.path + "\n\n" + header_text + "\n";
  const std::string to_sign = "sha1\n" + key_time + "\n" + Sha1Hex(http_string) + "\n";
  // Two steps: the secret key signs the key time, and the hex text of that result, not its raw
  // bytes, is the key that signs `to_sign`.
  const std::string want = HmacSha1Hex(HmacSha1Hex(creds.sk, key_time), to_sign);
  // A signature whose header list does not name the host is refused even if its value matches.
  const bool signed_host = ("&" + list + ";").find("host") != std::string::npos;
  if (fields["q-sign-algorithm"] != "sha1" || fields["q-signature"] != want || !signed_host ||
      req.Header("x-cos-security-token") != creds.token) {
    ++bad_signatures_;
    return XmlError(403, "SignatureDoesNotMatch", "signature does not match");
  }
  // Tested after the signature, so an expired key with a wrong signature is reported as a
  // mismatch, and a correctly signed one does not count as a bad signature.
  if (expired) return XmlError(403, "AccessDenied", "Request has expired");
  {
    std::lock_guard lock(mu_);
    // A scripted failure is used up just by PUTs that passed the checks above, and such a PUT
    // stores nothing.
    if (Take(put_failure_)) {
      return XmlError(put_failure_.status, put_failure_.code, put_failure_.message);
    }
    objects_[key] = req.body;
  }
  Answer ok(200, "", "application/xml");
  ok.headers.push_back({"ETag", "\"" + Sha1Hex(req.body) + "\""});
  return ok;
}

Answer CosStandIn::HandleGet(const RecordedRequest& req) {
  ++gets_;
  const std::string key = req.path.substr(1);
  auto q = req.Query();
  // Tested ahead of the failure script, so a bad link does not use up a scripted failure. The
  // emptiness test must come first, as [0] needs an element.
  if (q["sign"].empty() || q["sign"][0] != HmacSha1Hex(link_secret_, key)) {
    return XmlError(403, "AccessDenied", "bad link");
  }
  // Held until the answer has been built, so a PUT to the same key cannot replace the bytes while
  // they are being read.
  std::lock_guard lock(mu_);
  if (Take(get_failure_)) {
    return XmlError(get_failure_.status, get_failure_.code, get_failure_.message);
  }
  auto it = objects_.find(key);
  if (it == objects_.end()) return XmlError(404, "NoSuchKey", "no such key");
  return Answer(200, it->second, "application/octet-stream");
}

}  // namespace lumora::cos_stand_in
