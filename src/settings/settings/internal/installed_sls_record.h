// The sealed log-service credential record that the installation supplies:
// the resource file "sls_credentials.json" of the application's resources
// (core/procself ResourceDirs), a JSON object
//   {"environment": "prod" | "rnd", "version": 1, "sealed": "<standard Base64>"},
// with its key, the standard Base64 text of 32 bytes, in the system's key
// store (platform/keystore) as the item "sls-credentials-key".
//
// None when there is no record file (logged at INFO "no sealed SLS credential
// record"); none, logged at WARN "sealed SLS credential record unusable" with
// the cause, when the file cannot be read or decoded, is larger than 64 KiB,
// or when its key is missing from the key store or cannot be read. Whether
// the record opens is `slscredentials::Open`'s to say.
#pragma once

#include <optional>
#include <string_view>

#include "settings/settings/settings.h"

namespace lumora::settings::internal {

inline constexpr std::string_view kSLSRecordResource = "sls_credentials.json";
inline constexpr std::string_view kSLSKeyItem = "sls-credentials-key";

std::optional<SealedSLSRecord> ReadInstalledSLSRecord();

}  // namespace lumora::settings::internal
