// Module-private: the passphrase of the old client's encrypted configuration.
//
// The value is the build setting LUMORA_LEGACY_CONFIG_PASSPHRASE (six
// lower-case letters, checked when the build is configured); only
// passphrase.cc sees the generated header that carries it. It is used to read
// old files and for nothing else; it must never be logged or put into an
// error.
#pragma once

#include <string_view>

namespace lumora::core::legacyconfig::internal {

std::string_view Passphrase();

}  // namespace lumora::core::legacyconfig::internal
