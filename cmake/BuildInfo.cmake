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
# A build directory configured when these two had fixed defaults still holds
# them: treat that pair as unset.
if(LUMORA_GIT_COMMIT STREQUAL "aefe8df791" AND LUMORA_BUILD_TIME STREQUAL "2026-11-25T07:57:06Z")
  unset(LUMORA_GIT_COMMIT CACHE)
  unset(LUMORA_BUILD_TIME CACHE)
endif()
set(LUMORA_GIT_COMMIT "" CACHE STRING
    "Abbreviated commit id of the build (10 hex digits); empty: the checkout's HEAD")
set(LUMORA_BUILD_TIME "" CACHE STRING
    "Build time in UTC (2026-11-25T07:57:06Z); empty: the time of the configure")

# Unset, the commit and the build time come from the checkout at configure time:
# the first 10 hex digits of HEAD, and the time at which this commit was first
# configured in this build directory (kept while HEAD stays, so a configure
# that changes nothing rebuilds nothing). A tree that is not a git checkout of
# its own keeps the fixed defaults. The cache variables themselves stay as set.
set(_lumora_git_commit "${LUMORA_GIT_COMMIT}")
set(_lumora_build_time "${LUMORA_BUILD_TIME}")
set(_lumora_head "")
if(_lumora_git_commit STREQUAL "" OR _lumora_build_time STREQUAL "")
  find_package(Git QUIET)
  if(GIT_EXECUTABLE)
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${CMAKE_SOURCE_DIR} rev-parse --show-toplevel
                    OUTPUT_VARIABLE _lumora_git_top RESULT_VARIABLE _lumora_git_rc
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    file(REAL_PATH "${CMAKE_SOURCE_DIR}" _lumora_source_real)
    if(_lumora_git_rc EQUAL 0 AND EXISTS "${_lumora_git_top}")
      file(REAL_PATH "${_lumora_git_top}" _lumora_git_top)
    endif()
    # Only the source tree's own checkout, never an enclosing repository.
    if(_lumora_git_rc EQUAL 0 AND _lumora_git_top STREQUAL _lumora_source_real)
      execute_process(COMMAND ${GIT_EXECUTABLE} -C ${CMAKE_SOURCE_DIR} rev-parse --verify HEAD
                      OUTPUT_VARIABLE _lumora_head RESULT_VARIABLE _lumora_git_rc
                      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      if(NOT _lumora_git_rc EQUAL 0 OR NOT _lumora_head MATCHES "^[0-9a-f]+$")
        set(_lumora_head "")
      endif()
    endif()
  endif()
endif()
if(_lumora_git_commit STREQUAL "")
  if(_lumora_head STREQUAL "")
    set(_lumora_git_commit "aefe8df791")
  else()
    string(SUBSTRING "${_lumora_head}" 0 10 _lumora_git_commit)
  endif()
endif()
if(_lumora_build_time STREQUAL "")
  if(_lumora_head STREQUAL "")
    set(_lumora_build_time "2026-11-25T07:57:06Z")
  else()
    if(NOT LUMORA_CONFIGURED_HEAD STREQUAL _lumora_head OR LUMORA_CONFIGURED_TIME STREQUAL "")
      string(TIMESTAMP _lumora_now "%Y-%m-%dT%H:%M:%SZ" UTC)
      set(LUMORA_CONFIGURED_HEAD "${_lumora_head}" CACHE INTERNAL "HEAD at the last configure")
      set(LUMORA_CONFIGURED_TIME "${_lumora_now}" CACHE INTERNAL "First configure of that HEAD")
    endif()
    set(_lumora_build_time "${LUMORA_CONFIGURED_TIME}")
  endif()
endif()
message(STATUS "Build commit ${_lumora_git_commit}, build time ${_lumora_build_time}")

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
