/*
 * Keeps the macro from the generated header behind a single function call.
 */
#include "core/legacyconfig/internal/passphrase.h"

#include "legacyconfig_passphrase.h"

namespace lumora::core::legacyconfig::internal {

std::string_view Passphrase() { return LUMORA_LEGACY_CONFIG_PASSPHRASE; }

}  // namespace lumora::core::legacyconfig::internal
