/*
 * Stamps and signs outgoing requests in place. InjectHeaders settles the identity headers and the
 * query, and one signature follows, either over headers and body through the signer or over the
 * form pairs. The MAC and both signatures cover the query, so changing the URL after InjectHeaders
 * breaks them. The MAC leaves the body out, which is why SignForm may still rewrite the body once
 * the Authorization header is set.
 */
#include "server_api/server_api/sign.h"
#include "core/textx/textx.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <chrono>

#include "core/buildinfo/buildinfo.h"
#include "core/digest/digest.h"
#include "core/randx/randx.h"
#include "core/timex/timex.h"
#include "server_api/server_api/identity.h"
#include "server_api/server_api/internal/keys.h"
#include "server_api/signer/signer.h"

namespace lumora::server_api {
namespace {

std::int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(core::timex::Now().time_since_epoch())
      .count();
}

std::string Base64Std(const unsigned char* data, std::size_t n) {
  // EVP_EncodeBlock writes a terminating zero after the text, so the buffer holds one byte more
  // and the resize drops it. A 32-byte MAC gets 4 * 11 + 1 = 45 bytes and keeps 44.
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(len));
  return out;
}

std::string Upper(std::string s) {
  for (char& c : s) {
    // Only ASCII letters change, whatever the locale, so the signed text is the same on each
    // machine.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

Error HeaderSign(http::Request& request, std::string_view key) {
  // No nonce option is given, so the signer's default applies.
  auto s = signer::NewSigner(KeyText(key), {signer::WithGetNow([] { return core::timex::Now(); })});
  return s->Sign(request.ctx, request);
}

}  // namespace

std::string KeyText(std::string_view key) {
  // Starts from standard base64 and turns it into the URL form: "ab" encodes to "YWI=" and ends as
  // "YWI".
  std::string b = Base64Std(reinterpret_cast<const unsigned char*>(key.data()), key.size());
  while (!b.empty() && b.back() == '=') b.pop_back();
  std::replace(b.begin(), b.end(), '+', '-');
  std::replace(b.begin(), b.end(), '/', '_');
  return b;
}

const std::string& LumoraAPIKey() {
  const auto& b = buildinfo::Get();
  // Region is tested first, so the product makes no difference outside "global".
  if (b.region != "global") return internal::SecretLumoraMac();
  return b.product == "cloud-middle-layer" ? internal::SecretLumoraCloud()
                                           : internal::SecretLumora();
}

const std::string& PubAPIKey() {
  const auto& b = buildinfo::Get();
  if (b.region != "global") return internal::SecretLumoraMac();
  return b.product == "cloud-middle-layer" ? internal::SecretLumoraCloud() : internal::SecretPub();
}

std::string GetSignSecret() { return KeyText(LumoraAPIKey()); }

void SetSMFPHeader(http::Request& request, std::string_view value) {
  // The delete comes before the blank check, so a blank value still clears an older header.
  request.header.Del("X-SMFP");
  std::string v = core::textx::TrimmedSpace(value);
  if (!v.empty()) request.header.Set("X-SMFP", std::move(v));
}

std::string SignMac(const http::Request& request,
                    const settings::account_repo::AccessToken& credential, std::int64_t timestamp,
                    std::string_view nonce) {
  std::string text = std::to_string(timestamp) + "\n";
  text += std::string(nonce) + "\n";
  text += Upper(request.method) + "\n";
  text += request.url.RequestURI() + "\n";
  text += (request.host.empty() ? request.url.host : request.host) + "\n";
  text += "443\n";
  text += "\n";
  // The comparison is exact, so "HMAC-SHA-256" in capitals selects SHA-1.
  const EVP_MD* md = credential.mac_algorithm == "hmac-sha-256" ? EVP_sha256() : EVP_sha1();
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, credential.mac_key.data(), static_cast<int>(credential.mac_key.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &len);
  return Base64Std(mac, len);
}

void InjectHeaders(http::Request& request) {
  settings::account_repo::Snapshot snapshot = RequestIdentity(request);
  bool multi = buildinfo::SupportsMultiAccount();
  if (multi) {
    std::string xua = RequestXUA(request);
    http::Values query;
    (void)http::ParseQuery(request.url.raw_query, &query);
    // Assigning the whole list replaces repeated X-UA values with the single pinned one.
    query["X-UA"] = {xua};
    request.url.raw_query = http::EncodeQuery(query);
  }
  SetSMFPHeader(request, "");
  if (multi) request.header.Del("Authorization");
  if (snapshot.credential) {
    std::int64_t ts = NowSeconds();
    std::string nonce = core::randx::String(8);
    // Computed after the query rewrite because it covers the request URI. The same ts and nonce go
    // into the header, since the receiver needs them to rebuild the text.
    std::string mac = SignMac(request, *snapshot.credential, ts, nonce);
    request.header.Set("Authorization", "MAC id=\"" + snapshot.credential->kid + "\",ts=\"" +
                                            std::to_string(ts) + "\",nonce=\"" + nonce +
                                            "\",mac=\"" + mac + "\"");
  }
}

Error SignForm(http::Request& request, std::string_view key) {
  if (request.method == "GET") return nullptr;
  Result<http::Values> body = http::ParseQuery(request.body);
  if (!body) return body.error();
  http::Values& values = *body;
  // Assignment drops "time" and "nonce" values the caller had put in the body.
  values["time"] = {std::to_string(NowSeconds())};
  values["nonce"] = {core::randx::String(16)};

  // Query values are merged into a copy, so they are signed but not sent a second time in the
  // body.
  http::Values signing = values;
  http::Values query;
  (void)http::ParseQuery(request.url.raw_query, &query);
  for (const auto& [name, list] : query) {
    for (const std::string& v : list) signing[name].push_back(v);
  }
  std::string text;
  for (auto& [name, list] : signing) {
    // Body b=2&a=z&b=1 with query b=q gives a=z&b=1&b=2&b=q, followed by the nonce and time pairs.
    // Sorting the copy leaves the value order in the sent body alone.
    std::sort(list.begin(), list.end());
    for (const std::string& v : list) {
      if (!text.empty()) text += '&';
      text += name;
      text += '=';
      text += v;
    }
  }
  // The key text follows the last value directly, with no "&" between them.
  text += KeyText(key);
  values["sign"] = {core::digest::Md5Hex(text)};
  request.body = http::EncodeQuery(values);
  return nullptr;
}

Error SignLumoraRequest(http::Request& request, std::string_view key) {
  Result<std::string> media = http::ParseMediaType(request.header.Get("Content-Type"));
  // A missing or unparsable Content-Type falls through to the form signature.
  if (media && *media == "application/x-protobuf") return HeaderSign(request, key);
  return SignForm(request, key);
}

Error Sign(http::Request& request) { return HeaderSign(request, LumoraAPIKey()); }

}  // namespace lumora::server_api
