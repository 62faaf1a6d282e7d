/*
 * Decodes the hexadecimal key settings of the build into raw byte strings. Each accessor decodes
 * its key on the first call and then returns the same string, which is never freed, so the
 * references stay valid until the process ends.
 */
#include "server_api/server_api/internal/keys.h"

#include "server_api_sign_keys.h"

namespace lumora::server_api::internal {
namespace {

// Expects a hexadecimal digit and does no checking.
int Nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Takes digits in pairs: "4f" gives 4 * 16 + 15 = 79.
std::string FromHex(const char* hex) {
  std::string out;
  for (const char* p = hex; p[0] && p[1]; p += 2) {
    out += static_cast<char>(Nibble(p[0]) * 16 + Nibble(p[1]));
  }
  return out;
}

}  // namespace

const std::string& SecretLumora() {
  static const auto* key = new std::string(FromHex(LUMORA_SIGN_KEY_MAIN));
  return *key;
}
const std::string& SecretLumoraCloud() {
  static const auto* key = new std::string(FromHex(LUMORA_SIGN_KEY_CLOUD));
  return *key;
}
const std::string& SecretLumoraMac() {
  static const auto* key = new std::string(FromHex(LUMORA_SIGN_KEY_MAC));
  return *key;
}
const std::string& SecretPub() {
  static const auto* key = new std::string(FromHex(LUMORA_SIGN_KEY_PUB));
  return *key;
}

}  // namespace lumora::server_api::internal
