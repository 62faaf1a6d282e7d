/*
 * Gives out the build's manifest key as a view of a constant array, with an explicit size so that
 * zero bytes cannot shorten it.
 */
#include "composer/manifest/internal/manifest_key.h"

#include "manifest_key_config.h"

namespace lumora::composer::manifest::internal {
namespace {

constexpr unsigned char kKey[] = {LUMORA_COMPOSER_MANIFEST_KEY_BYTES};
static_assert(sizeof(kKey) == 32, "the manifest key is 32 bytes");

}  // namespace

std::string_view ManifestKey() { return {reinterpret_cast<const char*>(kKey), sizeof(kKey)}; }

}  // namespace lumora::composer::manifest::internal
