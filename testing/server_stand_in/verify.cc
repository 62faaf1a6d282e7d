/*
 * Recomputes three kinds of request signature from a recorded request and compares each with the
 * one the client sent. Every check first rejects missing or repeated parts, then rebuilds the
 * signed text byte for byte, digests it and compares the encoded results. A mismatch reports both
 * values, so a failing test shows what was sent and what was computed. The checks keep no state
 * between calls and can run in any order.
 */
#include "testing/server_stand_in/verify.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/md5.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <vector>

namespace lumora::server_stand_in {
namespace {

// EVP_EncodeBlock also writes a terminating NUL, hence the extra byte that resize then drops: 20
// input bytes need 4 * 7 + 1 = 29, cut to 28.
std::string StdBase64(const unsigned char* data, std::size_t n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(len));
  return out;
}

std::string Hmac(const EVP_MD* md, std::string_view key, std::string_view text) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), out, &len);
  return StdBase64(out, len);
}

std::string Lower(std::string s) {
  // The cast to unsigned char matters because tolower is undefined for negative values other than
  // EOF.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The quoted value of `name="..."` inside an Authorization header.
std::string Param(std::string_view header, std::string_view name) {
  std::string key = std::string(name) + "=\"";
  std::size_t at = header.find(key);
  if (at == std::string_view::npos) return {};
  std::size_t start = at + key.size();
  std::size_t end = header.find('"', start);
  return std::string(header.substr(start, end - start));
}

}  // namespace

std::string KeyText(std::string_view key_bytes) {
  std::string b =
      StdBase64(reinterpret_cast<const unsigned char*>(key_bytes.data()), key_bytes.size());
  while (!b.empty() && b.back() == '=') b.pop_back();
  // The bytes fb ff encode as "+/8=", which becomes "-_8" here.
  for (char& c : b) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return b;
}

std::string VerifyFormSignature(const RecordedRequest& request, std::string_view key_text) {
  ValueMap all = request.Form();
  auto sign = all.find("sign");
  if (sign == all.end() || sign->second.size() != 1) return "no single sign in the body";
  std::string want = sign->second.front();
  // The signature cannot cover itself. Its value was copied out first because erasing destroys the
  // entry.
  all.erase(sign);
  // Indexing inserts an empty list for a missing name, which the size test then rejects.
  if (all["time"].size() != 1 || all["time"].front().empty()) return "no time in the body";
  if (all["nonce"].size() != 1 || all["nonce"].front().size() != 16) return "no 16-character nonce";
  // Query values join only after the checks above, so a time or nonce in the query cannot stand in
  // for one in the body.
  for (const auto& [k, vs] : request.Query()) {
    for (const std::string& v : vs) all[k].push_back(v);
  }
  std::string text;
  // The map supplies the name order. Body b=2 with query b=1 and a=3 contributes "a=3", "b=1" and
  // "b=2", in decoded form.
  for (auto& [k, vs] : all) {
    std::vector<std::string> sorted = vs;
    std::sort(sorted.begin(), sorted.end());
    for (const std::string& v : sorted) {
      if (!text.empty()) text += '&';
      text += k + "=" + v;
    }
  }
  // The key text follows the last pair directly, with no "&" between them.
  text += key_text;
  unsigned char digest[MD5_DIGEST_LENGTH];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string got;
  for (unsigned i = 0; i < len; ++i) {
    got += kHex[digest[i] >> 4];
    got += kHex[digest[i] & 15];
  }
  return got == want ? "" : "form sign " + want + " does not verify (expected " + got + ")";
}

std::string VerifyMacAuthorization(const RecordedRequest& request, std::string_view kid,
                                   std::string_view mac_key, std::string_view algorithm,
                                   std::string_view port) {
  // All values are fetched, not just the first, so a repeated header is caught.
  std::vector<std::string> auth = request.HeaderValues("Authorization");
  if (auth.size() != 1)
    return "expected one Authorization header, got " + std::to_string(auth.size());
  const std::string& h = auth.front();
  if (h.rfind("MAC ", 0) != 0) return "not a MAC authorization: " + h;
  if (Param(h, "id") != kid) return "wrong key id in " + h;
  std::string ts = Param(h, "ts"), nonce = Param(h, "nonce"), mac = Param(h, "mac");
  if (ts.empty() || nonce.size() != 8 || mac.empty()) return "incomplete MAC authorization: " + h;
  // The target is used as sent, query included and still encoded. The port comes from the caller,
  // so it may differ from the one the server listens on.
  std::string text = ts + "\n" + nonce + "\n" + request.method + "\n" + request.target + "\n" +
                     request.Header("Host") + "\n" + std::string(port) + "\n\n";
  const EVP_MD* md = algorithm == "hmac-sha-256" ? EVP_sha256() : EVP_sha1();
  std::string got = Hmac(md, mac_key, text);
  return got == mac ? "" : "MAC " + mac + " does not verify (expected " + got + ")";
}

std::string VerifyHeaderSignature(const RecordedRequest& request, std::string_view key_text) {
  std::map<std::string, std::vector<std::string>> lum;
  // Lower-casing before insertion makes the order and the duplicate check ignore case: X-Lum-B: 2
  // and x-lum-a: 1 give "x-lum-a:1", then "x-lum-b:2".
  for (const auto& [k, v] : request.headers) {
    std::string name = Lower(k);
    if (name.rfind("x-lum-", 0) == 0 && name != "x-lum-sign") lum[name].push_back(v);
  }
  std::string part;
  for (const auto& [k, vs] : lum) {
    if (vs.size() != 1) return "header " + k + " repeats";
    if (!part.empty()) part += '\n';
    part += k + ":" + vs.front();
  }
  // With no x-lum headers, or an empty body, that part still leaves an empty line in the text.
  std::string text =
      request.method + "\n" + request.target + "\n" + part + "\n" + request.body + "\n";
  std::string got = Hmac(EVP_sha256(), key_text, text);
  std::string want = request.Header("X-Lum-Sign");
  return got == want ? "" : "header sign " + want + " does not verify (expected " + got + ")";
}

}  // namespace lumora::server_stand_in
