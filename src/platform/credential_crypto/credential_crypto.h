// Sealing of the small secrets that the client keeps on disk.
//
// One process-wide AES-256-GCM sealer (12-byte nonce, 16-byte tag) built from
// the per-installation key. The key lives in a key file in the data directory
// ("credential.key", mode 0600, exactly 32 bytes): created once with 32 secure
// random bytes when it is absent; an existing but unreadable file is a key store
// that is unavailable (ErrKeyStoreUnavailable), never a reason to make a new key.
//
// New values are always sealed under the installation key. Opening tries the
// installation key and, only when the value does not verify under it, the
// legacy key: the key under which earlier clients sealed their values, a build
// configuration value (the CMake cache variable LUMORA_LEGACY_CREDENTIAL_KEY,
// 64 hex digits; none when empty). Such values stay readable for as long as
// they are stored; a caller that writes the value again seals it under the
// installation key.
//
// Errors (compare with errors::Is):
//   ErrKeyStoreUnavailable  "cannot initialize credential encryption" (the key
//                           file cannot be read or created; retried next call)
//   ErrInvalidKey           "invalid credential encryption key" (wrong length)
//   ErrNonce                "cannot generate credential nonce"
//   ErrInvalidCredential    "invalid encrypted credential" (nonce not 12 bytes,
//                           sealed bytes shorter than the tag)
//   ErrDecrypt              "cannot decrypt credential" (does not verify)
//   ErrInvalidLegacy        "invalid legacy credential" (joined value < 12 bytes)
//
// Thread-safe: concurrent first callers wait for one build; a failed build is
// not remembered. Plaintext buffers are returned to the caller, who owns them.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors/error.h"

namespace lumora::platform::credential_crypto {

inline const Error& ErrKeyStoreUnavailable =
    errors::Sentinel("cannot initialize credential encryption");
inline const Error& ErrInvalidKey = errors::Sentinel("invalid credential encryption key");
inline const Error& ErrNonce = errors::Sentinel("cannot generate credential nonce");
inline const Error& ErrInvalidCredential = errors::Sentinel("invalid encrypted credential");
inline const Error& ErrDecrypt = errors::Sentinel("cannot decrypt credential");
inline const Error& ErrInvalidLegacy = errors::Sentinel("invalid legacy credential");

inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kKeySize = 32;
inline constexpr std::string_view kKeyFileName = "credential.key";

using Key = std::array<std::uint8_t, kKeySize>;

struct Sealed {
  std::string nonce;   // 12 bytes
  std::string sealed;  // ciphertext followed by the tag
};

// The sealer: immutable after construction, usable from any thread.
class Sealer {
 public:
  Sealer(const Key& install_key, std::optional<Key> legacy_key);

  std::size_t NonceSize() const { return kNonceSize; }
  std::size_t Overhead() const { return kTagSize; }

  // Seals under the installation key with a fresh nonce.
  Result<Sealed> Seal(std::string_view plaintext, std::string_view aad) const;
  // Seals with the given nonce (12 bytes).
  std::string SealWithNonce(std::string_view nonce, std::string_view plaintext,
                            std::string_view aad) const;
  // Opens under the installation key, then (the tag not verifying) under the
  // legacy key.
  Result<std::string> Open(std::string_view nonce, std::string_view sealed,
                           std::string_view aad) const;

 private:
  Key install_;
  std::optional<Key> legacy_;
};

// Reads the key file at `path`, creating it (0600, 32 random bytes) when it
// is absent. An existing file that group or others may access is made 0600
// through the opened descriptor (logged as a WARN; a file whose mode cannot
// be changed is still read). An unreadable file is ErrKeyStoreUnavailable; a
// file of another length ErrInvalidKey.
Result<Key> LoadOrCreateKeyFile(const std::string& path);

// The process-wide sealer over <data dir>/credential.key.
Result<std::shared_ptr<const Sealer>> AEAD();

Result<Sealed> Encrypt(std::string_view plaintext, std::string_view aad);
Result<std::string> Decrypt(std::string_view nonce, std::string_view sealed, std::string_view aad);
// Opens an old joined value (nonce followed by sealed bytes, no additional
// data) as `Decrypt` does.
Result<std::string> DecryptLegacy(std::string_view joined);

namespace testing {
// Makes AEAD() use this key file and legacy key (none: no legacy key, whatever
// the build says) until destroyed; the sealer is rebuilt on the next call.
class ScopedKeyFile {
 public:
  ScopedKeyFile(std::string path, std::optional<Key> legacy_key);
  ~ScopedKeyFile();
  ScopedKeyFile(const ScopedKeyFile&) = delete;
  ScopedKeyFile& operator=(const ScopedKeyFile&) = delete;
};
}  // namespace testing

}  // namespace lumora::platform::credential_crypto
