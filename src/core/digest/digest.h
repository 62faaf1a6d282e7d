// SHA-256 and MD5 of a byte string (OpenSSL), raw or in lower-case hex. Pure
// functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace lumora::core::digest {

// The 32 bytes of the digest.
std::string Sha256(std::string_view data);

// The 64 lower-case hex digits of the digest.
std::string Sha256Hex(std::string_view data);

// The 16 bytes of the MD5 digest (for formats and peers that ask for it).
std::string Md5(std::string_view data);

// The 32 lower-case hex digits of the MD5 digest.
std::string Md5Hex(std::string_view data);

}  // namespace lumora::core::digest
