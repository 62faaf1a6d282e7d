// Module-private: the manifest key, the 32 bytes with which the content server
// seals every manifest.
//
// The value is the build setting LUMORA_COMPOSER_MANIFEST_KEY_HEX (64 hex
// digits, checked when the build is configured); only manifest_key.cc sees the
// generated header that carries it. It is handed to the envelope codec and to
// nothing else; it must never be logged or put into an error.
#pragma once

#include <string_view>

namespace lumora::composer::manifest::internal {

// Always 32 bytes.
std::string_view ManifestKey();

}  // namespace lumora::composer::manifest::internal
