// The log service's upload credentials: the record, its validity rule, its
// masked text form, and the sealed form in which an installation supplies
// them.
//
// A sealed record is the JSON object {"access_key_id", "access_key_secret",
// "security_token" (left out when empty)} enciphered with AES-256-GCM: the
// sealed text is standard Base64 of a 12-byte nonce followed by the ciphertext
// and its 16-byte tag; the additional data is a fixed 29-byte label followed by
// the environment name ("prod" or "rnd"). The key is 32 bytes, written in
// standard Base64. The program carries no record and no key of its own.
//
// Every failure of `Open` is the one error ErrInvalid, whatever the cause (a
// record of the other environment, another version, a wrong key, tampered
// text): nothing tells these cases apart. Plain text is wiped before `Open`
// returns. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/errors/error.h"

namespace lumora::settings::slscredentials {

inline const Error& ErrInvalid = errors::Sentinel("invalid embedded SLS credentials");

// The only format version.
inline constexpr int kVersion = 1;

struct Credentials {
  std::string access_key_id;
  std::string access_key_secret;
  std::string security_token;

  // Key id and key secret are both non-blank.
  bool Valid() const;
  // Always "[redacted SLS credentials]", so that a record written into a log
  // or a message never shows its values.
  std::string String() const;
};

// Opens a sealed record made for `environment` ("prod" or "rnd") with format
// `version`; `expected_environment` is the environment of the running build.
Result<Credentials> Open(std::string_view environment, int version,
                         std::string_view expected_environment, std::string_view key_base64,
                         std::string_view sealed_base64);

// The sealing side (installation tools and tests): the sealed text of
// `credentials` for `environment` under `key` (32 bytes). Empty when the key is
// not 32 bytes or the system's cipher fails.
std::string Seal(const Credentials& credentials, std::string_view environment,
                 std::string_view key);

// Overwrites a buffer with zeros (not optimised away).
void Wipe(std::string& buffer);

}  // namespace lumora::settings::slscredentials
