/*
 * Turns the two encrypted layouts of an old configuration file back into text. Each form reader
 * derives a 32-byte key from the passphrase, then hands it with a 16-byte vector to one shared AES
 * routine, which checks lengths and padding. The prefixed reader also runs its vector through the
 * lossy UTF-8 decoder to get the salt. A failure at any step comes back as nullopt, so the caller
 * can go on to another form.
 */
#include "core/legacyconfig/internal/decrypt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>

namespace lumora::core::legacyconfig::internal {
namespace {

constexpr std::size_t kBlock = 16;
constexpr std::size_t kKeySize = 32;
constexpr int kPbkdf2Iterations = 10000;
// U+FFFD in UTF-8 takes three bytes, so decoded text can be longer than its input: 16 invalid
// bytes become 48.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// A buffer of key material that is wiped when it goes.
template <std::size_t N>
struct Secret {
  std::array<unsigned char, N> bytes{};
  // OPENSSL_cleanse is used because the compiler may drop a plain memset on an object that is
  // about to die.
  ~Secret() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
  std::string_view view() const {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
  }
};

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

}  // namespace

std::string DecodeUtf8Lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    int needed = 0;
    // The range allowed for the next continuation byte. Some leads narrow it for the first one: E0
    // 80 would be overlong, ED A0 a surrogate, and F4 90 beyond U+10FFFF.
    unsigned char lower = 0x80;
    unsigned char upper = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      needed = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      needed = 2;
      if (lead == 0xE0) lower = 0xA0;
      if (lead == 0xED) upper = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      needed = 3;
      if (lead == 0xF0) lower = 0x90;
      if (lead == 0xF4) upper = 0x8F;
    } else {
      out.append(kReplacement);
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    int seen = 0;
    while (seen < needed && j < n) {
      const auto b = static_cast<unsigned char>(bytes[j]);
      if (b < lower || b > upper) break;
      // Only the first continuation byte has a narrowed range; later ones may be anything from 80
      // to BF.
      lower = 0x80;
      upper = 0xBF;
      ++j;
      ++seen;
    }
    if (seen == needed) {
      out.append(bytes.substr(i, j - i));
    } else {
      // The lead and the valid continuation bytes after it become one
      // replacement; the byte that broke the sequence starts the next one.
      out.append(kReplacement);
    }
    // j is at least i + 1, so the loop always advances. For E2 82 41, j stops at the 41: one
    // replacement is written, then 'A' is read as a new lead.
    i = j;
  }
  return out;
}

std::optional<std::string> DecryptAes256Cbc(std::string_view key, std::string_view iv,
                                            std::string_view ciphertext) {
  if (key.size() != kKeySize || iv.size() != kBlock) return std::nullopt;
  // Refusing empty input also guarantees that plain.back() below has a byte to read.
  if (ciphertext.empty() || ciphertext.size() % kBlock != 0) return std::nullopt;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::nullopt;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(iv.data())) != 1) {
    return std::nullopt;
  }
  // The padding is checked below, in full, rather than by OpenSSL.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  std::string plain(ciphertext.size(), '\0');
  int len = 0;
  if (EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len,
                        reinterpret_cast<const unsigned char*>(ciphertext.data()),
                        static_cast<int>(ciphertext.size())) != 1) {
    return std::nullopt;
  }
  int tail = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &tail) !=
      1) {
    return std::nullopt;
  }
  plain.resize(static_cast<std::size_t>(len + tail));
  // With padding off, CBC gives exactly as many bytes as it was fed.
  if (plain.size() != ciphertext.size()) return std::nullopt;
  // The last byte tells how many bytes to drop, and each of those must hold the same value. For
  // example, 32 bytes ending in five 05 bytes leave 27, and a single block of sixteen 10 (hex)
  // bytes leaves an empty string, which is still a success.
  const auto pad = static_cast<unsigned char>(plain.back());
  if (pad < 1 || pad > kBlock) return std::nullopt;
  for (std::size_t k = plain.size() - pad; k < plain.size(); ++k) {
    if (static_cast<unsigned char>(plain[k]) != pad) return std::nullopt;
  }
  plain.resize(plain.size() - pad);
  return plain;
}

std::optional<std::string> DecryptOldForm(std::string_view passphrase, std::string_view file) {
  Secret<kKeySize> key;
  Secret<kBlock> iv;
  // The return value is the key length, hence the comparison with 32. An MD5 digest has 16 bytes,
  // so two chained digests fill the key and a third gives the vector.
  if (EVP_BytesToKey(EVP_aes_256_cbc(), EVP_md5(), /*salt=*/nullptr,
                     reinterpret_cast<const unsigned char*>(passphrase.data()),
                     static_cast<int>(passphrase.size()), /*count=*/1, key.bytes.data(),
                     iv.bytes.data()) != static_cast<int>(kKeySize)) {
    return std::nullopt;
  }
  return DecryptAes256Cbc(key.view(), iv.view(), file);
}

std::optional<std::string> DecryptPrefixedForm(std::string_view passphrase, std::string_view file) {
  // The size test must come first, as it makes the index valid. A file of exactly 17 bytes passes
  // here and is refused later for its empty ciphertext.
  if (file.size() <= kBlock || file[kBlock] != ':') return std::nullopt;
  const std::string_view iv = file.substr(0, kBlock);
  // The salt is the decoded text, while the cipher below gets the raw vector. Swapping either
  // gives wrong output whenever the vector isn't valid UTF-8.
  const std::string salt = DecodeUtf8Lossy(iv);
  Secret<kKeySize> key;
  if (PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()),
                        static_cast<int>(salt.size()), kPbkdf2Iterations, EVP_sha512(),
                        static_cast<int>(kKeySize), key.bytes.data()) != 1) {
    return std::nullopt;
  }
  return DecryptAes256Cbc(key.view(), iv, file.substr(kBlock + 1));
}

}  // namespace lumora::core::legacyconfig::internal
