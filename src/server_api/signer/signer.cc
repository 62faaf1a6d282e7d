/*
 * Signs a request by stamping it with time and nonce headers, building a canonical text from the
 * method, URI, x-lum headers and body, and storing the HMAC of that text in a further header.
 * NewSigner fills in the clock and nonce sources before it creates the signer, so signing can call
 * both without a check. The signer's fields do not change afterwards; the request is the only
 * thing written.
 */
#include "server_api/signer/signer.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/randx/randx.h"
#include "core/timex/timex.h"

namespace lumora::server_api::signer {
namespace {

// Changes ASCII letters only, so the locale cannot alter the signed header names.
std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string Base64(const unsigned char* data, std::size_t n) {
  // The terminating zero from EVP_EncodeBlock lands on the string's own terminator, so no extra
  // byte is reserved. A 32-byte MAC takes 4 * 11 = 44 characters.
  std::string out(4 * ((n + 2) / 3), '\0');
  int len =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(len));
  return out;
}

class HeaderSigner final : public Signer {
 public:
  HeaderSigner(std::string secret, Options options)
      : secret_(std::move(secret)), options_(std::move(options)) {}

  Error Sign(const Context&, http::Request& request) const override {
    auto now = options_.get_now();
    long long seconds =
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    // Both stamps are set before the headers are collected because they are part of the signed
    // text.
    request.header.Set(kHeaderTimestamp, std::to_string(seconds));
    request.header.Set(kHeaderNonce, options_.get_nonce());

    // The x-lum headers by lower-cased name, each with its values.
    std::vector<std::pair<std::string, std::vector<std::string>>> signed_headers;
    for (const auto& [name, value] : request.header.entries()) {
      std::string lower = ToLower(name);
      // An older signature on the request is skipped; otherwise signing a request again would
      // cover a value that is about to be replaced.
      if (lower.rfind("x-lum-", 0) != 0 || lower == kHeaderSign) continue;
      // Names that differ only in case count as one header, so "x-lum-a" and "X-LUM-A" end up as
      // two values of one entry and are refused below.
      auto it = std::find_if(signed_headers.begin(), signed_headers.end(),
                             [&](const auto& e) { return e.first == lower; });
      if (it == signed_headers.end()) {
        signed_headers.push_back({lower, {value}});
      } else {
        it->second.push_back(value);
      }
    }
    // Names are unique by now, so they alone decide the order, and the order in which the caller
    // set the headers does not matter.
    std::sort(signed_headers.begin(), signed_headers.end());
    std::string header_part;
    for (const auto& [name, values] : signed_headers) {
      if (values.size() > 1) {
        return errors::Newf("invalid header, {} has multiple values", http::Quote(name));
      }
      if (!header_part.empty()) header_part += '\n';
      header_part += name + ":" + values.front();
    }

    // The method is not upper-cased here, unlike in the MAC text, so "post" and "POST" give
    // different signatures.
    std::string canonical = request.method;
    canonical += '\n';
    canonical += request.url.RequestURI();
    canonical += '\n';
    canonical += header_part;
    canonical += '\n';
    canonical += request.body;
    canonical += '\n';

    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int mac_len = 0;
    // HMAC returns null on failure, and mac is then not usable.
    if (!HMAC(EVP_sha256(), secret_.data(), static_cast<int>(secret_.size()),
              reinterpret_cast<const unsigned char*>(canonical.data()), canonical.size(), mac,
              &mac_len)) {
      return errors::New("hmac-sha256 failed");
    }
    request.header.Set(kHeaderSign, Base64(mac, mac_len));
    return nullptr;
  }

 private:
  std::string secret_;
  Options options_;
};

}  // namespace

Option WithGetNow(std::function<std::chrono::system_clock::time_point()> now) {
  return [now = std::move(now)](Options& o) { o.get_now = now; };
}

Option WithGetNonce(std::function<std::string()> nonce) {
  return [nonce = std::move(nonce)](Options& o) { o.get_nonce = nonce; };
}

std::unique_ptr<Signer> NewSigner(std::string secret, std::initializer_list<Option> options) {
  Options o;
  o.get_now = [] { return core::timex::Now(); };
  o.get_nonce = [] { return core::randx::String(12); };
  for (const Option& opt : options) {
    // An empty option is skipped, since calling an empty std::function throws.
    if (opt) opt(o);
  }
  // An option may have stored an empty function over a default. Restoring it here keeps Sign from
  // throwing.
  if (!o.get_now) o.get_now = [] { return core::timex::Now(); };
  if (!o.get_nonce) o.get_nonce = [] { return core::randx::String(12); };
  return std::make_unique<HeaderSigner>(std::move(secret), std::move(o));
}

}  // namespace lumora::server_api::signer
