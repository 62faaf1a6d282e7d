# Libraries from Debian's packages (scripts/install-deps.sh installs them).

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(Boost 1.81 REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
# Its value types, parser and serializer are compiled once, in core/jsonlib,
# whose header stands in front of the library's for everything that links it.
set_property(TARGET nlohmann_json::nlohmann_json APPEND PROPERTY
  INTERFACE_LINK_LIBRARIES lumora_jsonlib)
find_package(tl-expected REQUIRED)
if(LUMORA_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()

# Stack symbolisation: elfutils' libdw (Debian libdw-dev), which reads the
# debug information of one compile unit at a time.
find_package(PkgConfig REQUIRED)
if(NOT TARGET PkgConfig::LUMORA_LIBDW)
  pkg_check_modules(LUMORA_LIBDW REQUIRED IMPORTED_TARGET GLOBAL libdw)
endif()
add_library(lumora_dep_stacktrace INTERFACE)
target_link_libraries(lumora_dep_stacktrace INTERFACE PkgConfig::LUMORA_LIBDW ${CMAKE_DL_LIBS} Boost::headers)
include(GoogleTest)
