// The content fingerprint of an installed APK, sent with APK detail requests
// so that the server can offer a patch from that APK.
//
// The hash is one MD5 over, in this order: the decompressed contents of every
// entry under "META-INF/" (exact case; directories left out) in ascending
// byte order of their names, then the raw last 1 MiB of the file. Names are
// not hashed. A file under 1 MiB has no hash (empty text, no error). The
// result is 32 lower-case hex digits.
//
// Memory stays constant: entries are streamed through one 256 KiB buffer,
// and an archive whose META-INF entries are out of name order is re-opened
// rather than buffered. Any thread; never logs.
#pragma once

#include <cstdint>
#include <string>

#include "core/errors/error.h"

namespace lumora::android::apkhash {

inline constexpr std::uint64_t kTailSize = 1048576;
inline constexpr std::size_t kReadSize = 262144;

Result<std::string> ApkHash(const std::string& path);

}  // namespace lumora::android::apkhash
