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

# Stack capture and symbolisation (libbacktrace behind Boost.Stacktrace).
find_library(LUMORA_BOOST_STACKTRACE boost_stacktrace_backtrace REQUIRED)
add_library(lumora_dep_stacktrace INTERFACE)
target_link_libraries(lumora_dep_stacktrace INTERFACE ${LUMORA_BOOST_STACKTRACE} ${CMAKE_DL_LIBS} Boost::headers)
target_compile_definitions(lumora_dep_stacktrace INTERFACE BOOST_STACKTRACE_LINK BOOST_STACKTRACE_USE_BACKTRACE)
include(GoogleTest)
