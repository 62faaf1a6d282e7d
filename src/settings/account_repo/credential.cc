/*
 * Turns a MAC credential into JSON text and back, brings it to its normal form and erases it from
 * memory. Decoding goes through a general reader of string members, and both decoding and
 * normalizing wipe their working copy before reporting a failure, so secrets do not linger in
 * freed strings.
 */
#include "settings/account_repo/credential.h"

#include <openssl/crypto.h>

#include <initializer_list>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/api_errors/api_errors.h"

namespace lumora::settings::account_repo {
using json = nlohmann::json;

bool ReadStringMembers(std::string_view text,
                       std::initializer_list<std::pair<const char*, std::string*>> fields) {
  // Malformed text yields a discarded value instead of an exception; that is not an object, so the
  // next line rejects it too.
  json j = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return false;
  for (auto& [name, out] : fields) {
    auto it = j.find(name);
    if (it == j.end() || it->is_null()) continue;
    // Members earlier in the list may already have been written by now, so on false the caller
    // must discard all its outputs.
    if (!it->is_string()) return false;
    *out = it->get<std::string>();
  }
  return true;
}

std::string EncodeAccessToken(const AccessToken& t) {
  return json{{"kid", t.kid},
              {"access_token", t.access_token},
              {"token_type", t.token_type},
              {"mac_key", t.mac_key},
              {"mac_algorithm", t.mac_algorithm}}
      .dump();
}

std::optional<AccessToken> DecodeAccessToken(std::string_view text) {
  AccessToken t;
  if (!ReadStringMembers(text, {{"kid", &t.kid},
                                {"access_token", &t.access_token},
                                {"token_type", &t.token_type},
                                {"mac_key", &t.mac_key},
                                {"mac_algorithm", &t.mac_algorithm}})) {
    // A failed read can leave some members filled, for example kid read before a numeric mac_key
    // was met.
    Wipe(t);
    return std::nullopt;
  }
  return t;
}

Result<AccessToken> NormalizeCredential(const std::optional<AccessToken>& credential) {
  if (!credential || credential->kid.empty() || credential->mac_key.empty()) {
    return Fail(
        api_errors::NewWithCode(api_errors::kCodeInvalidArguments, "credential is incomplete"));
  }
  AccessToken out = *credential;
  // Defaults go in before the check, so an empty type and algorithm pass as "mac" with
  // "hmac-sha-1".
  if (out.token_type.empty()) out.token_type = "mac";
  if (out.mac_algorithm.empty()) out.mac_algorithm = "hmac-sha-1";
  if (out.token_type != "mac" ||
      (out.mac_algorithm != "hmac-sha-1" && out.mac_algorithm != "hmac-sha-256")) {
    Wipe(out);
    return Fail(api_errors::NewWithCode(api_errors::kCodeInvalidArguments,
                                        "unsupported credential type or algorithm"));
  }
  return out;
}

void Wipe(std::string& text) {
  // Must come before clear(), which sets the size to 0 and would leave the old bytes in the
  // buffer.
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

void Wipe(AccessToken& t) {
  for (std::string* s : {&t.kid, &t.access_token, &t.token_type, &t.mac_key, &t.mac_algorithm}) {
    Wipe(*s);
  }
}

}  // namespace lumora::settings::account_repo
