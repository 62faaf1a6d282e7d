# Libraries from Debian's packages (scripts/install-deps.sh installs them).

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(Boost 1.81 REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(tl-expected REQUIRED)
if(LUMORA_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()

# Stack symbolisation (libbacktrace; GCC ships it with its own headers).
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libbacktrace.a
                OUTPUT_VARIABLE LUMORA_GCC_LIBBACKTRACE OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
get_filename_component(LUMORA_GCC_LIBDIR "${LUMORA_GCC_LIBBACKTRACE}" DIRECTORY)
find_library(LUMORA_LIBBACKTRACE NAMES libbacktrace.a backtrace HINTS "${LUMORA_GCC_LIBDIR}" REQUIRED)
find_path(LUMORA_LIBBACKTRACE_INCLUDE backtrace.h HINTS "${LUMORA_GCC_LIBDIR}/include" REQUIRED)
add_library(lumora_dep_stacktrace INTERFACE)
target_link_libraries(lumora_dep_stacktrace INTERFACE ${LUMORA_LIBBACKTRACE} ${CMAKE_DL_LIBS} Boost::headers)
target_include_directories(lumora_dep_stacktrace SYSTEM INTERFACE ${LUMORA_LIBBACKTRACE_INCLUDE})
include(GoogleTest)
