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
