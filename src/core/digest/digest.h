// SHA-256 of a byte string (OpenSSL), raw or in lower-case hex. Pure
// functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace lumora::core::digest {

// The 32 bytes of the digest.
std::string Sha256(std::string_view data);

// The 64 lower-case hex digits of the digest.
std::string Sha256Hex(std::string_view data);

}  // namespace lumora::core::digest
