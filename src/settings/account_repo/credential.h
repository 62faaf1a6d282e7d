// The MAC credential of one signed-in user and its normal form.
//
// `AccessToken` is the credential as the platform hands it out and as the
// settings keep it in single-account builds (the settings package names it
// `settings::AccessToken`). Its JSON text has the five string members under
// their field names, every one always written.
//
// `NormalizeCredential` is the one check a credential passes before it is
// sealed for an account or used to sign requests: `kid` and `mac_key` must be
// present; an empty `token_type` means "mac" and an empty `mac_algorithm`
// means "hmac-sha-1"; then only "mac" with "hmac-sha-1" or "hmac-sha-256"
// (exact spelling) is accepted. `access_token` is not checked.
//
// `EncryptedCredential` is a credential sealed for one account: the 12-byte
// nonce and the ciphertext with its 16-byte tag, kept apart.
//
// Pure functions of their arguments; any thread.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/errors/error.h"

namespace lumora::settings::account_repo {

struct AccessToken {
  std::string kid, access_token, token_type, mac_key, mac_algorithm;
  bool operator==(const AccessToken&) const = default;
};

struct EncryptedCredential {
  std::string nonce;
  std::string ciphertext;
  bool operator==(const EncryptedCredential&) const = default;
};

// Reads the named members of a JSON object into the texts: members that are
// absent or null are left as they are; false for text that is not an object
// or a member that is not a string.
bool ReadStringMembers(std::string_view json,
                       std::initializer_list<std::pair<const char*, std::string*>> members);

// {"kid","access_token","token_type","mac_key","mac_algorithm"}.
std::string EncodeAccessToken(const AccessToken& token);
// A JSON object whose members, where present and not null, are strings;
// nullopt for anything else.
std::optional<AccessToken> DecodeAccessToken(std::string_view json);

// The normalized copy, or code 5 "credential is incomplete" (absent, or no
// kid or mac_key) or code 5 "unsupported credential type or algorithm".
Result<AccessToken> NormalizeCredential(const std::optional<AccessToken>& credential);

// Overwrites the text's bytes with zeros (the optimiser keeps the writes) and
// empties it.
void Wipe(std::string& text);
void Wipe(AccessToken& token);

}  // namespace lumora::settings::account_repo
