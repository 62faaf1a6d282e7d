// Module-private: the cryptography of the old client's encrypted forms.
//
// Every function is pure and thread-safe. Key material lives only in local
// buffers that are wiped before returning.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lumora::core::legacyconfig::internal {

// `bytes` decoded as UTF-8 with replacement and encoded again: valid sequences
// stay, and at each invalid position one U+FFFD replaces the longest prefix of
// a valid sequence found there (at least one byte), as the WHATWG UTF-8
// decoder does.
std::string DecodeUtf8Lossy(std::string_view bytes);

// AES-256-CBC decryption of `ciphertext` (non-empty, a multiple of 16 bytes)
// with `key` (32 bytes) and `iv` (16 bytes), removing PKCS#7 padding; nullopt
// when any of that fails.
std::optional<std::string> DecryptAes256Cbc(std::string_view key, std::string_view iv,
                                            std::string_view ciphertext);

// The old encrypted form: key and vector from `passphrase` by EVP_BytesToKey
// (MD5, one iteration, no salt), then `DecryptAes256Cbc` of all of `file`.
std::optional<std::string> DecryptOldForm(std::string_view passphrase, std::string_view file);

// The prefixed form: `file` is 16 vector bytes, ':', ciphertext. The key is
// PBKDF2-HMAC-SHA-512 of `passphrase`, 10000 iterations, 32 bytes, salted
// with DecodeUtf8Lossy(vector).
std::optional<std::string> DecryptPrefixedForm(std::string_view passphrase, std::string_view file);

}  // namespace lumora::core::legacyconfig::internal
