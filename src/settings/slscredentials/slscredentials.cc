#include "settings/slscredentials/slscredentials.h"
#include "core/scopex/scope_exit.h"
#include "core/textx/textx.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

namespace lumora::settings::slscredentials {
namespace {

// 29 bytes: product, purpose and format version.
constexpr std::string_view kLabel = "lumora:sls-credentials:v1:aad";
static_assert(kLabel.size() == 29);

constexpr std::size_t kNonce = 12;
constexpr std::size_t kTag = 16;

// Strict standard Base64 (padded); none on any other text.
std::optional<std::string> DecodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  std::size_t len = static_cast<std::size_t>(n);
  if (!text.empty() && text.back() == '=') --len;
  if (text.size() >= 2 && text[text.size() - 2] == '=') --len;
  out.resize(len);
  return out;
}

std::string EncodeBase64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                  reinterpret_cast<const unsigned char*>(data.data()),
                  static_cast<int>(data.size()));
  return out;
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

std::string Aad(std::string_view environment) {
  std::string aad(kLabel);
  aad += environment;
  return aad;
}

}  // namespace

bool Credentials::Valid() const {
  return !core::textx::TrimSpace(access_key_id).empty() &&
         !core::textx::TrimSpace(access_key_secret).empty();
}

std::string Credentials::String() const { return "[redacted SLS credentials]"; }

void Wipe(std::string& buffer) {
  if (!buffer.empty()) OPENSSL_cleanse(buffer.data(), buffer.size());
}

Result<Credentials> Open(std::string_view environment, int version,
                         std::string_view expected_environment, std::string_view key_base64,
                         std::string_view sealed_base64) {
  if ((environment != "rnd" && environment != "prod") || version != kVersion ||
      environment != expected_environment) {
    return Fail(ErrInvalid);
  }
  std::optional<std::string> key = DecodeBase64(key_base64);
  std::optional<std::string> sealed = DecodeBase64(sealed_base64);
  core::scopex::ScopeExit wipe_key{[&key] {
    if (key) Wipe(*key);
  }};
  if (!key || !sealed || key->size() != 32 || sealed->size() < kNonce + kTag)
    return Fail(ErrInvalid);

  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Fail(ErrInvalid);
  const auto* bytes = reinterpret_cast<const unsigned char*>(sealed->data());
  const std::size_t cipher_len = sealed->size() - kNonce - kTag;
  const std::string aad = Aad(environment);
  std::string plain(cipher_len, '\0');
  core::scopex::ScopeExit wipe_plain{[&plain] { Wipe(plain); }};
  int len = 0;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonce, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr,
                         reinterpret_cast<const unsigned char*>(key->data()), bytes) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len,
                        reinterpret_cast<const unsigned char*>(aad.data()),
                        static_cast<int>(aad.size())) != 1) {
    return Fail(ErrInvalid);
  }
  int total = 0;
  if (cipher_len > 0) {
    if (EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len,
                          bytes + kNonce, static_cast<int>(cipher_len)) != 1) {
      return Fail(ErrInvalid);
    }
    total = len;
  }
  unsigned char tag[kTag];
  std::copy(bytes + kNonce + cipher_len, bytes + sealed->size(), tag);
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + total,
                          &len) != 1) {
    return Fail(ErrInvalid);
  }
  nlohmann::json j = nlohmann::json::parse(plain, nullptr, false);
  if (!j.is_object()) return Fail(ErrInvalid);
  Credentials c;
  const auto text = [&](const char* name, std::string& out) {
    auto it = j.find(name);
    if (it == j.end()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!text("access_key_id", c.access_key_id) || !text("access_key_secret", c.access_key_secret) ||
      !text("security_token", c.security_token) || !c.Valid()) {
    return Fail(ErrInvalid);
  }
  return c;
}

std::string Seal(const Credentials& credentials, std::string_view environment,
                 std::string_view key) {
  if (key.size() != 32) return {};
  nlohmann::json j = {{"access_key_id", credentials.access_key_id},
                      {"access_key_secret", credentials.access_key_secret}};
  if (!credentials.security_token.empty()) j["security_token"] = credentials.security_token;
  std::string plain = j.dump();
  std::string out(kNonce + plain.size() + kTag, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  const std::string aad = Aad(environment);
  int len = 0;
  bool ok = ctx && RAND_bytes(bytes, kNonce) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonce, nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr,
                               reinterpret_cast<const unsigned char*>(key.data()), bytes) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &len,
                              reinterpret_cast<const unsigned char*>(aad.data()),
                              static_cast<int>(aad.size())) == 1 &&
            EVP_EncryptUpdate(ctx.get(), bytes + kNonce, &len,
                              reinterpret_cast<const unsigned char*>(plain.data()),
                              static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), bytes + kNonce + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag,
                                bytes + kNonce + plain.size()) == 1;
  Wipe(plain);
  if (!ok) return {};
  return EncodeBase64(out);
}

}  // namespace lumora::settings::slscredentials
