# Build constants. Every value is a cache variable, so a release build sets them on
# the cmake command line (-DLUMORA_REGION=global ...). Only one translation unit
# (src/core/buildinfo/buildinfo.cc) sees the generated header, so changing a value
# rebuilds one file.

set(LUMORA_PRODUCT "lumpc" CACHE STRING "Product id of the desktop client")
set(LUMORA_REGION "cn" CACHE STRING "Platform region: cn or global")
set_property(CACHE LUMORA_REGION PROPERTY STRINGS cn global)
set(LUMORA_SERVER "prod" CACHE STRING "Server environment: prod or staging")
set_property(CACHE LUMORA_SERVER PROPERTY STRINGS prod staging)
set(LUMORA_VERSION "2026.11.24-rel.2" CACHE STRING "Version text")
set(LUMORA_VERSION_CODE "2026112402" CACHE STRING "Version code")
set(LUMORA_PRERELEASE "rel" CACHE STRING "Prerelease tag; devel marks a development build")
set(LUMORA_GIT_COMMIT "aefe8df791" CACHE STRING "Abbreviated commit id of the build")
set(LUMORA_BUILD_TIME "2026-11-25T07:57:06Z" CACHE STRING "Build time in UTC")

foreach(v REGION SERVER)
  string(TOLOWER "${LUMORA_${v}}" _val)
  set(LUMORA_${v} "${_val}")
endforeach()
if(NOT LUMORA_REGION MATCHES "^(cn|global)$")
  message(FATAL_ERROR "LUMORA_REGION must be cn or global, not '${LUMORA_REGION}'")
endif()
if(NOT LUMORA_SERVER MATCHES "^(prod|staging)$")
  message(FATAL_ERROR "LUMORA_SERVER must be prod or staging, not '${LUMORA_SERVER}'")
endif()

set(LUMORA_GENERATED_DIR "${CMAKE_BINARY_DIR}/generated")
configure_file(${CMAKE_SOURCE_DIR}/cmake/buildinfo_config.h.in
               ${LUMORA_GENERATED_DIR}/buildinfo_config.h @ONLY)

# The request-signing keys of the server API client, as hexadecimal text of
# their bytes: the main key of region global (30 bytes), the key of the product
# cloud-middle-layer in region global (30 bytes), the key of every other region
# (30 bytes) and the release-platform key of region global (24 bytes). A
# release build sets the platform's keys on the cmake command line; only
# src/server_api/server_api/internal/keys.cc sees the generated header.
set(LUMORA_SIGN_KEY_MAIN_HEX "6c756d6f72612d6465762d6d61696e2d7369676e696e672d6b65792d3031"
    CACHE STRING "Main request-signing key of region global (30 bytes, hex)")
set(LUMORA_SIGN_KEY_CLOUD_HEX "6c756d6f72612d6465762d636c6f75642d7369676e696e672d6b65792d31"
    CACHE STRING "Request-signing key of cloud-middle-layer in region global (30 bytes, hex)")
set(LUMORA_SIGN_KEY_MAC_HEX "6c756d6f72612d6465762d6d61632d7369676e696e672d6b65792d303031"
    CACHE STRING "Request-signing key of every other region (30 bytes, hex)")
set(LUMORA_SIGN_KEY_PUB_HEX "6c756d6f72612d6465762d7075622d6b65792d3030303031"
    CACHE STRING "Release-platform request-signing key of region global (24 bytes, hex)")
foreach(_key MAIN:60 CLOUD:60 MAC:60 PUB:48)
  string(REPLACE ":" ";" _key "${_key}")
  list(GET _key 0 _name)
  list(GET _key 1 _digits)
  string(LENGTH "${LUMORA_SIGN_KEY_${_name}_HEX}" _len)
  if(NOT _len EQUAL _digits OR NOT LUMORA_SIGN_KEY_${_name}_HEX MATCHES "^[0-9a-fA-F]+$")
    message(FATAL_ERROR "LUMORA_SIGN_KEY_${_name}_HEX must be ${_digits} hexadecimal digits")
  endif()
endforeach()

# The key with which the content server seals every manifest: the same 32 bytes
# in every client, written as 64 hex digits. A release build sets the deployed
# value on the cmake command line; the default is the development key, which the
# tests and the stand-in content server use. Only one translation unit
# (src/composer/manifest/internal/manifest_key.cc) sees it.
set(LUMORA_COMPOSER_MANIFEST_KEY_HEX "cabdbf6b607c8ae0be41653454a1f7fefb3a0a55f1b1c75ee21f253300c52f1f"
    CACHE STRING "Manifest key of the install engine (64 hex digits)")
string(LENGTH "${LUMORA_COMPOSER_MANIFEST_KEY_HEX}" _manifest_key_length)
if(NOT _manifest_key_length EQUAL 64 OR NOT LUMORA_COMPOSER_MANIFEST_KEY_HEX MATCHES "^[0-9a-fA-F]+$")
  message(FATAL_ERROR "LUMORA_COMPOSER_MANIFEST_KEY_HEX must be 64 hex digits (32 bytes)")
endif()
