// Module-private: the request-signing keys of this build.
//
// The values are the build settings LUMORA_SIGN_KEY_{MAIN,CLOUD,MAC,PUB}_HEX
// (cmake/BuildInfo.cmake, checked for their lengths when the build is
// configured); only keys.cc sees the generated header that carries them. They
// are never logged nor put into an error.
#pragma once

#include <string>

namespace lumora::server_api::internal {

// 30 bytes each: the main key of region global, the key of cloud-middle-layer
// in region global, the key of every other region; 24 bytes: the
// release-platform key of region global.
const std::string& SecretLumora();
const std::string& SecretLumoraCloud();
const std::string& SecretLumoraMac();
const std::string& SecretPub();

}  // namespace lumora::server_api::internal
