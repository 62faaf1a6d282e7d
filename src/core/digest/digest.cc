/*
 * Computes SHA-256 and MD5 through OpenSSL, in one call or over pieces. The hex forms encode the
 * raw result, so both forms come from one computation. Both hashers finish through
 * FinalAndRestart, which leaves their context ready for the next input, and all MD5 work shares
 * the method held by Md5Method.
 */
#include "core/digest/digest.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "core/textx/textx.h"

namespace lumora::core::digest {

std::string Sha256(std::string_view data) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
         reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

std::string Sha256Hex(std::string_view data) { return textx::HexLower(Sha256(data)); }

namespace {

// Fetched once and never freed: a method fetched per call would also make
// OpenSSL set up error state on every calling thread.
const EVP_MD* Md5Method() {
  // Initialised once even when several threads arrive together. If the fetch gives null, the
  // built-in EVP_md5 is used instead.
  static const EVP_MD* const md = [] {
    const EVP_MD* m = EVP_MD_fetch(nullptr, "MD5", nullptr);
    return m != nullptr ? m : EVP_md5();
  }();
  return md;
}

}  // namespace

std::string Md5(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // On failure the length becomes 0, so callers get an empty string rather than uninitialised
  // bytes of md.
  if (EVP_Digest(data.data(), data.size(), md, &n, Md5Method(), nullptr) != 1) n = 0;
  return std::string(reinterpret_cast<const char*>(md), n);
}

std::string Md5Hex(std::string_view data) { return textx::HexLower(Md5(data)); }

namespace {

// Ends the digest of `ctx` and starts it over with `md`.
std::string FinalAndRestart(evp_md_ctx_st* ctx, const EVP_MD* md) {
  // Sized for the largest digest OpenSSL can produce, then cut to the n bytes written: 32 for
  // SHA-256, 16 for MD5.
  std::string out(EVP_MAX_MD_SIZE, '\0');
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()), &n);
  // A finished context takes no more data until it is initialised again.
  EVP_DigestInit_ex(ctx, md, nullptr);
  out.resize(n);
  return out;
}

}  // namespace

void Sha256Hasher::Free::operator()(evp_md_ctx_st* ctx) const { EVP_MD_CTX_free(ctx); }

Sha256Hasher::Sha256Hasher() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
}

Sha256Hasher::~Sha256Hasher() = default;

void Sha256Hasher::Update(std::string_view data) {
  EVP_DigestUpdate(ctx_.get(), data.data(), data.size());
}

std::string Sha256Hasher::Final() { return FinalAndRestart(ctx_.get(), EVP_sha256()); }

std::string Sha256Hasher::FinalHex() { return textx::HexLower(Final()); }

Md5Hasher::Md5Hasher() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(ctx_.get(), Md5Method(), nullptr);
}

Md5Hasher::~Md5Hasher() = default;

void Md5Hasher::Update(std::string_view data) {
  EVP_DigestUpdate(ctx_.get(), data.data(), data.size());
}

std::string Md5Hasher::Final() { return FinalAndRestart(ctx_.get(), Md5Method()); }

std::string Md5Hasher::FinalHex() { return textx::HexLower(Final()); }

}  // namespace lumora::core::digest
