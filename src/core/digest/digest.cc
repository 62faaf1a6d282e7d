#include "core/digest/digest.h"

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

}  // namespace lumora::core::digest
